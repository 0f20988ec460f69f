#pragma once
// Reads the stanzas of a decoded Packages index as its bytes pass and hands on only those both
// sides can take: the store's parse and apt. apt refuses a whole list for one stanza it cannot
// parse (a name with shell syntax, a relation it cannot read, a section without "Package"), and
// that list is every source's to share, so a stanza is checked here before it reaches the list
// file. A stanza with a line or a size over the limits is dropped on its own; the stanzas around
// it still pass. The lines and stanzas are those of ZPStanzaLines, as the store reads them.

#include "debian/ZPStanzaReader.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessaline {

class ZPIndexFilter : private ZPStanzaLines::Receiver {
public:
    // Receives the text of the stanzas kept, each ended by one blank line; false stops the filter.
    using Sink = std::function<bool(const char* bytes, std::size_t size)>;

    ZPIndexFilter(std::size_t maximumLineLength, std::size_t maximumStanzaLength, Sink sink);
    // Receives the text of the kept stanzas as the filter holds it, and may take it whole by
    // swapping another text (empty, or memory to reuse) into `text`; false stops the filter.
    using TextSink = std::function<bool(std::string& text)>;
    ZPIndexFilter(std::size_t maximumLineLength, std::size_t maximumStanzaLength, TextSink sink);

    // False once the sink refused bytes.
    bool feed(const char* bytes, std::size_t size);
    // Hands on the last stanza; call once at the end of the input.
    bool finish();

    std::size_t keptStanzas() const { return m_kept; }
    std::size_t overLongStanzas() const { return m_overLong; }
    std::size_t refusedStanzas() const { return m_refused; }

    // Whether one stanza's text (its lines, without the blank line that ends it) names a valid
    // package and version and holds only fields and relations apt can read.
    static bool isAcceptableStanza(std::string_view text);
    // A relation field's value ("a (>= 1.0) | b:any, c").
    static bool isAcceptableRelations(std::string_view value);

    // The judgement of one stanza, a line at a time; a zero byte in its text, which refuses it
    // too, is left to the caller, which looks for it once in the stanza's whole text.
    class StanzaCheck {
    public:
        void line(std::string_view text);
        // Whether the stanza read so far is acceptable as a whole; starts the next one.
        bool end();

    private:
        bool endRelations();

        bool m_refused = false, m_package = false, m_version = false, m_hasField = false, m_inRelation = false;
        std::string m_relations;
    };

private:
    void line(std::string_view text) override;
    void overLongLine() override;
    void stanzaEnd() override;

    bool handOn();

    Sink m_sink;
    TextSink m_textSink;
    const std::size_t m_maximumStanza;
    ZPStanzaLines m_lines;
    StanzaCheck m_check;
    // Kept stanzas not yet handed on, then the stanza being read from m_stanzaStart on: a stanza
    // refused or dropped is cut off again, one kept is handed on without another copy.
    std::string m_pending;
    std::size_t m_stanzaStart = 0;
    bool m_dropping = false; // the stanza passed a limit: its lines are skipped to its end
    bool m_failed = false;
    std::size_t m_kept = 0, m_overLong = 0, m_refused = 0;
};

} // namespace tessaline
