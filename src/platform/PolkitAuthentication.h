#pragma once
// Device-owner authentication on the desktop: the session's polkit agent asks the user for their
// own password (the action is "auth_self"), through pkcheck run with user interaction. pkcheck is
// started from its absolute path with an argument vector; no shell ever sees a value.

#include "platform/OwnerAuthentication.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tessaline {

class PolkitAuthentication {
public:
    // The action the application's polkit policy file declares.
    static constexpr const char* kActionID = "me.quorvan.tessaline.authenticate-owner";
    // A password question may stay open this long before it counts as refused.
    static constexpr double kAnswerTimeout = 300;

    // What the session offers: where pkcheck is looked for and whether polkit can be reached.
    struct Session {
        std::string searchPath;   // PATH
        bool systemBus = false;   // polkit's daemon is on the system bus
        bool desktopSession = false; // a graphical session, where the agents run
        static Session current();
    };

    // Installs the pkcheck evaluator when the session can run one; otherwise none is installed
    // and the reason says why. Returns whether an evaluator is installed.
    static bool install(const Session& session = Session::current());

    // pkcheck's path on the search path, when one is there and can be run.
    static std::optional<std::string> pkcheckPath(const std::string& searchPath);
    // Asks polkit about this process through the given pkcheck and waits for the answer (the
    // agent's password question included). `why` receives the reason of a CannotEvaluate.
    static OwnerAuthenticationResult evaluate(const std::string& pkcheck, pid_t process, double timeoutSeconds, std::string& why);
};

} // namespace tessaline
