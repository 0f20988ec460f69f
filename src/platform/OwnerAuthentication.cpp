#include "platform/OwnerAuthentication.h"

#include <mutex>

namespace tessaline {

namespace {
std::mutex& evaluatorMutex()
{
    static std::mutex mutex;
    return mutex;
}
OwnerAuthentication::Evaluator& evaluatorSlot()
{
    static OwnerAuthentication::Evaluator evaluator;
    return evaluator;
}
OwnerAuthentication::Evaluator currentEvaluator()
{
    std::lock_guard lock(evaluatorMutex());
    return evaluatorSlot();
}
} // namespace

bool OwnerAuthentication::canEvaluatePolicy()
{
    return static_cast<bool>(currentEvaluator());
}

void OwnerAuthentication::evaluatePolicy(const std::string& reason, Completion completion)
{
    auto evaluator = currentEvaluator();
    if (!evaluator) {
        if (completion)
            completion(OwnerAuthenticationResult::CannotEvaluate);
        return;
    }
    evaluator(reason, std::move(completion));
}

void OwnerAuthentication::setEvaluator(Evaluator evaluator)
{
    std::lock_guard lock(evaluatorMutex());
    evaluatorSlot() = std::move(evaluator);
}

} // namespace tessaline
