// Parsing the machine's Debian index into stanza dictionaries, beside APT's own cache build
// ("apt-cache gencaches") over the same lists.
#include "debian_index.h"

#include "database/parsing/ZPParsingUtility.h"

#include <algorithm>
#include <cstdio>

using namespace tessaline;

// Runs the parser over one decompressed index in two ways, handing stanzas on and keeping them
// all, then times a shell command as the peer. Each figure is the fastest of its attempts, which
// drops runs slowed by other work. The streamed pass comes first because its stanza count sizes
// the vector of the second. The exit code reports only whether an index was found, not whether the
// goal was met.
int main()
{
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    std::uintmax_t bytes = std::filesystem::file_size(index.plainPath());

    std::size_t stanzas = 0;
    double streamed = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Reset per attempt, so the count printed later is that of one pass, not five.
        stanzas = 0;
        auto start = std::chrono::steady_clock::now();
        ZPParsingUtility::enumeratePackagesOfFileAtPath(index.plainPath(), [&](Dictionary&& stanza) {
            stanzas += !stanza.empty();
        });
        streamed = std::min(streamed, bench::secondsSince(start));
    }
    double kept = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Built and reserved before the clock starts and destroyed after it is read, so neither
        // cost is timed.
        std::vector<Dictionary> all;
        all.reserve(stanzas);
        auto start = std::chrono::steady_clock::now();
        ZPParsingUtility::enumeratePackagesOfFileAtPath(index.plainPath(), [&](Dictionary&& stanza) {
            all.push_back(std::move(stanza));
        });
        kept = std::min(kept, bench::secondsSince(start));
    }

    // APT rebuilds its binary caches from the same lists into a private cache folder.
    std::string cache = index.folder() + "/aptcache";
    std::filesystem::create_directories(cache);
    std::string command = "apt-cache -o Dir::Cache='" + cache + "' -o Dir::Cache::pkgcache='" + cache
        + "/pkgcache.bin' -o Dir::Cache::srcpkgcache='" + cache + "/srcpkgcache.bin' gencaches >/dev/null 2>&1";
    double apt = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Leftover caches could spare APT the rebuild being timed; on the first attempt remove()
        // finds no file and just returns false.
        std::filesystem::remove(cache + "/pkgcache.bin");
        std::filesystem::remove(cache + "/srcpkgcache.bin");
        double seconds = bench::timeCommand(command);
        if (seconds >= 0)
            apt = std::min(apt, seconds);
    }

    std::printf("Parsing %s (%.1f MB, %zu stanzas)\n", index.sourceList().c_str(), double(bytes) / 1e6, stanzas);
    std::printf("  streamed stanza by stanza:   %.3f s (goal <= 0.15 s)\n", streamed);
    std::printf("  all stanzas kept in memory:  %.3f s\n", kept);
    // Still 1e9 only if no attempt succeeded.
    if (apt < 1e9) {
        std::printf("  apt-cache gencaches:         %.3f s\n", apt);
        // Below 1 means the streamed parse was faster: 0.12 s against 0.48 s prints 0.25x.
        std::printf("  ratio:                       %.2fx APT's cache build\n", streamed / apt);
    } else {
        std::printf("  apt-cache gencaches failed\n");
    }
    return 0;
}
