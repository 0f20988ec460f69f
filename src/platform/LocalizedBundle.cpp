/*
 * Finds the text for a key in the .strings tables of per-language .lproj folders. A lookup takes
 * the attached language, or else the best match from the environment, loads that language's table
 * on first use and answers from memory afterwards. The chosen language is kept in the user
 * defaults and attached only while its folder exists. One shared State holds the resource path,
 * the attached language and the caches; its mutex is not recursive, so methods that lock it are
 * called before taking it, not under it.
 */
#include "platform/LocalizedBundle.h"

#include "platform/FileSystem.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

namespace tessaline {

namespace {
struct State {
    std::mutex mutex;
    std::optional<std::string> resources;
    std::optional<std::string> attached;
    // The resources' language folders, listed once: every localized string asks for them.
    std::optional<std::vector<std::string>> languages;
    // language -> table -> key -> text
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> tables;
};

// Allocated once and never deleted, so code that runs during static destruction can still look up
// strings.
State& state()
{
    static State* s = new State;
    return *s;
}

std::string executableFolder()
{
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return FileSystem::deletingLastPathComponent(std::string(buffer, static_cast<size_t>(length)));
}

std::string findResources()
{
    // A path set in the environment wins without a check that it exists, as does the last fallback
    // below; only the two candidates beside the executable are tested.
    if (const char* path = std::getenv("TESSALINE_RESOURCES"); path && *path)
        return path;
    const std::string folder = executableFolder();
    for (const std::string& candidate : { folder + "/../share/tessaline/resources", folder + "/resources" }) {
        if (FileSystem::isDirectory(candidate))
            return candidate;
    }
#ifdef TESSALINE_SOURCE_RESOURCES
    return TESSALINE_SOURCE_RESOURCES;
#else
    return folder + "/resources";
#endif
}

// Unescapes the inside of a quoted .strings token.
std::string unescape(std::string_view text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            result += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
        case 'n': result += '\n'; break;
        case 't': result += '\t'; break;
        case 'r': result += '\r'; break;
        default: result += next; break;
        }
    }
    return result;
}

// Returns the cached table, reading its file the first time. The caller must hold the state's
// mutex for as long as it uses the returned reference, since setResourcesPath clears the tables.
const std::map<std::string, std::string>& tableFor(State& s, const std::string& language, const std::string& table)
{
    auto& tables = s.tables[language];
    auto it = tables.find(table);
    if (it != tables.end())
        return it->second;
    std::map<std::string, std::string> entries;
    const std::string path = (s.resources ? *s.resources : std::string()) + "/" + language + ".lproj/" + table + ".strings";
    if (auto text = FileSystem::readFile(path)) {
        // When a key occurs twice in a file, the later text wins.
        for (auto& [key, value] : LocalizedBundle::parseStrings(*text))
            entries[key] = value;
    }
    // A file that is missing or unreadable is cached as an empty table, so it is not tried again
    // for each string.
    return tables.emplace(table, std::move(entries)).first->second;
}

std::string languageOf(std::string locale)
{
    // "de_DE.UTF-8" -> "de_DE" and "de"; "pt-BR" keeps its form.
    if (auto dot = locale.find('.'); dot != std::string::npos)
        locale.erase(dot);
    // Drops a modifier: "sr_RS@latin" becomes "sr_RS". The shorter "sr" is derived later, in
    // systemLanguage.
    if (auto at = locale.find('@'); at != std::string::npos)
        locale.erase(at);
    return locale;
}
} // namespace

std::string LocalizedBundle::resourcesPath()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.resources)
        s.resources = findResources();
    return *s.resources;
}

void LocalizedBundle::setResourcesPath(std::string path)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.resources = std::move(path);
    // Both caches were filled from the old folder and would otherwise go on answering for the new
    // one.
    s.tables.clear();
    s.languages.reset();
}

std::vector<std::string> LocalizedBundle::availableLanguages()
{
    // Taken before the lock below, because resourcesPath locks the same mutex.
    const std::string resources = resourcesPath();
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.languages && s.resources == resources)
            return *s.languages;
    }
    std::vector<std::string> languages;
    for (auto& name : FileSystem::contentsOfDirectory(resources)) {
        // The 6 characters cut off are ".lproj", so "de.lproj" gives "de".
        if (FileSystem::pathExtension(name) == "lproj")
            languages.push_back(name.substr(0, name.size() - 6));
    }
    std::lock_guard lock(s.mutex);
    // The folder was read without the lock; if setResourcesPath ran meanwhile, this list belongs
    // to the old path and is returned but not cached.
    if (s.resources == resources)
        s.languages = languages;
    return languages;
}

std::optional<std::string> LocalizedBundle::systemLanguage()
{
    const auto available = availableLanguages();
    auto has = [&](const std::string& language) {
        return std::find(available.begin(), available.end(), language) != available.end();
    };
    // Tried in this order, and a variable that names no available language falls through to the
    // next. With de and fr available, LANGUAGE=de_AT:fr gives de: de_AT has no folder, but its
    // base does, and that comes before fr.
    for (const char* variable : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        std::string list = value;
        size_t start = 0;
        // Each value is read as a colon-separated list. The bound includes size() so that the last
        // piece is handled, and an empty piece, as after a trailing colon, is skipped below.
        while (start <= list.size()) {
            const size_t end = std::min(list.find(':', start), list.size());
            const std::string language = languageOf(list.substr(start, end - start));
            if (!language.empty() && language != "C" && language != "POSIX") {
                if (has(language))
                    return language;
                const std::string base = language.substr(0, language.find_first_of("_-"));
                if (has(base))
                    return base;
            }
            start = end + 1;
        }
    }
    if (has("en"))
        return std::string("en");
    return std::nullopt;
}

void LocalizedBundle::setLanguage(const std::optional<std::string>& language)
{
    if (!language) {
        UserDefaults::standard().removeObjectForKey("AppleLanguages");
        std::lock_guard lock(state().mutex);
        state().attached.reset();
        return;
    }
    // The preference is stored even when the language has no folder; in that case nothing is
    // attached and lookups follow the environment.
    UserDefaults::standard().setObject("AppleLanguages", Value(Array { Value(*language) }));
    const bool present = FileSystem::isDirectory(resourcesPath() + "/" + *language + ".lproj");
    std::lock_guard lock(state().mutex);
    if (present)
        state().attached = *language;
    else
        state().attached.reset();
}

void LocalizedBundle::applyStoredLanguage()
{
    const Value stored = UserDefaults::standard().objectForKey("AppleLanguages");
    const Array* languages = stored.array();
    std::optional<std::string> language;
    // Only the first entry counts, and a missing, empty or non-string one leaves no language
    // attached.
    if (languages && !languages->empty() && languages->front().isString() && !languages->front().stringValue().empty())
        language = languages->front().stringValue();
    // A stored name becomes part of a path: only a plain folder name is looked up.
    if (language && (language->find('/') != std::string::npos || *language == "." || *language == ".."))
        language.reset();
    const bool present = language && FileSystem::isDirectory(resourcesPath() + "/" + *language + ".lproj");
    std::lock_guard lock(state().mutex);
    if (present)
        state().attached = *language;
    else
        state().attached.reset();
}

std::optional<std::string> LocalizedBundle::attachedLanguage()
{
    std::lock_guard lock(state().mutex);
    return state().attached;
}

std::string LocalizedBundle::localizedString(const std::string& key, const std::string& table, const std::string& value)
{
    // Called for its side effect: it fills in the resource path, which tableFor reads directly
    // because it runs under the lock.
    resourcesPath();
    std::optional<std::string> language = attachedLanguage();
    if (!language)
        language = systemLanguage();
    const std::string tableName = table.empty() ? "Localizable" : table;
    if (language) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        const auto& entries = tableFor(s, *language, tableName);
        // Only the one chosen language is searched. A key it lacks goes to the caller's default
        // text, then to the key itself, not to another language.
        if (auto it = entries.find(key); it != entries.end())
            return it->second;
    }
    return value.empty() ? key : value;
}

std::vector<std::pair<std::string, std::string>> LocalizedBundle::parseStrings(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> entries;
    size_t i = 0;
    auto skipSpaceAndComments = [&] {
        for (;;) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            if (text.compare(i, 2, "//") == 0) {
                i = text.find('\n', i);
                if (i == std::string::npos)
                    i = text.size();
            } else if (text.compare(i, 2, "/*") == 0) {
                i = text.find("*/", i + 2);
                // An unclosed comment runs to the end of the text.
                i = i == std::string::npos ? text.size() : i + 2;
            } else {
                return;
            }
        }
    };
    auto quoted = [&](std::string& out) {
        if (i >= text.size() || text[i] != '"')
            return false;
        const size_t start = ++i;
        // A backslash takes the next character with it, so \" does not end the token. This can
        // step one past the end of the text, which the check below treats as an unclosed quote.
        while (i < text.size() && text[i] != '"')
            i += text[i] == '\\' ? 2 : 1;
        if (i >= text.size())
            return false;
        out = unescape(std::string_view(text).substr(start, i - start));
        ++i;
        return true;
    };
    while (true) {
        skipSpaceAndComments();
        std::string key, value;
        if (!quoted(key))
            break;
        skipSpaceAndComments();
        if (i >= text.size() || text[i] != '=')
            break;
        ++i;
        skipSpaceAndComments();
        if (!quoted(value))
            break;
        skipSpaceAndComments();
        // The semicolon is optional, so an entry without one is still accepted.
        if (i < text.size() && text[i] == ';')
            ++i;
        entries.emplace_back(std::move(key), std::move(value));
    }
    return entries;
}

} // namespace tessaline
