// HTML depiction pages come from the network: no page may crash or hang the parser or any
// node operation, and every text handed out must be UTF-8. The first byte picks how the page
// is read and which searches run.

#include "markdown/HTMLParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tessaline;

namespace {

// Walks the text one sequence at a time, with the lead byte giving the sequence length; empty text
// passes.
bool isUTF8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, 0xC0 or
        // 0xC1 (overlong forms), or anything above 0xF4.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                                                   : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        // Must come before the loop below, which would otherwise read past the end of a truncated
        // sequence.
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        // Some leads narrow the second byte further, ruling out overlong forms, surrogates and
        // values above U+10FFFF. ED A0 80 (U+D800) passes the continuation test but is refused
        // here.
        if (length > 1) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
                (lead == 0xF4 && second > 0x8F))
                return false;
        }
        i += length;
    }
    return true;
}

void check(const std::string& text)
{
    if (!isUTF8(text))
        __builtin_trap();
}

void check(const std::optional<std::string>& text)
{
    if (text)
        check(*text);
}

// Calls whose results are dropped are run only to show that they return.
void exercise(const HTMLNode& node, std::string_view needle, bool partial)
{
    check(node.tagName());
    check(node.contents());
    check(node.allContents());
    check(node.rawContents());
    check(node.className());
    check(node.getAttributeNamed("href"));
    node.nodetype();
    node.parent();
    node.previousSibling();
    node.nextSibling();
    for (const HTMLNode& child : node.children())
        check(child.tagName());
    node.findChildrenWithAttribute("class", needle, partial);
    node.findChildOfClass(needle);
    std::string appended;
    node.appendChildContentsToString(appended, node.node());
    check(appended);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Also keeps size - 1 below from wrapping.
    if (size == 0)
        return 0;
    // For example, 0x2D selects initWithData, partial off, a needle of up to three bytes and the
    // class rewrite.
    const std::uint8_t selector = data[0];
    const std::string_view page(reinterpret_cast<const char*>(data + 1), size - 1);
    HTMLParser parser = selector & 1 ? HTMLParser::initWithData(page) : HTMLParser::initWithString(page);
    const bool partial = selector & 2;
    const std::string_view needle = page.substr(0, (selector >> 2) & 7);

    if (std::optional<HTMLNode> document = parser.doc())
        exercise(*document, needle, partial);
    parser.html();
    parser.head();
    std::optional<HTMLNode> body = parser.body();
    if (!body)
        return 0;
    // Shared by all tags, so at most 200 nodes are exercised here however large the page is.
    int budget = 200;
    for (const char* tag : {"a", "div", "p", "img", "panel", "text", "comment"}) {
        for (const HTMLNode& node : body->findChildTags(tag)) {
            if (--budget < 0)
                return 0;
            exercise(node, needle, partial);
            // The needle is raw input and may not be UTF-8; nodes exercised later must still give
            // valid text from the changed tree.
            if (selector & 32)
                setAttributeNamed(node.node(), "class", needle);
        }
    }
    return 0;
}
