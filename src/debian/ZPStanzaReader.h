#pragma once
// Debian control data (Packages lists, the dpkg status file, an archive's control file): the
// lines and stanzas of the text as its bytes arrive, and the stanza dictionaries built on them.
//
// ZPStanzaLines cuts the bytes into lines and stanzas and nothing else; every reader of control
// data (the stanza dictionaries, the filter of what reaches apt, the status file's bounds) is a
// receiver of its lines, so all of them agree on where a line and a stanza end.
//
// Repository data is hostile input: lines of any length, CR LF line ends, invalid UTF-8
// (repaired with U+FFFD by the dictionary reader), lines without a colon and stanzas without
// "Package" are all read without losing the stanzas around them.

#include "platform/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// One line of control data, as its text alone says.
struct ZPControlLine {
    enum class Kind {
        Field, // "Name: value"
        Continuation, // starts with a blank: continues the field above it
        Other, // no colon and no leading blank
    };
    Kind kind = Kind::Other;
    std::string_view name; // of a field: the text before the first colon
    std::string_view value; // of a field: the text after it, without blanks at either end

    // A line starting with a blank continues the field above it, even when it holds a colon
    // ("  Note: ..." inside a description).
    static ZPControlLine parse(std::string_view line);
    static bool isBlank(char c) { return c == ' ' || c == '\t'; }
    // Field names compare without regard to case ("Depends", "depends"); most names differ in
    // length, which is told here without a call.
    static bool isNamed(std::string_view name, std::string_view expected)
    {
        return name.size() == expected.size() && isSameNameOfSameLength(name, expected);
    }
    static bool isSameNameOfSameLength(std::string_view name, std::string_view expected);
    static std::string_view trimmedBlanks(std::string_view text);
};

class ZPStanzaLines {
public:
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // One line that is not blank, without its line end ("\n" or "\r\n").
        virtual void line(std::string_view text) = 0;
        // A line longer than the limit ended; its bytes were skipped, never held.
        virtual void overLongLine() {}
        // A blank line (empty or a lone "\r") or the end of the input.
        virtual void stanzaEnd() = 0;
    };

    explicit ZPStanzaLines(Receiver& receiver, std::size_t maximumLineLength = SIZE_MAX);

    void feed(const char* bytes, std::size_t size);
    // Ends the last line and the last stanza; call once at the end of the input.
    void finish();

private:
    void endLine(std::string_view text);

    Receiver& m_receiver;
    const std::size_t m_maximumLine;
    std::string m_partialLine;
    bool m_skipping = false; // the line being read passed the limit
};

// A stanza as ZPStanzaReader's dictionary holds it, without the dictionary: the names and values
// of its fields are views into one text that ZPStanzaViewReader reuses from stanza to stanza, so
// reading a large index allocates nothing per stanza. Valid until the reader reads on.
class ZPStanzaView {
public:
    // The value of the field named exactly `name` (case counts, as in the dictionary); of the
    // last one when the stanza repeats the field, as the dictionary keeps it.
    std::optional<std::string_view> find(std::string_view name) const;
    // The dictionary ZPStanzaReader gives for the same stanza.
    Dictionary dictionary() const;

private:
    friend class ZPStanzaViewReader;
    struct Field {
        std::size_t nameAt, nameSize, valueAt, valueSize;
    };
    std::string m_text;
    std::vector<Field> m_fields;
};

// The stanzas of control data as views, for readers of large indexes that want only some fields
// of each stanza: a field's value runs to the next field, its continuation lines included.
class ZPStanzaViewReader : private ZPStanzaLines::Receiver {
public:
    using Block = std::function<void(const ZPStanzaView& stanza)>;

    explicit ZPStanzaViewReader(Block block);

    void feed(const char* bytes, std::size_t size) { m_lines.feed(bytes, size); }
    // Hands over the last stanza; call once at the end of the input.
    void finish() { m_lines.finish(); }

private:
    void line(std::string_view text) override;
    void stanzaEnd() override;

    Block m_block;
    ZPStanzaLines m_lines;
    ZPStanzaView m_stanza;
    std::string m_repaired;
};

// The stanzas of control data as dictionaries of their fields, for readers that want them whole.
// It reads through ZPStanzaViewReader, so both forms hold the same lines, repairs and fields.
class ZPStanzaReader {
public:
    using Block = std::function<void(Dictionary&& stanza)>;

    explicit ZPStanzaReader(Block block);

    void feed(const char* bytes, std::size_t size) { m_views.feed(bytes, size); }
    // Hands over the last stanza; call once at the end of the input.
    void finish() { m_views.finish(); }

private:
    Block m_block;
    ZPStanzaViewReader m_views;
};

} // namespace tessaline
