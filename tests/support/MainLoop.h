#pragma once
// Test helpers that run the main queue's plain loop on the test's (main) thread.

#include <functional>

namespace tessaline::test {

// Runs the main queue until `done` answers true; false when `timeoutSeconds` passed first.
bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds = 10);
// Runs the main queue for the given time.
void runMainLoopFor(double seconds);

} // namespace tessaline::test
