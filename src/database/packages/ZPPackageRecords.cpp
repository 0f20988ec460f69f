#include "database/packages/ZPPackageRecords.h"

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/ObjectCoding.h"
#include "database/model/ZPRPackage.h"
#include "database/parsing/ZPParsingUtility.h"
#include "framework/ZPPlatform.h"
#include "debian/VersionCompare.h"
#include "debian/ZPRelations.h"
#include "debian/ZPStanzaReader.h"
#include "platform/Clock.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/DpkgStatusLimits.h"
#include "platform/DpkgFileListLimits.h"
#include "platform/DisplayText.h"
#include "platform/Log.h"
#include "platform/UserPrompts.h"
#include "platform/Strings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include <functional>
#include <type_traits>

namespace tessaline {
namespace {

// The text of a new record's dates: a refresh inserts tens of thousands of records within a few
// seconds, and formatting the same date for each cost its writer a twentieth of its time. It is
// formatted again whenever the second changes.
const std::string& recordDateText(Date date)
{
    thread_local double formattedSecond = -1;
    thread_local std::string text;
    const double second = std::floor(date.secondsSince1970);
    if (second != formattedSecond) {
        text = ZPParsingUtility::refreshDateFormatter().stringFromDate(date);
        formattedSecond = second;
    }
    return text;
}

const std::string* field(const Dictionary& stanza, const char* name)
{
    auto it = stanza.find(name);
    return it == stanza.end() ? nullptr : it->second.string();
}

std::optional<std::string> optionalField(const Dictionary& stanza, const char* name)
{
    if (const auto* text = field(stanza, name))
        return *text;
    return std::nullopt;
}

std::string fieldOrEmpty(const Dictionary& stanza, const char* name)
{
    const auto* text = field(stanza, name);
    return text ? *text : std::string();
}

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const std::string* text, std::string_view part) { return text && text->find(part) != std::string::npos; }

// A stanza's field as text, from a dictionary or from a view of the stanza: the record is worked
// out by the same code from either.
std::optional<std::string_view> textOf(const Dictionary& stanza, const char* name)
{
    if (const auto* text = field(stanza, name))
        return std::string_view(*text);
    return std::nullopt;
}
std::optional<std::string_view> textOf(const ZPStanzaView& stanza, const char* name) { return stanza.find(name); }

template<typename Stanza> std::optional<std::string> optionalText(const Stanza& stanza, const char* name)
{
    if (const auto text = textOf(stanza, name))
        return std::string(*text);
    return std::nullopt;
}

template<typename Stanza> std::string_view textOrEmpty(const Stanza& stanza, const char* name) { return textOf(stanza, name).value_or(std::string_view()); }

template<typename Stanza> std::string priceOf(const Stanza& stanza)
{
    for (const char* name : { "Tag", "tag" })
        if (const auto tag = textOf(stanza, name); tag && tag->find("cydia::commercial") != std::string_view::npos)
            return "Paid";
    return "Free";
}

template<typename Stanza> bool essentialOf(const Stanza& stanza) { return lowercased(std::string(textOrEmpty(stanza, "Essential"))) == "yes"; }

// Writes every property the stanza determines; the rest of the record keeps its values.
struct Mapping {
    std::string price;
    bool essential = false;
    std::vector<std::string> dependencies; // sorted, each once
    std::optional<std::string> minVersion, maxVersion;
    bool incompatible = false;

    bool dependsOn(std::string_view item) const { return std::binary_search(dependencies.begin(), dependencies.end(), item, std::less<>()); }
};

void sortAndMerge(std::vector<std::string>& items)
{
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The groups of a relation field, each handed to `each` as ZPRelations::groups cuts them (empty
// groups included), without a list of them.
template<typename Each> void forEachGroup(std::string_view value, Each&& each)
{
    for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            each(value.substr(start));
            return;
        }
        each(value.substr(start, comma - start));
        start = comma + 1;
    }
}

// ZPParsingUtility::arrayOfDependenciesFromControlField over the groups of "Depends" and then
// "Pre-Depends", taken from the stanza's text as it is.
template<typename Stanza> Mapping computeMapping(const Stanza& stanza, bool showsIncompatible, const std::string& deviceVersion)
{
    Mapping mapping;
    mapping.price = priceOf(stanza);
    mapping.essential = essentialOf(stanza);
    std::optional<std::string>& minimum = mapping.minVersion;
    std::optional<std::string>& maximum = mapping.maxVersion;
    const std::string_view removed = ZPParsingUtility::charactersToRemoveFromArrayStrings();
    std::string item;
    auto dependency = [&](std::string_view group) {
        // Multi-line fields bring line feeds along; they are blanks too. Copied a run of other
        // characters at a time.
        item.clear();
        constexpr std::string_view kBlanks = " \t\n\r";
        for (std::size_t at = 0; at < group.size();) {
            const std::size_t blank = std::min(group.find_first_of(kBlanks, at), group.size());
            item.append(group, at, blank - at);
            at = blank + 1;
        }
        if (item == "firmware")
            return;
        if (item != "firmware-sbin" && item.find("firmware") != std::string::npos) {
            const bool hasAlternatives = item.find('|') != std::string::npos;
            for (std::string_view text : ZPRelations::alternatives(item)) {
                if (text.find("firmware") == std::string_view::npos)
                    continue;
                // Only the firmware package's own range bounds the system version; packages
                // that merely have "firmware" in their name do not.
                const ZPRelations::Alternative alternative = ZPRelations::alternative(text);
                if (alternative.qualifiedName == "firmware" && alternative.range) {
                    std::string_view range = *alternative.range;
                    if (!range.empty() && range.front() == '<')
                        maximum = std::string(ZPParsingUtility::trimmed(range, removed));
                    else if (!range.empty() && range.front() == '>')
                        minimum = std::string(ZPParsingUtility::trimmed(range, removed));
                }
                if (!hasAlternatives && !showsIncompatible) {
                    std::string_view lower = minimum ? std::string_view(*minimum) : std::string_view(deviceVersion);
                    std::string_view upper = maximum ? std::string_view(*maximum) : std::string_view(deviceVersion);
                    mapping.incompatible = VersionCompare::compareVersion(deviceVersion, lower) < 0
                        || VersionCompare::compareVersion(deviceVersion, upper) > 0;
                }
            }
        }
        if (item.empty())
            return;
        // Shown with " OR " between alternatives.
        if (item.find('|') == std::string::npos) {
            mapping.dependencies.push_back(item);
            return;
        }
        std::string display;
        display.reserve(item.size() + 3 * std::size_t(std::count(item.begin(), item.end(), '|')));
        for (char c : item) {
            if (c == '|')
                display += " OR ";
            else
                display += c;
        }
        mapping.dependencies.push_back(std::move(display));
    };
    forEachGroup(textOrEmpty(stanza, "Depends"), dependency);
    forEachGroup(textOrEmpty(stanza, "Pre-Depends"), dependency);
    sortAndMerge(mapping.dependencies);
    return mapping;
}

// ZPParsingUtility::arrayOfItemsFromControlField of the field's groups, in its order.
template<typename Stanza> std::vector<std::string> itemsOf(const Stanza& stanza, const char* name)
{
    std::vector<std::string> items;
    forEachGroup(textOrEmpty(stanza, name), [&](std::string_view group) {
        if (!group.empty())
            items.emplace_back(ZPParsingUtility::trimmed(group, ZPParsingUtility::charactersToRemoveFromArrayStrings()));
    });
    sortAndMerge(items);
    return items;
}

template<typename Stanza> void setMaintainer(ZPRPackage& package, const Stanza& stanza)
{
    auto source = textOf(stanza, "Author");
    if (!source)
        source = textOf(stanza, "Maintainer");
    if (!source) {
        package.maintainer = "Generic";
        package.contact = std::nullopt;
        return;
    }
    // As ZPParsingUtility::setContactFromField: "Name <mail>" without its ">"s, cut at its
    // first two "<"s; a field without "<" is all name.
    auto withoutClosing = [](std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (char c : text)
            if (c != '>')
                out += c;
        return out;
    };
    std::string name, email;
    const std::string_view text = *source;
    if (const std::size_t open = text.find('<'); open != std::string_view::npos) {
        const std::size_t next = text.find('<', open + 1);
        name = withoutClosing(text.substr(0, open));
        email = withoutClosing(text.substr(open + 1, next == std::string_view::npos ? std::string_view::npos : next - open - 1));
    } else {
        name = std::string(text);
    }
    // "Name <mail>" splits into "Name " and the address: the blank before the bracket is no part
    // of the name. Every comparison with a developer directory's or an account's name, and the
    // followed developers' counts, rely on the stored name having no blank at either end.
    package.maintainer = trimmedText(name);
    package.contact = email.empty() ? std::nullopt : std::optional<std::string>(std::move(email));
}

template<typename Stanza> std::optional<std::string> sileoDepictionOf(const Stanza& stanza)
{
    for (const char* name : { "SileoDepiction", "sileoDepiction", "Sileodepiction", "sileodepiction" })
        if (auto value = optionalText(stanza, name))
            return value;
    return std::nullopt;
}

// The fields shared by source refreshes and dpkg-only records.
template<typename Stanza> void applyDescriptiveFields(ZPRPackage& package, const Stanza& stanza, const Mapping& mapping)
{
    package.price = mapping.price;
    package.isEssential = mapping.essential;
    setMaintainer(package, stanza);
    package.category = optionalText(stanza, "Section").value_or("Default");
    package.Description = optionalText(stanza, "Description");
    package.website = optionalText(stanza, "Depiction");
    if (const auto icon = textOf(stanza, "Icon"))
        package.iconURL = std::string(*icon);
    else
        package.iconURL = "http://cydia.saurik.com/icon@2x/" + package.identifier + ".png";
    package.minosversion = mapping.minVersion;
    package.maxosversion = mapping.maxVersion;
    package.sileoDepiction = sileoDepictionOf(stanza);
    const bool substrate = mapping.dependsOn("mobilesubstrate") || mapping.dependsOn("com.ex.libsubstitute");
    package.postinstallaction = (substrate || package.identifier == "me.quorvan.tessaline") ? "respring" : "";
    package.conflicts = itemsOf(stanza, "Conflicts");
    package.provides = itemsOf(stanza, "Provides");
    package.replaces = itemsOf(stanza, "Replaces");
    package.dependencies = mapping.dependencies;
}

// The record's values for the store, moved out of it: the texts of a stanza (the whole stanza
// among them) are not copied once more for a record that is not used after its write.
Dictionary takeValues(ZPRPackage& package)
{
    Dictionary values;
    ZPRPackage::visitProperties(package, [&](const char* name, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            if (member)
                values.emplace(name, Value(std::move(*member)));
        } else if constexpr (std::is_same_v<Member, std::string>) {
            values.emplace(name, Value(std::move(member)));
        } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
            Value::Array array;
            array.reserve(member.size());
            for (auto& text : member)
                array.emplace_back(std::move(text));
            values.emplace(name, Value(std::move(array)));
        } else if constexpr (requires { ObjectCoding::Kind<Member>::type; }) {
            Value value = ObjectCoding::encode(member);
            if (!value.isNull())
                values.emplace(name, std::move(value));
        } else {
            Value::Array elements;
            elements.reserve(member.size());
            for (const auto& element : member)
                elements.emplace_back(element.toDictionary());
            values.emplace(name, Value(std::move(elements)));
        }
    });
    return values;
}

// File lists, remembered by the file they were read from (its identity, size and times) so an
// unchanged list is not read again. A refused list has its reason and no lines.
struct FileList {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
    std::optional<Date> created;
    std::vector<std::string> lines;
    std::optional<std::string> refusal;
    // The stores whose record already holds these lines (guarded by gFileListMutex).
    mutable std::set<std::string> storedIn;

    bool describes(const struct stat& info) const
    {
        return device == info.st_dev && inode == info.st_ino && size == std::uint64_t(info.st_size) && modifiedSeconds == info.st_mtim.tv_sec
            && modifiedNanoseconds == info.st_mtim.tv_nsec && changedSeconds == info.st_ctim.tv_sec && changedNanoseconds == info.st_ctim.tv_nsec;
    }
};

bool isStoredIn(const FileList& list, const std::string& storePath);

std::mutex gFileListMutex;
std::map<std::string, std::shared_ptr<const FileList>> gFileLists;

// The list at `path` within what is left of this synchronisation's allowance: nothing when there
// is no such file; a list with a refusal and no lines when the file is not one dpkg wrote for a
// package (a link, a FIFO, a file linked under other names, a sparse one) or holds more than a
// list may. Read a block at a time, never whole.
std::shared_ptr<const FileList> readFileList(const FileSystem::Location& path, DpkgFileListLimits::Allowance& allowance)
{
    const int fd = DpkgFileListLimits::openList(path);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        auto refused = std::make_shared<FileList>();
        refused->refusal = errno == ELOOP ? std::string("it is a link") : std::string("it cannot be opened: ") + std::strerror(errno);
        return refused;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        auto refused = std::make_shared<FileList>();
        refused->refusal = std::string("it cannot be examined: ") + std::strerror(errno);
        return refused;
    }
    std::shared_ptr<const FileList> remembered;
    {
        std::lock_guard lock(gFileListMutex);
        auto it = gFileLists.find(path.path());
        if (it != gFileLists.end() && it->second->describes(info))
            remembered = it->second;
    }
    if (remembered) {
        // Lines kept from an earlier read count against this one's allowance as if read again:
        // what the run holds and writes stays within it.
        std::uint64_t bytes = remembered->lines.size() - 1;
        for (const auto& line : remembered->lines)
            bytes += line.size();
        if (bytes <= allowance.bytes && remembered->lines.size() <= allowance.lines) {
            allowance.bytes -= bytes;
            allowance.lines -= remembered->lines.size();
            ::close(fd);
            return remembered;
        }
    }
    auto shared = std::make_shared<FileList>();
    FileList& list = *shared;
    list.device = info.st_dev;
    list.inode = info.st_ino;
    list.size = std::uint64_t(info.st_size);
    list.modifiedSeconds = info.st_mtim.tv_sec;
    list.modifiedNanoseconds = info.st_mtim.tv_nsec;
    list.changedSeconds = info.st_ctim.tv_sec;
    list.changedNanoseconds = info.st_ctim.tv_nsec;
    list.refusal = DpkgFileListLimits::refusalOf(info, allowance);
    if (!list.refusal)
        list.refusal = DpkgFileListLimits::readLines(fd, list.lines, allowance);
    if (!list.refusal)
        list.created = DpkgFileListLimits::creationDate(fd);
    ::close(fd);
    // A refusal is not remembered: deciding it again costs a status call, or a read that the
    // allowance bounds, and the next run may have room where this one had none.
    if (!list.refusal) {
        std::lock_guard lock(gFileListMutex);
        gFileLists[path.path()] = shared;
    }
    return shared;
}

// Lists of packages no longer read are not kept.
void forgetFileListsOtherThan(const std::set<std::string>& paths)
{
    std::lock_guard lock(gFileListMutex);
    std::erase_if(gFileLists, [&](const auto& entry) { return !paths.count(entry.first); });
}

void reportRefusedFileList(const std::string& identifier, const std::string& path, const std::string& reason)
{
    ZPLog("The file list of the package %s is not read: %s (%s). The package is shown without its installed files.",
        escapedForDisplay(identifier).c_str(), reason.c_str(), escapedForDisplay(path).c_str());
}

// A name that stays one entry of dpkg's folder.
bool isFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isStoredIn(const FileList& list, const std::string& storePath)
{
    std::lock_guard lock(gFileListMutex);
    return list.storedIn.count(storePath) > 0;
}

void markStoredIn(const std::vector<std::shared_ptr<const FileList>>& lists, const std::string& storePath)
{
    std::lock_guard lock(gFileListMutex);
    for (const auto& list : lists)
        list->storedIn.insert(storePath);
}

std::mutex gHandlerMutex;
std::function<void()> gCategoriesRebuildHandler;

void scheduleCategoriesRebuild()
{
    performOnMainThread([] {
        performAfterWithBlock(1.0, [] {
            std::function<void()> handler;
            {
                std::lock_guard lock(gHandlerMutex);
                handler = gCategoriesRebuildHandler;
            }
            if (handler)
                handler();
        });
    });
}

const char* const kStatusStampKey = "dpkg status synchronisation";

// What identifies this exact status file and file-list folder, and the device they were judged
// for; empty when either cannot be examined.
std::string statusIdentity(const FileSystem::Location& statusPath, const FileSystem::Location& infoFolder, const std::string& deviceVersion)
{
    auto describe = [](const FileSystem::Location& path, std::string& out) {
        struct stat info {};
        if (!FileSystem::status(path, info))
            return false;
        out += path.path() + " " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " "
            + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " "
            + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + "; ";
        return true;
    };
    std::string identity;
    if (!describe(statusPath, identity) || !describe(infoFolder, identity))
        return {};
    // File times are only as fine as the kernel's clock tick: a status file rewritten in place
    // within one tick, at the same size, is told apart by its content.
    const auto digest = DpkgStatusLimits::statusFileDigest(statusPath);
    if (!digest)
        return {};
    // The bounds the file was checked against go with it: a stamp written under other bounds
    // does not vouch for the file under these.
    return identity + "content " + std::to_string(*digest) + "; device " + deviceVersion + "; bounds "
        + std::to_string(DpkgStatusLimits::kMaximumBytes) + " " + std::to_string(DpkgStatusLimits::kMaximumPackages);
}

const ZPParsingUtility::FileBounds kStatusBounds { DpkgStatusLimits::kMaximumBytes, DpkgStatusLimits::kMaximumPackages };

// A status file past its bounds is not read: the records stay as the last status file left
// them. The refusal is logged each time and shown once for each reason.
void reportRefusedStatusFile(const std::string& violation)
{
    ZPLog("The dpkg status file is not read: %s. The installed packages stay as they were last read.", violation.c_str());
    static std::mutex mutex;
    static std::string lastShown;
    {
        std::lock_guard lock(mutex);
        if (lastShown == violation)
            return;
        lastShown = violation;
    }
    UserPrompts::showAlert({ "Installed packages not read",
        violation + ". This is far more than a device holds, so the file is not read; the installed packages shown are those read before.",
        {} });
}

} // namespace

bool ZPPackageRecords::isPseudoPackageIdentifier(const std::string& identifier)
{
    return startsWith(identifier, "gsc") || startsWith(identifier, "cy+") || identifier == "firmware";
}

bool ZPPackageRecords::isInstalledStatus(const std::string& status)
{
    // dpkg writes the status with LF ends, but a hand-edited file may carry CR LF or trailing blanks.
    // Installed, or left half done by dpkg (listed, marked as needing repair): a package whose
    // triggers are still to run was installed and configured once before.
    const std::string state = dpkgStateOfStatus(status);
    if (state != "installed" && !ZPRPackage::isRepairableState(state))
        return false;
    std::string trimmed = status;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    return endsWith(trimmed, "ok " + state);
}

std::string ZPPackageRecords::dpkgStateOfStatus(const std::string& status)
{
    size_t end = status.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(status[end - 1])))
        --end;
    size_t start = end;
    while (start > 0 && !std::isspace(static_cast<unsigned char>(status[start - 1])))
        --start;
    return status.substr(start, end - start);
}

void ZPPackageRecords::setCategoriesRebuildHandler(std::function<void()> handler)
{
    std::lock_guard lock(gHandlerMutex);
    gCategoriesRebuildHandler = std::move(handler);
}

void ZPPackageRecords::addOrUpdatePackageWithDescriptor(ObjectStore& store, WriteTransaction& transaction, const Dictionary& stanza,
    bool includeIncompatible, const std::string& sourceLocation, bool isForStatusFile, const std::optional<std::string>& deviceVersion)
{
    const std::string identifier = lowercased(fieldOrEmpty(stanza, "Package"));
    if (identifier.empty())
        return;
    // Not value_or: its argument is evaluated even when unused, and it reads the device profile.
    const std::string version = deviceVersion ? *deviceVersion : ZPPlatform::firmwareVersion();
    addOrUpdatePackageWithDescriptor(transaction, stanza, includeIncompatible, sourceLocation, isForStatusFile, version,
        store.objectForPrimaryKey<ZPRPackage>(Value(identifier)), nullptr);
}

bool ZPPackageRecords::addOrUpdatePackageWithDescriptor(WriteTransaction& transaction, const Dictionary& stanza, bool includeIncompatible,
    const std::string& sourceLocation, bool isForStatusFile, const std::string& deviceVersion, std::optional<ZPRPackage> existing,
    const std::function<void(ZPRPackage&)>& finish)
{
    return addOrUpdatePackageWithDescriptor(transaction, recordOfStanza(stanza, includeIncompatible, sourceLocation, deviceVersion),
        includeIncompatible, sourceLocation, isForStatusFile, std::move(existing), finish);
}

namespace {

template<typename Stanza>
ZPPackageRecords::StanzaRecord recordOf(const Stanza& stanza, bool includeIncompatible, const std::string& sourceLocation, const std::string& deviceVersion)
{
    ZPPackageRecords::StanzaRecord record;
    record.identifier = lowercased(std::string(textOrEmpty(stanza, "Package")));
    if (record.identifier.empty())
        return record;
    const auto version = textOf(stanza, "Version");
    record.version = std::string(version.value_or(std::string_view()));
    const Mapping mapping = computeMapping(stanza, includeIncompatible, deviceVersion);
    record.incompatible = mapping.incompatible;
    record.essential = mapping.essential;
    ZPRPackage& package = record.fields;
    package.identifier = record.identifier;
    applyDescriptiveFields(package, stanza, mapping);
    package.location = FileSystem::joinPath(sourceLocation, std::string(textOrEmpty(stanza, "Filename")));
    if (version)
        package.version = record.version;
    package.name = optionalText(stanza, "Name").value_or(record.identifier);
    package.size = optionalText(stanza, "Size").value_or("");
    package.tweakCompatibleStatus = TweakCompatibilityManager::compatibilityForBundleShared(record.identifier, record.version);
    package.rawPackage = optionalText(stanza, "rawPackage");
    return record;
}

template<typename Stanza> bool isForArchitecture(const Stanza& stanza, const std::string& architecture)
{
    const auto field = textOf(stanza, "Architecture");
    if (!field)
        return true;
    std::string_view value = *field;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    return value == "all" || value == architecture;
}

} // namespace

ZPPackageRecords::StanzaRecord ZPPackageRecords::recordOfStanza(const Dictionary& stanza, bool includeIncompatible,
    const std::string& sourceLocation, const std::string& deviceVersion)
{
    return recordOf(stanza, includeIncompatible, sourceLocation, deviceVersion);
}

ZPPackageRecords::StanzaRecord ZPPackageRecords::recordOfStanza(const ZPStanzaView& stanza, bool includeIncompatible,
    const std::string& sourceLocation, const std::string& deviceVersion)
{
    return recordOf(stanza, includeIncompatible, sourceLocation, deviceVersion);
}

bool ZPPackageRecords::addOrUpdatePackageWithDescriptor(WriteTransaction& transaction, StanzaRecord&& record, bool includeIncompatible,
    const std::string& sourceLocation, bool isForStatusFile, std::optional<ZPRPackage> existing, const std::function<void(ZPRPackage&)>& finish)
{
    const std::string& identifier = record.identifier;
    if (identifier.empty())
        return false;
    const std::string& version = record.version;
    if (existing && !isForStatusFile && VersionCompare::isGreaterThan(existing->version.value_or(""), version))
        return false;
    if (record.incompatible && !isForStatusFile && !includeIncompatible)
        return false;

    const bool isNew = !existing;
    ZPRPackage package;
    if (existing) {
        package = std::move(*existing);
        const bool sameVersion = package.version.value_or("") == version && package.version.has_value();
        const bool knownFromDpkg = isForStatusFile || package.sourceLocation.value_or("") == kDpkgSourceLocation;
        const bool installed = package.isInstalled.value_or(false);
        const bool newer = !sameVersion && VersionCompare::isLessThan(package.installedVersion.value_or(""), version);
        if (knownFromDpkg) {
            package.isInstalledUsingAnotherPM = true;
            package.sourceLocation = sourceLocation;
        }
        package.hasNewVersion = !sameVersion;
        // Only an installed package has something to update; an essential one that is not
        // installed is simply not installed (a fresh root would otherwise list every
        // essential package of the source as an update).
        package.isUpdated = (knownFromDpkg || installed) && newer;
    } else {
        const Date now = Clock::now();
        const std::string& nowText = recordDateText(now);
        package.sourceLocation = sourceLocation;
        package.initialDateStr = nowText;
        package.updatedDateStr = nowText;
        package.initialDate = now;
        package.updatedDate = now;
        package.isUpdated = false;
    }

    // Every property the stanza determines; the rest of the record keeps its values.
    ZPRPackage& fields = record.fields;
    package.identifier = identifier;
    package.price = std::move(fields.price);
    package.isEssential = fields.isEssential;
    package.maintainer = std::move(fields.maintainer);
    package.contact = std::move(fields.contact);
    package.category = std::move(fields.category);
    package.Description = std::move(fields.Description);
    package.website = std::move(fields.website);
    package.iconURL = std::move(fields.iconURL);
    package.minosversion = std::move(fields.minosversion);
    package.maxosversion = std::move(fields.maxosversion);
    package.sileoDepiction = std::move(fields.sileoDepiction);
    package.postinstallaction = std::move(fields.postinstallaction);
    package.conflicts = std::move(fields.conflicts);
    package.provides = std::move(fields.provides);
    package.replaces = std::move(fields.replaces);
    package.dependencies = std::move(fields.dependencies);
    package.location = std::move(fields.location);
    package.version = std::move(fields.version);
    package.name = std::move(fields.name);
    package.size = std::move(fields.size);
    package.tweakCompatibleStatus = fields.tweakCompatibleStatus;
    package.rawPackage = std::move(fields.rawPackage);
    if (finish)
        finish(package);
    // A record known to be missing is inserted without looking for it first, its fields bound
    // as they are (a cold refresh writes tens of thousands of them).
    std::optional<ZPError> error;
    if (isNew)
        error = transaction.insertFields(package);
    else
        error = transaction.addOrUpdate(ZPRPackage::className(), takeValues(package), package.rowId);
    // What the record held goes back to the caller's record, which decides where it is freed.
    fields = std::move(package);
    if (error) {
        ZPLog("Cannot store the package %s: %s", identifier.c_str(), error->localizedDescription.c_str());
        return false;
    }
    return true;
}

namespace {

// What the status file says of one installed package.
struct InstalledState {
    std::string version;
    bool held = false;
    std::string dpkgState;
    bool essential = false;
    Date installDate;
    std::shared_ptr<const FileList> fileList;
};

// Brings a stored record in line with dpkg; false when nothing of it changed. Most runs change
// nothing: writing only what changed keeps a re-sync cheap.
bool applyInstalledState(ZPRPackage& package, const InstalledState& installed)
{
    bool changed = false;
    auto set = [&changed](auto& property, const auto& value) {
        if (!(property == value)) {
            property = value;
            changed = true;
        }
    };
    if (!(package.isInstalled.value_or(false) && package.installedVersion.value_or("") == installed.version && package.installedVersion)) {
        set(package.isInstalledUsingAnotherPM, std::optional<bool>(true));
        set(package.installDate, std::optional<Date>(installed.installDate));
    }
    set(package.isInstalled, std::optional<bool>(true));
    set(package.isEssential, std::optional<bool>(installed.essential));
    set(package.installedVersion, std::optional<std::string>(installed.version));
    set(package.isHeld, std::optional<bool>(installed.held));
    set(package.dpkgState, std::optional<std::string>(installed.dpkgState));
    // A refused list leaves the record without files (its lines are empty): what it held
    // before no longer says what the package installed.
    if (installed.fileList)
        set(package.installedFiles, installed.fileList->lines);
    const std::string recordVersion = package.version.value_or("");
    if (package.sourceLocation.value_or("") != ZPPackageRecords::kDpkgSourceLocation && recordVersion != installed.version) {
        if (VersionCompare::isEqualOrGreaterThan(installed.version, recordVersion)) {
            set(package.isUpdated, std::optional<bool>(false));
            set(package.version, std::optional<std::string>(installed.version));
        } else {
            set(package.isUpdated, std::optional<bool>(true));
        }
    } else {
        set(package.isUpdated, std::optional<bool>(false));
        set(package.version, std::optional<std::string>(installed.version));
    }
    return changed;
}

// The record of a package dpkg installed that no source of this store offers.
ZPRPackage recordOfPackageFromDpkg(const std::string& identifier, const std::string& rawPackage, const Dictionary& stanza, const InstalledState& installed,
    const std::string& deviceVersion)
{
    ZPRPackage package;
    package.identifier = identifier;
    package.sourceLocation = ZPPackageRecords::kDpkgSourceLocation;
    package.installDate = installed.installDate;
    package.initialDateStr = ZPParsingUtility::refreshDateFormatter().stringFromDate(installed.installDate);
    package.subcategory = "";
    const Mapping mapping = computeMapping(stanza, true, deviceVersion);
    applyDescriptiveFields(package, stanza, mapping);
    package.isHeld = installed.held;
    package.dpkgState = installed.dpkgState;
    package.isInstalled = true;
    package.isInstalledUsingAnotherPM = true;
    package.version = installed.version;
    package.installedVersion = installed.version;
    package.name = optionalField(stanza, "Name").value_or(rawPackage);
    if (installed.fileList)
        package.installedFiles = installed.fileList->lines;
    return package;
}

// Records installed beside the application's own queue that the status file no longer lists go
// back to not installed, or away when only dpkg knew them; pseudo packages always go.
void forgetPackagesNoLongerInstalled(ObjectStore& store, WriteTransaction& transaction, const std::set<std::string>& seen)
{
    // Identifiers only: reading whole records (with their file lists) would cost more than
    // the rest of the run. Collected first, as the loop deletes from the set it walks.
    std::vector<std::string> installedElsewhere;
    for (const auto& value : store.objects<ZPRPackage>("isInstalledUsingAnotherPM = 1").distinctValues("identifier"))
        if (const auto* identifier = value.string())
            installedElsewhere.push_back(*identifier);
    for (const auto& identifier : installedElsewhere) {
        if (seen.count(identifier) && !ZPPackageRecords::isPseudoPackageIdentifier(identifier))
            continue;
        auto stored = store.objectForPrimaryKey<ZPRPackage>(Value(identifier));
        if (!stored)
            continue;
        const ZPRPackage& package = *stored;
        std::optional<ZPError> error;
        if (ZPPackageRecords::isPseudoPackageIdentifier(package.identifier))
            error = transaction.removeObject(package);
        else if (seen.count(package.identifier))
            continue;
        else if (package.sourceLocation.value_or("") == ZPPackageRecords::kDpkgSourceLocation)
            error = transaction.removeObject(package);
        else
            error = transaction.update(ZPRPackage::className(), Value(package.identifier),
                Dictionary { { "isInstalled", false }, { "isUpdated", false }, { "isInstalledUsingAnotherPM", false }, { "dpkgState", Value() } });
        if (error)
            ZPLog("Cannot clean up the package %s: %s", package.identifier.c_str(), error->localizedDescription.c_str());
    }
}

} // namespace

bool ZPPackageRecords::synchroniseWithStatusFile(ObjectStore& store, const FileSystem::Location& statusPath, const FileSystem::Location& infoFolder,
    std::optional<Date> refreshDate)
{
    if (!FileSystem::exists(statusPath))
        return false;
    // Read once: the device profile is a file, and a status file lists thousands of packages.
    const std::string deviceVersion = ZPPlatform::firmwareVersion();

    // Nothing to do when neither dpkg's files nor the package records changed since the last
    // run brought them into line: the same status file (its bytes too) and file-list folder
    // (dpkg replaces both whenever it changes a package), and no write to the records since
    // (their change count, kept in the store, is part of the stamp). The usual start then costs
    // two stat calls, one read of the status file and a small read of the store instead of
    // parsing every stanza and file list.
    const std::string identity = statusIdentity(statusPath, infoFolder, deviceVersion);
    // The schema version is part of the stamp: a store that gained a field the sync fills is read
    // in full once, even when dpkg's files stayed as they were.
    auto stampWith = [&](std::int64_t changes) {
        return identity + " schema " + std::to_string(store.schemaVersion()) + " changes " + std::to_string(changes);
    };
    if (!identity.empty()) {
        const auto stamp = store.noteValue(kStatusStampKey);
        if (stamp && *stamp == stampWith(store.changeCount(ZPRPackage::className()))) {
            // These very bytes were within the bounds below when the stamp was written (a run
            // that refuses the file writes none), so they need no second count.
            scheduleCategoriesRebuild();
            return true;
        }
    }
    // The device root's status file may have been forged: its size and its number of stanzas
    // are checked before anything parses it.
    if (auto violation = ZPParsingUtility::boundsViolationOfFileAtPath(statusPath, kStatusBounds)) {
        reportRefusedStatusFile(*violation);
        return false;
    }
    const Date fallbackDate = refreshDate.value_or(Clock::now());
    std::vector<std::shared_ptr<const FileList>> listsUsed;
    std::set<std::string> listPaths;
    DpkgFileListLimits::Allowance allowance;
    std::optional<std::string> refused;
    auto failure = store.write([&](WriteTransaction& transaction) {
        std::set<std::string> seen;
        std::string violation;
        const bool withinBounds = ZPParsingUtility::enumeratePackagesOfFileAtPath(statusPath, [&](Dictionary&& stanza) {
            const std::string rawPackage = fieldOrEmpty(stanza, "Package");
            const std::string status = fieldOrEmpty(stanza, "Status");
            if (isPseudoPackageIdentifier(rawPackage) || contains(field(stanza, "Tag"), "role::cydia") || !isInstalledStatus(status))
                return;
            const std::string identifier = lowercased(rawPackage);
            if (identifier.empty() || startsWith(identifier, "gsc") || startsWith(identifier, "cy+"))
                return;
            seen.insert(identifier);

            InstalledState installed;
            installed.version = fieldOrEmpty(stanza, "Version");
            installed.held = startsWith(status, "hold");
            installed.dpkgState = dpkgStateOfStatus(status);
            installed.essential = essentialOf(stanza);
            auto& fileList = installed.fileList;
            // The name comes from the status file: one that is no file name in dpkg's folder
            // has no list there.
            FileSystem::Location listPath = infoFolder;
            if (isFileName(identifier)) {
                listPath = infoFolder.appending(identifier + ".list");
                fileList = readFileList(listPath, allowance);
                // dpkg names the list of a package that may be installed for several
                // architectures after both ("libc6:amd64.list").
                if (!fileList) {
                    const std::string architecture = fieldOrEmpty(stanza, "Architecture");
                    if (!architecture.empty() && isFileName(identifier + ":" + architecture)) {
                        listPath = infoFolder.appending(identifier + ":" + architecture + ".list");
                        fileList = readFileList(listPath, allowance);
                    }
                }
            }
            if (fileList && fileList->refusal)
                reportRefusedFileList(identifier, listPath.path(), *fileList->refusal);
            installed.installDate = fileList && fileList->created ? *fileList->created : fallbackDate;
            if (fileList && !fileList->refusal) {
                listsUsed.push_back(fileList);
                listPaths.insert(listPath.path());
            }

            // An unchanged package (the usual case) is recognised by one count instead of
            // reading the whole record with its file list: same installed state, no update,
            // and a file list this store already holds.
            // A refused list clears what the record held, so it takes the longer way.
            if (!fileList || (!fileList->refusal && isStoredIn(*fileList, store.path()))) {
                const auto unchanged = store.objects<ZPRPackage>(
                    "identifier = %@ AND isInstalled = 1 AND installedVersion = %@ AND version = %@ AND isHeld = %@ AND isEssential = %@ AND isUpdated = 0"
                    " AND dpkgState = %@",
                    { Value(identifier), Value(installed.version), Value(installed.version), Value(installed.held), Value(installed.essential),
                        Value(installed.dpkgState) });
                if (unchanged.count() == 1)
                    return;
            }

            if (auto existing = store.objectForPrimaryKey<ZPRPackage>(Value(identifier))) {
                ZPRPackage package = std::move(*existing);
                if (applyInstalledState(package, installed))
                    if (auto error = transaction.addOrUpdate(package))
                        ZPLog("Cannot update the package %s: %s", identifier.c_str(), error->localizedDescription.c_str());
                return;
            }

            ZPRPackage package = recordOfPackageFromDpkg(identifier, rawPackage, stanza, installed, deviceVersion);
            if (auto error = transaction.add(package))
                ZPLog("Cannot add the package %s: %s", identifier.c_str(), error->localizedDescription.c_str());
        }, kStatusBounds, &violation);
        // The file grew past its bounds after it was checked: nothing of this run is kept.
        if (!withinBounds) {
            refused = violation;
            transaction.cancel();
            return;
        }

        forgetPackagesNoLongerInstalled(store, transaction, seen);

        scheduleCategoriesRebuild();

        for (const char* key : { "cy+cpu.arm64", "cy+kernel.darwin", "cy+os.ios", "cy+model.iphone", "cy+lib.corefoundation", "firmware" })
            if (store.objectForPrimaryKey(ZPRPackage::className(), Value(key)))
                transaction.remove(ZPRPackage::className(), Value(key));

        // The count before this commit: when this run changed records the commit moves it on,
        // so the next run checks everything once more and finds it in line.
        if (!identity.empty())
            transaction.setNoteValue(kStatusStampKey, stampWith(store.changeCount(ZPRPackage::className())));
    });
    if (refused) {
        reportRefusedStatusFile(*refused);
        return false;
    }
    if (failure)
        ZPLog("The status synchronisation was not stored: %s", failure->localizedDescription.c_str());
    else
        markStoredIn(listsUsed, store.path());
    listsUsed.clear();
    forgetFileListsOtherThan(listPaths);
    return true;
}

namespace {
std::mutex gRefreshDateMutex;
std::function<std::optional<Date>()> gRefreshDateProvider;

std::optional<Date> currentRefreshDate()
{
    std::function<std::optional<Date>()> provider;
    {
        std::lock_guard lock(gRefreshDateMutex);
        provider = gRefreshDateProvider;
    }
    return provider ? provider() : std::nullopt;
}
} // namespace

bool ZPPackageRecords::isStanzaForArchitecture(const Dictionary& stanza, const std::string& architecture)
{
    return isForArchitecture(stanza, architecture);
}

bool ZPPackageRecords::isStanzaForArchitecture(const ZPStanzaView& stanza, const std::string& architecture)
{
    return isForArchitecture(stanza, architecture);
}

void ZPPackageRecords::setRefreshDateProvider(std::function<std::optional<Date>()> provider)
{
    std::lock_guard lock(gRefreshDateMutex);
    gRefreshDateProvider = std::move(provider);
}

void ZPPackageRecords::checkStatusFileWithCompletion(std::function<void()> completion)
{
    const auto statusPath = DeviceRoot::location(DeviceRoot::kDpkgStatus);
    if (!FileSystem::exists(statusPath)) {
        if (completion)
            completion();
        return;
    }
    performOnDefaultThread([statusPath, completion = std::move(completion)] {
        if (auto store = ObjectStore::defaultStore())
            synchroniseWithStatusFile(*store, statusPath, DeviceRoot::location(DeviceRoot::kDpkgInfo), currentRefreshDate());
        else
            ZPLog("The database is not open; the status file is not read");
        if (completion)
            completion();
    });
}

} // namespace tessaline
