#pragma once
// A cpp-httplib server on 127.0.0.1 for tests: register handlers, then start(); it serves one
// request per connection (so stopping never waits for an idle keep-alive) and stops with the
// object.

#include <httplib.h>

#include <string>
#include <thread>

namespace tessaline::test {

class LoopbackServer : public httplib::Server {
public:
    LoopbackServer();
    ~LoopbackServer() override;

    // Binds a free port and returns once the server listens.
    void start();
    void shutdown();

    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return origin() + path; }

private:
    int m_port = 0;
    std::thread m_thread;
};

} // namespace tessaline::test
