/*
 * Folds text for matching that ignores case and marks, orders strings for sorted lists, and offers
 * both to SQLite. Both fold functions go through mapped(), which handles pure ASCII by itself and
 * leaves the rest to utf8proc. The sort comparison folds the same way, so tessaline_fold and the
 * collation agree on which letters are equal. No state is kept between calls. SQL using these
 * names works only on a connection that was passed to registerSqlFunctions().
 */
#include "platform/store/TextFolding.h"

#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessaline::TextFolding {

namespace {

bool isAscii(std::string_view text)
{
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string mapped(std::string_view text, int options)
{
    // ASCII has no marks to strip or compose, so lowering A to Z gives what utf8proc would under
    // either option set, without its allocation.
    if (isAscii(text))
        return asciiLower(text);
    utf8proc_uint8_t* result = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &result, static_cast<utf8proc_option_t>(options));
    if (length < 0) {
        // Not valid UTF-8: compare what can be compared rather than match nothing.
        std::free(result);
        return asciiLower(text);
    }
    // The result is malloc'd by utf8proc and its length is in bytes, so it is copied out and then
    // freed here.
    std::string out(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
    std::free(result);
    return out;
}

} // namespace

std::string foldCaseAndDiacritics(std::string_view text)
{
    // utf8proc accepts STRIPMARK only together with COMPOSE or DECOMPOSE; without it the call
    // would fail and non-ASCII text would get the ASCII fallback.
    return mapped(text, UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
}

std::string foldCase(std::string_view text)
{
    return mapped(text, UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

std::size_t codePointCount(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and only C3
        // counts.
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

int compareForSorting(std::string_view a, std::string_view b)
{
    auto compareBytes = [](std::string_view x, std::string_view y) {
        const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        if (c != 0)
            return c < 0 ? -1 : 1;
        return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    };
    if (isAscii(a) && isAscii(b)) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]);
            unsigned char y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y - 'A' + 'a');
            if (x != y)
                return x < y ? -1 : 1;
        }
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        // The strings differ at most in case, so the bytes decide: "Banana" (0x42) sorts before
        // "banana" (0x62), and 0 is left for identical strings.
        return compareBytes(a, b);
    }
    const int folded = compareBytes(foldCaseAndDiacritics(a), foldCaseAndDiacritics(b));
    return folded != 0 ? folded : compareBytes(a, b);
}

namespace {

void foldFunction(sqlite3_context* context, int, sqlite3_value** argv, bool diacritics)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is asked for before the size, because the conversion to UTF-8 can change the byte
    // length.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const std::string_view view(text ? text : "", text ? size : 0);
    const std::string out = diacritics ? foldCaseAndDiacritics(view) : foldCase(view);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since out is destroyed on return.
    sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

int collate(void*, int sizeA, const void* a, int sizeB, const void* b)
{
    return compareForSorting(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(sizeA)),
        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(sizeB)));
}

} // namespace

void registerSqlFunctions(sqlite3* db)
{
    // SQLITE_DETERMINISTIC lets SQLite use the functions in indexes on expressions.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3_create_function(db, "tessaline_fold", 1, flags, nullptr,
        [](sqlite3_context* c, int n, sqlite3_value** v) { foldFunction(c, n, v, true); }, nullptr, nullptr);
    sqlite3_create_function(db, "tessaline_foldcase", 1, flags, nullptr,
        [](sqlite3_context* c, int n, sqlite3_value** v) { foldFunction(c, n, v, false); }, nullptr, nullptr);
    sqlite3_create_collation(db, "TESSALINE", SQLITE_UTF8, nullptr, collate);
}

} // namespace tessaline::TextFolding
