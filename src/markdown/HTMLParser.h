#pragma once
// Reads an HTML page into a libxml2 document and hands out nodes of it. Pages come from the
// network, so parsing never fails loudly: libxml2 recovers what it can, its complaints are
// silenced, and it never touches the network or external entities.

#include "markdown/HTMLNode.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaline {

inline constexpr const char* HTMLParserErrorDomain = "HTMLParserdomain";
// The text was empty or absent.
inline constexpr long HTMLParserEmptyInputError = 1;

// Mirrors the fields of the application's error value so callers can carry it over as is.
struct HTMLParserError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

class HTMLParser {
public:
    // A parser without a document: every accessor yields nothing.
    HTMLParser() = default;

    // An empty or absent text sets the error (HTMLParserErrorDomain, HTMLParserEmptyInputError)
    // and gives a parser without a document. Otherwise the UTF-8 text is parsed in recovery mode.
    static HTMLParser initWithString(std::optional<std::string_view> text,
                                     std::optional<HTMLParserError>* error = nullptr);
    // Absent data sets the same error; empty data is parsed (libxml2 gives no document for it,
    // and no error is set). The bytes are read up to the first NUL, never beyond their length.
    static HTMLParser initWithData(std::optional<std::string_view> data,
                                   std::optional<HTMLParserError>* error = nullptr);
    static HTMLParser initWithData(std::span<const std::uint8_t> data,
                                   std::optional<HTMLParserError>* error = nullptr);
    // Reads a local file ("file://" URL or plain path) and continues as initWithData. When the
    // file cannot be read, returns nothing and sets the reader's error.
    static std::optional<HTMLParser> initWithContentsOfURL(std::string_view url,
                                                           std::optional<HTMLParserError>* error = nullptr);

    // The document itself as a node; nothing without a document.
    std::optional<HTMLNode> doc() const;
    std::optional<HTMLNode> html() const;
    std::optional<HTMLNode> head() const;
    std::optional<HTMLNode> body() const;

    xmlDoc* document() const { return document_.get(); }

private:
    explicit HTMLParser(xmlDoc* document);
    std::optional<HTMLNode> childOfDocument(std::string_view tag) const;

    std::shared_ptr<xmlDoc> document_;
};

} // namespace tessaline
