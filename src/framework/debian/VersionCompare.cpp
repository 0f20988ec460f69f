#include "framework/debian/VersionCompare.h"

#include "platform/Log.h"

#include <array>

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

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Compares two fragments as runs of non-digits (by weight) and digits (as numbers of any
// length; leading zeros do not count).
int compareFragment(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b, const unsigned char* bEnd)
{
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

struct Parts {
    const unsigned char* epoch;
    const unsigned char* epochEnd;
    const unsigned char* upstream;
    const unsigned char* upstreamEnd;
    const unsigned char* revision; // null when the version has no "-"
    const unsigned char* end;
};

Parts split(std::string_view version)
{
    auto* begin = reinterpret_cast<const unsigned char*>(version.data());
    auto* end = begin + version.size();
    Parts parts {begin, begin, begin, end, nullptr, end};
    // One pass finds the first ":" and the last "-"; versions are short, so this beats
    // calling out to memchr and memrchr.
    const unsigned char* colon = nullptr;
    const unsigned char* dash = nullptr;
    for (const unsigned char* p = begin; p != end; ++p) {
        if (*p == ':') {
            if (!colon)
                colon = p;
        } else if (*p == '-') {
            dash = p;
        }
    }
    // A ":" in first place gives no epoch at all; APT then keeps it in the upstream part.
    if (colon && colon != begin) {
        const unsigned char* epoch = begin;
        while (*epoch == '0')
            ++epoch;
        parts.epoch = epoch == colon ? colon : epoch;
        parts.epochEnd = colon;
        parts.upstream = colon + 1;
    }
    if (dash && dash >= parts.upstream) {
        parts.upstreamEnd = dash;
        parts.revision = dash + 1;
    }
    return parts;
}

const unsigned char kZeroRevision[] = {'0'};

} // namespace

int VersionCompare::compareVersion(std::string_view version, std::string_view other)
{
    if (version == other)
        return 0;
    Parts a = split(version);
    Parts b = split(other);
    if (int result = compareFragment(a.epoch, a.epochEnd, b.epoch, b.epochEnd))
        return result;
    if (int result = compareFragment(a.upstream, a.upstreamEnd, b.upstream, b.upstreamEnd))
        return result;
    if (!a.revision && !b.revision)
        return 0;
    // A missing revision orders as "0".
    const unsigned char* aRevision = a.revision ? a.revision : kZeroRevision;
    const unsigned char* aEnd = a.revision ? a.end : kZeroRevision + 1;
    const unsigned char* bRevision = b.revision ? b.revision : kZeroRevision;
    const unsigned char* bEnd = b.revision ? b.end : kZeroRevision + 1;
    return compareFragment(aRevision, aEnd, bRevision, bEnd);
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
