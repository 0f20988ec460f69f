// Debian version comparison over every adjacent pair of Version values of the machine's
// index, beside libapt-pkg's debVS.CmpVersion in the same run.
#include "debian_index.h"

#include "framework/debian/VersionCompare.h"

#include <apt-pkg/debversion.h>

#include <algorithm>
#include <cstdio>

int main()
{
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    std::vector<std::string> versions = index.versions();
    std::size_t pairs = versions.size() - 1;
    auto sign = [](int value) { return (value > 0) - (value < 0); };

    std::size_t disagreements = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        int ours = sign(tessaline::VersionCompare::compareVersion(versions[i], versions[i + 1]));
        int apt = sign(debVS.CmpVersion(versions[i], versions[i + 1]));
        if (ours != apt) {
            if (++disagreements <= 10)
                std::printf("disagreement: \"%s\" vs \"%s\": ours %d, APT %d\n", versions[i].c_str(), versions[i + 1].c_str(), ours, apt);
        }
    }

    const int rounds = 40;
    auto timeIt = [&](auto compare) {
        double best = 1e9;
        long sink = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto start = std::chrono::steady_clock::now();
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < pairs; ++i)
                    sink += compare(versions[i], versions[i + 1]) > 0;
            }
            best = std::min(best, bench::secondsSince(start));
        }
        if (sink == 42)
            std::printf(" ");
        return best / double(rounds * pairs) * 1e9;
    };
    double ours = timeIt([](const std::string& a, const std::string& b) {
        return tessaline::VersionCompare::compareVersion(a, b);
    });
    double apt = timeIt([](const std::string& a, const std::string& b) {
        return debVS.CmpVersion(a, b);
    });
    std::printf("Version comparison over %zu adjacent pairs of %s\n", pairs, index.sourceList().c_str());
    std::printf("  ours:        %7.2f ns per compare\n", ours);
    std::printf("  libapt-pkg:  %7.2f ns per compare\n", apt);
    std::printf("  ratio:       %7.2fx APT's time (goal <= 1.0)\n", ours / apt);
    std::printf("  disagreements with APT: %zu (goal 0)\n", disagreements);
    return disagreements == 0 ? 0 : 1;
}
