// The search screen's first screenful over records made from the full stanzas of the machine's
// largest Debian index (about 63,000 stanzas): every field the index gives is kept (the whole
// stanza text, the long description, dependencies, tags...), and every record is marked as
// working, as a Debian source's records are, so the compatibility condition removes none.
//
//   first screenful: the screen's name query for "python" (about 5,200 matches), sorted by name,
//                    its count and the 50 records it shows read in order; and the same for "an"
//
// A new result each run, as each keystroke makes one. Medians of several runs, printed beside
// the goal (at most 1.5 ms) and the machine's load. An argument N > 0 repeats the screenful of
// "python" N times more after the figures (for a profiler).
#include "median.h"
#include "database_store.h"
#include "debian_index.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/parsing/ZPParsingUtility.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;

using bench::median;

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

const char* kNameQuery = "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1";

} // namespace

int main(int argc, char** argv)
{
    const long extra = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    std::vector<ZPRPackage> packages;
    std::size_t stanzaBytes = 0;
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(index.text())) {
        auto record = ZPPackageRecords::recordOfStanza(stanza, true, "https://deb.debian.org/debian/", "12.0");
        if (record.identifier.empty())
            continue;
        ZPRPackage package = std::move(record.fields);
        package.identifier = record.identifier;
        package.tweakCompatibleStatus = 0;
        stanzaBytes += package.rawPackage.value_or("").size();
        packages.push_back(std::move(package));
    }
    std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    packages.erase(std::unique(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }),
        packages.end());
    std::printf("First screenful over %zu full package records (%.1f MB of stanza text) of %s\n", packages.size(), stanzaBytes / 1e6,
        index.sourceList().c_str());

    const std::string path = index.folder() + "/screenful.store";
    {
        auto store = bench::openFreshDatabaseStore(path);
        if (!store)
            return 1;
        if (store->write([&](WriteTransaction& t) {
                for (const auto& package : packages)
                    t.addOrUpdate(package);
            })) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
    }
    auto store = bench::openFreshDatabaseStore(path + ".unused");
    {
        StoreConfiguration configuration;
        configuration.path = path;
        configuration.schemaVersion = kDatabaseSchemaVersion;
        configuration.schema = databaseSchema();
        auto opened = ObjectStore::open(configuration);
        if (std::get_if<ZPError>(&opened))
            return 1;
        store = std::get<std::shared_ptr<ObjectStore>>(opened);
    }
    store->objects<ZPRPackage>(kNameQuery, { Value("warm") }).sorted("name").count();

    auto screenful = [&](const char* word, std::size_t& rows, std::string& firstIdentifiers) {
        const auto start = Clock::now();
        auto results = store->objects<ZPRPackage>(kNameQuery, { Value(word) }).sorted("name");
        rows = results.count();
        firstIdentifiers.clear();
        for (std::size_t i = 0; i < std::min<std::size_t>(50, rows); ++i) {
            auto package = results.at(i);
            if (!package || !package->rawPackage) {
                std::fprintf(stderr, "a record of the first screenful could not be read\n");
                std::exit(1);
            }
            firstIdentifiers += package->identifier;
        }
        return bench::secondsSince(start);
    };
    const int runs = 15;
    bool ok = true;
    for (const char* word : { "python", "an" }) {
        std::vector<double> times;
        std::size_t rows = 0;
        std::string identifiers;
        const std::string before = loadAverage();
        for (int run = 0; run < runs; ++run)
            times.push_back(screenful(word, rows, identifiers));
        const double ms = median(times) * 1e3;
        ok = ok && ms <= 1.5;
        std::printf("  first screenful of '%s' (%zu matches in name order, count, 50 full records read)  %7.3f ms (goal <= 1.5 ms)  load %s\n",
            word, rows, ms, before.c_str());
        std::vector<double> queryOnly;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            rows = store->objects<ZPRPackage>(kNameQuery, { Value(word) }).sorted("name").count();
            queryOnly.push_back(bench::secondsSince(start));
        }
        std::printf("    of which the query and its count alone                                             %7.3f ms\n", median(queryOnly) * 1e3);
        std::printf("    its first run after opening                                                        %7.3f ms\n", times.front() * 1e3);
    }
    std::size_t rows = 0;
    std::string identifiers;
    for (long i = 0; i < extra; ++i)
        screenful("python", rows, identifiers);
    std::printf("goal: %s\n", ok ? "met" : "MISSED");
    store.reset();
    ObjectStore::deleteFiles(path);
    ObjectStore::deleteFiles(path + ".unused");
    return ok ? 0 : 1;
}
