#pragma once
// Test helpers that run the main queue's plain loop on the test's (main) thread.

#include <functional>

namespace tessaline::test {

// How long a wait on a condition lasts at most: long enough for a loaded machine, while a
// wait whose condition holds ends at once.
inline constexpr double kFailSafeSeconds = 60;
// Runs the main queue until `done` answers true; false when `timeoutSeconds` passed first.
bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds = kFailSafeSeconds);
// Runs the main queue for the given time.
void runMainLoopFor(double seconds);

} // namespace tessaline::test
