#pragma once
// Unicode folding for the store's case- and diacritic-insensitive comparisons, and the order in
// which sorted results list strings.

#include <string>
#include <string_view>

struct sqlite3;

namespace tessaline::TextFolding {

// Case folded, marks removed, canonically composed: "Çy+Foo" -> "cy+foo".
std::string foldCaseAndDiacritics(std::string_view text);
// Case folded and canonically composed; marks stay.
std::string foldCase(std::string_view text);
// Number of code points (what SQLite's substr() counts in a text value).
std::size_t codePointCount(std::string_view text);
// Sort order: letters ignoring case and marks first, then the exact bytes to break ties, so
// "apple" < "Banana" < "banana" and "é" sorts beside "e".
int compareForSorting(std::string_view a, std::string_view b);

// Adds the SQL functions tessaline_fold(x), tessaline_foldcase(x) and the collation "TESSALINE".
void registerSqlFunctions(sqlite3* db);

} // namespace tessaline::TextFolding
