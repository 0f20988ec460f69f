/*
 * Both helpers delegate to Dispatch::main(); the first passes on its answer, so callers must check
 * for a timeout.
 */
#include "support/MainLoop.h"

#include "platform/Dispatch.h"

namespace tessaline::test {

bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    return Dispatch::main().runUntil(done, timeoutSeconds);
}

void runMainLoopFor(double seconds)
{
    Dispatch::main().runFor(seconds);
}

} // namespace tessaline::test
