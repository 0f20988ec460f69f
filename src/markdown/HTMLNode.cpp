#include "markdown/HTMLNode.h"

#include <libxml/HTMLtree.h>
#include <libxml/xmlIO.h>

#include <array>
#include <cstring>
#include <utility>

namespace tessaline {

namespace {

std::string_view textOf(const xmlChar* text)
{
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// Bytes that are not UTF-8 in a page declared as UTF-8 pass through libxml2 untouched. Callers
// are promised UTF-8 text (and some, like JSON writers, refuse anything else), so each byte
// of a broken sequence becomes U+FFFD.
size_t validSequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

void appendAsUTF8(std::string& out, std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        // Copy the valid run in one go; most pages never reach the repair below.
        size_t end = at;
        size_t length = 0;
        while (end < text.size() && (length = validSequenceLength(text, end)) != 0)
            end += length;
        out.append(text.substr(at, end - at));
        if (end < text.size()) {
            out.append("\xEF\xBF\xBD");
            ++end;
        }
        at = end;
    }
}

std::string asUTF8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendAsUTF8(out, text);
    return out;
}

std::string asUTF8(const xmlChar* text)
{
    return asUTF8(textOf(text));
}

// libxml2 lays out documents, declarations and attributes like nodes only up to the `doc`
// field; `content` and `properties` exist only on these kinds. Reading them on any other kind
// reads an unrelated field of a different struct.
bool hasContentField(const xmlNode* node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
        return true;
    default:
        return false;
    }
}

const xmlChar* ownContent(const xmlNode* node)
{
    return hasContentField(node) ? node->content : nullptr;
}

const xmlAttr* firstAttribute(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE ? node->properties : nullptr;
}

// Only these kinds hold a child list that belongs to the tree: the children of an entity
// reference are the entity's own (their parent is the declaration), and the document type
// declaration holds declarations, not page content.
bool walksInto(const xmlNode* node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
        return true;
    default:
        return false;
    }
}

// The node after `current` in document order, staying below `boundary` (which is never
// returned). Iterative, so pages nested thousands deep cannot exhaust the stack.
xmlNode* nextInDocumentOrder(xmlNode* current, const xmlNode* boundary)
{
    if (walksInto(current) && current->children != nullptr)
        return current->children;
    while (current != nullptr && current != boundary) {
        if (current->next != nullptr)
            return current->next;
        current = current->parent;
    }
    return nullptr;
}

// Calls `visit` for every descendant of `root` in document order until it returns false.
template <typename Visit>
void forEachDescendant(xmlNode* root, Visit&& visit)
{
    if (root == nullptr || !walksInto(root))
        return;
    for (xmlNode* node = root->children; node != nullptr; node = nextInDocumentOrder(node, root)) {
        if (!visit(node))
            return;
    }
}

bool hasTagName(const xmlNode* node, std::string_view tag)
{
    return node->type != XML_DTD_NODE && node->name != nullptr && textOf(node->name) == tag;
}

bool hasAttributeValue(const xmlNode* node, std::string_view attribute, std::string_view value, bool allowPartial)
{
    for (const xmlAttr* property = firstAttribute(node); property != nullptr; property = property->next) {
        if (textOf(property->name) != attribute)
            continue;
        for (const xmlNode* valueNode = property->children; valueNode != nullptr; valueNode = valueNode->next) {
            const xmlChar* content = ownContent(valueNode);
            if (content == nullptr)
                continue;
            std::string_view text = textOf(content);
            if (allowPartial ? text.find(value) != std::string_view::npos : text == value)
                return true;
        }
    }
    return false;
}

std::vector<xmlNode*> collect(xmlNode* root, bool firstOnly, auto&& matches)
{
    std::vector<xmlNode*> found;
    forEachDescendant(root, [&](xmlNode* node) {
        if (matches(node)) {
            found.push_back(node);
            return !firstOnly;
        }
        return true;
    });
    return found;
}

constexpr std::array<std::pair<std::string_view, HTMLNodeType>, 12> nodeTypesByName = {{
    {"a", HTMLNodeType::Href},
    {"text", HTMLNodeType::Text},
    {"code", HTMLNodeType::Code},
    {"span", HTMLNodeType::Span},
    {"p", HTMLNodeType::P},
    {"li", HTMLNodeType::Li},
    {"ul", HTMLNodeType::Ul},
    {"image", HTMLNodeType::Image},
    {"ol", HTMLNodeType::Ol},
    {"strong", HTMLNodeType::Strong},
    {"pre", HTMLNodeType::Pre},
    {"blockquote", HTMLNodeType::Blockquote},
}};

} // namespace

std::optional<std::string> getAttributeNamed(const xmlNode* node, std::string_view name)
{
    if (node == nullptr)
        return std::nullopt;
    for (const xmlAttr* property = firstAttribute(node); property != nullptr; property = property->next) {
        if (textOf(property->name) != name)
            continue;
        const xmlNode* lastValue = property->last;
        const xmlChar* content = lastValue == nullptr ? nullptr : ownContent(lastValue);
        if (content == nullptr)
            return std::nullopt;
        return asUTF8(content);
    }
    return std::nullopt;
}

void setAttributeNamed(xmlNode* node, std::string_view name, std::string_view value)
{
    if (node == nullptr)
        return;
    for (xmlAttr* property = node->type == XML_ELEMENT_NODE ? node->properties : nullptr; property != nullptr;
         property = property->next) {
        if (textOf(property->name) != name)
            continue;
        // xmlSetNsProp stores the value literally (no entity parsing) and keeps the document's
        // table of identifiers in step when the attribute is an id.
        const std::string copy(value);
        xmlSetNsProp(node, property->ns, property->name, reinterpret_cast<const xmlChar*>(copy.c_str()));
        return;
    }
}

std::string allNodeContents(const xmlNode* node)
{
    if (node == nullptr)
        return {};
    // xmlNodeGetContent gathers the text of a subtree into a buffer that grows by a few bytes
    // per text node, which makes large pages quadratic; the same gathering into a buffer that
    // doubles is linear.
    xmlBufferPtr buffer = xmlBufferCreateSize(1000);
    if (buffer == nullptr)
        return {};
    xmlBufferSetAllocationScheme(buffer, XML_BUFFER_ALLOC_DOUBLEIT);
    std::string text;
    if (xmlNodeBufGetContent(buffer, node) == 0 && xmlBufferLength(buffer) > 0)
        text = asUTF8(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return text;
}

std::optional<std::string> rawContentsOfNode(xmlNode* node)
{
    if (node == nullptr)
        return std::nullopt;
    xmlBufferPtr buffer = xmlBufferCreateSize(1000);
    if (buffer == nullptr)
        return std::nullopt;
    // The default scheme grows the buffer by a few bytes per write: quadratic on large pages.
    xmlBufferSetAllocationScheme(buffer, XML_BUFFER_ALLOC_DOUBLEIT);
    xmlOutputBufferPtr output = xmlOutputBufferCreateBuffer(buffer, nullptr);
    if (output == nullptr) {
        xmlBufferFree(buffer);
        return std::nullopt;
    }
    xmlDoc* document = node->doc;
    htmlNodeDumpOutput(output, document, node,
                       document == nullptr ? nullptr : reinterpret_cast<const char*>(document->encoding));
    xmlOutputBufferFlush(output);
    std::optional<std::string> text;
    if (xmlBufferLength(buffer) > 0)
        text = asUTF8(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer)));
    xmlOutputBufferClose(output);
    xmlBufferFree(buffer);
    return text;
}

HTMLNodeType nodeType(const xmlNode* node)
{
    if (node == nullptr || node->name == nullptr)
        return HTMLNodeType::Unknown;
    const std::string_view name = textOf(node->name);
    for (const auto& [tag, type] : nodeTypesByName) {
        if (tag == name)
            return type;
    }
    return HTMLNodeType::Unknown;
}

HTMLNode::HTMLNode(xmlNode* node, std::shared_ptr<xmlDoc> document)
    : node_(node)
    , document_(std::move(document))
{
}

std::optional<HTMLNode> HTMLNode::wrapIfPresent(xmlNode* node) const
{
    if (node == nullptr)
        return std::nullopt;
    return wrap(node);
}

std::optional<HTMLNode> HTMLNode::parent() const
{
    return node_ == nullptr ? std::nullopt : wrapIfPresent(node_->parent);
}

std::optional<HTMLNode> HTMLNode::nextSibling() const
{
    return node_ == nullptr ? std::nullopt : wrapIfPresent(node_->next);
}

std::optional<HTMLNode> HTMLNode::previousSibling() const
{
    return node_ == nullptr ? std::nullopt : wrapIfPresent(node_->prev);
}

std::optional<HTMLNode> HTMLNode::firstChild() const
{
    return node_ == nullptr ? std::nullopt : wrapIfPresent(node_->children);
}

std::vector<HTMLNode> HTMLNode::children() const
{
    std::vector<HTMLNode> nodes;
    for (xmlNode* child = node_ == nullptr ? nullptr : node_->children; child != nullptr; child = child->next)
        nodes.push_back(wrap(child));
    return nodes;
}

std::optional<std::string> HTMLNode::tagName() const
{
    if (node_ == nullptr || node_->name == nullptr)
        return std::nullopt;
    return asUTF8(node_->name);
}

std::optional<std::string> HTMLNode::getAttributeNamed(std::string_view name) const
{
    return tessaline::getAttributeNamed(node_, name);
}

std::optional<std::string> HTMLNode::className() const
{
    return getAttributeNamed("class");
}

std::optional<std::string> HTMLNode::contents() const
{
    if (node_ == nullptr || node_->children == nullptr)
        return std::nullopt;
    const xmlChar* content = ownContent(node_->children);
    if (content == nullptr)
        return std::nullopt;
    return asUTF8(content);
}

std::string HTMLNode::allContents() const
{
    return allNodeContents(node_);
}

std::optional<std::string> HTMLNode::rawContents() const
{
    return rawContentsOfNode(node_);
}

HTMLNodeType HTMLNode::nodetype() const
{
    return nodeType(node_);
}

std::vector<HTMLNode> HTMLNode::findChildTags(std::string_view tag) const
{
    std::vector<HTMLNode> nodes;
    for (xmlNode* node : collect(node_, false, [&](const xmlNode* candidate) { return hasTagName(candidate, tag); }))
        nodes.push_back(wrap(node));
    return nodes;
}

std::optional<HTMLNode> HTMLNode::findChildTag(std::string_view tag) const
{
    auto found = collect(node_, true, [&](const xmlNode* candidate) { return hasTagName(candidate, tag); });
    return found.empty() ? std::nullopt : wrapIfPresent(found.front());
}

std::vector<HTMLNode> HTMLNode::findChildrenWithAttribute(std::string_view attribute, std::string_view value,
                                                          bool allowPartial) const
{
    std::vector<HTMLNode> nodes;
    for (xmlNode* node : collect(node_, false, [&](const xmlNode* candidate) {
             return hasAttributeValue(candidate, attribute, value, allowPartial);
         }))
        nodes.push_back(wrap(node));
    return nodes;
}

std::optional<HTMLNode> HTMLNode::findChildWithAttribute(std::string_view attribute, std::string_view value,
                                                         bool allowPartial) const
{
    auto found = collect(node_, true, [&](const xmlNode* candidate) {
        return hasAttributeValue(candidate, attribute, value, allowPartial);
    });
    return found.empty() ? std::nullopt : wrapIfPresent(found.front());
}

std::vector<HTMLNode> HTMLNode::findChildrenOfClass(std::string_view className) const
{
    return findChildrenWithAttribute("class", className, false);
}

std::optional<HTMLNode> HTMLNode::findChildOfClass(std::string_view className) const
{
    return findChildWithAttribute("class", className, false);
}

void HTMLNode::appendChildContentsToString(std::string& text, xmlNode* node) const
{
    if (node == nullptr)
        return;
    // The walk covers `node`, its following siblings and everything below them, so it ends
    // when it climbs back to their common parent.
    const xmlNode* boundary = node->parent;
    xmlNode* current = node;
    while (current != nullptr) {
        if (const xmlChar* content = ownContent(current))
            appendAsUTF8(text, textOf(content));
        if (walksInto(current) && current->children != nullptr) {
            current = current->children;
            continue;
        }
        while (current != nullptr) {
            if (current->next != nullptr) {
                current = current->next;
                break;
            }
            current = current->parent;
            if (current == boundary)
                current = nullptr;
        }
    }
}

} // namespace tessaline
