/*
 * Answers each GET from disk through one catch-all handler, which records the request before
 * looking for the file, so requests that end in 404 are remembered too. The handler runs on the
 * server's threads while the test asks for the records on its own. Both sides therefore take
 * m_mutex, and the accessors hand out copies.
 */
#include "support/FolderServer.h"

#include "platform/FileSystem.h"

namespace tessaline::test {

FolderServer::FolderServer(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
    std::filesystem::create_directories(m_folder);
    server.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({ request.path, request.get_header_value("User-Agent") });
            for (const auto& [name, value] : request.headers)
                m_headers.push_back(name + ": " + value);
        }
        // Normalising comes before the check: "a/../b" becomes "b" and is served, "a/../../b"
        // becomes "../b" and gets 404, and "/" alone leaves an empty name.
        const std::filesystem::path name = std::filesystem::path(request.matches[1].str()).lexically_normal();
        if (name.empty() || name.is_absolute() || *name.begin() == "..") {
            response.status = 404;
            return;
        }
        auto body = FileSystem::readFile((m_folder / name).string());
        if (!body) {
            response.status = 404;
            return;
        }
        response.set_content(std::string(body->begin(), body->end()), "application/octet-stream");
    });
    server.start();
}

FolderServer::~FolderServer()
{
    // The server is declared first and so destroyed last; stopping it here keeps handlers from
    // using a destroyed mutex or list.
    server.shutdown();
}

std::vector<std::string> FolderServer::requests()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> paths;
    for (const auto& request : m_requests)
        paths.push_back(request.path);
    return paths;
}

std::vector<std::string> FolderServer::agentsFor(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> agents;
    for (const auto& request : m_requests)
        if (request.path == path)
            agents.push_back(request.agent);
    return agents;
}

std::vector<std::string> FolderServer::headers()
{
    std::lock_guard lock(m_mutex);
    return m_headers;
}

} // namespace tessaline::test
