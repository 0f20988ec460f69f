#pragma once
// Searches of UTF-16 text for one or two code units, eight units at a time where the processor
// has SSE2: the converter looks for line ends, tabs and "<" over every character of a text.

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline {

namespace mdsearch {

#if defined(__SSE2__)
// Bit k (of 0 to 7, as byte pairs: bits 2k and 2k+1) set where unit k of the eight at `text`
// equals `a` or `b`.
inline unsigned matchMask(const char16_t* text, __m128i a, __m128i b)
{
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, a), _mm_cmpeq_epi16(units, b))));
}
#endif

} // namespace mdsearch

// The index of the first unit in [from, length) that is `a` or `b`, or `length`.
inline std::size_t MDFindEitherUnit(const char16_t* text, std::size_t from, std::size_t length, char16_t a, char16_t b)
{
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi16(short(a));
    const __m128i vb = _mm_set1_epi16(short(b));
    for (; i + 8 <= length; i += 8) {
        if (const unsigned mask = mdsearch::matchMask(text + i, va, vb))
            return i + unsigned(__builtin_ctz(mask)) / 2;
    }
#endif
    for (; i < length; ++i)
        if (text[i] == a || text[i] == b)
            return i;
    return length;
}

// The index of the first `c` in [from, length), or `length`.
inline std::size_t MDFindUnit(const char16_t* text, std::size_t from, std::size_t length, char16_t c)
{
    return MDFindEitherUnit(text, from, length, c, c);
}

// The index of the last `c` in [from, to), or `to` when there is none.
inline std::size_t MDFindLastUnit(const char16_t* text, std::size_t from, std::size_t to, char16_t c)
{
    std::size_t i = to;
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi16(short(c));
    for (; i >= from + 8; i -= 8) {
        if (const unsigned mask = mdsearch::matchMask(text + i - 8, vc, vc))
            return i - 8 + (31u - unsigned(__builtin_clz(mask))) / 2;
    }
#endif
    while (i > from) {
        --i;
        if (text[i] == c)
            return i;
    }
    return to;
}

} // namespace tessaline
