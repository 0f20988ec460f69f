#pragma once
// Markdown to HTML for package descriptions, changelogs and featured texts. A conversion keeps
// no state between calls, touches no file and runs on the caller's thread; any thread may
// convert at any time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

using MDExtensionFlags = std::uint64_t;

// Only these bits are ever tested; all others are ignored.
inline constexpr MDExtensionFlags MDAutolinkExtension = 1;            // bare e-mail addresses and URLs
inline constexpr MDExtensionFlags MDFencedCodeExtension = 8;          // ``` code blocks
inline constexpr MDExtensionFlags MDHardNewlineExtension = 32;        // every line end in a paragraph breaks
inline constexpr MDExtensionFlags MDStrikethroughExtension = 64;      // ~~deleted~~
inline constexpr MDExtensionFlags MDTableExtension = 256;             // pipe tables
inline constexpr MDExtensionFlags MDIntrawordUnderscoreExtension = 512; // snake_case stays text
inline constexpr MDExtensionFlags MDAllExtensions = 873;

// Why a conversion was refused.
struct MDError {
    std::string name;
    std::string reason;
};

class MDMarkdown {
public:
    // The text is UTF-8 (malformed sequences read as U+FFFD) and so is the result. A missing
    // text (nullptr) is refused: the result is empty and `error`, when given, says why. An
    // empty text gives "".
    static std::optional<std::string> HTMLStringWithMarkdown(const std::string* markdown, MDError* error = nullptr);
    static std::optional<std::string> HTMLStringWithMarkdown(const std::string* markdown, MDExtensionFlags extensions,
                                                             MDError* error = nullptr);

    // For callers that always have a text: conversion cannot fail then.
    static std::string HTMLString(std::string_view markdown, MDExtensionFlags extensions = 0);
    static std::u16string HTMLString(std::u16string_view markdown, MDExtensionFlags extensions = 0);
};

} // namespace tessaline
