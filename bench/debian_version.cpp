// Debian version comparison over the Version values of the machine's index, beside
// libapt-pkg's debVS.CmpVersion in the same run, on two sets of pairs that always differ:
//   neighbours: adjacent stanzas whose versions differ (often one package's versions side by side)
//   shuffled:   each version against one drawn at random, identical draws left out
// Identical pairs are left out because both sides answer them from a shortcut that says nothing
// about the comparison itself. Both sides take turns over several runs, each timed by the
// processor time of this thread; medians and the ratio are printed. Goals: our median at most
// APT's on the neighbours and at most 0.7 of APT's on the shuffled pairs, and no disagreement
// with APT.
#include "median.h"
#include "debian_index.h"

#include "debian/VersionCompare.h"

#include <apt-pkg/debversion.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace {

using Pair = std::pair<std::string, std::string>;

int sign(int value) { return (value > 0) - (value < 0); }

std::size_t countDisagreements(const std::vector<Pair>& pairs)
{
    std::size_t disagreements = 0;
    for (const auto& [a, b] : pairs) {
        const int ours = sign(tessaline::VersionCompare::compareVersion(a, b));
        const int apt = sign(debVS.CmpVersion(a, b));
        // Swapping the sides must swap the answer too.
        const int oursSwapped = sign(tessaline::VersionCompare::compareVersion(b, a));
        if (ours != apt || oursSwapped != -apt) {
            if (++disagreements <= 10)
                std::printf("  disagreement: \"%s\" vs \"%s\": ours %d (swapped %d), APT %d\n", a.c_str(), b.c_str(), ours,
                            oursSwapped, apt);
        }
    }
    return disagreements;
}

// Nanoseconds per compare for one pass over every pair.
template<typename Compare> double timePass(const std::vector<Pair>& pairs, Compare compare, long& sink)
{
    const int rounds = 10;
    const double start = bench::threadSeconds();
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [a, b] : pairs)
            sink += compare(a, b) > 0;
    }
    return (bench::threadSeconds() - start) / double(rounds * pairs.size()) * 1e9;
}

using bench::median;

// Runs both sides in turn (the order flipping each run) and prints medians; true when the
// goals hold.
bool measure(const char* label, const std::vector<Pair>& pairs, double goal)
{
    std::printf("%s: %zu pairs of differing versions\n", label, pairs.size());
    const std::size_t disagreements = countDisagreements(pairs);
    auto ours = [](const std::string& a, const std::string& b) { return tessaline::VersionCompare::compareVersion(a, b); };
    auto apt = [](const std::string& a, const std::string& b) { return debVS.CmpVersion(a, b); };
    std::vector<double> oursTimes, aptTimes;
    long sink = 0;
    const int runs = 11;
    for (int run = 0; run < runs; ++run) {
        if (run % 2) {
            aptTimes.push_back(timePass(pairs, apt, sink));
            oursTimes.push_back(timePass(pairs, ours, sink));
        } else {
            oursTimes.push_back(timePass(pairs, ours, sink));
            aptTimes.push_back(timePass(pairs, apt, sink));
        }
    }
    if (sink == 42)
        std::printf(" ");
    const double oursMedian = median(oursTimes);
    const double aptMedian = median(aptTimes);
    const double ratio = oursMedian / aptMedian;
    std::printf("  ours:        %7.2f ns per compare (median of %d runs)\n", oursMedian, runs);
    std::printf("  libapt-pkg:  %7.2f ns per compare\n", aptMedian);
    std::printf("  ratio:       %7.2fx APT's time (goal <= %.2f)%s\n", ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL");
    std::printf("  disagreements with APT: %zu (goal 0)\n", disagreements);
    return disagreements == 0 && ratio <= goal;
}

} // namespace

int main()
{
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    const std::vector<std::string> versions = index.versions();
    if (versions.size() < 1000) {
        std::fprintf(stderr, "The index %s holds only %zu versions.\n", index.sourceList().c_str(), versions.size());
        return 1;
    }
    std::printf("Version comparison over the %zu Version values of %s\n", versions.size(), index.sourceList().c_str());

    std::vector<Pair> neighbours;
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        if (versions[i] != versions[i + 1])
            neighbours.emplace_back(versions[i], versions[i + 1]);
    }
    std::vector<Pair> shuffled;
    std::vector<std::string> others = versions;
    std::shuffle(others.begin(), others.end(), std::mt19937(27));
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (versions[i] != others[i])
            shuffled.emplace_back(versions[i], others[i]);
    }
    // Pairs in a random order, so neither side gains from the index's own order.
    std::shuffle(neighbours.begin(), neighbours.end(), std::mt19937(28));

    const bool neighboursOk = measure("neighbours", neighbours, 1.0);
    const bool shuffledOk = measure("shuffled", shuffled, 0.7);
    const bool ok = neighboursOk && shuffledOk;
    std::printf("%s\n", ok ? "all goals met" : "SOME GOALS MISSED");
    return ok ? 0 : 1;
}
