/*
 * Moves what an older version left in the device root into the application's state folder. The run
 * opens the state folder and hands it, with the root and one shared report, to the importer, which
 * takes the support folder, the logs, the user defaults and the device profile in turn. Files are
 * opened without following links, checked, and copied under names the state folder does not have
 * yet; the old ones are removed from the root afterwards. Property lists are filtered and written
 * anew, while the database is checked and cleaned in a temporary folder first. A refused item does
 * not stop the run but is noted in the report.
 */
#include "platform/OldStateImport.h"

#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/PropertyList.h"
#include "platform/RootDirectory.h"
#include "platform/store/TextFolding.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The most an older version wrote of each kind: anything larger is not its file.
constexpr std::size_t kStoreLimit = 1024 * MiB;
// The store's write-ahead log can hold changes that are not yet in the store's main file, so it is
// imported along with it, under a bound of its own.
constexpr std::size_t kStoreLogLimit = 256 * MiB;
constexpr std::size_t kPropertyListLimit = 1 * MiB;
constexpr std::size_t kProfileLimit = 64 * KiB;
constexpr std::size_t kBackupLimit = 4 * MiB;
constexpr std::size_t kWindowGeometryLimit = 4 * KiB;
constexpr std::size_t kIconLimit = 4 * MiB;
constexpr std::size_t kIconCount = 20000;
// Applies beside the count: 128 icons of the full 4 MiB already reach this total, long before
// there are 20000 of them.
constexpr std::size_t kIconsTotal = 512 * MiB;
// Serves as both limit and tail when a log is copied, so of a 3 MiB log the part from offset 2 MiB
// on is kept.
constexpr std::size_t kLogTail = 1 * MiB;
constexpr std::size_t kLogCount = 8;
constexpr std::size_t kTextValueLimit = 1024;

constexpr const char* kOldLogs = DeviceRoot::kLogs;
constexpr const char* kOldSupport = DeviceRoot::kApplicationSupport;
constexpr const char* kOldUserDefaults = "/var/mobile/Library/Preferences/me.quorvan.tessaline.plist";
constexpr const char* kOldProfile = DeviceRoot::kDeviceProfile;
// Two files carry this name, the one in Application Support and the user defaults in Preferences.
// Each has its own table of known keys and its own folder in the state folder, so they do not
// collide.
constexpr const char* kPreferencesName = "me.quorvan.tessaline.plist";
// Opened with SQLite, whatever the extension suggests. The names of the log and shared-memory
// files beside it are built from this one.
constexpr const char* kStoreName = "default.realm";

// Owns a file descriptor and closes it at the end of the scope, which lets the import functions
// return early at any check. -1 stands for none, so the result of a failed open can be stored
// directly.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) : fd(value) { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, the second time perhaps closing an unrelated file
    // opened in between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

std::string joined(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A folder of the state folder, made when missing; never a link.
int stateSubfolder(int state, const char* name)
{
    ::mkdirat(state, name, 0700);
    // The result of mkdirat is ignored because the folder often exists already. This open decides:
    // it gives -1 when the name is a link, a plain file or could not be made.
    return ::openat(state, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Looks at the entry itself, so a link counts as existing even when its target is gone. It gives
// an early, clear reason for refusing; the functions that create files still use O_EXCL in case
// the name appears in between.
bool existsIn(int folder, const std::string& name)
{
    struct stat info;
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file with holes would be written out whole by a copy: the root's few blocks becoming
// gigabytes of the user's disk.
bool hasHoles(int fd, off_t size)
{
    if (size <= 0)
        return false;
    // A file without holes reports its end as the first hole, so hole == size means none. With a
    // size of 10 MiB and a hole at 4096 the file is refused. Where the file system cannot answer,
    // lseek gives -1 and the file counts as whole.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::lseek(fd, 0, SEEK_SET);
    return hole >= 0 && hole < size;
}

// Opens a file of an old folder for reading: a regular file (no link, FIFO or device) of at most
// `limit` bytes without holes. -1 with `why` set, or empty when the file is simply not there.
int openOldFile(int folder, const std::string& name, std::size_t limit, std::string& why)
{
    why.clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one. The type can be checked only after
    // opening, so both must be set here.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Callers tell the two failures apart by this text: empty means there is nothing to import
        // and nothing to report. ELOOP is what O_NOFOLLOW yields when the last component is a
        // link.
        if (errno != ENOENT)
            why = errno == ELOOP ? "a link" : std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        why = "not a regular file";
    else if (static_cast<std::uint64_t>(info.st_size) > limit)
        why = "larger than " + std::to_string(limit / KiB) + " KiB";
    else if (hasHoles(fd, info.st_size))
        why = "a sparse file";
    if (why.empty())
        return fd;
    ::close(fd);
    return -1;
}

// A write may take fewer bytes than asked, so the loop advances by what was taken. An interrupted
// call is repeated; a result of 0 counts as failure, as repeating it could loop forever.
bool writeAll(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes a new file of the state folder; false when it exists (the state's own copy wins) or
// cannot be written whole.
bool writeNewFile(int folder, const std::string& name, std::string_view bytes)
{
    // O_EXCL makes the test for an existing file and its creation one step, so a file that is
    // already there is neither opened nor shortened.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file left here would look like the state's own copy at a later run and block the
    // import from then on.
    if (!ok)
        ::unlinkat(folder, name.c_str(), 0);
    return ok;
}

// Copies at most `limit` bytes from `from` (its last `tail` bytes when it is longer) into a new
// file of the state folder. A file that grows past the limit while it is read is not copied.
bool copyNewFile(int from, int folder, const std::string& name, std::size_t limit, std::size_t tail)
{
    struct stat info;
    if (::fstat(from, &info) != 0)
        return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // With a tail of 1 MiB, a 3 MiB file starts at 2 MiB and a 200 KiB file at 0. Callers that
    // want the whole file pass the same value as limit and tail and have already refused anything
    // larger.
    off_t offset = size > tail ? static_cast<off_t>(size - tail) : 0;
    const std::uint64_t most = std::min<std::uint64_t>(limit, tail);
    const int to = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0)
        return false;
    bool ok = true;
    std::uint64_t copied = 0;
    char buffer[1 << 16];
    for (;;) {
        // Reads at an explicit offset, so the result does not depend on where earlier calls left
        // the descriptor's position.
        const ssize_t count = ::pread(from, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        copied += static_cast<std::uint64_t>(count);
        // Counts the bytes really read, not the size seen at the start: a file still being written
        // can yield more than fstat reported. The test comes before the write, so the copy stays
        // within the bound.
        if (copied > most || !writeAll(to, buffer, static_cast<std::size_t>(count))) {
            ok = false;
            break;
        }
        offset += count;
    }
    // The sync stands first so that it runs in either case; its failure turns a finished copy into
    // a failed one, and the file is then removed below.
    ok = ::fsync(to) == 0 && ok;
    ::close(to);
    if (!ok)
        ::unlinkat(folder, name.c_str(), 0);
    return ok;
}

// --- Values --------------------------------------------------------------------------------

bool isPlainText(const std::string& text, std::size_t limit)
{
    // Counts bytes, not characters. Control characters and DEL are refused, while bytes from 0x80
    // up pass, so UTF-8 text is accepted. The loop variable must be unsigned: as a signed char
    // those bytes would be negative and fall below 0x20.
    if (text.size() > limit)
        return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

enum class Kind { Bool, Integer, Number, Text, Date, Languages };

// Checks range as well as type, so an out-of-range value is dropped like one of the wrong type. An
// integer of 1000000 passes and 1000001 does not; a Number may be stored as an integer or a real,
// and NaN fails the comparison with 0.
bool isOfKind(const Value& value, Kind kind)
{
    switch (kind) {
    case Kind::Bool: return value.isBool();
    case Kind::Integer: return value.isInteger() && value.integerValue() >= 0 && value.integerValue() <= 1000000;
    case Kind::Number: return (value.isReal() || value.isInteger()) && value.doubleValue() >= 0;
    case Kind::Text: return value.isString() && isPlainText(value.stringValue(), kTextValueLimit);
    case Kind::Date: return value.isDate();
    case Kind::Languages: {
        const Array* languages = value.array();
        // An empty list is refused too: it would record a language choice that names no language.
        if (!languages || languages->empty() || languages->size() > 8)
            return false;
        for (const auto& language : *languages) {
            const std::string code = language.isString() ? language.stringValue() : std::string();
            if (code.empty() || code.size() > 35)
                return false;
            // A language code selects a folder named after it, so path characters must not get
            // through: "zh-Hant" and "pt_BR" pass, "../x" fails at its first dot.
            for (char c : code) {
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                    return false;
            }
        }
        return true;
    }
    }
    return false;
}

struct KnownKey {
    const char* name;
    Kind kind;
};

// The keys an older version kept in its preferences file, each with the kind of its value.
constexpr KnownKey kPreferenceKeys[] = {
    { "AppleDarkMode", Kind::Bool },
    { "AuthenticationForPackagesManagementTasks", Kind::Bool },
    { "AutoVerboseViewForPackageTasks", Kind::Bool },
    { "DarkMode", Kind::Bool },
    { "DisableIconsFetching", Kind::Bool },
    { "GetCydiaPackageInfoFromDepiction", Kind::Bool },
    { "HidePackageDescription", Kind::Bool },
    { "HidePackageTweakCompatibleIndicator", Kind::Bool },
    { "HidePackageVersion", Kind::Bool },
    { "LastVisitDate", Kind::Number },
    { "LegacyIcon", Kind::Bool },
    { "NeedsFullRefresh", Kind::Bool },
    { "NewPackagesByFollowedDevelopers", Kind::Bool },
    { "NewsCount", Kind::Integer },
    { "ObserveAppleDarkModeChanges", Kind::Bool },
    { "OriginalCydiaSourcesIcons", Kind::Bool },
    { "PlaySounds", Kind::Bool },
    { "ReplacePackageMaintainerWithSourceName", Kind::Bool },
    { "SearchDeveloper", Kind::Text },
    { "SearchQueryOption", Kind::Integer },
    { "ShowBetaPackages", Kind::Bool },
    { "ShowIncompatiblePackages", Kind::Bool },
    { "ShowNewVersionsInNewPackages", Kind::Bool },
    { "ShowNotificationsInsteadOfErrorAlerts", Kind::Bool },
    { "ShowVerboseUI", Kind::Bool },
    { "SortInstalledPackagesBy", Kind::Text },
    { "TrueDarkMode", Kind::Bool },
    { "UseTranslucentBars", Kind::Bool },
    { "lastRefreshDate", Kind::Date },
    { "prefersLargeTitles", Kind::Bool },
    { "setupDone", Kind::Bool },
    { "welcomeScreenVersion", Kind::Text },
};
// The platform's own defaults kept the chosen language alone.
constexpr KnownKey kUserDefaultsKeys[] = {
    { "AppleLanguages", Kind::Languages },
};
// Whom the application talks to: set by the person, never taken from a file a package can write.
constexpr const char* kServiceOrigins[] = { "TessalineServiceOrigin", "CydiaStoreOrigin", "TweakCompatibilityListOrigin" };

// Filters a preferences file down to the keys of the given table; the array's size is deduced, so
// a table can grow without a count to maintain. Nothing is returned when the bytes are not a
// dictionary. A dictionary with no usable key gives an empty result instead, which still counts as
// imported.
template<std::size_t N>
std::optional<Dictionary> checkedPreferences(const std::string& bytes, const KnownKey (&keys)[N], const std::string& devicePath, OldStateImport& report)
{
    const auto parsed = PropertyList::parse(bytes);
    const Dictionary* found = parsed ? parsed->dictionary() : nullptr;
    if (!found)
        return std::nullopt;
    Dictionary kept;
    std::size_t unknown = 0;
    for (const auto& [key, value] : *found) {
        bool origin = false;
        for (const char* name : kServiceOrigins)
            origin = origin || key == name;
        // Origins are reported by name, unlike other refused keys, because the person may have to
        // set them again.
        if (origin) {
            report.dropped.push_back(devicePath + ": " + key
                + " (a service origin is never taken from the device root; set it again if you chose it)");
            continue;
        }
        const KnownKey* known = nullptr;
        for (const auto& candidate : keys) {
            if (key == candidate.name)
                known = &candidate;
        }
        // With DarkMode true, NewsCount -1 and an unlisted key, DarkMode is kept and the count of
        // unknown ones becomes 2: a known key with an unfit value is treated like an unknown key.
        if (known && isOfKind(value, known->kind))
            kept.emplace(key, value);
        else
            ++unknown;
    }
    if (unknown > 0)
        report.dropped.push_back(devicePath + ": " + std::to_string(unknown) + " unknown key(s) or value(s) of the wrong kind");
    return kept;
}

// The profile's keys, each checked as the profile's reader checks it.
std::optional<Dictionary> checkedProfile(const std::string& bytes, OldStateImport& report)
{
    const auto parsed = PropertyList::parse(bytes);
    const Dictionary* found = parsed ? parsed->dictionary() : nullptr;
    if (!found)
        return std::nullopt;
    // Pairs each key with the DeviceProfile check for its value, so the import accepts what those
    // checks accept. A key added to the profile needs a row here, or it is counted as unusable and
    // dropped.
    const struct {
        const char* key;
        bool (*usable)(const std::string&);
    } keys[] = {
        { "ProductName", DeviceProfile::isUsableName },
        { "ProductVersion", DeviceProfile::isUsableVersion },
        { "ProductType", DeviceProfile::isUsableName },
        { "DeviceName", DeviceProfile::isUsableName },
        { "UniqueDeviceID", DeviceProfile::isUsableIdentifier },
        { "Architecture", DeviceProfile::isUsableArchitecture },
        { "KernelVersion", DeviceProfile::isUsableVersion },
    };
    // One bad value costs that key alone; the others are still imported.
    Dictionary kept;
    std::size_t unusable = 0;
    for (const auto& [key, value] : *found) {
        bool usable = false;
        for (const auto& known : keys) {
            if (key == known.key && value.isString() && known.usable(value.stringValue()))
                usable = true;
        }
        if (usable)
            kept.emplace(key, value);
        else
            ++unusable;
    }
    if (unusable > 0)
        report.dropped.push_back(std::string(kOldProfile) + ": " + std::to_string(unusable) + " unknown or unusable value(s)");
    return kept;
}

// --- The store -----------------------------------------------------------------------------

bool exec(sqlite3* db, const std::string& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns the first column of each row as text, with NULL as an empty string and at most 100000
// rows. A statement that cannot be prepared gives an empty list, just as a query without rows
// does, so callers have to decide what empty means. Finalizing a null statement does nothing.
std::vector<std::string> column(sqlite3* db, const std::string& sql)
{
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW && values.size() < 100000) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.emplace_back(text ? text : "");
        }
    }
    sqlite3_finalize(statement);
    return values;
}

// Makes a name from the file usable inside SQL text: a quote within it is doubled, so a"b becomes
// "a""b" and cannot end the identifier early. Names cannot be bound as parameters in a DROP.
std::string quoted(const std::string& identifier)
{
    std::string out = "\"";
    for (char c : identifier) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Opens the copied store as a file a package wrote: no trusted schema, no triggers or views run,
// SQLite's defensive mode; it must pass the full integrity check and hold the sources' table.
// Triggers and views are removed (the store makes its own again when it opens), and what
// decides whom the account pays is cleared: each source's payment endpoint, which the refresh
// asks the source for again, and its trusted mark.
std::string checkStore(const std::string& path, OldStateImport& report)
{
    // An empty result means the store passed and was cleaned; otherwise the text is the reason
    // shown in the report. The handle is closed after a failed open as well, since SQLite usually
    // allocates one even then.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "it does not open as a database";
    }
    // These settings apply to this connection and have to come before the first statement, because
    // that is when SQLite reads the schema.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    // Caps a single string, blob or row at 64 MiB, so an oversized value makes a query fail
    // instead of taking the memory.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 64 << 20);
    TextFolding::registerSqlFunctions(db);
    std::string why;
    // cell_size_check adds sanity checks as database pages are read, and with mmap_size at 0 the
    // file is read through ordinary calls, so a read error comes back as an error code instead of
    // a signal.
    if (!exec(db, "PRAGMA cell_size_check=ON; PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY;")) {
        why = "it does not open as a database";
    } else if (const auto checked = column(db, "PRAGMA integrity_check(1)"); checked.size() != 1 || checked.front() != "ok") {
        // A sound database answers with exactly one row, "ok". The argument 1 stops the check at
        // the first problem, and an empty answer counts as a failure.
        why = "it fails the integrity check";
    } else if (column(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'ZPRSource' AND sql LIKE 'CREATE TABLE%'").empty()) {
        // Virtual tables are also listed with type 'table', so the test on the statement's text is
        // what requires ZPRSource to be an ordinary one.
        why = "it holds no sources";
    } else if (!column(db, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL%'").empty()) {
        // Modules the store never uses, run by whoever opens the file.
        why = "it holds virtual tables";
    }
    if (why.empty()) {
        // The changes are gathered into one script and run as one transaction, so the store is
        // cleaned completely or not at all. The drops come before the UPDATE.
        std::string sql = "BEGIN;";
        for (const auto& type : { "trigger", "view" }) {
            for (const auto& name : column(db, std::string("SELECT name FROM sqlite_master WHERE type = '") + type + "'"))
                sql += std::string("DROP ") + type + " IF EXISTS " + quoted(name) + ";";
        }
        std::vector<std::string> cleared;
        // The table may lack some of these columns, and naming a missing one would make the whole
        // script fail, so each assignment is added only for a column that is there.
        const auto columns = column(db, "SELECT name FROM pragma_table_info('ZPRSource')");
        const auto has = [&](const char* name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
        if (has("endpoint")) {
            // The count serves the report alone; the column is cleared whatever it says. Values
            // arrive as text, hence the comparison with "0".
            const auto named = column(db, "SELECT count(*) FROM \"ZPRSource\" WHERE endpoint IS NOT NULL AND endpoint != ''");
            if (!named.empty() && named.front() != "0")
                report.dropped.push_back(std::string(kOldSupport) + "/" + kStoreName + ": the payment endpoints of " + named.front()
                    + " source(s) (each source is asked for its endpoint again at the next refresh)");
            cleared.push_back("endpoint = NULL");
        }
        if (has("hasEndpoint"))
            cleared.push_back("hasEndpoint = NULL");
        if (has("isTrusted")) {
            const auto trusted = column(db, "SELECT count(*) FROM \"ZPRSource\" WHERE isTrusted");
            if (!trusted.empty() && trusted.front() != "0")
                report.dropped.push_back(std::string(kOldSupport) + "/" + kStoreName + ": the trusted mark of " + trusted.front() + " source(s)");
            cleared.push_back("isTrusted = NULL");
        }
        // Joins the assignments into one statement. With all three it reads UPDATE "ZPRSource" SET
        // endpoint = NULL, hasEndpoint = NULL, isTrusted = NULL; and with none of the columns
        // present no UPDATE is added.
        for (std::size_t i = 0; i < cleared.size(); ++i)
            sql += (i == 0 ? "UPDATE \"ZPRSource\" SET " : ", ") + cleared[i] + (i + 1 == cleared.size() ? ";" : "");
        sql += "COMMIT;";
        // sqlite3_exec stops at the first error, so a failing statement leaves COMMIT unreached
        // and the transaction open for the ROLLBACK. The checkpoint moves the log's content into
        // the main file and empties the log, which is needed because the caller moves the main
        // file alone.
        if (!exec(db, sql) || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) {
            exec(db, "ROLLBACK");
            why = std::string("it cannot be cleaned: ") + sqlite3_errmsg(db);
        }
    }
    // Must come before the caller renames the file. The statements are finalized in column, so
    // none keeps the connection open.
    sqlite3_close(db);
    return why;
}

// A folder of the state folder's own for the store's copy until it is checked.
std::string makeImportFolder(const std::string& state, int stateFd, std::string& name)
{
    // Tries another name only when the chosen one is taken; another error, such as a full disk,
    // would come back each time. An empty result means no folder was made, even though name has
    // been filled in.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned long long random = 0;
        // Without random bytes the name comes from the process id, and adding the attempt makes
        // each retry differ: process 100 at attempt 1 gives ".import-791901".
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            random = static_cast<unsigned long long>(::getpid()) * 7919u + static_cast<unsigned>(attempt);
        name = ".import-" + std::to_string(random % 1000000000ull);
        if (::mkdirat(stateFd, name.c_str(), 0700) == 0)
            return joined(state, name);
        if (errno != EEXIST)
            break;
    }
    return {};
}

// Removes a flat folder: the entries are unlinked as files, so a subfolder would stay and keep the
// final removal from succeeding. That is enough for the import folder, which holds the store and
// SQLite's files beside it.
void removeFolder(int parent, const std::string& name)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* entries = ::fdopendir(fd)) {
            // Names are collected first because deleting entries during readdir may change what it
            // returns. The DIR now owns fd, so closedir closes it; the explicit close is for a
            // failed fdopendir.
            std::vector<std::string> names;
            while (dirent* entry = ::readdir(entries)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            for (const auto& entry : names)
                ::unlinkat(::dirfd(entries), entry.c_str(), 0);
            ::closedir(entries);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// --- The import ----------------------------------------------------------------------------

struct Importer {
    // The root, the report and the state folder's descriptor are borrowed: the caller keeps them
    // alive and closes the descriptor after the last import.
    const RootDirectory& root;
    std::string state;
    int stateFd;
    OldStateImport& report;

    // importSupport recognises these lines by the path followed by " (", so a change of this
    // format has to be made there as well.
    void leave(const std::string& devicePath, const std::string& why) { report.leftBehind.push_back(devicePath + " (" + why + ")"); }

    // Deletes the old item from the root, so it must come last, once the state folder holds the
    // copy. Calling it earlier would lose the data when a later step fails.
    void imported(const std::string& devicePath)
    {
        report.imported.push_back(devicePath);
        root.removeAll(devicePath);
    }

    // A property list of the root, checked by `check` and written anew into the state folder.
    template<typename Check>
    void importPropertyList(const std::string& devicePath, int toFolder, const std::string& toName, std::size_t limit, Check check)
    {
        // Opens the parent folder first, refusing links along the path, and then the file by its
        // last component relative to that folder, so the path is not walked a second time.
        std::string name, why;
        Descriptor parent(root.openParent(devicePath, name, RootDirectory::Links::Refuse));
        if (parent.fd < 0) {
            if (errno != ENOENT)
                leave(devicePath, "a link on the way to it");
            return;
        }
        Descriptor file(openOldFile(parent.fd, name, limit, why));
        if (file.fd < 0) {
            if (!why.empty())
                leave(devicePath, why);
            return;
        }
        std::string bytes;
        if (!readRegularFile(file.fd, bytes, limit))
            return leave(devicePath, "it cannot be read");
        // From here on just the checked dictionary is used. The file's own bytes are not copied,
        // so whatever the check dropped cannot reach the state folder.
        const std::optional<Dictionary> kept = check(bytes);
        if (!kept)
            return leave(devicePath, "not a property list of the application's");
        if (toFolder < 0 || existsIn(toFolder, toName))
            return leave(devicePath, "the state folder has its own");
        if (!writeNewFile(toFolder, toName, PropertyList::toXML(Value(*kept))))
            return leave(devicePath, "it cannot be written into the state folder");
        imported(devicePath);
    }

    // A plain file of the old Application Support folder, copied whole.
    void importFile(int fromFolder, int toFolder, const std::string& name, std::size_t limit)
    {
        // Reports use the device path, while the file itself is reached through the folder
        // descriptors already open.
        const std::string devicePath = std::string(kOldSupport) + "/" + name;
        std::string why;
        Descriptor file(openOldFile(fromFolder, name, limit, why));
        if (file.fd < 0)
            return why.empty() ? void() : leave(devicePath, why);
        if (existsIn(toFolder, name))
            return leave(devicePath, "the state folder has its own");
        // Limit and tail are equal, so the copy starts at offset 0; a file that grew past the
        // limit since it was opened fails here.
        if (!copyNewFile(file.fd, toFolder, name, limit, limit))
            return leave(devicePath, "it cannot be copied whole");
        imported(devicePath);
    }

    // The icon cache: a flat folder of image files, each and all of them bounded.
    void importIcons(int fromFolder, int toFolder)
    {
        const std::string devicePath = std::string(kOldSupport) + "/IconCache";
        Descriptor from(::openat(fromFolder, "IconCache", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (from.fd < 0) {
            if (errno != ENOENT)
                leave(devicePath, "not a folder");
            return;
        }
        Descriptor to(stateSubfolder(toFolder, "IconCache"));
        // fdopendir takes over the descriptor it is given, so it gets a duplicate; from.fd stays
        // open for opening the entries by name.
        DIR* entries = to.fd >= 0 ? ::fdopendir(::dup(from.fd)) : nullptr;
        if (!entries)
            return leave(devicePath, "it cannot be read");
        std::size_t count = 0, total = 0, refused = 0;
        while (dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string why;
            Descriptor file(openOldFile(from.fd, name, kIconLimit, why));
            struct stat info;
            // The order of the tests matters: a file is counted and its size added before anything
            // is copied, so the file that would pass a bound is not written. Entries that could
            // not be opened add to neither sum.
            if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || ++count > kIconCount
                || (total += static_cast<std::size_t>(info.st_size)) > kIconsTotal || existsIn(to.fd, name)
                || !copyNewFile(file.fd, to.fd, name, kIconLimit, kIconLimit)) {
                ++refused;
                continue;
            }
        }
        ::closedir(entries);
        // A single refused entry keeps the whole old folder in the root, since removing it would
        // delete that entry too. Icons accepted before that stay copied.
        if (refused > 0)
            return leave(devicePath, std::to_string(refused) + " entries are no icon files the application wrote");
        imported(devicePath);
    }

    void importStore(int fromFolder, int toFolder)
    {
        const std::string devicePath = std::string(kOldSupport) + "/" + kStoreName;
        std::string why;
        Descriptor store(openOldFile(fromFolder, kStoreName, kStoreLimit, why));
        if (store.fd < 0)
            return why.empty() ? void() : leave(devicePath, why);
        // This check matters more here than for other files: the rename at the end would silently
        // replace an existing store.
        if (existsIn(toFolder, kStoreName))
            return leave(devicePath, "the state folder has its own");
        // SQLite finds the log by its name, so the copy must bear the store's name plus this
        // suffix and lie in the same folder.
        const std::string wal = std::string(kStoreName) + "-wal";
        Descriptor log(openOldFile(fromFolder, wal, kStoreLogLimit, why));
        // An absent log is normal and leaves why empty. A log that is there but refused stops the
        // import, because the store without it could lack its latest changes.
        if (log.fd < 0 && !why.empty())
            return leave(devicePath, "its log is " + why);
        std::string folderName;
        const std::string folder = makeImportFolder(state, stateFd, folderName);
        Descriptor copy(folder.empty() ? -1 : ::openat(stateFd, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (copy.fd < 0)
            return leave(devicePath, "no room for its copy in the state folder");
        // The shared-memory file is not copied: SQLite rebuilds it from the log when it opens the
        // store.
        if (!copyNewFile(store.fd, copy.fd, kStoreName, kStoreLimit, kStoreLimit)
            || (log.fd >= 0 && !copyNewFile(log.fd, copy.fd, wal, kStoreLogLimit, kStoreLogLimit))) {
            removeFolder(stateFd, folderName);
            return leave(devicePath, "it cannot be copied whole");
        }
        // By the time this returns, the log's content is in the main file, so a single rename
        // moves the complete store into place.
        why = checkStore(joined(folder, kStoreName), report);
        if (why.empty() && ::renameat(copy.fd, kStoreName, toFolder, kStoreName) != 0)
            why = "it cannot be moved into the state folder";
        // Runs on success and on failure alike. After a successful rename just SQLite's leftover
        // files are in it.
        removeFolder(stateFd, folderName);
        if (!why.empty())
            return leave(devicePath, why);
        // The store is removed first and its side files after it; they mean nothing without it.
        imported(devicePath);
        root.removeAll(std::string(kOldSupport) + "/" + wal);
        root.removeAll(std::string(kOldSupport) + "/" + kStoreName + "-shm");
    }

    void importSupport()
    {
        // A missing folder means there is nothing from an older version and is passed over
        // silently; other failures are reported.
        Descriptor from(root.open(kOldSupport, O_RDONLY | O_DIRECTORY, 0, RootDirectory::Links::Refuse));
        if (from.fd < 0) {
            if (errno != ENOENT)
                leave(kOldSupport, "not a folder, or behind a link");
            return;
        }
        Descriptor to(stateSubfolder(stateFd, "Application Support"));
        if (to.fd < 0)
            return leave(kOldSupport, "the state folder cannot hold it");
        importStore(from.fd, to.fd);
        const std::string preferences = std::string(kOldSupport) + "/" + kPreferencesName;
        // The lambda refers to the local path and to the report, which is fine because the check
        // runs within this call and is not kept.
        importPropertyList(preferences, to.fd, kPreferencesName, kPropertyListLimit,
            [this, &preferences](const std::string& bytes) { return checkedPreferences(bytes, kPreferenceKeys, preferences, report); });
        importFile(from.fd, to.fd, "local_backup.txt", kBackupLimit);
        importFile(from.fd, to.fd, "WindowGeometry", kWindowGeometryLimit);
        importIcons(from.fd, to.fd);
        // Everything else there (caches, downloads, apt's tree) is either fetched again or
        // stays in the root where apt writes it.
        std::vector<std::string> rest;
        // Has to follow the imports above: what they took is gone from the root by now, so the
        // list shows what remains.
        root.list(kOldSupport, rest);
        for (const auto& name : rest) {
            const std::string devicePath = std::string(kOldSupport) + "/" + name;
            // Avoids a second line for an item already reported with its reason. Comparing two
            // characters past the path includes the " (", so a line about "IconCache2" does not
            // count as one about "IconCache".
            const bool named = std::any_of(report.leftBehind.begin(), report.leftBehind.end(),
                [&](const std::string& line) { return line.compare(0, devicePath.size() + 2, devicePath + " (") == 0; });
            if (name != "APT" && !named)
                leave(devicePath, "not imported");
        }
    }

    void importLogs()
    {
        Descriptor from(root.open(kOldLogs, O_RDONLY | O_DIRECTORY, 0, RootDirectory::Links::Refuse));
        if (from.fd < 0) {
            if (errno != ENOENT)
                leave(kOldLogs, "not a folder, or behind a link");
            return;
        }
        Descriptor to(stateSubfolder(stateFd, "Logs"));
        DIR* entries = to.fd >= 0 ? ::fdopendir(::dup(from.fd)) : nullptr;
        if (!entries)
            return leave(kOldLogs, "it cannot be read");
        std::size_t count = 0, refused = 0;
        while (dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string why;
            // Only the newest part of each log: the old lines matter least.
            Descriptor file(openOldFile(from.fd, name, ~std::size_t(0), why));
            // The largest possible limit lets openOldFile accept a log of any length, and the copy
            // then keeps its last 1 MiB. From the ninth log on, entries are refused, in the order
            // readdir gives them, which is not by age.
            if (file.fd < 0 || ++count > kLogCount || existsIn(to.fd, name) || !copyNewFile(file.fd, to.fd, name, kLogTail, kLogTail))
                ++refused;
        }
        ::closedir(entries);
        // As with the icons, one refused entry keeps the old folder in the root, though accepted
        // logs have been copied.
        if (refused > 0)
            return leave(kOldLogs, std::to_string(refused) + " entries are no log files the application wrote");
        imported(kOldLogs);
    }
};

} // namespace

// Returns a report instead of failing: imported lists what was taken over, dropped what was left
// out of it, and leftBehind what stays in the root with the reason.
OldStateImport OldStateImport::run(const RootDirectory& root, const std::string& stateFolder)
{
    OldStateImport report;
    Descriptor state(::open(stateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Without both folders nothing can be moved, so the run ends before touching either.
    if (!root.valid() || state.fd < 0) {
        report.leftBehind.push_back("everything (the root or the state folder cannot be opened)");
        return report;
    }
    Importer importer { root, stateFolder, state.fd, report };
    importer.importSupport();
    importer.importLogs();
    {
        // The block closes the Preferences folder as soon as its one file is done.
        Descriptor preferences(stateSubfolder(state.fd, "Preferences"));
        importer.importPropertyList(kOldUserDefaults, preferences.fd, kPreferencesName, kPropertyListLimit,
            [&report](const std::string& bytes) { return checkedPreferences(bytes, kUserDefaultsKeys, kOldUserDefaults, report); });
    }
    // The profile goes directly into the state folder, not into a subfolder, under the name given
    // by devicepaths.
    importer.importPropertyList(kOldProfile, state.fd, devicepaths::kStateDeviceProfile, kProfileLimit,
        [&report](const std::string& bytes) { return checkedProfile(bytes, report); });
    return report;
}

} // namespace tessaline
