#pragma once
// The community's tweak-compatibility list for the device's iOS version: which versions of
// which packages users found working (0) or not working (1); anything else is unknown (2).
// The list is kept on disk for 900 s as "tweak_compatible.plist".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

class TweakCompatibilityManager {
public:
    using VersionStatuses = std::map<std::string, int>;
    using CompatibilityList = std::map<std::string, VersionStatuses>;

    static TweakCompatibilityManager& sharedManager();
    // Creates the shared manager, which starts the one load of this run.
    static void prepare();

    static int compatibilityForBundleShared(const std::string& identifier, const std::string& version)
    {
        return sharedManager().compatibilityForBundle(identifier, version);
    }

    // The origin serving "/tweakCompatible/json/iOS/<version>.json": the environment value
    // TESSALINE_COMPATIBILITY_ORIGIN, else the preference "TweakCompatibilityListOrigin" when
    // set, else the public service.
    static std::string listOrigin();
    static std::string cachePath();

    int compatibilityForBundle(const std::string& identifier, const std::string& version) const;
    std::shared_ptr<const CompatibilityList> compatibilityList() const;
    void setCompatibilityList(CompatibilityList list);
    bool loadingComplete() const;
    void setLoadingComplete(bool complete);

    // Reads a fresh cache or downloads the list; the download completes in the background and
    // `completion` (if any) runs after the list was replaced or the attempt failed.
    void updateList(std::function<void()> completion = nullptr);

    // Brings the stored statuses of every package of the default store into line with the
    // list; the number of records changed. A record's status otherwise follows only the
    // writes of its own stanza, and an unchanged index is never written again.
    static std::size_t applyToStoredPackages();

    // Parses the service's JSON; nothing when it is not the expected document.
    static std::optional<CompatibilityList> parse(const std::string& json);

    TweakCompatibilityManager() = default;

private:
    void listDidChange();

    mutable std::mutex m_mutex;
    std::shared_ptr<const CompatibilityList> m_list;
    bool m_loadingComplete = false;
};

} // namespace tessaline
