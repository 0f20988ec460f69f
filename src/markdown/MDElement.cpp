#include "markdown/MDElement.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <vector>

#include <sys/mman.h>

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
static_assert(sizeof(MDElement) <= 72, "an element of text stays this small");
constexpr std::uintptr_t kFromHeap = 1;

std::size_t rounded(std::size_t size)
{
    return (size + kHeader - 1) / kHeader * kHeader;
}

// Blocks from this size on are mappings of their own, in whole huge pages and advised to be
// backed by them. A deeply nested or very long text takes tens of megabytes of elements, and
// memory fresh from the system is filled a page at a time on first touch: on some machines
// (virtual ones above all) each of those faults costs microseconds, so that a text twice as
// long took four times as long once its elements no longer fitted in what the heap kept
// from the last conversion. A huge page is filled at one fault for 512 small ones. Where huge
// pages are not offered, the advice is refused and the mapping fills as any other.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMappedBlock = kHugePage;
constexpr std::size_t kLargestGrownBlock = std::size_t(8) << 20;
// A large list or text takes a mapping from a smaller size on: zeroing a huge page at one fault
// costs less than the 64 faults of a quarter of it in small pages.
constexpr std::size_t kMappedList = std::size_t(256) << 10;

std::size_t roundedToHugePages(std::size_t size)
{
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

// A mapping of `size` bytes (a multiple of kHugePage) that starts on a huge page's boundary.
std::byte* mapBlock(std::size_t size)
{
    const std::size_t mapped = size + kHugePage;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    // What lies before the boundary and after the block goes back at once.
    if (aligned > start)
        ::munmap(memory, aligned - start);
    if (const std::size_t after = mapped - (aligned - start) - size)
        ::munmap(reinterpret_cast<void*>(aligned + size), after);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<std::byte*>(aligned);
}

// Mappings a conversion gave back, kept on its thread for the next one: memory already filled
// costs nothing to use again, where fresh memory is zeroed on first touch. A mapping is taken
// again only for a request of its very size (sizes are whole huge pages, and a text like the
// last one asks for the same ones), so that whoever gives one back, on whatever thread, knows
// its size. Kept up to kKeptMappingBytes in all, and after each conversion only up to four
// times what it had in use at most: a run of small texts after a long one lets the long one's
// memory go.
constexpr std::size_t kKeptMappingBytes = std::size_t(64) << 20;

class KeptMappings {
public:
    ~KeptMappings() { keepUpTo(0); }

    std::byte* take(std::size_t size)
    {
        std::byte* memory = nullptr;
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            if (it->size == size) {
                memory = it->memory;
                m_keptBytes -= size;
                m_kept.erase(it);
                break;
            }
        }
        if (!memory)
            memory = mapBlock(size);
        m_inUse += size;
        m_mostInUse = std::max(m_mostInUse, m_inUse);
        return memory;
    }
    void give(std::byte* memory, std::size_t size) noexcept
    {
        // Given back on another thread than the one that took it, it was never counted here.
        m_inUse -= std::min(m_inUse, size);
        if (m_keptBytes + size > kKeptMappingBytes) {
            ::munmap(memory, size);
            return;
        }
        try {
            m_kept.push_back({memory, size});
            m_keptBytes += size;
        } catch (...) {
            ::munmap(memory, size);
        }
    }
    void conversionEnded() noexcept
    {
        keepUpTo(std::min(kKeptMappingBytes, 4 * m_mostInUse));
        m_mostInUse = m_inUse;
    }

private:
    struct Mapping {
        std::byte* memory = nullptr;
        std::size_t size = 0;
    };
    // The largest go first.
    void keepUpTo(std::size_t bytes) noexcept
    {
        while (m_keptBytes > bytes && !m_kept.empty()) {
            auto largest = std::max_element(m_kept.begin(), m_kept.end(), [](const Mapping& a, const Mapping& b) { return a.size < b.size; });
            ::munmap(largest->memory, largest->size);
            m_keptBytes -= largest->size;
            m_kept.erase(largest);
        }
    }
    std::vector<Mapping> m_kept;
    std::size_t m_keptBytes = 0;
    std::size_t m_inUse = 0;
    std::size_t m_mostInUse = 0;
};

// The thread's kept mappings, made on first use and dropped when the thread ends. Lists kept
// on the thread for its next conversion (see MDMarkdown.cpp) may be freed after that, by
// destructors that run later: those find none and unmap their memory themselves.
thread_local KeptMappings* t_keptMappings = nullptr;
thread_local bool t_threadEnding = false;

struct KeptMappingsOwner {
    KeptMappingsOwner() {} // made on the thread's first use, which registers its end
    ~KeptMappingsOwner()
    {
        t_threadEnding = true;
        delete t_keptMappings;
        t_keptMappings = nullptr;
    }
};
thread_local KeptMappingsOwner t_keptMappingsOwner;

KeptMappings* keptMappings()
{
    if (!t_keptMappings && !t_threadEnding) {
        static_cast<void>(&t_keptMappingsOwner);
        t_keptMappings = new KeptMappings();
    }
    return t_keptMappings;
}

std::byte* takeMapping(std::size_t size)
{
    KeptMappings* kept = keptMappings();
    return kept ? kept->take(size) : mapBlock(size);
}

void giveMapping(std::byte* memory, std::size_t size) noexcept
{
    if (KeptMappings* kept = t_keptMappings)
        kept->give(memory, size);
    else
        ::munmap(memory, size);
}

} // namespace

void MDElementArena::BlockMemory::operator()(std::byte* memory) const noexcept
{
    if (size >= kMappedBlock)
        giveMapping(memory, size);
    else
        delete[] memory;
}

MDElementArena::Block MDElementArena::makeBlock(std::size_t size)
{
    if (size >= kMappedBlock) {
        size = roundedToHugePages(size);
        std::byte* memory = takeMapping(size);
        return {std::unique_ptr<std::byte[], BlockMemory>(memory, BlockMemory {size}), size};
    }
    return {std::unique_ptr<std::byte[], BlockMemory>(new std::byte[size], BlockMemory {size}), size};
}

void MDConversionEnded() noexcept
{
    if (KeptMappings* kept = t_keptMappings)
        kept->conversionEnded();
}

MDElementArena::~MDElementArena() = default;

void* MDLargeAllocate(std::size_t size)
{
    if (size >= kMappedList)
        return takeMapping(roundedToHugePages(size));
    return ::operator new(size);
}

void MDLargeFree(void* pointer, std::size_t size) noexcept
{
    if (!pointer)
        return;
    if (size >= kMappedList)
        giveMapping(static_cast<std::byte*>(pointer), roundedToHugePages(size));
    else
        ::operator delete(pointer);
}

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
            // Past the first block, which most texts never leave, the next is a huge page.
            if (!m_blocks.empty())
                m_blockSize = std::min(std::max(m_blockSize * 2, kMappedBlock), kLargestGrownBlock);
            m_blocks.push_back(makeBlock(std::max(m_blockSize, size)));
            m_current = m_blocks.size() - 1;
            m_next = m_blocks.back().memory.get();
            m_left = m_blocks.back().size;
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

void MDArenaFree(void* pointer, std::size_t size) noexcept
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
const std::optional<MDText> MDElement::kAbsentText;
const MDRangeList MDElement::kNoRanges;

MDElement::~MDElement()
{
    drop(m_innerRanges);
    if (m_fields) {
        // In the reverse of their making, so that an element made and dropped at once gives
        // all its memory back to the arena.
        drop(m_fields->links);
        drop(m_fields);
    }
    for (auto& child : m_children)
        child->m_parent = nullptr;
}

void MDElement::removeLastInnerRange()
{
    if (m_innerRanges && !m_innerRanges->empty())
        m_innerRanges->pop_back();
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
