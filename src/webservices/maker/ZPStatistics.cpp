/*
 * Reports views and searches to the maker's service, and keeps the last good trending terms and
 * news in two process-wide singletons. Reports go through passBodyOn, which hands the raw answer
 * to the caller. The two fetches read a JSON array, build a new list outside the lock and put it
 * in place under the mutex before the completion hears "Success". searchesTrending and news return
 * copies of what is held at that moment, and a failed fetch leaves the earlier list as it was.
 */
#include "webservices/maker/ZPStatistics.h"

#include "platform/Log.h"
#include "platform/Strings.h"
#include "webservices/maker/ZPMakerService.h"

namespace tessaline {

namespace {

// Callers that only report (a search statistic) pass no completion.
MakerTextCompletion orNothing(MakerTextCompletion completion)
{
    // Calling an empty std::function throws, so the answer handlers get one that does nothing and
    // need no test of their own.
    if (completion)
        return completion;
    return [](std::optional<std::string>) { };
}

void passBodyOn(const std::string& path, const std::string& query, MakerTextCompletion completion)
{
    completion = orNothing(std::move(completion));
    maker::get(path, query, [completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
        // Only a transport error becomes "no text". The response is not looked at here, so the
        // body of an answer with an error status is passed on like any other.
        if (error) {
            ZPLog("Error : %s", error->localizedDescription.c_str());
            completion(std::nullopt);
            return;
        }
        completion(std::move(body));
    });
}

} // namespace

ZPStatistics& ZPStatistics::instance()
{
    // Built on first use and kept until the process ends, which lets the answer handlers hold a
    // plain "this".
    static ZPStatistics shared;
    return shared;
}

void ZPStatistics::postPackageStatisticForIdentifier(const std::string& identifier, const std::string& devName, const std::string& repoURL,
    const std::string& version, long long downloadCount, long long seenCount, MakerTextCompletion completion)
{
    passBodyOn("stats/stats.php",
        maker::joinedFields({ { "packageID", identifier }, { "devName", devName }, { "repoURL", repoURL }, { "version", version },
            { "downloadCount", std::to_string(downloadCount) }, { "seenCount", std::to_string(seenCount) }, { "key", "Pelandrix" } }),
        std::move(completion));
}

void ZPStatistics::postSearchStatistic(const std::string& search, MakerTextCompletion completion)
{
    // Uses the same path as the package statistic; the searchStat field is what sets this report
    // apart.
    passBodyOn("stats/stats.php", maker::joinedFields({ { "searchStat", "1" }, { "search", search }, { "key", "Pelandrix" } }, "+"), std::move(completion));
}

void ZPStatistics::retrieveSearchesTrendingWithCompletionHandler(MakerTextCompletion completion)
{
    completion = orNothing(std::move(completion));
    maker::get("stats/trending.php", maker::joinedFields({ { "key", "Pelandrix" } }),
        [this, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            if (!answer || !answer->isArray()) {
                completion(std::string("Error"));
                return;
            }
            std::vector<std::string> terms;
            for (const Value& item : *answer->array()) {
                if (terms.size() >= kMaximumTrendingTerms)
                    break;
                // A term longer than any search a person types, or a blank one, is no search term.
                if (item.isString() && item.string()->size() <= kMaximumTrendingTermBytes && !trimmedText(*item.string()).empty())
                    terms.push_back(*item.string());
            }
            {
                // The lock ends with this block, so a completion may call searchesTrending()
                // without locking the same mutex twice.
                std::lock_guard lock(m_mutex);
                m_searchesTrending = std::move(terms);
            }
            completion(std::string("Success"));
        },
        { kMaximumTrendingAnswerBytes, kMaximumTrendingAnswerSeconds });
}

std::vector<std::string> ZPStatistics::searchesTrending() const
{
    std::lock_guard lock(m_mutex);
    return m_searchesTrending;
}

ZPNewsRetrieval& ZPNewsRetrieval::instance()
{
    static ZPNewsRetrieval shared;
    return shared;
}

void ZPNewsRetrieval::fetchNewsWithCompletionHandler(MakerTextCompletion completion)
{
    completion = orNothing(std::move(completion));
    std::uint64_t request = 0;
    {
        // The number is taken before the request leaves, so a higher number means a later call,
        // whatever order the answers come in.
        std::lock_guard lock(m_mutex);
        request = ++m_lastRequest;
    }
    maker::get(
        "news/retrievenews.php", "",
        [this, request, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            if (error) {
                ZPLog("Error : %s", error->localizedDescription.c_str());
                completion(error->localizedDescription);
                return;
            }
            auto answer = maker::json(body, response, error);
            if (!answer || !answer->isArray()) {
                completion(std::string("The news could not be read."));
                return;
            }
            std::vector<ZPNews> items;
            for (const Value& item : *answer->array()) {
                if (items.size() >= kMaximumItems)
                    break;
                if (!item.isDictionary())
                    continue;
                // A missing member becomes an empty text and an over-long one goes through
                // boundedText, so an incomplete item still makes a row.
                auto field = [&item](const char* key, std::size_t maximumBytes) {
                    return boundedText(maker::text(item, key).value_or(""), maximumBytes);
                };
                // The values follow the member order of ZPNews; two texts swapped here would still
                // compile.
                items.push_back({ field("author", kMaximumLineBytes), field("title", kMaximumTitleBytes), maker::webAddress(item, "banner"),
                    field("content", kMaximumContentBytes), field("date", kMaximumLineBytes) });
            }
            {
                std::lock_guard lock(m_mutex);
                // If answer 2 comes before answer 1, m_listRequest is 2 and answer 1 is dropped.
                // If request 2 fails it never gets here, so answer 1 is still taken.
                if (request < m_listRequest) {
                    ZPLog("News answer %llu came after a newer one; it is dropped", static_cast<unsigned long long>(request));
                } else {
                    m_news = std::move(items);
                    m_listRequest = request;
                }
            }
            // A dropped answer also reports "Success", since the list then holds something newer.
            completion(std::string("Success"));
        },
        { kMaximumAnswerBytes, kMaximumAnswerSeconds });
}

std::vector<ZPNews> ZPNewsRetrieval::news() const
{
    std::lock_guard lock(m_mutex);
    return m_news;
}

} // namespace tessaline
