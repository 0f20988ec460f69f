/*
 * Asks for the owner's authentication by running polkit's pkcheck and turning its exit code into
 * an OwnerAuthenticationResult. install() takes a Session, a snapshot of the environment, and
 * either installs an evaluator or records why none can work. The evaluator runs evaluate() on a
 * background thread, where it waits for pkcheck up to a timeout, and records a reason before
 * reporting CannotEvaluate.
 */
#include "platform/PolkitAuthentication.h"

#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaline {

namespace {

// English keys: the log gets them as they are, the user gets them through ZPLocalizedString().
const char* const kNoPkcheck = "Owner authentication needs polkit's pkcheck, which is not installed.";
const char* const kNoPolkit = "Owner authentication needs the polkit service, which this system does not run.";
const char* const kNoDesktop = "Owner authentication needs a desktop session with a polkit authentication agent; none is running.";
const char* const kNoAgent = "No polkit authentication agent is running in this session.";
const char* const kNoAnswer = "polkit could not check the authorization.";

bool set(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    return value && *value;
}

bool isSocket(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

PolkitAuthentication::Session PolkitAuthentication::Session::current()
{
    Session session;
    session.searchPath = set("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The system bus: at the address the session names, else its usual socket.
    std::string bus = "/run/dbus/system_bus_socket";
    if (set("DBUS_SYSTEM_BUS_ADDRESS")) {
        const std::string address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string prefix = "unix:path=";
        // Takes the path up to the first comma: unix:path=/run/x,guid=ab has a 10-character prefix
        // and its comma at 16, which leaves the 6 characters of /run/x. An address of another kind
        // keeps the usual socket.
        if (address.rfind(prefix, 0) == 0)
            bus = address.substr(prefix.size(), address.find(',') == std::string::npos ? std::string::npos : address.find(',') - prefix.size());
    }
    session.systemBus = isSocket(bus);
    // These only make an agent possible; whether one runs shows when pkcheck answers.
    session.desktopSession = set("DBUS_SESSION_BUS_ADDRESS") && (set("WAYLAND_DISPLAY") || set("DISPLAY"));
    return session;
}

std::optional<std::string> PolkitAuthentication::pkcheckPath(const std::string& searchPath)
{
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        // Without a further colon find() gives npos, which min() turns into the length. For
        // /usr/bin:/bin the ends are 8 and 13; start then becomes 14 and the loop stops.
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        // Only absolute folders: a relative one would run whatever the working folder holds.
        if (folder.empty() || folder.front() != '/')
            continue;
        const std::string candidate = folder + "/pkcheck";
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Blocks until pkcheck ends or the time is up, so keep it off the main thread. Sets why only when
// the result is CannotEvaluate.
OwnerAuthenticationResult PolkitAuthentication::evaluate(const std::string& pkcheck, pid_t process, double timeoutSeconds, std::string& why)
{
    const std::string pid = std::to_string(process);
    std::vector<std::string> arguments { pkcheck, "--action-id", kActionID, "--process", pid, "--allow-user-interaction" };
    std::vector<char*> argv;
    // argv points into these strings, so arguments must stay unchanged until posix_spawn() has
    // returned.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, pkcheck.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        why = kNoPkcheck;
        return OwnerAuthenticationResult::CannotEvaluate;
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // WNOHANG returns 0 while pkcheck still runs, which lets the loop look at the deadline
        // between sleeps of 20 ms.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0) {
            why = kNoAnswer;
            return OwnerAuthenticationResult::CannotEvaluate;
        }
        // The blocking waitpid() after the kill collects the child, so that it does not stay
        // behind as a zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            // A question nobody answered in time is no permission.
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return OwnerAuthenticationResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ended by a signal, so there is no exit code to read.
    if (!WIFEXITED(status)) {
        why = kNoAnswer;
        return OwnerAuthenticationResult::CannotEvaluate;
    }
    switch (WEXITSTATUS(status)) {
    case 0: return OwnerAuthenticationResult::Succeeded;
    case 1: // not authorized
    case 3: // the user dismissed the agent's question
        return OwnerAuthenticationResult::Failed;
    case 2: // authentication would be needed, but no agent can ask
        why = kNoAgent;
        return OwnerAuthenticationResult::CannotEvaluate;
    default:
        why = kNoAnswer;
        return OwnerAuthenticationResult::CannotEvaluate;
    }
}

bool PolkitAuthentication::install(const Session& session)
{
    const auto pkcheck = pkcheckPath(session.searchPath);
    // The first thing missing is the one named: with pkcheck present but neither a system bus nor
    // a desktop session, the reason is kNoPolkit.
    const char* unavailable = !pkcheck ? kNoPkcheck : !session.systemBus ? kNoPolkit : !session.desktopSession ? kNoDesktop : nullptr;
    if (unavailable) {
        OwnerAuthentication::setEvaluator(nullptr);
        OwnerAuthentication::setUnavailableReason(ZPLocalizedString(unavailable));
        return false;
    }
    // Stands until an answer of CannotEvaluate brings its own reason.
    OwnerAuthentication::setUnavailableReason(ZPLocalizedString(kNoAgent));
    const std::string program = *pkcheck;
    // Captures a copy of the path, since the evaluator outlives this call.
    OwnerAuthentication::setEvaluator([program](const std::string&, OwnerAuthentication::Completion completion) {
        // The agent shows its own question; the wait for the user's answer is off the main thread.
        performOnDefaultThread([program, completion = std::move(completion)] {
            std::string why;
            const auto result = evaluate(program, ::getpid(), kAnswerTimeout, why);
            if (result == OwnerAuthenticationResult::CannotEvaluate) {
                ZPLog("Owner authentication unavailable: %s", why.c_str());
                // Recorded before the completion, which may show unavailableMessage() at once.
                OwnerAuthentication::setUnavailableReason(ZPLocalizedString(why));
            }
            if (completion)
                completion(result);
        });
    });
    return true;
}

} // namespace tessaline
