#pragma once
// A thin object layer over one node of a libxml2 HTML document. libxml2 builds the tree,
// recovers from broken markup and serialises; this layer only walks the tree and reads it.
//
// A node object shares ownership of its document, so a node that outlives the parser it came
// from still reads valid memory. Node objects are cheap handles created on demand; two handles
// for the same libxml2 node are independent.

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The kind of a node, by its tag name. Names not listed (and nodes without a name) are
// `Unknown`. "image" (not "img") is the image kind: the depiction readers depend on it.
enum class HTMLNodeType : int {
    Href = 0,       // "a"
    Text = 1,       // "text"
    Unknown = 2,
    Code = 3,       // "code"
    Span = 4,       // "span"
    P = 5,          // "p"
    Li = 6,         // "li"
    Ul = 7,         // "ul"
    Image = 8,      // "image"
    Ol = 9,         // "ol"
    Strong = 10,    // "strong"
    Pre = 11,       // "pre"
    Blockquote = 12 // "blockquote"
};

class HTMLNode {
public:
    // Wraps `node`. `document` keeps the tree alive for as long as this handle exists; without
    // it the caller must keep the owning parser alive. A null node gives a handle on which
    // every operation yields nothing.
    explicit HTMLNode(xmlNode* node, std::shared_ptr<xmlDoc> document = {});

    xmlNode* node() const { return node_; }

    std::optional<HTMLNode> parent() const;
    std::optional<HTMLNode> nextSibling() const;
    std::optional<HTMLNode> previousSibling() const;
    std::optional<HTMLNode> firstChild() const;
    // Every direct child in order, of every kind (elements, text, comments).
    std::vector<HTMLNode> children() const;

    // The libxml2 name ("text" for text nodes); nothing for a node without a name.
    std::optional<std::string> tagName() const;
    std::optional<std::string> getAttributeNamed(std::string_view name) const;
    std::optional<std::string> className() const;

    // The content of the first child only (the text before the first nested element).
    std::optional<std::string> contents() const;
    // The text of the node and all its descendants, entities decoded; "" when there is none.
    std::string allContents() const;
    // The node serialised as HTML, its own tag included.
    std::optional<std::string> rawContents() const;
    HTMLNodeType nodetype() const;

    // Searches of the descendants (the node itself excluded), depth-first in document order.
    // Names and values compare byte for byte; the document type declaration never matches.
    std::vector<HTMLNode> findChildTags(std::string_view tag) const;
    std::optional<HTMLNode> findChildTag(std::string_view tag) const;
    std::vector<HTMLNode> findChildrenWithAttribute(std::string_view attribute, std::string_view value,
                                                    bool allowPartial) const;
    std::optional<HTMLNode> findChildWithAttribute(std::string_view attribute, std::string_view value,
                                                   bool allowPartial) const;
    // Exact comparison with the whole class attribute: "a b" is not found by "a".
    std::vector<HTMLNode> findChildrenOfClass(std::string_view className) const;
    std::optional<HTMLNode> findChildOfClass(std::string_view className) const;

    // Appends the own content of `node`, of its following siblings and of all their
    // descendants, in document order.
    void appendChildContentsToString(std::string& text, xmlNode* node) const;

private:
    HTMLNode wrap(xmlNode* node) const { return HTMLNode(node, document_); }
    std::optional<HTMLNode> wrapIfPresent(xmlNode* node) const;

    xmlNode* node_ = nullptr;
    std::shared_ptr<xmlDoc> document_;
};

// Node-level functions over plain libxml2 nodes; a null node yields nothing.
std::optional<std::string> getAttributeNamed(const xmlNode* node, std::string_view name);
// Replaces the value of an existing attribute of exactly that name; never adds one.
void setAttributeNamed(xmlNode* node, std::string_view name, std::string_view value);
std::string allNodeContents(const xmlNode* node);
std::optional<std::string> rawContentsOfNode(xmlNode* node);
HTMLNodeType nodeType(const xmlNode* node);

} // namespace tessaline
