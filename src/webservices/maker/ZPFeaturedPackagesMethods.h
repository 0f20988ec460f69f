#pragma once
// The maker's featured lists: the carousel banners and four rows of packages, read in one
// request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct ZPFeaturedPackagesTop {
    std::string bundle_id;
    std::string title;
    std::string developer;
    std::string desc;
    std::string logo;
    std::string background;
    std::string repo;
};
struct ZPFeaturedPackagesMiddle {
    std::string bundle_id;
};
struct ZPFeaturedPackagesMustHaveTweaks {
    std::string bundle_id;
};
struct ZPFeaturedPackagesMustHaveThemes {
    std::string bundle_id;
};
struct ZPFeaturedPackagesExtendApps {
    std::string bundle_id;
};

class ZPFeaturedPackagesMethods {
public:
    static ZPFeaturedPackagesMethods& instance();

    // The service names five banners and a handful of packages per row. An answer naming more
    // keeps only the first ones: each banner is a picture to download, keep in memory and cache
    // on disk, and each row an entry of its card.
    static constexpr std::size_t kMaximumBanners = 20;
    static constexpr std::size_t kMaximumRowEntries = 50;
    static constexpr std::int64_t kMaximumAnswerBytes = 4 << 20;
    static constexpr double kMaximumAnswerSeconds = 60;

    // "Success", "Error", or nothing when no answer came.
    void fetchFeaturedPackages(const std::string& key, std::function<void(std::optional<std::string>)> completion);

    std::vector<ZPFeaturedPackagesTop> packagesTop() const;
    std::vector<ZPFeaturedPackagesMiddle> packagesMiddle() const;
    std::vector<ZPFeaturedPackagesMustHaveTweaks> mustHaveTweaks() const;
    std::vector<ZPFeaturedPackagesMustHaveThemes> mustHaveThemes() const;
    std::vector<ZPFeaturedPackagesExtendApps> extendApps() const;

private:
    ZPFeaturedPackagesMethods() = default;
    mutable std::mutex m_mutex;
    std::vector<ZPFeaturedPackagesTop> m_top;
    std::vector<ZPFeaturedPackagesMiddle> m_middle;
    std::vector<ZPFeaturedPackagesMustHaveTweaks> m_tweaks;
    std::vector<ZPFeaturedPackagesMustHaveThemes> m_themes;
    std::vector<ZPFeaturedPackagesExtendApps> m_apps;
};

} // namespace tessaline
