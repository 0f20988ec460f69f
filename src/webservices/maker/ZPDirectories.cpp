/*
 * Queries the maker's directories of developers and repositories and turns their JSON answers into
 * checked entries. Repository queries meet in fetchRepositories, which filters, removes repeats
 * and caps the list; read adds the step of keeping the result in m_repositories, while
 * searchRepositories hands it to the caller alone. For developers, searchDevelopers fetches and
 * searchDeveloper stores. addRepository goes the other way: it takes a source from the database,
 * skips one already in m_repositories, and posts it. The kept lists are guarded by m_mutex and
 * leave the two singletons as copies.
 */
#include "webservices/maker/ZPDirectories.h"

#include "database/model/ZPRSource.h"
#include "framework/data/StringEncoding.h"
#include "platform/Log.h"
#include "webservices/maker/ZPMakerService.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tessaline {

namespace {

// Search texts of fewer than three characters would match most of the directory.
constexpr std::size_t shortestSearch = ZPSearchDeveloper::kShortestSearch;

// Counted in characters as a person types them: two accented letters are two, not four bytes.
bool tooShort(const std::string& search)
{
    // The count is in UTF-16 units, so a character outside the basic plane, such as many emoji,
    // counts as two: one of these and one letter make three and pass.
    return StringEncoding::utf16CodeUnits(search).size() < shortestSearch;
}

// The standard library has no hash for a pair. The factor 31 on the second part keeps url and name
// from cancelling out when they are equal, as a plain xor of two equal hashes would be 0.
struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& pair) const
    {
        return std::hash<std::string>()(pair.first) ^ (std::hash<std::string>()(pair.second) * 31);
    }
};

// Missing text is unusable, and so is text with "(null)", which Foundation's formatting writes for
// a nil object. An empty string passes.
bool unusable(const std::optional<std::string>& text)
{
    return !text || text->find("(null)") != std::string::npos || text->find("??") != std::string::npos;
}

} // namespace

std::optional<ZPSearchedRepo> ZPSearchedRepo::searchedRepoWithJSON(const Value& object)
{
    if (!object.isDictionary())
        return std::nullopt;
    auto name = maker::text(object, "name");
    auto location = maker::text(object, "location");
    // A missing name passes here but an empty one does not; fetchRepositories later drops the
    // entry without a name through isInvalid. location is only checked and not kept: the address
    // of the entry comes from url.
    if ((name && name->empty()) || (location && location->empty()))
        return std::nullopt;
    auto url = maker::text(object, "url");
    if (!url || !ZPRepoStoreAPI::isURL(*url)) {
        ZPLog("nil url");
        return std::nullopt;
    }
    return ZPSearchedRepo { maker::webAddress(object, "icon"), name, url, maker::text(object, "description"), maker::text(object, "maintainer"),
        maker::text(object, "category") };
}

std::optional<ZPSearchedRepo> ZPSearchedRepo::searchedRepoWithSource(const std::optional<ZPRSource>& source)
{
    // An unset hasErrors counts as no error, so such a source can still become an entry.
    if (!source || !source->name || source->location.empty() || source->hasErrors.value_or(false) || !ZPRepoStoreAPI::isURL(source->location))
        return std::nullopt;
    return ZPSearchedRepo { source->iconURL, source->name, source->location, source->Description, source->maintainer, source->category };
}

std::size_t ZPSearchedRepo::hash() const
{
    return std::hash<std::string>()(url.value_or("")) ^ std::hash<std::string>()(name.value_or(""));
}

bool ZPSearchedRepo::isInvalid() const
{
    // The icon is left out of the test, so an entry without one stays valid; a missing maintainer,
    // description or category rules it out.
    return unusable(url) || unusable(name) || unusable(maintainer) || unusable(desc) || unusable(category);
}

namespace {
// The repositories of a directory answer, each usable one once; nothing when the answer is no list.
void fetchRepositories(const std::string& path, const std::string& query, std::function<void(std::optional<std::vector<ZPSearchedRepo>>)> completion)
{
    maker::get(
        path, query,
        [completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            if (!answer || !answer->isArray()) {
                completion(std::nullopt);
                return;
            }
            std::vector<ZPSearchedRepo> found;
            // Equal entries are found by a set: a long answer full of repeats must not cost the
            // square of its length.
            std::unordered_set<std::pair<std::string, std::string>, PairHash> seen;
            for (const Value& item : *answer->array()) {
                // The cap counts accepted entries, not items looked at: rejected and repeated
                // items do not use it up.
                if (found.size() >= ZPSearchRepositories::kMaximumEntries)
                    break;
                auto entry = ZPSearchedRepo::searchedRepoWithJSON(item);
                if (!entry || entry->isInvalid())
                    continue;
                // emplace tells in second whether the pair is new. The same url under two names
                // gives two entries; the same url and name twice gives one, the first, even if
                // other fields differ.
                if (seen.emplace(entry->url.value_or(""), entry->name.value_or("")).second)
                    found.push_back(std::move(*entry));
            }
            completion(std::move(found));
        },
        { ZPSearchRepositories::kMaximumAnswerBytes, ZPSearchRepositories::kMaximumAnswerSeconds });
}
} // namespace

bool ZPSearchDeveloper::isLongEnough(const std::string& search)
{
    return !tooShort(search);
}

ZPSearchDeveloper& ZPSearchDeveloper::instance()
{
    static ZPSearchDeveloper shared;
    return shared;
}

void ZPSearchDeveloper::searchDeveloper(const std::string& search, DirectoryCompletion completion)
{
    searchDevelopers(search, [this, completion = std::move(completion)](std::optional<std::vector<ZPDeveloperProfile>> found) {
        if (!found) {
            completion(std::nullopt);
            return;
        }
        {
            // The lock ends with this block, before completion runs, so a completion that calls
            // developers() does not meet a held lock. A failed search has returned above and keeps
            // the previous list.
            std::lock_guard lock(m_mutex);
            m_developers = std::move(*found);
        }
        completion(std::string("Success"));
    });
}

void ZPSearchDeveloper::searchDevelopers(const std::string& search, std::function<void(std::optional<std::vector<ZPDeveloperProfile>>)> completion)
{
    // Nothing is sent and completion is not called, so a caller that waits for an answer has to
    // ask isLongEnough first. The repository searches below do the same.
    if (tooShort(search))
        return;
    maker::get("developers/devs.php", maker::joinedFields({ { "searchParam", search } }, "+"),
        [completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            if (!answer || !answer->isArray()) {
                completion(std::nullopt);
                return;
            }
            std::vector<ZPDeveloperProfile> found;
            for (const Value& item : *answer->array()) {
                if (found.size() >= ZPSearchDeveloper::kMaximumDevelopers)
                    break;
                if (!item.isDictionary())
                    continue;
                auto field = [&](const char* key) { return maker::text(item, key).value_or(""); };
                auto web = [&](const char* key) { return maker::webAddress(item, key).value_or(""); };
                found.push_back({ field("developer"), field("email"), web("homepage"), field("location"), field("about"), field("github"),
                    field("repository"), field("twitter"), web("avatar"), {} });
            }
            completion(std::move(found));
        },
        { ZPSearchDeveloper::kMaximumAnswerBytes, ZPSearchDeveloper::kMaximumAnswerSeconds });
}

std::vector<ZPDeveloperProfile> ZPSearchDeveloper::developers() const
{
    std::lock_guard lock(m_mutex);
    return m_developers;
}

ZPSearchRepositories& ZPSearchRepositories::instance()
{
    static ZPSearchRepositories shared;
    return shared;
}

void ZPSearchRepositories::read(const std::string& path, const std::string& query, DirectoryCompletion completion,
    std::function<void(const std::optional<std::vector<ZPSearchedRepo>>&)> ownResult)
{
    fetchRepositories(path, query,
        [this, completion = std::move(completion), ownResult = std::move(ownResult)](std::optional<std::vector<ZPSearchedRepo>> found) {
            if (found) {
                std::lock_guard lock(m_mutex);
                // Copied, not moved, because found is still handed to ownResult and tested for
                // completion afterwards. A failed read keeps the old list.
                m_repositories = *found;
            }
            if (ownResult)
                ownResult(found);
            if (completion)
                completion(found ? std::optional<std::string>("Success") : std::nullopt);
        });
}

void ZPSearchRepositories::searchRepository(const std::string& search, DirectoryCompletion completion)
{
    if (tooShort(search))
        return;
    read("reposearch/reposearch.php", maker::joinedFields({ { "searchParam", search } }, "+"), std::move(completion));
}

void ZPSearchRepositories::searchRepositories(const std::string& search, std::function<void(std::optional<std::vector<ZPSearchedRepo>>)> completion)
{
    if (tooShort(search))
        return;
    // Goes past read(), so the shared list that repositories() returns is not replaced by this
    // search.
    fetchRepositories("reposearch/reposearch.php", maker::joinedFields({ { "searchParam", search } }, "+"), std::move(completion));
}

void ZPSearchRepositories::listOnlineRepositoriesWithCompletionHandler(DirectoryCompletion completion)
{
    read("reposearch/repolist.php", maker::joinedFields({ { "key", "Pelandrix" } }), std::move(completion));
}

void ZPSearchRepositories::listOnlineRepositories(std::function<void(std::optional<std::vector<ZPSearchedRepo>>)> completion)
{
    // Unlike searchRepositories this also replaces the kept list; the entries reach the caller
    // through ownResult, as read's completion carries a text and no entries.
    read("reposearch/repolist.php", maker::joinedFields({ { "key", "Pelandrix" } }), nullptr,
        [completion = std::move(completion)](const std::optional<std::vector<ZPSearchedRepo>>& found) {
            if (completion)
                completion(found);
        });
}

void ZPSearchRepositories::addRepository(const std::optional<std::string>& location, DirectoryCompletion completion)
{
    if (!location || location->size() < 10)
        return;
    auto entry = ZPSearchedRepo::searchedRepoWithSource(ZPRSource::objectForPrimaryKey(Value(*location)));
    if (!entry || entry->isInvalid())
        return;
    {
        std::lock_guard lock(m_mutex);
        // An entry in the kept list, from a directory answer or an earlier submission, is not
        // posted again. The lock covers the look-up alone and is not held during the request.
        if (std::find(m_repositories.begin(), m_repositories.end(), *entry) != m_repositories.end())
            return;
    }
    const std::string body = maker::joinedFields({ { "key", "Pelandrix" }, { "icon", entry->icon.value_or("") }, { "name", entry->name.value_or("") },
        { "url", entry->url.value_or("") }, { "description", entry->desc.value_or("") }, { "maintainer", entry->maintainer.value_or("") },
        { "category", entry->category.value_or("") } });
    maker::post("reposearch/addrepo.php", body,
        [this, entry = *entry, completion = std::move(completion)](std::string text, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
            {
                std::lock_guard lock(m_mutex);
                m_repositories.push_back(entry);
            }
            if (error)
                ZPLog("Error : %s", error->localizedDescription.c_str());
            // Without an error the service's text is passed on as it came, where read() would give
            // the fixed word "Success".
            if (completion)
                completion(error ? std::nullopt : std::optional<std::string>(std::move(text)));
        });
}

std::vector<ZPSearchedRepo> ZPSearchRepositories::repositories() const
{
    std::lock_guard lock(m_mutex);
    return m_repositories;
}

} // namespace tessaline
