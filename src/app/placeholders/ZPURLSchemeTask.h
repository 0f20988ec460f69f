#pragma once
// The one URL-scheme task of the process: acts on a "tessaline" URL by its host ("add", "url",
// "show", "developer"). A stand-in until the task itself is built: it keeps the entry points
// callers use, works out what the URL asks for and logs it.

#include "platform/Log.h"

#include <mutex>
#include <string>

namespace tessaline {

class ZPURLSchemeTask {
public:
    static ZPURLSchemeTask& instance()
    {
        static ZPURLSchemeTask task;
        return task;
    }
    void setURL(const std::string& url)
    {
        std::lock_guard lock(m_mutex);
        m_url = url;
    }
    std::string url() const
    {
        std::lock_guard lock(m_mutex);
        return m_url;
    }
    // The host of the stored URL ("add" for "tessaline://add/repo=...").
    std::string host() const
    {
        const std::string stored = url();
        const auto scheme = stored.find("://");
        if (scheme == std::string::npos)
            return {};
        const auto start = scheme + 3;
        const auto end = stored.find_first_of("/?#", start);
        return stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    void doQueuedSchemeTask()
    {
        const std::string which = host();
        if (which == "add" || which == "url" || which == "show" || which == "developer")
            ZPLog("URL scheme task \"%s\": %s", which.c_str(), url().c_str());
    }

private:
    ZPURLSchemeTask() = default;
    mutable std::mutex m_mutex;
    std::string m_url;
};

} // namespace tessaline
