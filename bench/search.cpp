// The search screen's queries over the machine's largest Debian index (about 63,000 stanzas),
// beside "apt-cache search" over the very same index: APT is given a private configuration
// whose only list is that index (uncompressed, its package cache built once beforehand), so both
// sides hold the same stanzas and neither builds anything per query.
//
//   first query after opening: our store opened anew and searched once, against one apt-cache
//                              run (every apt-cache run opens its cache afresh); with the search
//                              copy an earlier session left; after a write by a session that
//                              closed its store (which renews the copy: that closing is timed
//                              and printed); and after a write by a session that never closed
//                              (killed), whose copy is out of date
//   matching / non-matching:   the screen's name predicate (with its extra conditions, sorted by
//                              name) against "apt-cache search --names-only" and "apt-cache search"
//   write cost:                one transaction writing every record with the narrow search table
//                              as the schema has it, and with its mirrored copies left out; and
//                              keeping the search copy (done after a search, apart from commits)
//
// Both sides take turns over several runs; medians and ratios are printed. Goals: a query at
// most 2 ms, the first query after opening at most 10 ms, a search's first screenful at most 1.5 ms
// and the values of a query that matched nothing at most 0.5 ms. Fails when apt-cache fails.
#include "median.h"
#include "database_store.h"
#include "debian_index.h"


#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/parsing/ZPParsingUtility.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;

using bench::median;

// Runs a program (no shell) with its output discarded; its wall time in seconds, or a negative
// number when it did not exit with 0.
double timeProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = bench::secondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// apt-cache confined to a folder holding only the given index.
class PrivateApt {
public:
    explicit PrivateApt(const bench::DebianIndex& index)
    {
        const std::string root = index.folder() + "/apt";
        for (const char* folder : { "/lists/partial", "/cache/archives/partial", "/etc/sources.list.d", "/etc/preferences.d" })
            std::filesystem::create_directories(root + folder);
        // The list keeps the name APT gives it, minus the compression suffix.
        std::string name = std::filesystem::path(index.sourceList()).filename().string();
        name = name.substr(0, name.size() - 4);
        std::filesystem::copy_file(index.plainPath(), root + "/lists/" + name);
        // "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages" -> its source line.
        const auto dists = name.find("_dists_");
        const std::string host = name.substr(0, dists);
        std::string rest = name.substr(dists + 7);
        const auto binary = rest.find("_binary-");
        std::string suite_component = rest.substr(0, binary);
        const auto lastUnderscore = suite_component.rfind('_');
        std::string suite = suite_component.substr(0, lastUnderscore);
        std::replace(suite.begin(), suite.end(), '_', '/');
        const std::string component = suite_component.substr(lastUnderscore + 1);
        std::string site = host;
        std::replace(site.begin(), site.end(), '_', '/');
        std::FILE* sources = std::fopen((root + "/etc/sources.list").c_str(), "w");
        if (sources) {
            std::fprintf(sources, "deb [trusted=yes] http://%s %s %s\n", site.c_str(), suite.c_str(), component.c_str());
            std::fclose(sources);
        }
        m_options = { "-o", "Dir::State::Lists=" + root + "/lists", "-o", "Dir::Cache=" + root + "/cache", "-o",
            "Dir::Cache::pkgcache=pkgcache.bin", "-o", "Dir::Cache::srcpkgcache=srcpkgcache.bin", "-o", "Dir::State::status=/dev/null",
            "-o", "Dir::Etc::sourcelist=" + root + "/etc/sources.list", "-o", "Dir::Etc::sourceparts=" + root + "/etc/sources.list.d",
            "-o", "Dir::Etc::preferencesparts=" + root + "/etc/preferences.d" };
    }

    std::vector<std::string> command(std::vector<std::string> arguments) const
    {
        std::vector<std::string> full { "apt-cache" };
        full.insert(full.end(), m_options.begin(), m_options.end());
        full.insert(full.end(), arguments.begin(), arguments.end());
        return full;
    }

private:
    std::vector<std::string> m_options;
};

const char* kNameQuery = "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1";

Schema schemaWithoutMirrors()
{
    Schema schema = databaseSchema();
    for (auto& type : schema)
        for (auto& property : type.properties)
            property.mirrored = false;
    return schema;
}

std::shared_ptr<ObjectStore> openStore(const std::string& path, const Schema& schema)
{
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = schema;
    auto opened = ObjectStore::open(configuration);
    if (auto* error = std::get_if<ZPError>(&opened)) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return nullptr;
    }
    return std::get<std::shared_ptr<ObjectStore>>(opened);
}

} // namespace

int main()
{
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    std::vector<ZPRPackage> packages;
    {
        int position = 0;
        for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(index.text())) {
            auto record = ZPPackageRecords::recordOfStanza(stanza, true, "https://deb.debian.org/debian/", "12.0");
            if (record.identifier.empty())
                continue;
            ZPRPackage package = std::move(record.fields);
            package.identifier = record.identifier;
            // A third of them marked as not working, for the compatibility condition to remove.
            package.tweakCompatibleStatus = position++ % 3;
            packages.push_back(std::move(package));
        }
    }
    std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    packages.erase(std::unique(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }),
        packages.end());
    std::printf("Search over %zu package records of %s\n", packages.size(), index.sourceList().c_str());

    PrivateApt apt(index);
    // APT builds its package cache once, as our store is written once.
    if (timeProgram(apt.command({ "gencaches" })) < 0) {
        std::fprintf(stderr, "apt-cache gencaches failed\n");
        return 1;
    }

    const std::string path = index.folder() + "/search.store";
    const int runs = 9;
    bool ok = true;

    // Write cost of the mirrored copies: the same records written into a fresh store with and
    // without them, in turn.
    {
        const Schema withMirrors = databaseSchema();
        const Schema withoutMirrors = schemaWithoutMirrors();
        std::vector<double> with, without;
        for (int run = 0; run < 5; ++run) {
            for (int side = 0; side < 2; ++side) {
                const bool mirrored = (run + side) % 2 == 0;
                ObjectStore::deleteFiles(path);
                auto store = openStore(path, mirrored ? withMirrors : withoutMirrors);
                if (!store)
                    return 1;
                const auto start = Clock::now();
                auto error = store->write([&](WriteTransaction& t) {
                    for (const auto& package : packages)
                        t.addOrUpdate(package);
                });
                (mirrored ? with : without).push_back(bench::secondsSince(start));
                if (error) {
                    std::fprintf(stderr, "write failed: %s\n", error->localizedDescription.c_str());
                    return 1;
                }
            }
        }
        std::printf("  write in one transaction, search copies as the schema has them  %7.3f s (median of %zu)\n", median(with), with.size());
        std::printf("  the same without the mirrored copies                           %7.3f s   added cost %+.1f%%\n", median(without),
            (median(with) / median(without) - 1) * 100);
    }

    // The store the queries read, written once and closed.
    {
        auto store = bench::openFreshDatabaseStore(path);
        if (!store)
            return 1;
        store->write([&](WriteTransaction& t) {
            for (const auto& package : packages)
                t.addOrUpdate(package);
        });
    }

    struct Row {
        const char* label;
        double ours;
        double apt;
        std::size_t rows;
    };
    std::vector<Row> table;
    bool aptFailed = false;
    auto aptRun = [&](const std::vector<std::string>& arguments, std::vector<double>& times) {
        const double seconds = timeProgram(apt.command(arguments));
        if (seconds < 0)
            aptFailed = true;
        times.push_back(seconds);
    };

    // First query after opening: a new store object each run (the file stays, as between two
    // starts of the application). Three times: with the copy of the search table that an earlier
    // session left in the file; after a write by a session that then closed its store (closing
    // renews the copy; the closing is timed apart); and after a write by a session that never
    // closed its store (as when killed), whose copy is out of date, so every row is read one by
    // one, as by the first search after a change in the same session.
    enum class Before { CopyKept, WriteThenClose, WriteThenKilled };
    std::vector<std::shared_ptr<ObjectStore>> killedSessions; // closed only after every timing
    auto firstQueries = [&](Before before, const char* label) {
        std::vector<double> ours, opens, theirs, closings;
        std::size_t count = 0;
        for (int run = 0; run < runs; ++run) {
            auto oursSide = [&] {
                if (before != Before::CopyKept) {
                    // One package written again, as any refresh or install writes some; the
                    // store counts it as a change (the answers stay the same).
                    auto writer = openStore(path, databaseSchema());
                    if (!writer)
                        std::exit(1);
                    const ZPRPackage& changed = packages[std::size_t(run) % packages.size()];
                    if (writer->write([&](WriteTransaction& t) { t.addOrUpdate(changed); })) {
                        std::fprintf(stderr, "write failed\n");
                        std::exit(1);
                    }
                    if (before == Before::WriteThenKilled) {
                        killedSessions.push_back(std::move(writer));
                    } else {
                        const auto closing = Clock::now();
                        writer.reset();
                        closings.push_back(bench::secondsSince(closing));
                    }
                }
                const auto start = Clock::now();
                auto store = openStore(path, databaseSchema());
                if (!store)
                    std::exit(1);
                const double opened = bench::secondsSince(start);
                const auto queried = Clock::now();
                count = store->objects<ZPRPackage>(kNameQuery, { Value("python") }).sorted("name").count();
                ours.push_back(bench::secondsSince(queried));
                opens.push_back(opened);
            };
            if (run % 2) {
                aptRun({ "search", "--names-only", "python" }, theirs);
                oursSide();
            } else {
                oursSide();
                aptRun({ "search", "--names-only", "python" }, theirs);
            }
        }
        static const char* const names[] = { "copy kept", "after a write and a closing", "after a write, never closed" };
        std::printf("  opening the store (%s)%*s %7.2f ms\n", names[int(before)], int(50 - std::strlen(names[int(before)])), "", median(opens) * 1e3);
        if (!closings.empty())
            std::printf("  closing the writing session's store (renews the copy)          %7.2f ms (median of %zu)\n", median(closings) * 1e3, closings.size());
        table.push_back({ label, median(ours), median(theirs), count });
        return median(ours);
    };
    {
        // The copy as the background saving after a search leaves it, saved here at once and timed.
        auto store = openStore(path, databaseSchema());
        if (!store)
            return 1;
        store->objects<ZPRPackage>(kNameQuery, { Value("warm") }).sorted("name").count();
        std::vector<double> saves;
        for (int run = 0; run < 5; ++run) {
            // Each save follows a one-package write, as it would in use.
            const ZPRPackage& changed = packages[std::size_t(run)];
            store->write([&](WriteTransaction& t) { t.addOrUpdate(changed); });
            store->objects<ZPRPackage>(kNameQuery, { Value("warm") }).sorted("name").count();
            const auto start = Clock::now();
            if (!store->saveSearchCopies()) {
                std::fprintf(stderr, "keeping the search copy failed\n");
                return 1;
            }
            saves.push_back(bench::secondsSince(start));
        }
        std::printf("  keeping the search copy (in the background after a search)      %7.2f ms (median of %zu)\n", median(saves) * 1e3, saves.size());
    }
    const double firstWithCopy = firstQueries(Before::CopyKept, "first query after opening, copy kept     vs apt-cache search --names-only");
    const double firstAfterClose = firstQueries(Before::WriteThenClose, "first query after opening, write+close   vs apt-cache search --names-only");
    const double firstAfterWrite = firstQueries(Before::WriteThenKilled, "first query after opening, write+killed  vs apt-cache search --names-only");
    killedSessions.clear();
    ok = ok && firstWithCopy <= 0.010 && firstAfterClose <= 0.010;

    auto store = openStore(path, databaseSchema());
    if (!store)
        return 1;
    store->objects<ZPRPackage>(kNameQuery, { Value("warm") }).count();

    struct Query {
        const char* label;
        const char* format;
        const char* text;
        std::vector<std::string> aptArguments;
    };
    const Query queries[] = {
        { "name contains[cd] 'python'        vs apt-cache search --names-only", kNameQuery, "python", { "search", "--names-only", "python" } },
        { "name contains[cd] 'python'        vs apt-cache search", kNameQuery, "python", { "search", "python" } },
        { "name contains[cd] 'PYTHÖN'        vs apt-cache search --names-only", kNameQuery, "PYTHÖN", { "search", "--names-only", "python" } },
        { "name contains[cd], nothing found  vs apt-cache search --names-only", kNameQuery, "zzqqxxj", { "search", "--names-only", "zzqqxxj" } },
        { "name contains[cd], nothing found  vs apt-cache search", kNameQuery, "zzqqxxj", { "search", "zzqqxxj" } },
        { "name BEGINSWITH[cd] 'lib'         vs apt-cache search --names-only ^lib",
            "name BEGINSWITH[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", "lib", { "search", "--names-only", "^lib" } },
        { "maintainer contains[cd] 'debian'  vs apt-cache search debian",
            "maintainer contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", "debian", { "search", "debian" } },
    };
    for (const Query& query : queries) {
        std::vector<double> ours, theirs;
        std::size_t count = 0;
        for (int run = 0; run < runs; ++run) {
            auto oursSide = [&] {
                // A new result each time, as each keystroke of the search screen makes one.
                const auto start = Clock::now();
                count = store->objects<ZPRPackage>(query.format, { Value(query.text) }).sorted("name").count();
                ours.push_back(bench::secondsSince(start));
            };
            if (run % 2) {
                aptRun(query.aptArguments, theirs);
                oursSide();
            } else {
                oursSide();
                aptRun(query.aptArguments, theirs);
            }
        }
        table.push_back({ query.label, median(ours), median(theirs), count });
        ok = ok && median(ours) <= 0.002;
    }

    // What the search screen does with a keystroke: the matches in name order, their count and
    // the 50 records of its first screenful; and the values of a query that found nothing, read
    // from a new result (its query run too) as a screen asks for them. Beside each, taking turns,
    // the apt-cache search that answers the same keystroke. Two words: "python", and "an", whose
    // matches (about 5,000 once the compatibility condition has removed its third) are the most
    // a screenful is asked to sort here.
    struct Screenful {
        const char* word;
        std::vector<double> ours, apt;
        std::size_t rows = 0;
    };
    Screenful screenfuls[] = { { "python", {}, {}, 0 }, { "an", {}, {}, 0 } };
    std::vector<double> emptyValues, aptEmpty;
    const char* readFailure = nullptr;
    for (int run = 0; run < runs && !readFailure; ++run) {
        auto oursSide = [&] {
            for (Screenful& screenful : screenfuls) {
                const auto start = Clock::now();
                auto results = store->objects<ZPRPackage>(kNameQuery, { Value(screenful.word) }).sorted("name");
                screenful.rows = results.count();
                for (std::size_t i = 0; i < std::min<std::size_t>(50, screenful.rows); ++i)
                    if (!results.at(i))
                        readFailure = "a record of the first screenful could not be read";
                screenful.ours.push_back(bench::secondsSince(start));
            }
            const auto start = Clock::now();
            const auto values = store->objects<ZPRPackage>(kNameQuery, { Value("zzqqxxj") }).sorted("name").untyped().values("identifier");
            emptyValues.push_back(bench::secondsSince(start));
            if (!values.empty())
                readFailure = "a query for nothing found something";
        };
        auto aptSide = [&] {
            for (Screenful& screenful : screenfuls)
                aptRun({ "search", "--names-only", screenful.word }, screenful.apt);
            aptRun({ "search", "--names-only", "zzqqxxj" }, aptEmpty);
        };
        if (run % 2) {
            aptSide();
            oursSide();
        } else {
            oursSide();
            aptSide();
        }
    }
    if (readFailure) {
        std::fprintf(stderr, "%s\n", readFailure);
        return 1;
    }
    bool readsOk = median(emptyValues) <= 0.0005;
    for (const Screenful& screenful : screenfuls)
        readsOk = readsOk && median(screenful.ours) <= 0.0015;
    ok = ok && readsOk;

    if (aptFailed) {
        std::fprintf(stderr, "apt-cache FAILED: the comparison is void\n");
        return 1;
    }
    std::printf("  %-72s %9s %6s %10s %9s\n", "query (median of 9, sides taking turns)", "ours ms", "rows", "apt ms", "ratio");
    for (const Row& row : table)
        std::printf("  %-72s %9.3f %6zu %10.1f %8.4fx\n", row.label, row.ours * 1e3, row.rows, row.apt * 1e3, row.ours / row.apt);
    for (const Screenful& screenful : screenfuls) {
        std::printf("  first screenful of '%s' (%zu matches in name order, count, 50 records read)  %7.3f ms (goal <= 1.5 ms)\n",
            screenful.word, screenful.rows, median(screenful.ours) * 1e3);
        std::printf("    beside apt-cache search --names-only %-8s                                %7.1f ms   ratio %.4fx\n", screenful.word,
            median(screenful.apt) * 1e3, median(screenful.ours) / median(screenful.apt));
    }
    std::printf("  values() of a new query that matches nothing                                   %7.3f ms (goal <= 0.5 ms)\n", median(emptyValues) * 1e3);
    std::printf("    beside apt-cache search --names-only zzqqxxj                                 %7.1f ms   ratio %.4fx\n", median(aptEmpty) * 1e3,
        median(emptyValues) / median(aptEmpty));
    std::printf("goals: a query <= 2 ms, the first query after opening <= 10 ms (copy kept, or renewed by the closing), the reads above: %s\n",
        ok ? "met" : "MISSED");
    std::printf("       the first query after opening after a session killed after a write: %.3f ms (%s 10 ms)\n", firstAfterWrite * 1e3,
        firstAfterWrite <= 0.010 ? "within" : "OVER");
    store.reset();
    ObjectStore::deleteFiles(path);
    return ok ? 0 : 1;
}
