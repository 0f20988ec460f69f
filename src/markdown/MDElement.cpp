#include "markdown/MDElement.h"

#include <algorithm>
#include <cstddef>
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

namespace {

thread_local MDElementArena* t_currentArena = nullptr;

// Each element is preceded by a word that says where it came from: the arena's address, or
// kFromHeap. One word keeps an element aligned as it needs, and no more: a document holds
// many elements.
constexpr std::size_t kHeader = sizeof(std::uintptr_t);
static_assert(alignof(MDElement) <= kHeader);
constexpr std::uintptr_t kFromHeap = 1;

std::size_t rounded(std::size_t size)
{
    return (size + kHeader - 1) / kHeader * kHeader;
}

} // namespace

MDElementArena::~MDElementArena() = default;

void MDElementArena::release(void* block, std::size_t size)
{
    size = rounded(size);
    if (static_cast<std::byte*>(block) + size == m_next) {
        m_next -= size;
        m_left += size;
    }
}

void* MDElementArena::allocate(std::size_t size)
{
    size = rounded(size);
    if (size > m_left) {
        // A block left behind by a rewind is used again when the request fits it.
        while (m_current + 1 < m_blocks.size()) {
            Block& next = m_blocks[++m_current];
            if (next.size >= size) {
                m_next = next.memory.get();
                m_left = next.size;
                break;
            }
        }
        if (size > m_left) {
            // Blocks grow with the document, so a large text needs few of them.
            if (m_blockSize < 1024 * 1024 && !m_blocks.empty())
                m_blockSize *= 2;
            const std::size_t blockSize = std::max(m_blockSize, size);
            m_blocks.push_back({std::make_unique_for_overwrite<std::byte[]>(blockSize), blockSize});
            m_current = m_blocks.size() - 1;
            m_next = m_blocks.back().memory.get();
            m_left = blockSize;
        }
    }
    void* result = m_next;
    m_next += size;
    m_left -= size;
    return result;
}

MDElementArena::Mark MDElementArena::mark() const
{
    return {m_current, m_next, m_left};
}

void MDElementArena::rewind(const Mark& mark)
{
    if (!mark.next) {
        // Marked before any block was made: every block is free.
        m_current = 0;
        m_next = m_blocks.empty() ? nullptr : m_blocks.front().memory.get();
        m_left = m_blocks.empty() ? 0 : m_blocks.front().size;
        return;
    }
    m_current = mark.block;
    m_next = mark.next;
    m_left = mark.left;
}

MDElementArena::Scope::Scope(MDElementArena& arena) : m_previous(t_currentArena)
{
    t_currentArena = &arena;
}

MDElementArena::Scope::~Scope()
{
    t_currentArena = m_previous;
}

MDElementArena* MDElementArena::current()
{
    return t_currentArena;
}

void* MDArenaAllocate(std::size_t size)
{
    std::byte* block;
    std::uintptr_t origin;
    if (MDElementArena* arena = t_currentArena) {
        block = static_cast<std::byte*>(arena->allocate(kHeader + size));
        origin = reinterpret_cast<std::uintptr_t>(arena);
    } else {
        block = static_cast<std::byte*>(::operator new(kHeader + size));
        origin = kFromHeap;
    }
    *reinterpret_cast<std::uintptr_t*>(block) = origin;
    return block + kHeader;
}

void MDArenaFree(void* pointer, std::size_t size)
{
    if (!pointer)
        return;
    std::byte* block = static_cast<std::byte*>(pointer) - kHeader;
    const std::uintptr_t origin = *reinterpret_cast<std::uintptr_t*>(block);
    if (origin == kFromHeap)
        ::operator delete(block);
    else
        reinterpret_cast<MDElementArena*>(origin)->release(block, kHeader + size);
}

void* MDElement::operator new(std::size_t size)
{
    return MDArenaAllocate(size);
}

void MDElement::operator delete(void* pointer, std::size_t size)
{
    MDArenaFree(pointer, size);
}

const std::optional<std::u16string> MDElement::kAbsent;

MDElement::~MDElement()
{
    if (m_fields) {
        // In the reverse of their making, so that an element made and dropped at once gives
        // all its memory back to the arena.
        if (m_fields->links) {
            m_fields->links->~LinkFields();
            MDArenaFree(m_fields->links, sizeof(LinkFields));
        }
        m_fields->~Fields();
        MDArenaFree(m_fields, sizeof(Fields));
    }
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

void MDElement::setChildren(MDElementList children)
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
