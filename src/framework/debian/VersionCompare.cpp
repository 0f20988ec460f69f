#include "framework/debian/VersionCompare.h"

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
    return compareFragmentFrom(a, aEnd, b, bEnd, same);
}

struct Parts {
    const unsigned char* epoch;
    const unsigned char* epochEnd;
    const unsigned char* upstream;
    const unsigned char* upstreamEnd;
    const unsigned char* revision; // null when the version has no "-"
    const unsigned char* end;
};

// One bit (the top one) in each byte of `word` that is zero; exact, unlike the shorter form
// whose borrow can mark the byte above a zero one.
inline std::uint64_t zeroBytes(std::uint64_t word)
{
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((word & low7) + low7) | word | low7);
}

template<typename Word> inline Word load(const unsigned char* bytes)
{
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

inline Parts split(std::string_view version)
{
    auto* begin = reinterpret_cast<const unsigned char*>(version.data());
    const std::size_t size = version.size();
    auto* end = begin + size;
    Parts parts {begin, begin, begin, end, nullptr, end};
    // The first ":" and the last "-", eight bytes at a time (versions are short; a call to
    // memchr and memrchr per version costs more than the whole scan). Loads may overlap: a byte
    // seen twice changes neither the first ":" nor the last "-", and the zero bytes that fill a
    // short word match neither.
    std::size_t colon = size, dash = size;
    auto scan = [&](std::uint64_t word, std::size_t at) {
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        if (const std::uint64_t found = zeroBytes(word ^ 0x3A3A3A3A3A3A3A3AULL); found && colon == size)
            colon = at + std::size_t(std::countr_zero(found) / 8);
        if (const std::uint64_t found = zeroBytes(word ^ 0x2D2D2D2D2D2D2D2DULL))
            dash = at + std::size_t((63 - std::countl_zero(found)) / 8);
    };
    if (size >= 8) {
        std::size_t at = 0;
        for (; at + 8 < size; at += 8)
            scan(load<std::uint64_t>(begin + at), at);
        scan(load<std::uint64_t>(begin + size - 8), size - 8);
    } else if (size >= 4) {
        scan(std::uint64_t(load<std::uint32_t>(begin)) | std::uint64_t(load<std::uint32_t>(begin + size - 4)) << (8 * (size - 4)), 0);
    } else {
        for (std::size_t at = 0; at < size; ++at) {
            if (begin[at] == ':' && colon == size)
                colon = at;
            else if (begin[at] == '-')
                dash = at;
        }
    }
    // A ":" in first place gives no epoch at all; APT then keeps it in the upstream part.
    if (colon != size && colon != 0) {
        const unsigned char* epoch = begin;
        while (*epoch == '0')
            ++epoch;
        parts.epoch = epoch == begin + colon ? begin + colon : epoch;
        parts.epochEnd = begin + colon;
        parts.upstream = begin + colon + 1;
    }
    if (dash != size && begin + dash >= parts.upstream) {
        parts.upstreamEnd = begin + dash;
        parts.revision = begin + dash + 1;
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
    if (a.epoch != a.epochEnd || b.epoch != b.epochEnd) {
        if (int result = compareFragment(a.epoch, a.epochEnd, b.epoch, b.epochEnd))
            return result;
    }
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
