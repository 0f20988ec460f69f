// Opening the application's store when it holds the machine's whole Debian index (about
// 63,000 packages): what the damage check at opening costs. Beside it, on the same file and
// alternating with it, SQLite's own structural check (PRAGMA quick_check, the peer) and a
// plain open that reads only the header (the floor).

#include "database_store.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <glob.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the text of all matching indexes one after another, or an empty string when there are
// none, which main catches by the number of packages.
std::string readIndexes()
{
    std::string text;
    glob_t found {};
    if (glob("/var/lib/apt/lists/*_Packages.lz4", 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string command = std::string("lz4 -dc '") + found.gl_pathv[i] + "'";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[1 << 16];
                std::size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                    text.append(buffer, n);
                pclose(pipe);
            }
            // Without this separator, an index ending in a single newline would run into the next
            // one and two stanzas would be read as one.
            text += "\n\n";
        }
    }
    globfree(&found);
    return text;
}

// One record per package name, with the fields a refresh stores.
std::vector<ZPRPackage> packagesFrom(const std::string& text)
{
    // Keyed by package name, so a name found again replaces the earlier record, and the result
    // comes out sorted by name.
    std::map<std::string, ZPRPackage> byIdentifier;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n\n", start);
        // Text after the last blank line still counts as a stanza; start then passes the end and
        // the loop stops.
        if (end == std::string::npos)
            end = text.size();
        const std::string stanza = text.substr(start, end - start);
        start = end + 2;
        std::map<std::string, std::string> fields;
        std::size_t lineStart = 0;
        while (lineStart < stanza.size()) {
            std::size_t lineEnd = stanza.find('\n', lineStart);
            if (lineEnd == std::string::npos)
                lineEnd = stanza.size();
            const std::string line = stanza.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 1;
            const auto colon = line.find(':');
            // Continuation lines are left out, so Description holds only its first line here. The
            // full text is still stored in rawPackage.
            if (line.empty() || line[0] == ' ' || colon == std::string::npos)
                continue;
            // For "Section: libs" the colon is at 7 and the value starts at 9. The min covers a
            // field with nothing after its colon, where colon + 2 would lie beyond the line and
            // substr would throw.
            fields[line.substr(0, colon)] = line.substr(std::min(line.size(), colon + 2));
        }
        // Also drops the empty stanzas that arise where an index already ended in a blank line.
        // The test has to precede fields["Package"], which would create the entry.
        if (!fields.count("Package"))
            continue;
        ZPRPackage package;
        package.rawPackage = stanza;
        package.identifier = fields["Package"];
        package.name = fields["Package"];
        package.maintainer = fields["Maintainer"];
        package.category = fields.count("Section") ? fields["Section"] : "Default";
        package.version = fields["Version"];
        package.Description = fields["Description"];
        package.location = fields["Filename"];
        package.sourceLocation = "https://deb.debian.org/debian/";
        if (auto version = ZPRPackageVersion::packageVersionWithSourceLocation(package.sourceLocation, package.location, package.version))
            package.availableVersions.push_back(*version);
        // std::move is only a cast, so the identifier is still intact when it is used as the key;
        // the record is emptied by the assignment afterwards.
        byIdentifier[package.identifier] = std::move(package);
    }
    std::vector<ZPRPackage> packages;
    for (auto& [identifier, package] : byIdentifier)
        packages.push_back(std::move(package));
    return packages;
}

// Takes a copy, so sorting leaves the caller's list alone. With 21 values it returns index 10, the
// middle one; an empty list is not allowed, as there would be no element to return.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const auto packages = packagesFrom(readIndexes());
    if (packages.size() < 1000) {
        std::fprintf(stderr, "No Debian index found under /var/lib/apt/lists (*_Packages.lz4, read with lz4)\n");
        return 1;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("tessaline-bench-store-open-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "default.realm").string();
    {
        // The store lives only in this block, so that the instance that filled the file is
        // released before the timed opens begin.
        auto store = bench::openFreshDatabaseStore(path);
        if (!store)
            return 1;
        auto failure = store->write([&](WriteTransaction& transaction) {
            for (const auto& package : packages)
                transaction.addOrUpdate(package);
        });
        if (failure) {
            std::fprintf(stderr, "%s\n", failure->localizedDescription.c_str());
            return 1;
        }
    }
    // SQLite removes the -wal file when the last connection closes properly. Waiting for that, for
    // at most 500 x 10 ms = 5 s, lets the timed opens find the data in the main file instead of a
    // log.
    for (int i = 0; i < 500 && std::filesystem::exists(path + "-wal"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("%zu packages, store file %.1f MiB (page cache warm)\n", packages.size(),
        static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));

    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();

    // Opens a connection of its own, runs one statement to its first row and closes again, so that
    // each call bears the full cost of an open. Any failure ends the benchmark, since a time for
    // work that was not done would spoil the comparison.
    auto plainOpen = [&](const char* sql, bool expectOk) {
        sqlite3* db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error; with it, an empty database would
        // be made and measured.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite3 cannot open %s\n", path.c_str());
            std::exit(1);
        }
        sqlite3_stmt* statement = nullptr;
        // Preparing is not enough: sqlite3_step is what carries out the check and brings the first
        // row.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW) {
            std::fprintf(stderr, "sqlite3 failed: %s: %s\n", sql, sqlite3_errmsg(db));
            std::exit(1);
        }
        // quick_check answers with a single row "ok" when it finds nothing, and with descriptions
        // of the problems otherwise. Other statements return their own value, so for them the text
        // is not compared.
        if (expectOk) {
            const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            if (!answer || std::string(answer) != "ok") {
                std::fprintf(stderr, "sqlite3 quick_check reports: %s\n", answer ? answer : "(nothing)");
                std::exit(1);
            }
        }
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one.
        sqlite3_finalize(statement);
        sqlite3_close(db);
    };

    std::vector<double> ours, quickCheck, floor;
    // All three opens are timed in every round, so a slow spell of the machine touches each of
    // them. The odd number of rounds makes the median a time that was really measured.
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        {
            // The block destroys the opened store before the clock is read, so closing is counted
            // here just as it is in plainOpen.
            auto opened = ObjectStore::open(configuration);
            if (auto* error = std::get_if<ZPError>(&opened)) {
                std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
                return 1;
            }
        }
        ours.push_back(since(start));
        start = Clock::now();
        plainOpen("PRAGMA quick_check", true);
        quickCheck.push_back(since(start));
        start = Clock::now();
        // user_version is kept in the database header, so this needs no walk through the tables
        // and shows what opening and closing cost by themselves.
        plainOpen("PRAGMA user_version", false);
        floor.push_back(since(start));
    }
    std::printf("store open with its damage check : median %.1f ms\n", median(ours) * 1000);
    std::printf("sqlite3 open + PRAGMA quick_check : median %.1f ms\n", median(quickCheck) * 1000);
    std::printf("sqlite3 open, header only (floor) : median %.2f ms\n", median(floor) * 1000);
    // Below 1 the store opens, its own check included, faster than SQLite's check runs: 20 ms
    // against 80 ms prints 0.25.
    std::printf("ratio store open / quick_check    : %.2f\n", median(ours) / median(quickCheck));
    std::filesystem::remove_all(folder);
    return 0;
}
