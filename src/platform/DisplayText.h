#pragma once
// Text that a command, a package or a device root produced, made safe to show: what a terminal
// or a text widget would act on instead of drawing (escape sequences, bells, carriage returns
// that rewrite a line, direction overrides that reverse a file name, invisible characters that
// hide text) is written out visibly, so what the reader sees is what was printed.

#include <string>
#include <string_view>

namespace tessaline {

// The text with
//  - C0 controls other than line feed and tab, and DEL, written "\x1b" (backslash, x, two hex digits);
//  - C1 controls, bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
//    U+2069), line and paragraph separators (U+2028, U+2029), and invisible format characters
//    (U+00AD, U+180E, U+200B, U+2060 to U+2064, U+206A to U+206F, U+FEFF, U+FFF9 to U+FFFB,
//    U+1BCA0 to U+1BCA3, U+1D173 to U+1D17A, the tag characters U+E0000 to U+E007F) written
//    "<U+202E>". The joiners U+200C and U+200D stay: words of several scripts and emoji need them;
//  - each byte that is not part of well-formed UTF-8 written "\xff".
// Everything else, line feeds and tabs included, stays as it is.
std::string escapedForDisplay(std::string_view text);

// Whether escapedForDisplay would change the text.
bool needsEscapingForDisplay(std::string_view text);

// Whether escapedForDisplay writes the code point out as "<U+202E>".
bool isHiddenForDisplay(char32_t codePoint);

// Text as a label shows it (a name, a developer, a description, a review from a repository, a web
// service or a package): escapedForDisplay, after each line end written "\r\n" or "\r" (as web
// services and the phone's own texts write them) has become a line feed, and with U+200B ZERO
// WIDTH SPACE left as it is. A label has no cursor that a carriage return could move back over a
// line, so one only ends the line there; and a label draws a zero width space as nothing but a
// place where a line may break, which is what the screens add themselves inside words too wide for
// a line. Legitimate right-to-left text stays as it is: only the controls that reorder or hide
// text are written out.
std::string escapedForLabel(std::string_view text);

// Whether escapedForLabel writes the code point out as "<U+202E>".
bool isHiddenForLabel(char32_t codePoint);

} // namespace tessaline
