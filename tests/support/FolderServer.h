#pragma once
// A folder served on loopback: GET /<name> answers the file <folder>/<name> as it is at that
// moment (404 when there is none, or when the name climbs out of the folder), and every request
// is remembered.

#include "support/LoopbackServer.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::test {

class FolderServer {
public:
    // Creates the folder when it is missing and starts serving it.
    explicit FolderServer(std::filesystem::path folder);
    virtual ~FolderServer();
    FolderServer(const FolderServer&) = delete;
    FolderServer& operator=(const FolderServer&) = delete;

    std::string location() const { return server.origin() + "/"; }
    const std::filesystem::path& folder() const { return m_folder; }

    // The paths asked for so far, in order.
    std::vector<std::string> requests();
    // How often a path was asked for, and by which user agents.
    std::vector<std::string> agentsFor(const std::string& path);
    // Every header of every request so far, "Name: value".
    std::vector<std::string> headers();

    LoopbackServer server;

private:
    struct Request {
        std::string path;
        std::string agent;
    };
    const std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::string> m_headers;
};

} // namespace tessaline::test
