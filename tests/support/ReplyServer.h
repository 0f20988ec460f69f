#pragma once
// A web service stand-in on loopback: it answers GET and POST on every path with the reply set for
// that path (the path alone, without the query), records every request it gets, and can instead
// trickle every answer without end (headers, then a blank every 300 ms until it stops).

#include "support/LoopbackServer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::test {

struct CannedReply {
    int status = 200;
    std::string body {};
    // Empty: the server's own content type.
    std::string contentType {};
    // Seconds the answer waits before it goes out.
    double delay = 0;
};

class ReplyServer {
public:
    // `contentType` labels the replies that name none; `unknown` answers a path without a reply.
    explicit ReplyServer(std::string contentType = "application/json",
        CannedReply unknown = { 404, "<html>not found</html>", "text/html", 0 });
    virtual ~ReplyServer();
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    std::string origin() const { return server.origin(); }
    std::string url(const std::string& path) const { return server.url(path); }

    void set(const std::string& path, CannedReply reply);
    // A 200 answer with this body.
    void set(const std::string& path, std::string body);
    // The requests for `path` in the order they came; an empty path: every request.
    std::vector<httplib::Request> requests(const std::string& path = {});
    bool asked(const std::string& path) { return !requests(path).empty(); }
    void clear();

    // Answers before the replies: a handler that returns true has answered the request itself
    // (it runs with the server's lock held).
    void setInterceptor(std::function<bool(const httplib::Request&, httplib::Response&)> interceptor);

    // Whether every answer trickles in without end.
    std::atomic<bool> trickles = false;
    LoopbackServer server;

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    const std::string m_contentType;
    const CannedReply m_unknown;
    std::mutex m_mutex;
    std::map<std::string, CannedReply> m_replies;
    std::vector<httplib::Request> m_seen;
    std::function<bool(const httplib::Request&, httplib::Response&)> m_interceptor;
    std::condition_variable m_stopped;
    bool m_stopping = false;
};

} // namespace tessaline::test
