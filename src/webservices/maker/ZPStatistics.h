#pragma once
// Views and searches reported to the maker's web service, the trending search terms, and the
// news list.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

using MakerTextCompletion = std::function<void(std::optional<std::string>)>;

class ZPStatistics {
public:
    static ZPStatistics& instance();

    void postPackageStatisticForIdentifier(const std::string& identifier, const std::string& devName, const std::string& repoURL,
        const std::string& version, long long downloadCount, long long seenCount, MakerTextCompletion completion);
    void postSearchStatistic(const std::string& search, MakerTextCompletion completion);
    // "Success" after the list is replaced, "Error" otherwise. The list keeps the service's first
    // terms only, each of them whole: the search tab shows every one of them as a row.
    void retrieveSearchesTrendingWithCompletionHandler(MakerTextCompletion completion);
    static constexpr std::size_t kMaximumTrendingTerms = 50;
    static constexpr std::size_t kMaximumTrendingTermBytes = 256;
    static constexpr std::int64_t kMaximumTrendingAnswerBytes = 1 << 20;
    static constexpr double kMaximumTrendingAnswerSeconds = 30;
    std::vector<std::string> searchesTrending() const;

private:
    ZPStatistics() = default;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_searchesTrending;
};

struct ZPNews {
    std::string author;
    std::string title;
    std::optional<std::string> banner;
    std::string content;
    std::string date;
};

class ZPNewsRetrieval {
public:
    // The service's answer is a short list of messages: more than this is no news list.
    static constexpr std::int64_t kMaximumAnswerBytes = 4 << 20;
    static constexpr double kMaximumAnswerSeconds = 30;
    static constexpr std::size_t kMaximumItems = 200;
    static constexpr std::size_t kMaximumTitleBytes = 512;
    static constexpr std::size_t kMaximumLineBytes = 256;
    static constexpr std::size_t kMaximumContentBytes = 64 * 1024;

    static ZPNewsRetrieval& instance();
    // "Success" after the list is replaced, else the failure's description. Requests may
    // overlap: an answer older than the one the list already holds leaves the list alone.
    void fetchNewsWithCompletionHandler(MakerTextCompletion completion);
    std::vector<ZPNews> news() const;

private:
    ZPNewsRetrieval() = default;
    mutable std::mutex m_mutex;
    std::vector<ZPNews> m_news;
    std::uint64_t m_lastRequest = 0;
    std::uint64_t m_listRequest = 0;
};

} // namespace tessaline
