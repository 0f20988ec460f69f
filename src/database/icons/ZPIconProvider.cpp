/*
 * Icon requests are answered at once with the best image at hand, while a missing one is fetched
 * in the background. A package request goes from its address to the disk cache and then to a
 * category image; a source request ends at a default image. A finished download is checked,
 * written to the cache folder, recorded in the store and announced, so that a repeated request
 * finds the file. Files are named by a hash of the package icon's address or of the source's
 * location without its scheme. Attempt records, shared by all threads, keep a failing address from
 * being asked for at every row.
 */
#include "database/icons/ZPIconProvider.h"

#include "database/icons/ZPIconImages.h"

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "framework/data/Hash.h"
#include "framework/requests/ZPDataTaskOperation.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLSession.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

// Searching backwards from position 0 can only match at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Whether the text is an absolute URL the way the phone's URL parser accepts one: a scheme,
// and only characters that may stand in a URL, with well-formed percent escapes.
bool parsesAsURL(const std::string& text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    // Only the part before the first colon is the scheme; a space, slash or underscore in it
    // refuses the text.
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = text[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (c == '%') {
            // An escape needs two hex digits after the sign. In "a:%2" the sign is at index 2 and
            // the size is 4, so 2 + 2 >= 4 refuses it before anything past the end is read. For
            // "%2F" the index moves on by 2 and the loop steps past the F.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            i += 2;
            continue;
        }
        // Anything else, such as a space or a backslash, must come percent-escaped.
        if (!std::isalnum(c) && allowed.find(static_cast<char>(c)) == std::string::npos)
            return false;
    }
    return true;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The file is replaced before the memory entries are dropped. In the opposite order a look-up
    // in between could read the old file and cache its pixels again.
    FileSystem::writeAtomically(path, bytes);
    // Rows made from the old file's pixels are made again.
    ZPIconImages::forgetOrigin(path);
}

// Every icon is decoded within the icon limits, at the size of the row asking when a row asks.
std::optional<Image> iconImage(const std::string& path, const std::string& origin)
{
    return ZPIconImages::imageOfFile(path, origin, ImageLimits::icon());
}

// A resource image by name; a name without an extension is a PNG. A missing resource still
// yields an image, so a look-up never comes back empty-handed.
Image resourceImage(const std::string& name)
{
    fs::path base = fs::path(LocalizedBundle::resourcesPath()) / "images";
    // The exact name is tried first, then the name with ".png" added. A candidate that exists but
    // does not decode is passed over like a missing one.
    for (const auto& candidate : { base / name, base / (name + ".png") }) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error))
            continue;
        if (auto image = iconImage(candidate.string(), name))
            return *image;
    }
    // The blank image carries the resource's name as its origin, as a decoded one would.
    return Image::blank(1, 1, name);
}

bool resourceImageExists(const std::string& name)
{
    fs::path base = fs::path(LocalizedBundle::resourcesPath()) / "images";
    std::error_code error;
    // Tests the same two file names as resourceImage, so a name accepted here is one that function
    // will look for in the same place.
    return fs::is_regular_file(base / name, error) || fs::is_regular_file(base / (name + ".png"), error);
}

// Icons referenced as "file:///..." are copied into the cache only when they are a plain
// image file of the device: a package's control data must not be able to pull arbitrary host
// files (or huge ones) into the cache.
std::optional<std::string> acceptableLocalIcon(const std::string& urlString)
{
    std::string devicePath = percentDecoded(urlString.substr(std::string_view("file://").size()));
    if (auto query = devicePath.find_first_of("?#"); query != std::string::npos)
        devicePath.erase(query);
    // Resolved inside the device root: ".." and links stay in it, and no path, not even the one
    // the application's state once had on the device, leads into the state folder.
    auto bytes = FileSystem::readFile(DeviceRoot::location(devicePath), ZPIconProvider::kMaximumLocalIconSize - 1);
    // Decoding is tried on the bytes before they are copied, so a text file or an image beyond the
    // icon limits yields nothing and never reaches the cache.
    if (!bytes || !Image::isDecodable(*bytes, ImageLimits::icon()))
        return std::nullopt;
    return bytes;
}

// Guards the set returned by extraHashes, which look-ups, downloads and the purge may read from
// different threads.
std::mutex& extraHashesMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& extraHashes()
{
    static std::set<std::string> hashes;
    return hashes;
}

// The future has no state until firstUse has assigned it, and waiting on it before that is
// undefined; call firstUse first.
std::shared_future<void>& purgeFuture()
{
    static std::shared_future<void> future;
    return future;
}

void clearKelbrinIconsFromCache()
{
    const std::string folder = ZPIconProvider::iconCachePath();
    for (const auto& name : FileSystem::contentsOfDirectory(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        // Folders, links and other special entries are left alone; only regular files are hashed.
        if (!FileSystem::status(path, info, false) || !S_ISREG(info.st_mode))
            continue;
        auto hash = Hash::fileHashAtPath(path);
        // A file that could not be hashed is kept, since nothing shows it to be a placeholder.
        if (hash && ZPIconProvider::isDefaultIconHash(*hash))
            FileSystem::removeFile(path);
    }
}

// The first use of the provider removes cached placeholder icons once, in the background:
// hashing every cached file must not hold up the screen that asked for the first icon.
void firstUse()
{
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the block has returned. Whoever gets
    // past it therefore finds the future assigned, though the purge itself may still be running.
    std::call_once(once, [] {
        auto promise = std::make_shared<std::promise<void>>();
        purgeFuture() = promise->get_future().share();
        Dispatch::global(DispatchPriority::Background).async([promise] {
            clearKelbrinIconsFromCache();
            promise->set_value();
        });
    });
}

// All icon downloads share this one session, which is created at the first download;
// initialisation of the static is thread-safe by the language.
const std::shared_ptr<URLSession>& iconFetchSession()
{
    static const std::shared_ptr<URLSession> session = [] {
        auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
        configuration.timeoutIntervalForRequest = 10;
        return URLSession::sessionWithConfiguration(configuration);
    }();
    return session;
}

// False means the folder is missing and could not be made; the callers then write no file.
bool ensureCacheDirectoryExists()
{
    const std::string folder = ZPIconProvider::iconCachePath();
    if (FileSystem::isDirectory(folder))
        return true;
    // Without intermediate folders: the Application Support folder belongs to the device.
    return FileSystem::createDirectory(folder);
}

// The refresh date of its source each icon had when it was last asked for from the network and
// did not come, by source location (source icons) or icon address (package icons). A broken
// icon's screens ask for it again and again, at every row that shows it; the source's next
// refresh is the first moment the answer may have changed. An icon that came is forgotten here:
// once its cached file is cleared, it is downloaded again when it is needed.
struct IconAttempts {
    std::mutex mutex;
    std::map<std::string, double> refreshOfAttempt;

    // Whether this is the first attempt since the refresh; notes it.
    bool firstSince(const std::string& key, double refreshed)
    {
        std::lock_guard lock(mutex);
        // Addresses come from repositories: the record stays within bounds (forgetting them all
        // costs one more attempt each).
        constexpr std::size_t kMaximumKeys = 100000;
        // Only a new key can trigger the clearing, because a known one does not make the map grow.
        if (refreshOfAttempt.size() >= kMaximumKeys && !refreshOfAttempt.count(key))
            refreshOfAttempt.clear();
        // For a source refreshed at 100, the first call inserts the key and answers true, and a
        // second call with 100 answers false. After a refresh at 200 the values differ, so 200 is
        // noted and the answer is true again. The value -1, for no known refresh, works like a
        // date: it allows one attempt until a real one appears.
        auto [attempt, first] = refreshOfAttempt.try_emplace(key, refreshed);
        if (!first && attempt->second == refreshed)
            return false;
        attempt->second = refreshed;
        return true;
    }

    void forget(const std::string& key)
    {
        std::lock_guard lock(mutex);
        refreshOfAttempt.erase(key);
    }
};

// Never deleted, so a download that ends while statics are torn down can still use the record.
IconAttempts& sourceIconAttempts()
{
    static IconAttempts* attempts = new IconAttempts;
    return *attempts;
}

// Kept apart from the source record because the keys differ in kind: addresses here, locations
// there.
IconAttempts& packageIconAttempts()
{
    static IconAttempts* attempts = new IconAttempts;
    return *attempts;
}

bool acceptableDownload(const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error)
{
    if (error || data.empty() || !response)
        return false;
    // A 304 passes only when it comes with a body, because empty data was refused above.
    if (response->statusCode != 200 && response->statusCode != 304)
        return false;
    // A page of text served with status 200 is refused here, so it is not stored as an icon.
    return Image::isDecodable(data, ImageLimits::icon());
}

void packageIconDownloaded(const std::string& identifier, const std::string& urlString, const std::string& data)
{
    // The digest is computed only for addresses containing one of the two words. A known
    // placeholder is not cached or announced; its address is stored behind the marker instead,
    // which makes fetchPackageIcon answer with the category image and not download it again.
    if ((contains(urlString, "kelbrin") || contains(urlString, "packix")) && ZPIconProvider::isDefaultIconHash(Hash::MD5Hash(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))) {
        Dispatch::global(DispatchPriority::Default).async([identifier, urlString] {
            auto store = ObjectStore::defaultStore();
            if (!store)
                return;
            store->write([&](WriteTransaction& transaction) {
                // Checked inside the write because the package may have left the store while the
                // download ran; the update is then skipped.
                if (store->objectForPrimaryKey(ZPRPackage::className(), Value(identifier)))
                    transaction.update(ZPRPackage::className(), Value(identifier), { { "iconURL", Value(std::string(ZPIconProvider::kUseDefaultCategoriesMarker) + urlString) } });
            });
        });
        return;
    }
    if (ensureCacheDirectoryExists())
        writeFile(ZPIconProvider::iconPathWithKey(urlString), data);
    // The icon came, so its attempt is forgotten: if the cached file is cleared later, it can be
    // downloaded again without waiting for a refresh.
    packageIconAttempts().forget(urlString);
    // Queued after the file is written, so an observer that asks again on the notification can
    // find it in the cache. The notification is posted even when the store is not open or the
    // package has gone.
    Dispatch::global(DispatchPriority::Default).async([identifier, urlString] {
        if (auto store = ObjectStore::defaultStore()) {
            store->write([&](WriteTransaction& transaction) {
                if (store->objectForPrimaryKey(ZPRPackage::className(), Value(identifier)))
                    transaction.update(ZPRPackage::className(), Value(identifier), { { "iconURL", Value(urlString) } });
            });
        }
        NotificationCenter::defaultCenter().postOnMain(Notification { ZPIconProvider::kPackageIconChangedNotification, identifier, {} });
    });
}

void sourceIconDownloaded(const std::string& location, const std::string& urlString, const std::string& data)
{
    // The file is named by the location without its scheme, while the store record and the attempt
    // use the full location. Mixing the two keys up would make the lookup miss.
    if (ensureCacheDirectoryExists())
        writeFile(ZPIconProvider::iconPathWithKey(ZPIconProvider::sourceKeyForLocation(location)), data);
    sourceIconAttempts().forget(location);
    Dispatch::global(DispatchPriority::Default).async([location, urlString] {
        if (auto store = ObjectStore::defaultStore()) {
            store->write([&](WriteTransaction& transaction) {
                if (store->objectForPrimaryKey(ZPRSource::className(), Value(location)))
                    transaction.update(ZPRSource::className(), Value(location), { { "iconURL", Value(urlString) } });
            });
        }
        NotificationCenter::defaultCenter().postOnMain(Notification { ZPIconProvider::kSourceIconChangedNotification, location, {} });
    });
}

// The download object: which item the icon belongs to.
struct IconDownload {
    // True for a package, false for a source; it decides what `key` means and which function
    // receives the data.
    bool package;
    std::string key; // package identifier or source location
    std::string url;
};

// Returns at once. The request is built and queued from a background block, so for a moment after
// this call the operation is not yet in the fetch queue.
void queueDownload(IconDownload download)
{
    Dispatch::global(DispatchPriority::Background).async([download = std::move(download)] {
        URLRequest request(download.url);
        request.timeoutInterval = 10;
        // The address comes from a repository's stanza: the whole transfer and its size are bounded.
        request.timeoutIntervalForResource = 30;
        request.maximumResponseLength = ZPIconProvider::kMaximumIconSize;
        // The description of the download travels with the operation as a std::any and comes back
        // to the handler as `object`, so the handler captures nothing.
        auto operation = ZPDataTaskOperation::make(iconFetchSession(), std::move(request), std::any(download),
            [](const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error, const std::any& object) {
                // The pointer form of any_cast gives null for another type instead of throwing.
                const auto* item = std::any_cast<IconDownload>(&object);
                // A refused answer leaves the attempt noted, so the same icon is not requested
                // again before its source is refreshed.
                if (!item || !acceptableDownload(data, response, error))
                    return;
                if (item->package)
                    packageIconDownloaded(item->key, item->url, data);
                else
                    sourceIconDownloaded(item->key, item->url, data);
            });
        ZPIconProvider::iconFetchQueue().addOperation(operation);
    });
}

std::optional<Image> cachedPackageIcon(const std::string& urlString, const std::optional<std::string>& fallbackCategory, const std::optional<std::string>& identifier)
{
    std::string path = ZPIconProvider::iconPathWithKey(urlString);
    // A file that exists but does not decode falls through, so a damaged cache entry can be
    // replaced by a new copy or download.
    if (FileSystem::exists(path))
        if (auto image = iconImage(path, path))
            return image;
    if (!startsWith(urlString, "file:///"))
        return std::nullopt;
    auto bytes = acceptableLocalIcon(urlString);
    if (!bytes)
        return fallbackCategory ? ZPIconProvider::packageCategoryIconForCategory(fallbackCategory) : ZPIconProvider::packageCategoryIconForIdentifier(identifier);
    if (!ensureCacheDirectoryExists())
        return std::nullopt;
    // Stored under the hash of the address, so later requests are answered by the first branch and
    // do not read the device file again while the copy exists.
    writeFile(path, *bytes);
    return iconImage(path, path);
}

// -1 stands for a source that is unknown or has no refresh date.
double refreshOfSource(const std::optional<ZPRSource>& source)
{
    return source && source->lastrefresh ? source->lastrefresh->secondsSince1970 : -1.0;
}

// The last refresh of the source that supplied a package (-1 when none did, or it has gone).
double refreshOfPackageSource(const ZPRPackage* package, const std::optional<std::string>& identifier)
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        return -1.0;
    // Declared at function level because `package` may point into it until the end.
    std::optional<ZPRPackage> stored;
    if (!package && identifier) {
        stored = store->objectForPrimaryKey<ZPRPackage>(Value(*identifier));
        package = stored ? &*stored : nullptr;
    }
    if (!package || !package->sourceLocation)
        return -1.0;
    return refreshOfSource(store->objectForPrimaryKey<ZPRSource>(Value(*package->sourceLocation)));
}

// A given `url` is used as it is and the record is not read for one. Otherwise the address comes
// from `package` or, when that is null, from the stored record. The result is always an image, and
// a download only improves the answer of a later request.
Image fetchPackageIcon(std::optional<std::string> url, const ZPRPackage* package, const std::optional<std::string>& identifier)
{
    firstUse();
    // Without an identifier there is no record to update and no package to announce, so nothing is
    // fetched.
    if (!identifier)
        return resourceImage("iTunesArtwork");
    std::optional<ZPRPackage> stored;
    if (!url) {
        if (!package) {
            if (auto store = ObjectStore::defaultStore())
                stored = store->objectForPrimaryKey<ZPRPackage>(Value(*identifier));
            package = stored ? &*stored : nullptr;
        }
        if (!package)
            return ZPIconProvider::packageCategoryIconForIdentifier(identifier);
        const auto& iconURL = package->iconURL;
        // The marker is the one packageIconDownloaded puts before the address of a placeholder
        // icon. Testing for it here keeps such an icon from being requested again.
        if (!iconURL || iconURL->empty() || startsWith(*iconURL, ZPIconProvider::kUseDefaultCategoriesMarker) || !parsesAsURL(*iconURL))
            return ZPIconProvider::packageCategoryIconForIdentifier(identifier);
        url = *iconURL;
    }
    if (auto cached = cachedPackageIcon(*url, std::nullopt, identifier))
        return *cached;
    // The queue is asked first, so firstSince does not note an attempt when the address is already
    // being fetched. The noted attempt also covers the moment before queueDownload's background
    // block has added its operation.
    if (!ZPIconProvider::iconWithIdentifierIsQueued(*url) && packageIconAttempts().firstSince(*url, refreshOfPackageSource(package, identifier)))
        queueDownload({ true, *identifier, *url });
    // The category image stands in for now; observers hear of the real icon once it has been
    // stored.
    return ZPIconProvider::packageCategoryIconForIdentifier(identifier);
}


std::optional<Image> cachedSourceIcon(const std::string& location)
{
    std::string key = ZPIconProvider::sourceKeyForLocation(location);
    std::string resource = ZPIconProvider::defaultSourceImageNameForKey(key);
    // Any other name means the key belongs to a repository with a bundled image. It is answered
    // from the resources, so no cached file is read and no download follows.
    if (resource != "ZPCydiaSource.png")
        return resourceImage(resource);
    const std::string path = ZPIconProvider::iconPathWithKey(key);
    // Nothing is returned when no image can be made from the cached file, and fetchSourceIcon then
    // considers a download.
    return iconImage(path, path);
}

Image defaultSourceIcon(const std::string& location)
{
    return resourceImage(ZPIconProvider::defaultSourceImageNameForKey(ZPIconProvider::sourceKeyForLocation(location)));
}

// Follows the same path as fetchPackageIcon, with the source's location in place of the identifier
// and a default image in place of the category one. The address is settled before the cache is
// read, so a source without a usable address gets its default image even if a cached file exists.
Image fetchSourceIcon(std::optional<std::string> url, const ZPRSource* source, const std::optional<std::string>& location)
{
    firstUse();
    if (!location)
        return resourceImage("ZPCydiaSource.png");
    std::optional<ZPRSource> stored;
    if (!url) {
        if (!source) {
            if (auto store = ObjectStore::defaultStore())
                stored = store->objectForPrimaryKey<ZPRSource>(Value(*location));
            source = stored ? &*stored : nullptr;
        }
        if (!source || !source->iconURL || source->iconURL->empty() || !parsesAsURL(*source->iconURL))
            return defaultSourceIcon(*location);
        url = *source->iconURL;
    }
    if (auto cached = cachedSourceIcon(*location))
        return *cached;
    // One attempt per refresh of the source.
    const double refreshed = source && source->lastrefresh ? source->lastrefresh->secondsSince1970 : -1.0;
    // Noted by location, not by address, so a source gets one attempt per refresh even if its icon
    // address changes in between.
    if (!sourceIconAttempts().firstSince(*location, refreshed))
        return defaultSourceIcon(*location);
    if (!ZPIconProvider::iconWithIdentifierIsQueued(*url))
        queueDownload({ false, *location, *url });
    return defaultSourceIcon(*location);
}

} // namespace

Image ZPIconProvider::packageIconForIdentifier(const std::optional<std::string>& identifier)
{
    return packageIconForIdentifier(identifier, std::nullopt);
}

Image ZPIconProvider::packageIconForIdentifier(const std::optional<std::string>& identifier, const std::optional<std::string>& overrideURL)
{
    std::optional<std::string> url;
    // An override that is not a URL is ignored, and the look-up goes on with the address stored
    // for the package.
    if (overrideURL && parsesAsURL(*overrideURL))
        url = overrideURL;
    return fetchPackageIcon(url, nullptr, identifier);
}

Image ZPIconProvider::packageIconForPackage(const ZPRPackage& package)
{
    return packageIconForPackage(package, std::nullopt);
}

Image ZPIconProvider::packageIconForPackage(const ZPRPackage& package, const std::optional<std::string>& overrideURL)
{
    std::optional<std::string> url;
    if (overrideURL && parsesAsURL(*overrideURL))
        url = overrideURL;
    // The record is handed on, so its address and source location are read from it and the package
    // need not be fetched from the store again.
    return fetchPackageIcon(url, &package, package.identifier);
}

Image ZPIconProvider::packageIconForListRow(const ZPRPackage& package, bool listMoving)
{
    // While the list moves, a package without an icon file gets its category image directly, so
    // scrolling past it queues no download. Once the list rests, the full look-up runs and may
    // start one.
    if (listMoving && !FileSystem::exists(package.iconPath(DeviceRoot::supportPath())))
        return packageCategoryIconForIdentifier(package.identifier);
    return packageIconForIdentifier(package.identifier);
}

Image ZPIconProvider::packageCategoryIconForIdentifier(const std::optional<std::string>& identifier)
{
    firstUse();
    // Stays empty when there is no identifier, no open store or no such package;
    // categoryImageNameForCategory then gives the general artwork name.
    std::optional<std::string> category;
    if (identifier)
        if (auto store = ObjectStore::defaultStore())
            if (auto package = store->objectForPrimaryKey<ZPRPackage>(Value(*identifier)))
                category = package->category;
    return packageCategoryIconForCategory(category);
}

Image ZPIconProvider::packageCategoryIconForPackage(const ZPRPackage& package)
{
    return packageCategoryIconForCategory(package.category);
}

// A bundled image with exactly the category's name wins; otherwise the first matching test below
// decides, so their order matters. "App Addons (Mail)" must meet the "App Addons" test before the
// wider "Addon" one, and "Tweaks (Fonts)" becomes "Fonts" because that test precedes "Tweak".
std::string ZPIconProvider::categoryImageNameForCategory(const std::optional<std::string>& category)
{
    if (!category)
        return "iTunesArtwork";
    const std::string& c = *category;
    // Categories come from package data. One containing ".." is not used as a file name, so it
    // cannot lead out of the Categories folder, and goes to the tests below.
    if (resourceImageExists("Categories/" + c) && c.find("..") == std::string::npos)
        return "Categories/" + c;
    std::string name;
    if (startsWith(c, "Theme") || contains(c, "Thème"))
        name = "Themes";
    else if (startsWith(c, "App Addons"))
        name = "App Addons";
    else if (contains(c, "Addon"))
        name = "Addons";
    else if (startsWith(c, "Application"))
        name = "Applications";
    else if (startsWith(c, "Cydget"))
        name = "Cydgets";
    else if (startsWith(c, "Data_Storage"))
        name = "Data Storage";
    else if (contains(c, "Font"))
        name = "Fonts";
    else if (contains(c, "Network"))
        name = "Network";
    else if (contains(c, "Terminal"))
        name = "Terminal";
    else if (startsWith(c, "Tweak"))
        name = "Tweaks";
    else if (contains(c, "Wallpaper"))
        name = "Wallpapers";
    else if (contains(c, "Widget"))
        name = "Widgets";
    else if (contains(c, "Zeppelin"))
        name = "Zeppelin";
    else if (c == "Cydia/Telesphoreo")
        name = "Kelbrin";
    else
        name = "Default";
    // The name has no extension; resourceImage finds the file by adding ".png".
    return "Categories/" + name;
}

Image ZPIconProvider::packageCategoryIconForCategory(const std::optional<std::string>& category)
{
    firstUse();
    return resourceImage(categoryImageNameForCategory(category));
}

Image ZPIconProvider::sourceIconForLocation(const std::optional<std::string>& location)
{
    return fetchSourceIcon(std::nullopt, nullptr, location);
}

Image ZPIconProvider::sourceIconForSource(const ZPRSource& source)
{
    return fetchSourceIcon(std::nullopt, &source, source.location);
}

void ZPIconProvider::removeSourceIconWithLocation(const std::string& location)
{
    firstUse();
    if (location.empty())
        return;
    const std::string path = iconPathWithKey(sourceKeyForLocation(location));
    FileSystem::removeFile(path);
    // The path is also the origin under which cachedSourceIcon caches the image in memory. Without
    // this call rows could go on showing the removed icon.
    ZPIconImages::forgetOrigin(path);
}

// Removes both schemes wherever they occur, so the http and https forms of a location share one
// key and one cached file.
std::string ZPIconProvider::sourceKeyForLocation(const std::string& location)
{
    std::string key = location;
    for (std::string_view scheme : { std::string_view("https://"), std::string_view("http://") }) {
        // The search resumes at the cut, where the following text has moved up, so a scheme
        // repeated directly behind the first is removed too.
        for (auto at = key.find(scheme); at != std::string::npos; at = key.find(scheme, at))
            key.erase(at, scheme.size());
    }
    return key;
}

std::string ZPIconProvider::defaultSourceImageNameForKey(const std::string& key)
{
    // Both sides go through sourceKeyForLocation, so the repository is recognised whichever of the
    // two schemes the location uses.
    if (key == sourceKeyForLocation(kBigBossRepository))
        return "ZPCydiaSourceBigBoss.jpg";
    if (key == sourceKeyForLocation(kKelbrinRepository))
        return "ZPCydiaSourceKelbrin.jpg";
    if (key == sourceKeyForLocation(kModMyiRepository))
        return "ZPCydiaSourceMMI.jpg";
    return "ZPCydiaSource.png";
}

std::string ZPIconProvider::iconCachePath()
{
    return DeviceRoot::supportPath("IconCache");
}

// Hashing turns a key of any length, slashes included, into one short file name inside the cache
// folder.
std::string ZPIconProvider::iconPathWithKey(const std::string& key)
{
    return iconPathWithHash(Hash::MD5Hash(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::string ZPIconProvider::iconPathWithHash(const std::string& hash)
{
    // The extension is fixed: downloaded bytes are stored unchanged, whatever image format they
    // have.
    return iconCachePath() + "/" + hash + ".png";
}

// Sees only operations the queue still knows, so a download that has ended, well or badly, no
// longer counts.
bool ZPIconProvider::iconWithIdentifierIsQueued(const std::string& urlString)
{
    return iconFetchQueue().operationWithIdentifier(urlString) != nullptr;
}

ObserverToken ZPIconProvider::observePackageIconChanges(std::function<void(const std::string& identifier)> changed)
{
    return ObserverToken(NotificationCenter::defaultCenter().addObserver(kPackageIconChangedNotification,
        [changed = std::move(changed)](const Notification& notification) {
            const std::string* identifier = notification.objectAs<std::string>();
            // A notification whose object is not a string is ignored.
            if (!identifier)
                return;
            // The callback and the identifier are copied into the block, so it does not depend on
            // the notification still existing when it runs.
            performOnMainThread([changed, identifier = *identifier] { changed(identifier); });
        }));
}

OperationQueue& ZPIconProvider::iconFetchQueue()
{
    // Kept for the life of the process: operations may still finish while statics are torn down.
    static OperationQueue* queue = new OperationQueue(5, DispatchPriority::Background);
    return *queue;
}

const std::vector<std::string>& ZPIconProvider::defaultKelbrinIconHashes()
{
    // Only the entries below are known; the table is tested for membership only, so further
    // digests of the services' placeholder icons can be added as they are found.
    static const std::vector<std::string> hashes {
        "bafd8f4a0aeedecf2eb872cc3edc5510",
        "10a273bb79b4283892b811a9d5abaf73",
        "3990d9194e75f13715b2c721819e4664",
        "1b6963ab7bddd095718eb325f993c3b2",
        "ca483c64b654038aa78ce1897c7b708e",
    };
    return hashes;
}

// The built-in table does not change after it is made and is searched without a lock; only the
// added hashes need one. Matching is exact, so the digest must be in lower-case hex like the
// entries.
bool ZPIconProvider::isDefaultIconHash(const std::string& hash)
{
    const auto& table = defaultKelbrinIconHashes();
    if (std::find(table.begin(), table.end(), hash) != table.end())
        return true;
    std::lock_guard lock(extraHashesMutex());
    return extraHashes().count(hash) > 0;
}

void ZPIconProvider::addDefaultIconHashForTesting(const std::string& hash)
{
    // Only checks made after this see the hash; a file the purge has already passed is not looked
    // at again.
    std::lock_guard lock(extraHashesMutex());
    extraHashes().insert(hash);
}

void ZPIconProvider::waitForCachePurge()
{
    // Makes sure the future exists before the wait, and starts the purge if nothing has used the
    // provider yet. Once the purge has ended, further calls return at once.
    firstUse();
    purgeFuture().wait();
}

} // namespace tessaline
