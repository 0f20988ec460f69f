/*
 * Speaks HTTP over plain sockets: the constructor binds and listens, then one thread accepts a
 * connection, reads up to the blank line, records the head, sends the responder's bytes and
 * closes. Connections are handled in turn, so a slow responder holds up the next client. Only the
 * recorded heads are shared with the test, under m_mutex.
 */
#include "support/RawHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaline::test {

RawHTTPServer::RawHTTPServer(Responder responder, std::string listenAddress)
    : m_responder(std::move(responder))
    , m_address(std::move(listenAddress))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, so the system picks a free one; getsockname below tells which.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1
        || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("cannot listen on " + m_address);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RawHTTPServer::~RawHTTPServer()
{
    // Set before the socket is shut down, so the woken loop sees it and ends. The descriptor is
    // closed only after the join, while no thread can still poll it.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
}

std::vector<std::string> RawHTTPServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawHTTPServer::serve()
{
    while (!m_stopping) {
        pollfd waiting { m_listener, POLLIN, 0 };
        // Wakes at least every 100 ms to look at m_stopping again.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd readable { connection, POLLIN, 0 };
            if (::poll(&readable, 1, 5000) <= 0)
                break;
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            head.append(buffer, static_cast<size_t>(count));
        }
        // Drops body bytes that came along with the head. If the client stopped early there is no
        // blank line, and substr keeps whatever arrived, even nothing.
        head = head.substr(0, head.find("\r\n\r\n"));
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        // Called without the lock, so a responder may itself call requests().
        const std::string response = m_responder(head);
        size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t count = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += static_cast<size_t>(count);
        }
        ::close(connection);
    }
}

} // namespace tessaline::test
