#pragma once
// Device-owner authentication before a protected change. On the desktop there is no fingerprint
// reader: the application installs an evaluator (a password question through the desktop's
// polkit agent, or an answer injected by tests). Without one the device "cannot evaluate", a
// real answer that callers show as such.

#include <functional>
#include <string>

namespace tessaline {

enum class OwnerAuthenticationResult {
    Succeeded,
    Failed,       // the owner was asked and refused or failed
    CannotEvaluate // no way to ask the owner on this device
};

class OwnerAuthentication {
public:
    using Completion = std::function<void(OwnerAuthenticationResult)>;
    // Asks the owner with the given reason; calls the completion once, on any thread.
    using Evaluator = std::function<void(const std::string& reason, Completion completion)>;

    // True when an evaluator is installed.
    static bool canEvaluatePolicy();
    // True without an evaluator, or while its last answer was "cannot evaluate" (no agent ran):
    // what a screen shows before anyone asks again.
    static bool isUnavailable();
    // Runs the installed evaluator; without one, answers CannotEvaluate at once.
    static void evaluatePolicy(const std::string& reason, Completion completion);
    static void setEvaluator(Evaluator evaluator);
    // Why the owner cannot be asked (no evaluator, or the last answer was "cannot evaluate"),
    // in words for the user; empty when nothing has said so.
    static std::string unavailableReason();
    static void setUnavailableReason(std::string reason);
    // Why the owner cannot be asked in words for the user, the general words when nothing has
    // said why.
    static std::string unavailableMessage();
    // What a protected change refused for want of a way to ask says: why, and how the user goes
    // on without the question (the setting that asks for it can be turned off).
    static std::string refusalMessage();
};

} // namespace tessaline
