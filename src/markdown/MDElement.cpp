#include "markdown/MDElement.h"

#include <algorithm>
#include <cstdio>

namespace tessaline {

std::string MDStringFromRange(MDRange range)
{
    std::string text("{");
    text += std::to_string(range.location);
    text += ", ";
    text += std::to_string(range.length);
    text += '}';
    return text;
}

const char* MDElementTypeName(int type)
{
    switch (type) {
    case MDElementTypeNone: return "none";
    case MDElementTypeHeader: return "header";
    case MDElementTypeParagraph: return "paragraph";
    case MDElementTypeBlockquote: return "blockquote";
    case MDElementTypeNumberedList: return "ol";
    case MDElementTypeBulletedList: return "ul";
    case MDElementTypeListItem: return "li";
    case MDElementTypeCodeBlock: return "code";
    case MDElementTypeHorizontalRule: return "hr";
    case MDElementTypeHTML: return "html";
    case MDElementTypeLineBreak: return "br";
    case MDElementTypeStrikethrough: return "del";
    case MDElementTypeStrong: return "strong";
    case MDElementTypeEm: return "em";
    case MDElementTypeCodeSpan: return "code";
    case MDElementTypeImage: return "image";
    case MDElementTypeLink: return "link";
    case MDElementTypeMailTo: return "mailto";
    case MDElementTypeDefinition: return "definition";
    case MDElementTypeEntity: return "entity";
    default: return "unknown";
    }
}

const std::optional<std::u16string> MDElement::kAbsent;

MDElement::~MDElement()
{
    for (auto& child : m_children)
        child->m_parent = nullptr;
}

void MDElement::removeLastInnerRange()
{
    if (!m_innerRanges.empty())
        m_innerRanges.pop_back();
}

void MDElement::addChild(std::unique_ptr<MDElement> child)
{
    if (!child)
        return;
    child->m_parent = this;
    m_children.push_back(std::move(child));
}

std::unique_ptr<MDElement> MDElement::removeChild(const MDElement* child)
{
    auto it = std::find_if(m_children.begin(), m_children.end(),
                           [child](const std::unique_ptr<MDElement>& c) { return c.get() == child; });
    if (it == m_children.end())
        return nullptr;
    std::unique_ptr<MDElement> removed = std::move(*it);
    m_children.erase(it);
    removed->m_parent = nullptr;
    return removed;
}

std::unique_ptr<MDElement> MDElement::removeLastChild()
{
    if (m_children.empty())
        return nullptr;
    std::unique_ptr<MDElement> removed = std::move(m_children.back());
    m_children.pop_back();
    removed->m_parent = nullptr;
    return removed;
}

void MDElement::setChildren(std::vector<std::unique_ptr<MDElement>> children)
{
    for (auto& old : m_children)
        old->m_parent = nullptr;
    children.erase(std::remove(children.begin(), children.end(), nullptr), children.end());
    m_children = std::move(children);
    for (auto& child : m_children)
        child->m_parent = this;
}

void MDElement::removeAllChildren()
{
    setChildren({});
}

std::string MDElement::description() const
{
    char identity[32];
    std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(this));
    std::string text("<MDElement: ");
    text += identity;
    text += "; type=";
    text += MDElementTypeName(type);
    text += "; range=";
    text += MDStringFromRange(range);
    text += '>';
    return text;
}

} // namespace tessaline
