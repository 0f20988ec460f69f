/*
 * Every GET and POST goes through answer(), which records the request and then picks one way to
 * reply: the endless trickle, the interceptor, or the canned reply for the path. The test changes
 * replies and reads records from its own thread, so that state is guarded by m_mutex.
 */
#include "support/ReplyServer.h"

#include <chrono>
#include <thread>

namespace tessaline::test {

ReplyServer::ReplyServer(std::string contentType, CannedReply unknown)
    : m_contentType(std::move(contentType))
    , m_unknown(std::move(unknown))
{
    auto answer = [this](const httplib::Request& request, httplib::Response& response) { this->answer(request, response); };
    server.Get(R"(/.*)", answer);
    server.Post(R"(/.*)", answer);
    server.start();
}

ReplyServer::~ReplyServer()
{
    {
        // Changing the flag under the lock keeps a trickling answer from missing the wake-up
        // between its check and its wait.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Comes before shutdown(), which joins the server and would otherwise wait on answers still
    // trickling.
    m_stopped.notify_all();
    server.shutdown();
}

void ReplyServer::set(const std::string& path, CannedReply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(reply);
}

void ReplyServer::set(const std::string& path, std::string body)
{
    set(path, CannedReply { 200, std::move(body) });
}

std::vector<httplib::Request> ReplyServer::requests(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    std::vector<httplib::Request> found;
    for (const auto& request : m_seen)
        if (path.empty() || request.path == path)
            found.push_back(request);
    return found;
}

void ReplyServer::clear()
{
    std::lock_guard lock(m_mutex);
    m_seen.clear();
}

void ReplyServer::setInterceptor(std::function<bool(const httplib::Request&, httplib::Response&)> interceptor)
{
    std::lock_guard lock(m_mutex);
    m_interceptor = std::move(interceptor);
}

void ReplyServer::answer(const httplib::Request& request, httplib::Response& response)
{
    CannedReply reply;
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(request);
        if (trickles) {
            // The provider runs after this handler has returned and released the lock, so it can
            // take m_mutex itself. Returning false ends the answer.
            response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                std::unique_lock wait(m_mutex);
                if (m_stopped.wait_for(wait, std::chrono::milliseconds(300), [this] { return m_stopping; }))
                    return false;
                // Released before writing, so a slow client does not block the other requests.
                wait.unlock();
                return sink.write(" ", 1);
            });
            return;
        }
        // The mutex is not recursive: an interceptor that calls set() or requests() on this server
        // would deadlock.
        if (m_interceptor && m_interceptor(request, response))
            return;
        auto found = m_replies.find(request.path);
        reply = found == m_replies.end() ? m_unknown : found->second;
    }
    // The reply was copied, so this wait holds no lock and other requests go on meanwhile.
    if (reply.delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(reply.delay));
    response.status = reply.status;
    response.set_content(reply.body, reply.contentType.empty() ? m_contentType : reply.contentType);
}

} // namespace tessaline::test
