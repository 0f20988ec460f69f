/*
 * Keeps one process-wide evaluator, the reason the owner cannot be asked and whether the last
 * answer was CannotEvaluate, and builds the user's messages from them. evaluatePolicy() hands the
 * question to the evaluator and notes its answer before passing it on. The evaluator and the
 * reason share one mutex; the last answer is atomic because it may arrive on any thread.
 */
#include "platform/OwnerAuthentication.h"

#include "platform/LocalizedBundle.h"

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
    // Returns a copy so that the evaluator runs without the mutex: one that called
    // setUnavailableReason() on the same thread would otherwise lock it twice.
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
        // Set before the completion runs, so a caller that looks at isUnavailable() there sees
        // this answer.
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

std::string OwnerAuthentication::unavailableMessage()
{
    const std::string reason = unavailableReason();
    return reason.empty() ? ZPLocalizedString("Tessaline cannot ask for your password on this desktop.") : reason;
}

std::string OwnerAuthentication::refusalMessage()
{
    return unavailableMessage() + "\n\n"
        + ZPLocalizedString("To go on without the password, turn off \"Authenticate Package Tasks\" in Settings.");
}

void OwnerAuthentication::setEvaluator(Evaluator evaluator)
{
    std::lock_guard lock(evaluatorMutex());
    evaluatorSlot() = std::move(evaluator);
    // An answer the previous evaluator gave says nothing about the new one.
    g_lastAnswerCannotEvaluate = false;
}

} // namespace tessaline
