/*
 * Prepares a text for the user's eyes by rewriting host paths and masking secret values. shownText
 * joins the two steps: withoutHostPaths turns paths below the device root into the device's own
 * and puts a label in place of the state folder, then redactSecrets replaces values with ***.
 * Nothing is kept between calls except the two patterns, which are built once.
 */
#include "shell/delegate/ZPRedaction.h"

#include "platform/DeviceRoot.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <regex>
#include <utility>
#include <vector>

namespace tessaline {

std::string redactSecrets(const std::string& text)
{
    // Group 1 keeps the name, the separator and an opening quote, and group 2 is the value that is
    // dropped: "?token=abc&x=1" becomes "?token=***&x=1". A letter, digit or underscore before the
    // name prevents a match, so "mytoken=abc" stays.
    static const std::regex parameter(
        R"(((?:^|[^A-Za-z0-9_])(?:token|access_token|refresh_token|auth_token|payment_secret|secret|password|passwd|api_key|apikey)\s*[=:]\s*"?)([^\s&"',;}]+))",
        std::regex::icase);
    static const std::regex credentials(R"(((?:Bearer|Basic)\s+)([A-Za-z0-9._~+/=-]+))", std::regex::icase);
    std::string result = std::regex_replace(text, parameter, "$1***");
    return std::regex_replace(result, credentials, "$1***");
}

namespace {
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A character that can go on a path: the folder's name ends where one of the others comes.
bool continuesPath(char c)
{
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == ':' || c == ',' || c == ')' || c == ';');
}
} // namespace

std::string withoutHostPaths(const std::string& text, const std::string& deviceRoot, const std::string& stateFolder)
{
    // (host folder, what it becomes): the longer first, so a folder inside another goes whole.
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto& [folder, shown] : { std::pair { deviceRoot, std::string() }, std::pair { stateFolder, std::string("(Tessaline's data)") } }) {
        if (folder.empty() || folder.front() != '/')
            continue;
        // realPath gives an empty text for a folder that cannot be resolved. The length test drops
        // that, and also a bare "/", which would match every absolute path.
        for (const auto& spelling : { withoutTrailingSlashes(folder), withoutTrailingSlashes(realPath(folder)) }) {
            if (spelling.size() > 1)
                folders.emplace_back(spelling, shown);
        }
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string result = text;
    for (const auto& [folder, shown] : folders) {
        std::string replaced;
        size_t start = 0;
        for (size_t at = result.find(folder); at != std::string::npos; at = result.find(folder, start)) {
            const size_t end = at + folder.size();
            // With the folder /srv/dev, "/srv/dev/etc" becomes "/etc" and "/srv/dev: busy" becomes
            // "/: busy", while "/srv/dev2" is left alone because the 2 continues the name.
            const bool whole = end == result.size() || result[end] == '/' || !continuesPath(result[end]);
            replaced.append(result, start, at - start);
            if (!whole) {
                replaced.append(folder);
            } else if (shown.empty()) {
                // The device's own path: the root itself is "/".
                if (end == result.size() || result[end] != '/')
                    replaced.append("/");
            } else {
                replaced.append(shown);
            }
            start = end;
        }
        replaced.append(result, start, std::string::npos);
        result = std::move(replaced);
    }
    return result;
}

std::string shownText(const std::string& text)
{
    return redactSecrets(withoutHostPaths(text, DeviceRoot::root(), DeviceRoot::stateFolder()));
}

} // namespace tessaline
