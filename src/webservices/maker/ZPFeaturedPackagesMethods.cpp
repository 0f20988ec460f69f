/*
 * Fetches the featured banners and package rows in one GET and keeps them in a single shared
 * instance. fetchFeaturedPackages sorts the outcome into nothing for a transport failure, "Error"
 * for a refused or unusable answer, and "Success" once the lists are stored. The lists change only
 * on success, so a failed fetch leaves the earlier ones in place. A caller waits for the
 * completion and then reads the lists through the getters.
 */
#include "webservices/maker/ZPFeaturedPackagesMethods.h"

#include "platform/Log.h"
#include "webservices/maker/ZPMakerService.h"

namespace tessaline {

namespace {

// Record must be an aggregate whose first member is the id string, since each one is built from a
// braced single value. A key that holds no array gives an empty row, which then replaces the
// previous one. An object without "bundle_id" still takes a place, with an empty id.
template<typename Record> std::vector<Record> identifiers(const Value& answer, const std::string& key)
{
    std::vector<Record> records;
    if (const auto* items = answer[key].array())
        for (const Value& item : *items) {
            // The cap counts records kept, not items seen, so entries that are not objects are
            // skipped without using up a place.
            if (records.size() >= ZPFeaturedPackagesMethods::kMaximumRowEntries)
                break;
            if (item.isDictionary())
                records.push_back({ maker::text(item, "bundle_id").value_or("") });
        }
    return records;
}

} // namespace

ZPFeaturedPackagesMethods& ZPFeaturedPackagesMethods::instance()
{
    // Built on the first call and kept until the program exits, which is what lets the request
    // callback capture this.
    static ZPFeaturedPackagesMethods shared;
    return shared;
}

void ZPFeaturedPackagesMethods::fetchFeaturedPackages(const std::string&, std::function<void(std::optional<std::string>)> completion)
{
    maker::get("featured/featured.php", maker::joinedFields({ { "key", "Pelandrix" } }),
        [this, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            // Tested here although maker::json tests it too: through json a transport failure
            // would end as "Error", and callers are promised nothing when no answer came.
            if (error) {
                ZPLog("Error : %s", error->localizedDescription.c_str());
                completion(std::nullopt);
                return;
            }
            // The service words its own failures with "Could ..." whatever the format.
            if (body.find("Could") != std::string::npos) {
                completion(std::string("Error"));
                return;
            }
            auto answer = maker::json(body, response, error);
            if (!answer || !answer->isDictionary()) {
                completion(std::string("Error"));
                return;
            }
            std::vector<ZPFeaturedPackagesTop> top;
            if (const auto* items = (*answer)["featuredTop"].array())
                for (const Value& item : *items) {
                    if (top.size() >= kMaximumBanners)
                        break;
                    if (item.isDictionary())
                        top.push_back({ maker::text(item, "bundle_id").value_or(""), maker::text(item, "title").value_or(""),
                            maker::text(item, "developer").value_or(""), maker::text(item, "description").value_or(""),
                            maker::webAddress(item, "logo").value_or(""), maker::webAddress(item, "background").value_or(""), maker::text(item, "repo").value_or("") });
                }
            {
                // All five lists are replaced under one lock, so no getter sees a half-written
                // list. The block ends before the completion runs, because the mutex is not
                // recursive and a completion that calls a getter would otherwise lock it twice.
                std::lock_guard lock(m_mutex);
                m_top = std::move(top);
                m_middle = identifiers<ZPFeaturedPackagesMiddle>(*answer, "featuredMiddle");
                m_tweaks = identifiers<ZPFeaturedPackagesMustHaveTweaks>(*answer, "mustHaveTweaks");
                m_themes = identifiers<ZPFeaturedPackagesMustHaveThemes>(*answer, "mustHaveThemes");
                m_apps = identifiers<ZPFeaturedPackagesExtendApps>(*answer, "extendApps");
            }
            completion(std::string("Success"));
        },
        { kMaximumAnswerBytes, kMaximumAnswerSeconds });
}

// The getters return copies, so a caller can walk a list while a later fetch replaces it. Each
// locks for itself, so two calls in a row may come from different answers.
std::vector<ZPFeaturedPackagesTop> ZPFeaturedPackagesMethods::packagesTop() const { std::lock_guard lock(m_mutex); return m_top; }
std::vector<ZPFeaturedPackagesMiddle> ZPFeaturedPackagesMethods::packagesMiddle() const { std::lock_guard lock(m_mutex); return m_middle; }
std::vector<ZPFeaturedPackagesMustHaveTweaks> ZPFeaturedPackagesMethods::mustHaveTweaks() const { std::lock_guard lock(m_mutex); return m_tweaks; }
std::vector<ZPFeaturedPackagesMustHaveThemes> ZPFeaturedPackagesMethods::mustHaveThemes() const { std::lock_guard lock(m_mutex); return m_themes; }
std::vector<ZPFeaturedPackagesExtendApps> ZPFeaturedPackagesMethods::extendApps() const { std::lock_guard lock(m_mutex); return m_apps; }

} // namespace tessaline
