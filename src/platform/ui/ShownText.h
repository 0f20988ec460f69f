#pragma once
// What the text widgets of the UI layer draw of a text from outside (a repository, a web service,
// a package): the characters that would reorder or hide what the reader sees are written out
// visibly, as the console writes them (see platform/DisplayText.h).

#include <string>

class QTextDocument;

namespace tessaline::ui {

// Writes out, in a rich text document, every character escapedForLabel would write out (U+202E
// becomes "<U+202E>"), in the format of the text around it; the document's own paragraph and
// line breaks stay. Whether anything changed.
bool escapeHiddenCharacters(QTextDocument& document);

} // namespace tessaline::ui
