/*
 * Runs the listen loop on a thread of its own, from start() until shutdown() joins it.
 */
#include "support/LoopbackServer.h"

#include <chrono>

namespace tessaline::test {

LoopbackServer::LoopbackServer()
{
    set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer()
{
    shutdown();
}

void LoopbackServer::start()
{
    m_port = bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { listen_after_bind(); });
    while (!is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::shutdown()
{
    // A second call, or one without start(), finds no thread to join and returns.
    if (!m_thread.joinable())
        return;
    stop();
    m_thread.join();
}

} // namespace tessaline::test
