#include "platform/OwnerAuthentication.h"

#include <atomic>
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
std::atomic<bool> g_lastAnswerCannotEvaluate { false };
std::string& reasonSlot()
{
    static std::string reason;
    return reason;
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
    evaluator(reason, [completion = std::move(completion)](OwnerAuthenticationResult result) {
        g_lastAnswerCannotEvaluate = result == OwnerAuthenticationResult::CannotEvaluate;
        if (completion)
            completion(result);
    });
}

bool OwnerAuthentication::isUnavailable()
{
    return !canEvaluatePolicy() || g_lastAnswerCannotEvaluate;
}

std::string OwnerAuthentication::unavailableReason()
{
    std::lock_guard lock(evaluatorMutex());
    return reasonSlot();
}

void OwnerAuthentication::setUnavailableReason(std::string reason)
{
    std::lock_guard lock(evaluatorMutex());
    reasonSlot() = std::move(reason);
}

void OwnerAuthentication::setEvaluator(Evaluator evaluator)
{
    std::lock_guard lock(evaluatorMutex());
    evaluatorSlot() = std::move(evaluator);
    g_lastAnswerCannotEvaluate = false;
}

} // namespace tessaline
