// Synchronising package records with a dpkg database of 2,000 installed packages (the machine's
// own status file plus generated entries, each with its file list), beside "dpkg-query -W" over
// the same database.
#include "database_store.h"
#include "debian_index.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/parsing/ZPParsingUtility.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tessaline;

namespace {

std::string value(const Dictionary& stanza, const char* key)
{
    auto it = stanza.find(key);
    return it != stanza.end() && it->second.string() ? *it->second.string() : std::string();
}

} // namespace

int main()
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "tessaline-bench-status";
    std::filesystem::remove_all(root);
    const std::string admin = (root / "var/lib/dpkg").string();
    const std::string info = admin + "/info";
    std::filesystem::create_directories(info);
    std::filesystem::create_directories(admin + "/updates");

    std::ofstream status(admin + "/status", std::ios::binary);
    std::size_t installed = 0;
    std::ifstream machine("/var/lib/dpkg/status", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(machine)), std::istreambuf_iterator<char>());
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(text)) {
        const std::string raw = value(stanza, "rawPackage");
        const std::string name = value(stanza, "Package");
        if (name.empty() || !ZPPackageRecords::isInstalledStatus(value(stanza, "Status")))
            continue;
        status << raw << (raw.ends_with("\n") ? "" : "\n") << "\n";
        for (const std::string& candidate : { name, name + ":" + value(stanza, "Architecture") }) {
            std::error_code error;
            if (std::filesystem::copy_file("/var/lib/dpkg/info/" + candidate + ".list", info + "/" + name + ".list", error))
                break;
        }
        ++installed;
    }
    for (std::size_t i = 0; installed < 2000; ++i, ++installed) {
        const std::string name = "bench.fixture" + std::to_string(i);
        status << "Package: " << name << "\nStatus: install ok installed\nPriority: optional\nSection: Tweaks\n"
               << "Maintainer: Bench <bench@example.org>\nArchitecture: all\nVersion: 1." << i << "-1\n"
               << "Depends: mobilesubstrate, firmware (>= 12.0)\nDescription: generated package\n\n";
        std::ofstream list(info + "/" + name + ".list");
        list << "/.\n/Library\n/Library/MobileSubstrate\n/Library/MobileSubstrate/DynamicLibraries\n";
        for (int f = 0; f < 20; ++f)
            list << "/Library/MobileSubstrate/DynamicLibraries/" << name << "." << f << ".dylib\n";
    }
    status.close();

    auto store = bench::openFreshDatabaseStore((root / "bench.sqlite").string());
    if (!store) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    ZPPackageRecords::synchroniseWithStatusFile(*store, admin + "/status", info);
    const double first = bench::secondsSince(start);
    const std::size_t records = store->objects<ZPRPackage>().count();

    double again = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
        start = std::chrono::steady_clock::now();
        ZPPackageRecords::synchroniseWithStatusFile(*store, admin + "/status", info);
        again = std::min(again, bench::secondsSince(start));
    }

    double dpkg = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double seconds = bench::timeCommand("dpkg-query --admindir='" + admin + "' -W >/dev/null 2>&1");
        if (seconds >= 0)
            dpkg = std::min(dpkg, seconds);
    }

    std::printf("dpkg status synchronisation: %zu installed stanzas, %zu records\n", installed, records);
    std::printf("  first sync:          %.3f s (goal <= 0.3 s)\n", first);
    std::printf("  unchanged re-sync:   %.3f s (goal <= 0.05 s)\n", again);
    if (dpkg < 1e9) {
        std::printf("  dpkg-query -W:       %.3f s\n", dpkg);
        std::printf("  ratios:              first %.2fx, re-sync %.2fx dpkg-query\n", first / dpkg, again / dpkg);
    } else {
        std::printf("  dpkg-query -W failed\n");
    }
    std::filesystem::remove_all(root);
    return 0;
}
