#include "debian/VersionCompare.h"

#include "platform/Log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tessaline {

namespace {

// The sort weight of one byte, read as a signed char: digits 0, letters their code, "~" below
// everything (even the end of the string), every other byte after the letters.
constexpr std::array<int, 256> makeWeights()
{
    std::array<int, 256> weights {};
    for (int byte = 0; byte < 256; ++byte) {
        int signedByte = byte < 128 ? byte : byte - 256;
        if (byte >= '0' && byte <= '9')
            weights[byte] = 0;
        else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'))
            weights[byte] = byte;
        else if (byte == '~')
            weights[byte] = -1;
        else
            weights[byte] = signedByte + 256;
    }
    return weights;
}

constexpr std::array<int, 256> kWeights = makeWeights();

inline bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Compares two fragments as runs of non-digits (by weight) and digits (as numbers of any
// length; leading zeros do not count). The first `same` bytes of both are known to be equal.
//
// Versions compared with one another mostly share a beginning ("2.36-9" and "2.36-9+deb12u4").
// Equal bytes weigh the same and equal digit runs are equal numbers, so the walk may start at
// the first difference, moved back to the start of the digit run it falls in (a number is
// compared whole: "19" against "110").
int compareFragmentFrom(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b, const unsigned char* bEnd, std::size_t same)
{
    while (same > 0 && isDigit(a[same - 1]))
        --same;
    a += same;
    b += same;
    while (a != aEnd && b != bEnd) {
        while (a != aEnd && b != bEnd && !(isDigit(*a) && isDigit(*b))) {
            int wa = kWeights[*a];
            int wb = kWeights[*b];
            if (wa != wb)
                return wa - wb;
            ++a;
            ++b;
        }
        while (a != aEnd && *a == '0')
            ++a;
        while (b != bEnd && *b == '0')
            ++b;
        int firstDifference = 0;
        while (a != aEnd && b != bEnd && isDigit(*a) && isDigit(*b)) {
            if (!firstDifference)
                firstDifference = int(*a) - int(*b);
            ++a;
            ++b;
        }
        if (a != aEnd && isDigit(*a))
            return 1;
        if (b != bEnd && isDigit(*b))
            return -1;
        if (firstDifference)
            return firstDifference;
    }
    if (a == aEnd && b == bEnd)
        return 0;
    if (a == aEnd)
        return *b == '~' ? 1 : -1;
    return *a == '~' ? -1 : 1;
}

int compareFragment(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b, const unsigned char* bEnd)
{
    const std::size_t shorter = std::min(std::size_t(aEnd - a), std::size_t(bEnd - b));
    std::size_t same = 0;
    while (same < shorter && a[same] == b[same])
        ++same;
    // The walk starts at the last shared byte, not after it: where one side ends right after
    // it, the other's zeros are skipped before its next byte is looked at ("1.0." is above
    // "1.0.0~"), and only the walk does that.
    if (same > 0)
        --same;
    return compareFragmentFrom(a, aEnd, b, bEnd, same);
}

// The last "-" of a version from `from` on (where its revision begins), or its end.
inline const unsigned char* revisionStop(const unsigned char* from, const unsigned char* end)
{
    if (from == end)
        return end;
    auto* dash = static_cast<const unsigned char*>(memrchr(from, '-', std::size_t(end - from)));
    return dash ? dash : end;
}

const unsigned char kZeroRevision[] = {'0'};

// Upstream parts, then revisions. The upstream part ends at a version's last "-", which is
// looked for only once the walk meets a "-" or the end of either version: most comparisons are
// settled before that, and looking for the last "-" of every version up front costs about as
// much as the comparison itself.
int compareUpstreamAndRevision(const unsigned char* aStart, const unsigned char* aEnd, const unsigned char* bStart, const unsigned char* bEnd)
{
    // Equal bytes weigh the same, so the walk starts at the first difference (moved back to the
    // start of its digit run). The skip stops at a "-": past one, either side's upstream part
    // may already have ended.
    const std::size_t shorter = std::min(std::size_t(aEnd - aStart), std::size_t(bEnd - bStart));
    std::size_t same = 0;
    while (same < shorter && aStart[same] == bStart[same] && aStart[same] != '-')
        ++same;
    if (same > 0)
        --same; // as in compareFragment
    while (same > 0 && isDigit(aStart[same - 1]))
        --same;
    const unsigned char* a = aStart + same;
    const unsigned char* b = bStart + same;
    // The walk of compareFragmentFrom, bounded by the versions' ends until it meets a "-" on
    // either side: no "-" lies behind it, so whatever it settles before then holds, and from
    // then on it is bounded by the upstream parts' ends.
    const unsigned char* aStop = aEnd;
    const unsigned char* bStop = bEnd;
    bool bounded = false;
    auto bound = [&] {
        bounded = true;
        aStop = revisionStop(a, aEnd);
        bStop = revisionStop(b, bEnd);
    };
    // Where a bound is first needed matters: an upstream part that ends at the top of a round
    // ends the walk at once, one that ends within the non-digits still lets the other side's
    // zeros be skipped, as in compareFragmentFrom.
    while (a != aStop && b != bStop) {
        if (!bounded && (*a == '-' || *b == '-')) [[unlikely]] {
            bound();
            continue;
        }
        while (!(isDigit(*a) && isDigit(*b))) {
            const int wa = kWeights[*a];
            const int wb = kWeights[*b];
            if (wa != wb)
                return wa - wb;
            ++a;
            ++b;
            if (a == aStop || b == bStop)
                break;
            if (!bounded && (*a == '-' || *b == '-')) [[unlikely]] {
                bound();
                if (a == aStop || b == bStop)
                    break;
            }
        }
        while (a != aStop && *a == '0')
            ++a;
        while (b != bStop && *b == '0')
            ++b;
        int firstDifference = 0;
        while (a != aStop && b != bStop && isDigit(*a) && isDigit(*b)) {
            if (!firstDifference)
                firstDifference = int(*a) - int(*b);
            ++a;
            ++b;
        }
        if (a != aStop && isDigit(*a))
            return 1;
        if (b != bStop && isDigit(*b))
            return -1;
        if (firstDifference)
            return firstDifference;
    }
    if (!bounded)
        bound();
    const bool aEnded = a == aStop;
    const bool bEnded = b == bStop;
    if (!aEnded || !bEnded)
        return aEnded ? (*b == '~' ? 1 : -1) : (*a == '~' ? -1 : 1);
    if (aStop == aEnd && bStop == bEnd)
        return 0;
    // A missing revision orders as "0".
    const unsigned char* aRevision = aStop != aEnd ? aStop + 1 : kZeroRevision;
    const unsigned char* aRevisionEnd = aStop != aEnd ? aEnd : kZeroRevision + 1;
    const unsigned char* bRevision = bStop != bEnd ? bStop + 1 : kZeroRevision;
    const unsigned char* bRevisionEnd = bStop != bEnd ? bEnd : kZeroRevision + 1;
    return compareFragment(aRevision, aRevisionEnd, bRevision, bRevisionEnd);
}

// Where two versions start with two numbers that differ, the walk settles at them and nothing
// after them counts (no "-" came before them). That is so for most pairs of unrelated versions:
// they differ in their first byte, or share one digit and a separator ("1.2" and "1.10"), after
// which the numbers are compared. The numbers are settled here when at most one of them has a
// second digit: two one-digit numbers (a lone 0 among them) are ordered by their digits, and a
// number of more digits without a leading zero is above one of a single digit. Answers false,
// leaving `result` unset, for everything else, which the walk handles. The conditions are
// gathered into few tests, as unrelated versions would take separate branches unpredictably.
inline bool compareLeadingNumbers(const unsigned char* a, std::size_t aSize, const unsigned char* b, std::size_t bSize, int& result)
{
    if (aSize < 2 || bSize < 2) [[unlikely]]
        return false;
    // The numbers begin after a shared digit and separator, or at the start.
    const bool sharedStart = (a[0] == b[0]) & (a[1] == b[1]) & isDigit(a[0]) & !isDigit(a[1]) & (a[1] != '-');
    const std::size_t start = sharedStart ? 2 : 0;
    if (aSize < start + 2 || bSize < start + 2) [[unlikely]]
        return false;
    const int x = a[start];
    const int y = b[start];
    const bool aGoesOn = isDigit(a[start + 1]);
    const bool bGoesOn = isDigit(b[start + 1]);
    const bool settled = (x != y) & isDigit(x) & isDigit(y) & !(aGoesOn & bGoesOn) & !(aGoesOn & (x == '0')) & !(bGoesOn & (y == '0'));
    if (!settled)
        return false;
    const int longer = int(aGoesOn) - int(bGoesOn);
    result = longer != 0 ? longer : x - y;
    return true;
}

} // namespace

int VersionCompare::compareVersion(std::string_view version, std::string_view other)
{
    auto* aBegin = reinterpret_cast<const unsigned char*>(version.data());
    auto* bBegin = reinterpret_cast<const unsigned char*>(other.data());
    auto* aEnd = aBegin + version.size();
    auto* bEnd = bBegin + other.size();
    // The epoch ends at the first ":"; a ":" in first place gives no epoch at all, and APT then
    // keeps it in the upstream part.
    // An empty view may carry no data pointer at all, which memchr must never be given.
    auto* aColon = version.empty() ? nullptr : static_cast<const unsigned char*>(std::memchr(aBegin, ':', version.size()));
    auto* bColon = other.empty() ? nullptr : static_cast<const unsigned char*>(std::memchr(bBegin, ':', other.size()));
    if (aColon == aBegin)
        aColon = nullptr;
    if (bColon == bBegin)
        bColon = nullptr;
    if (!aColon && !bColon) [[likely]] {
        int result;
        if (compareLeadingNumbers(aBegin, version.size(), bBegin, other.size(), result))
            return result;
    }
    const unsigned char* aUpstream = aBegin;
    const unsigned char* bUpstream = bBegin;
    if (aColon || bColon) [[unlikely]] {
        auto epochStart = [](const unsigned char* begin, const unsigned char* colon) {
            while (begin != colon && *begin == '0')
                ++begin;
            return begin;
        };
        const unsigned char* aEpoch = aColon ? epochStart(aBegin, aColon) : aBegin;
        const unsigned char* bEpoch = bColon ? epochStart(bBegin, bColon) : bBegin;
        if (int result = compareFragment(aEpoch, aColon ? aColon : aBegin, bEpoch, bColon ? bColon : bBegin))
            return result;
        if (aColon)
            aUpstream = aColon + 1;
        if (bColon)
            bUpstream = bColon + 1;
    }
    return compareUpstreamAndRevision(aUpstream, aEnd, bUpstream, bEnd);
}

bool VersionCompare::compareTo(std::string_view receiver, std::string_view other, int compareOperator)
{
    switch (compareOperator) {
    case VersionCompareAlwaysTrue:
        return true;
    case VersionCompareEqual:
        return compareVersion(receiver, other) == 0;
    case VersionCompareGreaterThan:
        return compareVersion(receiver, other) > 0;
    case VersionCompareGreaterThanOrEqual:
        return compareVersion(receiver, other) >= 0;
    case VersionCompareLessThan:
        return compareVersion(receiver, other) < 0;
    case VersionCompareLessThanOrEqual:
        return compareVersion(receiver, other) <= 0;
    default:
        ZPLog("invalid compare_op '%d'", compareOperator);
        return false;
    }
}

} // namespace tessaline
