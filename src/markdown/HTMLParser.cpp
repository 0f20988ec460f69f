/*
 * Turns HTML text, bytes or a local file into a libxml2 document that the parser shares with the
 * nodes it hands out. File input is read whole and continues as byte input, and both byte and text
 * input end in readDocument, which parses a terminated copy. Input that is absent or can't be read
 * is reported through the optional error slot, while a parse without a result just leaves the
 * parser empty, so callers check doc() as well as the error. The slot is left untouched on
 * success, so a reused one must be cleared first.
 */
#include "markdown/HTMLParser.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

// Errors and warnings are silenced because pages are routinely broken; the network stays off
// so a page can never make the parser fetch anything.
constexpr int stringOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
constexpr int dataOptions = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
constexpr const char* utf8EncodingName = "utf-8";

// libxml2 sets up its global tables lazily; doing that from two threads at once is unsafe.
void initialiseLibxml2()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

HTMLParserError emptyInputError()
{
    return HTMLParserError{HTMLParserErrorDomain, HTMLParserEmptyInputError,
                           "The operation couldn\u2019t be completed. (HTMLParserdomain error 1.)"};
}

void report(std::optional<HTMLParserError>* error, HTMLParserError value)
{
    if (error != nullptr)
        *error = std::move(value);
}

// htmlReadDoc reads a NUL-terminated text and measures it with an int.
xmlDoc* readDocument(std::string_view bytes, const char* baseURL, int options)
{
    // An empty view may hold a null pointer, which memchr must not be given even with a length of
    // zero.
    const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), '\0', bytes.size());
    if (nul != nullptr)
        bytes = bytes.substr(0, static_cast<const char*>(nul) - bytes.data());
    // Text too long for an int gives no document; the caller sees an empty parser and no error.
    if (bytes.size() >= static_cast<size_t>(INT_MAX))
        return nullptr;
    initialiseLibxml2();
    // A view need not end in a NUL, so the bytes are copied into a string that does. The copy has
    // to live until htmlReadDoc returns.
    const std::string terminated(bytes);
    return htmlReadDoc(reinterpret_cast<const xmlChar*>(terminated.c_str()), baseURL, utf8EncodingName, options);
}

std::string percentDecoded(std::string_view text)
{
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign counts as an escape only with two hex digits after it: "%41" becomes "A"
        // (4 * 16 + 1 = 65), while "%4" and "%zz" stay as they are.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // The loop's own increment skips the percent sign, so two more steps pass both digits.
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// The reader's errors use the codes and texts of the platform's file reader, so callers that
// show or log them see what the phone application showed.
HTMLParserError readError(long code, const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // Messages show just the last path component: "/a/b.html" gives "b.html", and a path without a
    // slash is shown whole.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string description;
    switch (code) {
    case 260:
        description = "The file \u201c" + name + "\u201d couldn\u2019t be opened because there is no such file.";
        break;
    case 257:
        description = "The file \u201c" + name + "\u201d couldn\u2019t be opened because you don\u2019t have permission to view it.";
        break;
    case 262:
        description = "The file couldn\u2019t be opened because the specified URL type isn\u2019t supported.";
        break;
    default:
        description = "The file \u201c" + name + "\u201d couldn\u2019t be opened.";
        break;
    }
    return HTMLParserError{"NSCocoaErrorDomain", code, description};
}

std::optional<std::string> readWholeFile(const std::string& path, std::optional<HTMLParserError>* error)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // errno is read here, before readError builds its strings, since a later library call
        // could overwrite it. A missing file or path component gives 260, refused permission 257
        // and the rest 256.
        report(error, readError(errno == ENOENT || errno == ENOTDIR ? 260 : errno == EACCES ? 257 : 256, path));
        return std::nullopt;
    }
    struct stat status {};
    // Opening a directory for reading can succeed, so the kind is checked on the open descriptor;
    // what isn't a regular file gets the general error. Each exit from here on has to close the
    // descriptor.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        report(error, readError(256, path));
        return std::nullopt;
    }
    std::string contents;
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count == 0)
            break;
        if (count < 0) {
            // A signal interrupted the read before it got data, so it is simply tried again.
            if (errno == EINTR)
                continue;
            ::close(descriptor);
            report(error, readError(256, path));
            return std::nullopt;
        }
        // A read may return less than a full chunk, so just the bytes counted are appended; the
        // end of the file is a count of zero.
        contents.append(chunk, static_cast<size_t>(count));
    }
    ::close(descriptor);
    return contents;
}

} // namespace

HTMLParser::HTMLParser(xmlDoc* document)
{
    // Takes ownership: xmlFreeDoc runs when the parser and the last node sharing the document are
    // gone. A null document leaves the pointer empty, which doc() tests.
    if (document != nullptr)
        document_ = std::shared_ptr<xmlDoc>(document, xmlFreeDoc);
}

HTMLParser HTMLParser::initWithString(std::optional<std::string_view> text, std::optional<HTMLParserError>* error)
{
    if (!text || text->empty()) {
        report(error, emptyInputError());
        return HTMLParser();
    }
    return HTMLParser(readDocument(*text, nullptr, stringOptions));
}

HTMLParser HTMLParser::initWithData(std::optional<std::string_view> data, std::optional<HTMLParserError>* error)
{
    if (!data) {
        report(error, emptyInputError());
        return HTMLParser();
    }
    return HTMLParser(readDocument(*data, "", dataOptions));
}

HTMLParser HTMLParser::initWithData(std::span<const std::uint8_t> data, std::optional<HTMLParserError>* error)
{
    return initWithData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), error);
}

std::optional<HTMLParser> HTMLParser::initWithContentsOfURL(std::string_view url, std::optional<HTMLParserError>* error)
{
    std::string path;
    if (url.starts_with("file://")) {
        std::string_view rest = url.substr(7);
        // Removes 9 of the 10 characters matched, so the slash stays as the start of the path:
        // "localhost/a" becomes "/a". Another host fails the next check and is refused with 262.
        if (rest.starts_with("localhost/"))
            rest.remove_prefix(9);
        if (!rest.starts_with('/')) {
            report(error, readError(262, std::string(url)));
            return std::nullopt;
        }
        path = percentDecoded(rest.substr(0, rest.find_first_of("?#")));
    } else if (url.starts_with('/') || url.find(':') == std::string_view::npos) {
        // A plain path is taken literally, with no decoding or cutting. A colon is accepted when
        // the path starts with a slash; otherwise it is read as the mark of another URL scheme.
        path = std::string(url);
    } else {
        report(error, readError(262, std::string(url)));
        return std::nullopt;
    }
    std::optional<std::string> contents = readWholeFile(path, error);
    if (!contents)
        return std::nullopt;
    return initWithData(std::string_view(*contents), error);
}

std::optional<HTMLNode> HTMLParser::doc() const
{
    if (!document_)
        return std::nullopt;
    // libxml2 lays out xmlDoc with the same leading fields as xmlNode, so the document can be
    // walked as the root node. Passing document_ along lets the node outlive this parser.
    return HTMLNode(reinterpret_cast<xmlNode*>(document_.get()), document_);
}

std::optional<HTMLNode> HTMLParser::childOfDocument(std::string_view tag) const
{
    std::optional<HTMLNode> document = doc();
    if (!document)
        return std::nullopt;
    // Takes the first match in document order at whatever depth, not just among the document's
    // direct children.
    return document->findChildTag(tag);
}

std::optional<HTMLNode> HTMLParser::html() const
{
    return childOfDocument("html");
}

std::optional<HTMLNode> HTMLParser::head() const
{
    return childOfDocument("head");
}

std::optional<HTMLNode> HTMLParser::body() const
{
    return childOfDocument("body");
}

} // namespace tessaline
