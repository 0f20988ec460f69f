#pragma once
// Writes the HTML of a parsed document: per element an opening text, its children and a
// closing text. Output text comes only from source text, entities and raw HTML, all of which
// the parsers have already made safe to copy.

#include "markdown/MDDocument.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class MDGenerator {
    class Output;

public:
    MDGenerator();
    // For tests: a source of uniform random numbers in [0, bound).
    explicit MDGenerator(std::function<unsigned(unsigned bound)> random);

    // UTF-8.
    std::string generateHTML(const MDDocument& document) const;

    // Writes the HTML of top-level blocks one after another into one text, for a document
    // whose blocks are handed over as they are parsed (MDParser::BlockWriter).
    class BlockOutput {
    public:
        // `expectedLength`: the length of the source, in UTF-16 units.
        BlockOutput(const MDGenerator& generator, std::size_t expectedLength);
        ~BlockOutput();
        BlockOutput(const BlockOutput&) = delete;
        BlockOutput& operator=(const BlockOutput&) = delete;

        void write(const MDDocument& document, const MDElement& block);
        std::string take();
        // The bytes the documents' text was converted from, when they are all ASCII (each unit
        // of the text is then the byte at its place): copied as they are where the text is.
        void setASCIISource(std::string_view bytes) { m_asciiSource = bytes; }

    private:
        const MDGenerator& m_generator;
        std::unique_ptr<Output> m_output;
        std::string_view m_asciiSource;
    };

    // Attribute escaping: "&" then double quotes; "<" and ">" stay.
    static std::u16string HTMLEscapedString(std::u16string_view text);
    // Each character of an e-mail text as a decimal or hexadecimal character reference, or
    // (one time in ten, never the "@") as itself.
    std::u16string obfuscatedEmailAddress(std::u16string_view text) const;

private:
    void generateElement(const MDElement& element, const MDDocument& document, Output& output) const;
    void appendObfuscatedEmailAddress(std::u16string_view text, Output& output) const;

    std::function<unsigned(unsigned)> m_random;
    // The random source is the default one, called directly rather than through m_random.
    bool m_platformRandom = false;
};

} // namespace tessaline
