#pragma once
// The character classes the Markdown rules test, for UTF-16 code units. A surrogate code unit
// is in none of them, so a character outside the Basic Multilingual Plane never counts as a
// letter or digit (the same as testing the units one by one).

namespace tessaline {

// A class is a plain predicate so the scanner can take it without any allocation.
using MDCharacterPredicate = bool (*)(char16_t);

bool MDIsAlphanumeric(char16_t c); // letters, marks and numbers
bool MDIsLetter(char16_t c);
bool MDIsDecimalDigit(char16_t c);
// Horizontal spaces: tab and the space separators; no line terminators.
bool MDIsWhitespace(char16_t c);
bool MDIsWhitespaceOrNewline(char16_t c);
char16_t MDLowercase(char16_t c);

} // namespace tessaline
