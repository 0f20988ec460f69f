#pragma once
// One package identifier across all sources (the newest stanza wins), keyed by the lower-cased
// "Package" field.

#include "database/model/ObjectClass.h"
#include "database/model/ZPRPackageVersion.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPRPackage : public ObjectClass<ZPRPackage> {
public:
    std::optional<std::string> rawPackage;
    std::string identifier;
    std::optional<std::string> location;
    std::optional<std::string> maintainer;
    std::optional<std::string> contact;
    std::optional<std::string> maxosversion;
    std::optional<std::string> minosversion;
    std::optional<std::string> category;
    std::optional<std::string> name;
    std::optional<std::string> size;
    std::optional<std::string> version;
    std::optional<std::string> website;
    std::optional<std::string> Description;
    std::optional<std::string> iconURL;
    std::optional<std::string> sileoDepiction;
    std::optional<bool> isHeld = false;
    std::optional<bool> isEssential;
    std::vector<std::string> dependencies;
    std::vector<std::string> conflicts;
    std::vector<std::string> provides;
    std::vector<std::string> replaces;
    std::optional<std::string> sourceLocation;
    std::optional<std::string> price;
    std::optional<std::string> postinstallaction;
    std::optional<Date> installDate;
    std::optional<std::string> installedVersion;
    std::optional<bool> isInstalled = false;
    std::optional<bool> isUpdated;
    std::vector<std::string> installedFiles;
    std::optional<bool> isInstalledUsingAnotherPM;
    std::optional<std::int64_t> tweakCompatibleStatus; // 0 working, 1 not working, 2 unknown
    std::optional<bool> hasNewVersion;
    std::optional<bool> isPaidThroughSileo;
    std::optional<bool> isPaidThroughCydia;
    std::optional<bool> isInWishlist;
    std::optional<std::int64_t> myRating;
    std::optional<std::int64_t> rating;
    std::optional<bool> isInTheQueue;
    std::vector<ZPRPackageVersion> availableVersions;
    std::optional<std::int64_t> queueOperation; // 1 install, 2 uninstall, 3 upgrade, 4 downgrade, 5 reinstall
    std::optional<std::string> queuedVersion;
    std::optional<Date> initialDate;
    std::optional<std::string> initialDateStr;
    std::optional<Date> updatedDate;
    std::optional<std::string> updatedDateStr;
    std::optional<std::string> url;
    std::optional<std::string> subcategory;
    std::vector<std::string> iPadScreenshots;
    std::optional<bool> isADependency;
    std::vector<std::string> screenshots;
    std::vector<std::string> screenshotsLocalPaths;
    // dpkg's own state of the installed package: the last word of its "Status" field
    // ("installed", "half-configured", "unpacked", ...). Nothing for a package dpkg does not
    // list, and for a record not yet read from the status file since this field was added.
    std::optional<std::string> dpkgState;

    static const char* className() { return "ZPRPackage"; }
    static const ClassSchema& schema();
    template<typename Self, typename Visitor> static void visitProperties(Self& self, Visitor&& visit)
    {
        visit("rawPackage", self.rawPackage);
        visit("identifier", self.identifier);
        visit("location", self.location);
        visit("maintainer", self.maintainer);
        visit("contact", self.contact);
        visit("maxosversion", self.maxosversion);
        visit("minosversion", self.minosversion);
        visit("category", self.category);
        visit("name", self.name);
        visit("size", self.size);
        visit("version", self.version);
        visit("website", self.website);
        visit("Description", self.Description);
        visit("iconURL", self.iconURL);
        visit("sileoDepiction", self.sileoDepiction);
        visit("isHeld", self.isHeld);
        visit("isEssential", self.isEssential);
        visit("dependencies", self.dependencies);
        visit("conflicts", self.conflicts);
        visit("provides", self.provides);
        visit("replaces", self.replaces);
        visit("sourceLocation", self.sourceLocation);
        visit("price", self.price);
        visit("postinstallaction", self.postinstallaction);
        visit("installDate", self.installDate);
        visit("installedVersion", self.installedVersion);
        visit("isInstalled", self.isInstalled);
        visit("isUpdated", self.isUpdated);
        visit("installedFiles", self.installedFiles);
        visit("isInstalledUsingAnotherPM", self.isInstalledUsingAnotherPM);
        visit("tweakCompatibleStatus", self.tweakCompatibleStatus);
        visit("hasNewVersion", self.hasNewVersion);
        visit("isPaidThroughSileo", self.isPaidThroughSileo);
        visit("isPaidThroughCydia", self.isPaidThroughCydia);
        visit("isInWishlist", self.isInWishlist);
        visit("myRating", self.myRating);
        visit("rating", self.rating);
        visit("isInTheQueue", self.isInTheQueue);
        visit("availableVersions", self.availableVersions);
        visit("queueOperation", self.queueOperation);
        visit("queuedVersion", self.queuedVersion);
        visit("initialDate", self.initialDate);
        visit("initialDateStr", self.initialDateStr);
        visit("updatedDate", self.updatedDate);
        visit("updatedDateStr", self.updatedDateStr);
        visit("url", self.url);
        visit("subcategory", self.subcategory);
        visit("iPadScreenshots", self.iPadScreenshots);
        visit("isADependency", self.isADependency);
        visit("screenshots", self.screenshots);
        visit("screenshotsLocalPaths", self.screenshotsLocalPaths);
        visit("dpkgState", self.dpkgState);
    }

    // Installed, but dpkg holds it in a state that `dpkg --configure -a` finishes (a maintainer
    // script failed, or its triggers are still to run): not to be shown as cleanly installed.
    bool needsRepair() const;
    // The same test on dpkg's state word alone.
    static bool isRepairableState(const std::string& dpkgState);

    // Free when the price is absent, empty, "0", "0.00" or "free" in any letter case.
    bool isFree() const;
    // The cached icon: "IconCache/<md5 of iconURL>.png" inside the given Application Support
    // folder (the device root's "/var/mobile/Library/Application Support/Tessaline").
    std::string iconPath(const std::filesystem::path& applicationSupportFolder) const;
};

} // namespace tessaline
