/*
 * Leaves one last line of text when the process is about to die, then lets it die.
 * installExceptionLogging sets up two routes. An uncaught exception reaches onTerminate, which
 * describes it and calls HandleExceptions. A fatal signal reaches onFatalSignal, which writes to
 * standard error and passes the signal on to the handler saved in g_previous.
 */
#include "shell/delegate/ZPExceptionLogging.h"

#include "shell/ZPTessaline.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <unistd.h>

#include <cxxabi.h>

namespace tessaline {

namespace {

std::terminate_handler g_previousTerminate = nullptr;
// What was installed before us (the sanitizers' reporters in a checked build): it runs after
// our line, so their reports are not lost.
struct sigaction g_previous[NSIG];

void onTerminate()
{
    std::string description = "unknown exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& exception) {
            // The type's name is the mangled one: std::runtime_error("disk full") gives
            // "St13runtime_error: disk full".
            description = std::string(abi::__cxa_current_exception_type() ? abi::__cxa_current_exception_type()->name() : "std::exception")
                + ": " + exception.what();
        } catch (...) {
            if (auto* type = abi::__cxa_current_exception_type())
                description = type->name();
        }
    } else {
        description = "terminate called without an active exception";
    }
    HandleExceptions(description);
    // abort raises SIGABRT, which onFatalSignal would report a second time, so the default action
    // is put back first.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Only async-signal-safe calls here: the text is assembled by hand and written with write(2).
void onFatalSignal(int signal)
{
    const char* name = "fatal signal";
    switch (signal) {
    case SIGSEGV: name = "SIGSEGV"; break;
    case SIGBUS: name = "SIGBUS"; break;
    case SIGILL: name = "SIGILL"; break;
    case SIGFPE: name = "SIGFPE"; break;
    case SIGABRT: name = "SIGABRT"; break;
    default: break;
    }
    const char* parts[] = { "(*** Tessaline 5 ***) HandleExceptions *** Tessaline has encountered an unhandled exception: ", name, "\n" };
    for (const char* part : parts) {
        ssize_t ignored = write(STDERR_FILENO, part, std::strlen(part));
        (void)ignored;
    }
    // The saved handler must be back before raise. SA_NODEFER leaves the signal unblocked, so it
    // is delivered again at once, and this handler would otherwise call itself without end.
    sigaction(signal, &g_previous[signal], nullptr);
    raise(signal);
}

} // namespace

void installExceptionLogging()
{
    // A second run would save onFatalSignal as its own predecessor in g_previous.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_previousTerminate = std::set_terminate(onTerminate);
    for (int signal : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT }) {
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        sigaction(signal, &action, &g_previous[signal]);
    }
}

} // namespace tessaline
