#include "engine/apt/ZPRunReport.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

namespace {
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

void addOnce(std::vector<std::string>& list, std::string_view message, size_t most = ZPRunReport::kMostErrors)
{
    message = trimmed(message);
    if (message.empty() || list.size() >= most)
        return;
    std::string text(message.substr(0, ZPRunReport::kLongestError));
    if (std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(std::move(text));
}

constexpr size_t kFirstPackagingErrors = ZPRunReport::kMostErrors / 2;
constexpr size_t kLatestPackagingErrors = ZPRunReport::kMostErrors - kFirstPackagingErrors;

// Keeps the first errors and, past them, the latest: the error that ends an operation comes last
// and must never be pushed out by the ones before it.
void addFirstAndLatest(std::vector<std::string>& first, std::vector<std::string>& latest, std::string_view message)
{
    message = trimmed(message);
    if (message.empty())
        return;
    std::string text(message.substr(0, ZPRunReport::kLongestError));
    if (std::find(first.begin(), first.end(), text) != first.end())
        return;
    if (first.size() < kFirstPackagingErrors) {
        first.push_back(std::move(text));
        return;
    }
    // A repeated error moves to the end: it is the latest again.
    if (auto found = std::find(latest.begin(), latest.end(), text); found != latest.end())
        latest.erase(found);
    else if (latest.size() >= kLatestPackagingErrors)
        latest.erase(latest.begin());
    latest.push_back(std::move(text));
}

// The next field of a ":"-separated line; the rest stays in `line`.
std::string_view field(std::string_view& line)
{
    const size_t colon = line.find(':');
    std::string_view value = line.substr(0, colon);
    line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    return trimmed(value);
}

// A package name as apt and dpkg print it ("foo", "foo:iphoneos-arm") or an archive's path;
// anything else is no name.
bool isPackageName(std::string_view name)
{
    if (name.empty() || name.size() > 256)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == ':' || c == '/'
            || c == '_' || c == '%';
    });
}

// The package of apt's "PACKAGE:PERCENT:TEXT", where PACKAGE may carry its architecture
// ("foo:iphoneos-arm"); `line` keeps the text after the percentage. "" when there is none.
std::string_view aptPackage(std::string_view& line)
{
    for (size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
        const size_t next = line.find(':', colon + 1);
        if (next == std::string_view::npos)
            break;
        const std::string_view percent = line.substr(colon + 1, next - colon - 1);
        const bool isPercent = !percent.empty()
            && std::all_of(percent.begin(), percent.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
        if (isPercent) {
            const std::string_view package = trimmed(line.substr(0, colon));
            line = line.substr(next + 1);
            return package;
        }
    }
    line = {};
    return {};
}

// "foo:iphoneos-arm" as "foo".
std::string_view withoutArchitecture(std::string_view package)
{
    return package.substr(0, package.find(':'));
}

// An archive's file name: any text of one line, not too long.
bool isPrintable(std::string_view name)
{
    return !name.empty() && name.size() <= 256
        && std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

bool ZPRunReport::isAptSubprocessReport(std::string_view message)
{
    constexpr std::string_view kStart = "Sub-process ";
    constexpr std::string_view kMiddle = " returned an error code (";
    if (!message.starts_with(kStart) || !message.ends_with(")"))
        return false;
    const size_t middle = message.find(kMiddle);
    if (middle == std::string_view::npos)
        return false;
    const std::string_view program = message.substr(kStart.size(), middle - kStart.size());
    const std::string_view code = message.substr(middle + kMiddle.size(), message.size() - 1 - middle - kMiddle.size());
    return !program.empty() && program.front() == '/'
        && std::all_of(program.begin(), program.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'; })
        && !code.empty() && code.size() < 4 && std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void ZPRunReport::addStatusLine(std::string_view line)
{
    if (line.starts_with("kestrov-error:")) {
        addOnce(m_runnerErrors, line.substr(14));
        return;
    }
    std::string_view rest = line;
    const std::string_view kind = field(rest);
    if (kind == "pmstatus" || kind == "pmconffile") {
        // pmstatus:PACKAGE:PERCENT:DESCRIPTION ("dpkg-exec" before dpkg starts).
        m_packagingRan = true;
        if (const std::string_view package = aptPackage(rest); isPackageName(package) && package != "dpkg-exec")
            m_currentPackage = package;
    } else if (kind == "processing") {
        // processing: ACTION: PACKAGE
        m_packagingRan = true;
        field(rest);
        if (const std::string_view package = trimmed(rest); isPackageName(package))
            m_currentPackage = package;
    } else if (kind == "pmerror") {
        // pmerror:PACKAGE:PERCENT:MESSAGE
        m_packagingRan = true;
        const std::string_view package = aptPackage(rest);
        if (isPackageName(package))
            addFirstAndLatest(m_packagingErrors, m_latestPackagingErrors, std::string(withoutArchitecture(package)) + ": " + std::string(trimmed(rest)));
    } else if (kind == "status") {
        // dpkg: "status: PACKAGE: STATE" and "status: PACKAGE : error : MESSAGE", where PACKAGE
        // may be the path of an archive dpkg could not read (blanks and all).
        m_packagingRan = true;
        constexpr std::string_view kError = " : error : ";
        if (const size_t error = rest.find(kError); error != std::string_view::npos) {
            std::string_view package = trimmed(rest.substr(0, error));
            if (const size_t slash = package.rfind('/'); slash != std::string_view::npos)
                package.remove_prefix(slash + 1);
            // A package's name goes without its architecture ("foo:iphoneos-arm" as "foo").
            if (isPackageName(package))
                package = withoutArchitecture(package);
            if (isPrintable(package))
                addFirstAndLatest(m_packagingErrors, m_latestPackagingErrors, std::string(package) + ": " + std::string(trimmed(rest.substr(error + kError.size()))));
        } else if (const std::string_view package = field(rest); isPackageName(package)) {
            m_currentPackage = package;
        }
    }
}

void ZPRunReport::addOutputLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.starts_with("E: ") && !line.starts_with("W: "))
        return;
    // Once dpkg has run, a script may have printed any number of error lines: only apt's report
    // of dpkg's exit is taken, and none of them can push it out.
    if (m_packagingRan && !isAptSubprocessReport(trimmed(line.substr(3))))
        return;
    addOnce(m_outputErrors, line.substr(3));
}

std::vector<std::string> ZPRunReport::errors() const
{
    // Each kind within its own bound: no number of lines of one kind pushes out another.
    constexpr size_t kAll = ZPRunReport::kMostErrors * 3;
    std::vector<std::string> errors;
    for (const auto& error : m_runnerErrors)
        addOnce(errors, error, kAll);
    for (const auto& error : m_packagingErrors)
        addOnce(errors, error, kAll);
    for (const auto& error : m_latestPackagingErrors)
        addOnce(errors, error, kAll);
    for (const auto& error : m_outputErrors) {
        if (!m_packagingRan || isAptSubprocessReport(error))
            addOnce(errors, error, kAll);
    }
    return errors;
}

std::string ZPRunReport::errorMessage(const std::string& header, const std::string& unknownCause) const
{
    std::string message = header;
    const auto lines = errors();
    for (const auto& line : lines)
        message += "\n" + line;
    if (lines.empty())
        message += unknownCause;
    return message;
}

} // namespace tessaline
