#pragma once
// The process's start: the device root, the log file, then either the hand-over of this start's
// URL, archive or quick action to the instance already running, or the application loop with
// the application delegate. The program's entry point is this alone; a benchmark that times the
// start runs the same.

namespace tessaline {

// Runs the application with the process's arguments; answers the process's exit status.
int runTessaline(int argc, char** argv);

} // namespace tessaline
