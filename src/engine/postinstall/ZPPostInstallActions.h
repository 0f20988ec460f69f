#pragma once
// Post-install actions: what the packages of a finished apt operation need so that they take
// effect (a respring, an icon-cache rebuild for an application bundle, a process restart, a
// reboot), collected while the pipeline is busy and launched once it is empty.
//
// Action strings come from package data ("postinstallaction" and the installed file lists), so
// they never reach a shell as they are: a bundle path must exist in the device root and hold no
// control characters, and every path or process name is quoted as one shell word.
//
// The commands are the device root's own executables ("/usr/bin/uicache", "/usr/bin/killall",
// "/usr/bin/sbreload", "/sbin/reboot" under the root). On a device root other than the host's "/"
// those are stand-ins that only record what they were asked to do, so nothing acts on the host.
//
// The application wires these into the pipeline's hooks:
//   postInstallActionsForTask = ZPPostInstallActions::actionsForTask
//   launchPostInstallActions  = ZPPostInstallActions::launchPIA

#include "engine/pipeline/ZPTask.h"
#include "platform/ZPError.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaline {

class ZPRPackage;

class ZPPostInstallActions {
public:
    static constexpr const char* kRespring = "respring";
    static constexpr const char* kReboot = "reboot";
    static constexpr const char* kUICachePrefix = "uicache -p ";

    // The pipeline's collecting hook: the actions the packages of the install queue need, for a
    // finished apt operation task; nothing for any other task (the local archive install too).
    static std::vector<std::string> actionsForTask(const std::shared_ptr<ZPTask>& task);
    // The same for the given identifiers, looked up in the database; unknown ones add nothing.
    static std::vector<std::string> actionsForIdentifiers(const std::vector<std::string>& identifiers);
    static std::vector<std::string> actionsForPackage(const ZPRPackage& package);

    // The pipeline's launching hook: takes and empties the pipeline's pending actions and launches them.
    static void launchPIA();
    // Runs the commands among `actions` (a reboot covers a respring), then offers the respring or
    // reboot: as a two-button card when `showAlert`, else through the verbose-log screen's action
    // button ("UpdateVerboseActionButton").
    static void launchActions(std::set<std::string> actions, bool showAlert);

    // The whole command line an action runs, or nothing when the action runs no command (respring,
    // reboot, unknown actions) or is refused (a bundle path that does not exist in the device root
    // or holds control characters, a process name with control characters).
    static std::optional<std::string> commandForAction(const std::string& action);
    // A device path the icon-cache rebuild accepts.
    static bool isAcceptableBundlePath(const std::string& devicePath);

    // The device root's respring ("sbreload" when it exists, else "killall SpringBoard") and reboot
    // command lines, for runCommand.
    static std::string respringCommand();
    static std::string rebootCommand();

    // What runCommand answers for a command it could not start, and for one that was still running
    // when its time limit ran out (and so was stopped).
    static constexpr int kNotStarted = -1;
    static constexpr int kDidNotFinish = -2;
    // The seconds a respring or reboot command may take: 15, or TESSALINE_RESPRING_TIME_LIMIT when
    // that is a positive number. A shell that has not come back by then is not waited for.
    static long respringTimeLimit();
    // Runs the respring (through `run` when given, else runCommand within respringTimeLimit()) on
    // a global queue, never on the main thread, which keeps drawing and answering meanwhile; then,
    // on the main thread, tells the user what came of it: a line on the console and an alert, "The
    // desktop shell was restarted." only when the command succeeded, else why it was not. The
    // command's status (as runCommand answers it) goes to `completion`, on the main thread.
    static void launchRespringCommand(std::function<int(const std::string&)> run = nullptr, std::function<void(int)> completion = nullptr);
    // What a respring that ended with `status` (as runCommand answers it) tells the user.
    static std::string respringOutcomeText(int status);
    // The reboot, as the respring runs (on a global queue, within respringTimeLimit()); it tells
    // nothing: the device going away is the answer.
    static void launchRebootCommand(std::function<int(const std::string&)> run = nullptr);

    // Runs the command line through the privileged runner, in its sandbox, and waits; the runner's
    // exit status, kNotStarted when it could not be started. With a time limit (seconds, 0 for
    // none) the runner stops the command when the limit passes, and the answer is then
    // kDidNotFinish; a runner that itself has not ended a few seconds later is killed. Blocks the
    // calling thread: the screens call it through the launch functions above.
    static int runCommand(const std::string& commandLine, long timeLimitSeconds = 0);

    // On a device root other than "/": writes the stand-ins for "sbreload", "uicache", "killall"
    // "reboot", "launchctl" and "ldid" that are still missing; each succeeds without effect. Each appends one line to commandLogPath(): its name and
    // its arguments, separated by blanks. Nothing on the host's own root. The application calls
    // this at start-up, after seeding the device root; launching calls it too.
    static std::optional<ZPError> installDeviceRootCommands();
    // "<root>/var/log/post-install-commands.log".
    static std::string commandLogPath();
};

} // namespace tessaline
