#pragma once
// Incremental reader of Debian control data (Packages lists, the dpkg status file): bytes go
// in as they arrive (from a file or a decompressor), stanza dictionaries come out one at a
// time, so an index of any size is parsed without holding its text.
//
// Repository data is hostile input: lines of any length, CR LF line ends, invalid UTF-8
// (repaired with U+FFFD), lines without a colon and stanzas without "Package" are all read
// without losing the stanzas around them.

#include "platform/Value.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessaline {

class ZPStanzaReader {
public:
    using Block = std::function<void(Dictionary&& stanza)>;

    explicit ZPStanzaReader(Block block);

    void feed(const char* bytes, std::size_t size);
    // Hands over the last stanza; call once at the end of the input.
    void finish();

private:
    void handleLine(std::string_view line);
    void commitField();
    void endStanza();

    Block m_block;
    std::string m_partialLine;
    Dictionary m_stanza;
    // The field being read, stored when the next field or the stanza's end shows that no
    // continuation line follows.
    bool m_hasField = false;
    std::string m_fieldName;
    std::string m_fieldValue;
};

} // namespace tessaline
