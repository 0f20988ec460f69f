// The object store with the size of a real package index: the machine's Debian index (about
// 63,000 stanzas) written as package records in one transaction, re-written (upsert), searched
// the way the search screen does, filtered the way the category lists do, and looked up by key.
// Beside it, the same rows written with plain SQLite as the floor to compare with.
//
// Goals: one-transaction write <= 0.3 s; "name contains[cd]" <= 25 ms; key look-up <= 50 us.

#include "database_store.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <glob.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Joins the decompressed text of every matching index into one string. It stays empty when no
// index is there or lz4 gives no output, and main then stops at its minimum of 1,000 packages.
std::string readIndexes()
{
    std::string text;
    glob_t found {};
    // glob returns non-zero when nothing matches, so the loop runs only with a filled path list.
    if (glob("/var/lib/apt/lists/*_Packages.lz4", 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string command = std::string("lz4 -dc '") + found.gl_pathv[i] + "'";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[1 << 16];
                std::size_t n;
                // Exactly n bytes are appended, because fread puts no terminator after the data; 0
                // ends the loop at end of file or on an error.
                while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                    text.append(buffer, n);
                pclose(pipe);
            }
            // Keeps the last stanza of one index apart from the first of the next. Where the index
            // already ended in a blank line this yields an empty stanza, which packagesFrom skips.
            text += "\n\n";
        }
    }
    globfree(&found);
    return text;
}

// Cuts the text at blank lines, reads each stanza's fields into a record, then reduces the records
// to one per identifier and returns them in a shuffled but repeatable order.
std::vector<ZPRPackage> packagesFrom(const std::string& text)
{
    std::vector<ZPRPackage> packages;
    std::size_t start = 0;
    // Counts the records built, not the stanzas read, so tweakCompatibleStatus runs 0, 1, 2, 0,
    // ... and the filters on "!= 1" later drop about a third of the records.
    int index = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n\n", start);
        // The last stanza may lack a blank line after it. It then reaches to the end of the text,
        // and start lands beyond the size, which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string stanza = text.substr(start, end - start);
        start = end + 2;
        if (stanza.find("Package:") == std::string::npos)
            continue;
        std::map<std::string, std::string> fields;
        // The field that a following indented line continues.
        std::string last;
        std::size_t lineStart = 0;
        while (lineStart < stanza.size()) {
            std::size_t lineEnd = stanza.find('\n', lineStart);
            if (lineEnd == std::string::npos)
                lineEnd = stanza.size();
            const std::string line = stanza.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 1;
            // An indented line belongs to the field before it: "Description: a" followed by " b"
            // is stored as "a\n b". This test comes before the search for a colon, since
            // continuation text may contain one.
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                fields[last] += "\n" + line;
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            last = line.substr(0, colon);
            // Skips the colon and the space after it: in "Version: 1.2" the colon is at 7 and the
            // value starts at 9. For a bare "Version:" colon + 2 is 9 but the size is 8; without
            // the min, substr would throw.
            fields[last] = line.substr(std::min(line.size(), colon + 2));
        }
        ZPRPackage package;
        package.rawPackage = stanza;
        package.identifier = fields["Package"];
        // The identifier is the key and is kept in lower case, while name keeps the spelling of
        // the index. Sorting and removing duplicates below work on this lowered form.
        std::transform(package.identifier.begin(), package.identifier.end(), package.identifier.begin(), ::tolower);
        package.name = fields["Package"];
        package.maintainer = fields["Maintainer"];
        package.category = fields.count("Section") ? fields["Section"] : "Default";
        package.version = fields["Version"];
        package.size = fields["Size"];
        package.Description = fields["Description"];
        package.location = fields["Filename"];
        package.website = fields["Homepage"];
        package.sourceLocation = "https://deb.debian.org/debian/";
        package.tweakCompatibleStatus = index % 3;
        package.updatedDateStr = "2026-12-12 09:00";
        package.initialDate = Date::now();
        // Splits at ", ": "libc6, zlib1g" has its comma at 5, so the second part starts at 7 and
        // runs to the end at 13. Version conditions and alternatives stay inside their part, and
        // an empty field adds no dependency.
        std::string depends = fields["Depends"];
        std::size_t from = 0;
        while (from < depends.size()) {
            std::size_t comma = depends.find(", ", from);
            if (comma == std::string::npos)
                comma = depends.size();
            package.dependencies.push_back(depends.substr(from, comma - from));
            from = comma + 2;
        }
        // The version comes back as an optional, so a record without one keeps an empty list.
        if (auto version = ZPRPackageVersion::packageVersionWithSourceLocation(package.sourceLocation, package.location, package.version))
            package.availableVersions.push_back(*version);
        packages.push_back(std::move(package));
        ++index;
    }
    // One record per identifier, as the store keeps them.
    std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    // unique drops only neighbours that are equal, which is why the sort has to come first. Which
    // of several equal records survives is not fixed, as std::sort does not keep their order.
    packages.erase(std::unique(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }), packages.end());
    // Undoes the sort, so that the writes do not meet the keys in ascending order, which is the
    // easiest case for an index. The fixed seed repeats the same order for the same input.
    std::shuffle(packages.begin(), packages.end(), std::mt19937(7));
    return packages;
}

// The floor: the same scalar columns and dependency rows with plain prepared statements.
double plainSqliteWrite(const std::string& path, const std::vector<ZPRPackage>& packages)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The page size has to be set before WAL mode, which fixes it. Automatic checkpoints are off
    // so that none falls into the timed part. The tables are made here, before the clock starts.
    sqlite3_exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE p (identifier TEXT PRIMARY KEY, rawPackage TEXT, name TEXT, maintainer TEXT, category TEXT, version TEXT, size TEXT,"
                     " Description TEXT, location TEXT, website TEXT, sourceLocation TEXT, tweakCompatibleStatus INTEGER, updatedDateStr TEXT, initialDate REAL);"
                     "CREATE TABLE d (owner INTEGER, position INTEGER, value TEXT, PRIMARY KEY (owner, position)) WITHOUT ROWID;",
        nullptr, nullptr, nullptr);
    const auto start = Clock::now();
    // One transaction around all rows; without it each INSERT would be a commit of its own and the
    // figure would no longer be a floor for the store's single transaction.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO p VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    sqlite3_stmt* dependency = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO d VALUES (?,?,?)", -1, &dependency, nullptr);
    // An absent value becomes NULL. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed
    // because a plain string argument is turned into a temporary optional that is gone before
    // sqlite3_step runs.
    auto text = [](sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s, i);
    };
    for (const auto& p : packages) {
        text(insert, 1, p.identifier);
        text(insert, 2, p.rawPackage);
        text(insert, 3, p.name);
        text(insert, 4, p.maintainer);
        text(insert, 5, p.category);
        text(insert, 6, p.version);
        text(insert, 7, p.size);
        text(insert, 8, p.Description);
        text(insert, 9, p.location);
        text(insert, 10, p.website);
        text(insert, 11, p.sourceLocation);
        // Dereferenced without a test, as is initialDate below: packagesFrom sets both on every
        // record. Other input to this function must do so too.
        sqlite3_bind_int64(insert, 12, *p.tweakCompatibleStatus);
        text(insert, 13, p.updatedDateStr);
        sqlite3_bind_double(insert, 14, p.initialDate->secondsSince1970);
        sqlite3_step(insert);
        // A statement must be reset before it can be bound and run again. Old bindings survive the
        // reset, but each row binds all 14 parameters anew.
        sqlite3_reset(insert);
        // The row id just given to the package links its dependency rows to it, so it is read
        // straight after the package's INSERT.
        const auto owner = sqlite3_last_insert_rowid(db);
        // Starts at 0 for each package; together with owner it forms the primary key of d and
        // keeps the order of the list.
        int position = 0;
        for (const auto& d : p.dependencies) {
            sqlite3_bind_int64(dependency, 1, owner);
            sqlite3_bind_int(dependency, 2, position++);
            text(dependency, 3, d);
            sqlite3_step(dependency);
            sqlite3_reset(dependency);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Taken after COMMIT but before the close, because closing the last connection checkpoints the
    // log and would add that work to the time.
    const double seconds = since(start);
    sqlite3_finalize(insert);
    sqlite3_finalize(dependency);
    sqlite3_close(db);
    return seconds;
}

// Gives the shortest of the runs, the one least disturbed by other load. Counts that f stores
// through its captures are those of the last run.
template<typename F> double bestOf(int runs, F&& f)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, since(start));
    }
    return best;
}

} // namespace

int main()
{
    const auto packages = packagesFrom(readIndexes());
    if (packages.size() < 1000) {
        std::fprintf(stderr, "No Debian index found under /var/lib/apt/lists (*_Packages.lz4, read with lz4)\n");
        return 1;
    }
    // The process id keeps two runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("tessaline-bench-store-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    auto store = bench::openFreshDatabaseStore((folder / "default.store").string());
    if (!store)
        return 1;

    // Times the whole write call for all records in one transaction. A failure is reported, yet
    // the elapsed time is still returned.
    auto writeAll = [&] {
        const auto start = Clock::now();
        auto error = store->write([&](WriteTransaction& t) {
            for (const auto& package : packages)
                t.addOrUpdate(package);
        });
        if (error)
            std::fprintf(stderr, "write failed: %s\n", error->localizedDescription.c_str());
        return since(start);
    };
    auto writeAllChanged = [&] {
        // Every record changes: a new stamp and one more dependency.
        auto changed = packages;
        for (auto& package : changed) {
            package.updatedDateStr = "2026-12-13 09:00";
            package.dependencies.push_back("tessaline-bench");
        }
        // The clock starts only now, so that copying and changing all the records is not counted
        // as writing.
        const auto start = Clock::now();
        auto error = store->write([&](WriteTransaction& t) {
            for (const auto& package : changed)
                t.addOrUpdate(package);
        });
        if (error)
            std::fprintf(stderr, "write failed: %s\n", error->localizedDescription.c_str());
        return since(start);
    };
    // Each phase starts once the background checkpoint of the one before has emptied the log,
    // as it has between two refreshes in the application.
    const auto log = folder / "default.store-wal";
    // Polls for at most 200 x 50 ms = 10 s. A missing log also ends the wait: file_size then sets
    // error and returns the largest value, so the size test alone would go on waiting.
    auto settle = [&] {
        std::error_code error;
        for (int i = 0; i < 200 && std::filesystem::file_size(log, error) > 0 && !error; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    // The order matters: this write fills an empty store, the next finds every record present and
    // equal, and the third finds every record present but different.
    const double write = writeAll();
    settle();
    const double rewrite = writeAll();
    settle();
    const double rewriteChanged = writeAllChanged();
    settle();
    const double plain = plainSqliteWrite((folder / "plain.sqlite").string(), packages);
    settle();


    std::size_t containsCount = 0, categoryCount = 0;
    // Upper case and the umlaut put both parts of [cd] to work, ignoring case and accents, so a
    // plain comparison of bytes would not do for this query.
    const double contains = bestOf(5, [&] { containsCount = store->objects<ZPRPackage>("name contains[cd] %@", { Value("PYTHÖN") }).count(); });
    const double containsSorted = bestOf(5, [&] { store->objects<ZPRPackage>("name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("lib") }).sorted("name").count(); });
    const double category = bestOf(5, [&] { categoryCount = store->objects<ZPRPackage>("category = %@ AND tweakCompatibleStatus != 1", { Value("libs") }).count(); });

    // A fixed seed, so each run over the same packages looks up the same sequence of keys.
    std::mt19937 random(11);
    const int lookups = 20000;
    std::size_t found = 0;
    const auto lookupStart = Clock::now();
    for (int i = 0; i < lookups; ++i)
        found += store->objectForPrimaryKey<ZPRPackage>(Value(packages[random() % packages.size()].identifier)).has_value();
    // Mean time of one look-up, including picking the key: the whole loop taking 1 s would give 1
    // / 20000 = 50 us, exactly the goal.
    const double lookup = since(lookupStart) / lookups;

    std::printf("object store, %zu package records (Debian index)\n", packages.size());
    // The factor is time over goal, so less than 1 meets it: 0.15 s prints 0.50x. The goals are
    // only printed here; missing one does not change the exit code.
    std::printf("  write in one transaction     %8.3f s    goal 0.300 s   (%.2fx of goal)\n", write, write / 0.3);
    std::printf("  re-write, records unchanged  %8.3f s    goal 0.300 s   (%.2fx of goal)\n", rewrite, rewrite / 0.3);
    std::printf("  re-write, every record changed %6.3f s    goal 0.300 s   (%.2fx of goal)\n", rewriteChanged, rewriteChanged / 0.3);
    std::printf("  plain SQLite, same rows      %8.3f s    store / plain = %.2f\n", plain, write / plain);
    std::printf("  name contains[cd] 'PYTHÖN'   %8.2f ms   goal 25 ms     (%zu rows, %.2fx of goal)\n", contains * 1e3, containsCount, contains / 0.025);
    std::printf("  search query, sorted by name %8.2f ms\n", containsSorted * 1e3);
    std::printf("  category = 'libs' AND tweakCompatibleStatus != 1  %6.2f ms (%zu rows)\n", category * 1e3, categoryCount);
    std::printf("  primary-key look-up         %8.1f us    goal 50 us     (%.2fx of goal, %zu found)\n", lookup * 1e6, lookup / 50e-6, found);

    // Lets go of the store before its files are removed.
    store.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
