#pragma once
// Writes the HTML of a parsed document: per element an opening text, its children and a
// closing text. Output text comes only from source text, entities and raw HTML, all of which
// the parsers have already made safe to copy.

#include "markdown/MDDocument.h"

#include <functional>
#include <string>

namespace tessaline {

class MDGenerator {
public:
    MDGenerator();
    // For tests: a source of uniform random numbers in [0, bound).
    explicit MDGenerator(std::function<unsigned(unsigned bound)> random);

    // UTF-8.
    std::string generateHTML(const MDDocument& document) const;

    // Attribute escaping: "&" then double quotes; "<" and ">" stay.
    static std::u16string HTMLEscapedString(std::u16string_view text);
    // Each character of an e-mail text as a decimal or hexadecimal character reference, or
    // (one time in ten, never the "@") as itself.
    std::u16string obfuscatedEmailAddress(std::u16string_view text) const;

private:
    class Output;
    void generateElement(const MDElement& element, const MDDocument& document, Output& output) const;
    void appendObfuscatedEmailAddress(std::u16string_view text, Output& output) const;

    std::function<unsigned(unsigned)> m_random;
    // The random source is the default one, called directly rather than through m_random.
    bool m_platformRandom = false;
};

} // namespace tessaline
