#pragma once
// The last words of a crashing process: an uncaught C++ exception or a fatal signal is written
// to the log before the process ends as it would have without us.

namespace tessaline {

// Installs the terminate handler and the fatal-signal handlers (once per process).
void installExceptionLogging();

} // namespace tessaline
