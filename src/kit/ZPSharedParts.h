#pragma once
// Small pieces that screens of several folders show alike: sizes in bytes, list titles, mail
// links to developers, the review service's answers, the tick boxes of a checklist.

#include "platform/ui/Image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaline {

// The byte count as the platform's file-size formatter writes it ("Zero KB", "12 bytes",
// "4 KB", "1.5 MB").
std::string byteCountString(std::uint64_t bytes);

// The words a package list's key stands for: its localised text, or for the fixed lists' keys
// (no words themselves) their English name; any other text as it is.
std::string packageListTitleForCategory(const std::string& category);

// The subject of a mail written to a developer from the application.
inline constexpr const char* kDeveloperMailSubject = "Question from Tessaline 5";

// A mail link to one plain address with `subject`, both encoded so that nothing in them can add
// mail fields; nothing for a value that is no plain address.
std::optional<std::string> developerMailLink(const std::string& address, const std::string& subject = kDeveloperMailSubject);

// Plain text cut to a length at a character boundary (an ellipsis marks the cut).
std::string clippedText(const std::string& text, std::size_t maximumBytes);

// The longest answer of the review service shown as it came.
inline constexpr std::size_t kMaximumReviewAnswerLength = 500;
// The card's message for the review service's answer to a posted review.
std::string reviewAnswerMessage(const std::string& answer);

// Lit and dark star glyphs, as every rating on screen draws them.
std::string starGlyph(bool lit);

// The maker's own repository.
inline constexpr const char* kMakerRepositoryLocation = "https://repo.quorvan.me/";

// The tick boxes of a checklist's rows.
ui::Image checkedBoxImage();
ui::Image uncheckedBoxImage();

} // namespace tessaline
