#include "platform/ui/ShownText.h"

#include "platform/DisplayText.h"

#include <QTextCursor>
#include <QTextDocument>

#include <vector>

namespace tessaline::ui {

bool escapeHiddenCharacters(QTextDocument& document)
{
    // Most documents hold nothing to write out; the plain text says so at once (it shows the
    // document's breaks as line feeds).
    if (!needsEscapingForDisplay(document.toPlainText().toStdString()))
        return false;
    struct Hidden {
        int position;
        int length;
        QString shown;
    };
    std::vector<Hidden> hidden;
    const int count = document.characterCount();
    for (int position = 0; position < count;) {
        const QChar character = document.characterAt(position);
        int length = 1;
        QString text(character);
        if (character.isHighSurrogate() && position + 1 < count && document.characterAt(position + 1).isLowSurrogate()) {
            text += document.characterAt(position + 1);
            length = 2;
        }
        // The document's own paragraph and line breaks are drawn as breaks, not as characters,
        // and a zero width space as a place where a line may break (see escapedForLabel).
        if (character != QChar::ParagraphSeparator && character != QChar::LineSeparator && character != QChar(0x200B)) {
            const std::string utf8 = text.toStdString();
            if (needsEscapingForDisplay(utf8))
                hidden.push_back({ position, length, QString::fromStdString(escapedForDisplay(utf8)) });
        }
        position += length;
    }
    // From the end, so that the positions still to replace stay where they were.
    for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) {
        QTextCursor cursor(&document);
        cursor.setPosition(it->position + it->length);
        const QTextCharFormat format = cursor.charFormat();
        cursor.setPosition(it->position, QTextCursor::KeepAnchor);
        cursor.insertText(it->shown, format);
    }
    return !hidden.empty();
}

} // namespace tessaline::ui
