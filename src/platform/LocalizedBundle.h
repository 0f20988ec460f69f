#pragma once
// User-visible texts are looked up by their English text in string tables, one folder per
// language ("<resources>/<lang>.lproj/<Table>.strings"). The language can be switched while
// the application runs; without a choice, lookups follow the system's language.

#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class LocalizedBundle {
public:
    // The folder holding the ".lproj" folders: TESSALINE_RESOURCES, else the installed or
    // source tree's resources folder.
    static std::string resourcesPath();
    static void setResourcesPath(std::string path);

    // A language code: store it under "AppleLanguages" and attach that language's folder when
    // it exists (detaching any earlier one when it does not). Nothing: forget the choice.
    static void setLanguage(const std::optional<std::string>& language);
    // At start: attaches the language stored under "AppleLanguages" by an earlier choice
    // (when the application has its folder), so texts follow it from the first screen on.
    static void applyStoredLanguage();
    // The attached language, if any.
    static std::optional<std::string> attachedLanguage();

    // The text for `key` in `table` ("Localizable" when empty), falling back to `value` or the key.
    static std::string localizedString(const std::string& key, const std::string& table = {}, const std::string& value = {});
    // The languages that have a folder, sorted.
    static std::vector<std::string> availableLanguages();
    // The system's choice among them (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), if any.
    static std::optional<std::string> systemLanguage();

    // Parses the text of a .strings table ("key" = "value"; with comments); exposed for tests.
    static std::vector<std::pair<std::string, std::string>> parseStrings(const std::string& text);
};

// The localised text of an English text.
inline std::string ZPLocalizedString(const std::string& key) { return LocalizedBundle::localizedString(key); }
// The text of an error code from the "Errors" table, keyed by the decimal code.
inline std::string ZPLocalizedErrorString(long code) { return LocalizedBundle::localizedString(std::to_string(code), "Errors"); }

} // namespace tessaline
