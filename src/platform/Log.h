#pragma once
// Log lines go to standard error (redirected into the log file at start-up), each with the
// application's prefix, the full name of the function and the source line.

#include <cstdarg>

namespace tessaline {

// Writes "(*** Tessaline 5 ***) <function> [Line <line>] <message>\n" to standard error.
void logLine(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void logLineV(const char* function, int line, const char* format, va_list args);
// Writes the message with no prefix (the two start-up lines).
void logPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tessaline

#define ZPLog(...) ::tessaline::logLine(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
