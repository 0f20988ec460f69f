#pragma once
// A one-connection-at-a-time HTTP server on loopback that records each request's head exactly
// as it arrived (header order included) and answers with bytes the test chooses, so tests can
// send what well-behaved servers never do: truncated bodies, stalls, odd redirects.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::test {

class RawHTTPServer {
public:
    // Given the request head (request line and headers, up to the blank line), returns the raw
    // response bytes. It runs on the server's thread.
    using Responder = std::function<std::string(const std::string& head)>;

    // `address`: the IPv4 address it listens on, loopback unless a test needs another.
    explicit RawHTTPServer(Responder responder, std::string address = "127.0.0.1");
    ~RawHTTPServer();

    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const { return "http://" + m_address + ":" + std::to_string(m_port) + path; }
    std::vector<std::string> requests() const;

private:
    void serve();
    Responder m_responder;
    std::string m_address;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace tessaline::test
