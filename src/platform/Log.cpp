#include "platform/Log.h"

#include "platform/DisplayText.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessaline {

namespace {
std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string formatV(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void writeLine(const std::string& line)
{
    std::lock_guard lock(logMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
} // namespace

void logLineV(const char* function, int line, const char* format, va_list args)
{
    std::string text = "(*** Tessaline 5 ***) ";
    text += function;
    text += " [Line " + std::to_string(line) + "] ";
    // A message may carry what a package or a command wrote: its control and direction
    // characters are written out, so a line of the log cannot clear a terminal that shows it,
    // reverse its text or pass for another line.
    text += escapedForDisplay(formatV(format, args));
    text += '\n';
    writeLine(text);
}

void logLine(const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logLineV(function, line, format, args);
    va_end(args);
}

void logPlain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = escapedForDisplay(formatV(format, args));
    va_end(args);
    text += '\n';
    writeLine(text);
}

} // namespace tessaline
