#pragma once
// The maker's directories of developers and of repositories: searches, the whole online list of
// repositories, and the submission of the user's sources to that list.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class Value;
class ZPRSource;

struct ZPDeveloperProfile {
    std::string fullName;
    std::string email;
    std::string homepage;
    std::string location;
    std::string biography;
    std::string github;
    std::string repository;
    std::string twitter;
    std::string avatarURL;
    std::vector<std::string> packages;
};

struct ZPSearchedRepo {
    std::optional<std::string> icon;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> desc;
    std::optional<std::string> maintainer;
    std::optional<std::string> category;

    static std::optional<ZPSearchedRepo> searchedRepoWithJSON(const Value& object);
    static std::optional<ZPSearchedRepo> searchedRepoWithSource(const std::optional<ZPRSource>& source);
    bool isEqualToRepo(const ZPSearchedRepo& other) const { return url == other.url && name == other.name; }
    bool operator==(const ZPSearchedRepo& other) const { return isEqualToRepo(other); }
    std::size_t hash() const;
    bool isInvalid() const;
};

using DirectoryCompletion = std::function<void(std::optional<std::string>)>;

class ZPSearchDeveloper {
public:
    // A shorter search (in characters) is never sent, and its completion never runs.
    static constexpr std::size_t kShortestSearch = 3;
    // A search answer is cut off past this size and time, and developers past this count are
    // not read: the results are a list a person reads.
    static constexpr std::int64_t kMaximumAnswerBytes = 4 << 20;
    static constexpr double kMaximumAnswerSeconds = 30;
    static constexpr std::size_t kMaximumDevelopers = 200;

    static ZPSearchDeveloper& instance();
    // Whether a search is long enough to be sent (callers that wait for the completion ask
    // first: a shorter one never completes).
    static bool isLongEnough(const std::string& search);
    void searchDeveloper(const std::string& search, DirectoryCompletion completion);
    // The same search, delivering this request's own result (nothing on failure) instead of the
    // list shared with every other caller.
    void searchDevelopers(const std::string& search, std::function<void(std::optional<std::vector<ZPDeveloperProfile>>)> completion);
    std::vector<ZPDeveloperProfile> developers() const;

private:
    ZPSearchDeveloper() = default;
    mutable std::mutex m_mutex;
    std::vector<ZPDeveloperProfile> m_developers;
};

class ZPSearchRepositories {
public:
    // A directory answer is cut off past this size and time, and entries past this count are
    // not read: the list is meant to be scrolled by a person.
    static constexpr std::int64_t kMaximumAnswerBytes = 16 << 20;
    static constexpr double kMaximumAnswerSeconds = 60;
    static constexpr std::size_t kMaximumEntries = 20000;

    static ZPSearchRepositories& instance();
    void searchRepository(const std::string& search, DirectoryCompletion completion);
    // The same search, delivering this request's own result (nothing on failure) instead of the
    // list shared with every other caller.
    void searchRepositories(const std::string& search, std::function<void(std::optional<std::vector<ZPSearchedRepo>>)> completion);
    void listOnlineRepositoriesWithCompletionHandler(DirectoryCompletion completion = nullptr);
    // The same read, also delivering this request's own list (nothing on failure), so that a
    // search answered meanwhile cannot put its results in the directory's place.
    void listOnlineRepositories(std::function<void(std::optional<std::vector<ZPSearchedRepo>>)> completion);
    void addRepository(const std::optional<std::string>& location, DirectoryCompletion completion = nullptr);
    std::vector<ZPSearchedRepo> repositories() const;

private:
    ZPSearchRepositories() = default;
    void read(const std::string& path, const std::string& query, DirectoryCompletion completion,
        std::function<void(const std::optional<std::vector<ZPSearchedRepo>>&)> ownResult = nullptr);
    mutable std::mutex m_mutex;
    std::vector<ZPSearchedRepo> m_repositories;
};

} // namespace tessaline
