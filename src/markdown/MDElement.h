#pragma once
// One node of a parsed Markdown document. Text is never copied into the tree: an element
// points into the document's source by ranges of UTF-16 code units, and only three kinds
// (plain text, entities and raw HTML) carry output text of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// A span of the source, in UTF-16 code units of the tab-expanded text.
struct MDRange {
    std::size_t location = 0;
    std::size_t length = 0;

    std::size_t end() const { return location + length; }
    bool operator==(const MDRange&) const = default;
};

// Written as the platform's range formatter writes it: "{location, length}".
std::string MDStringFromRange(MDRange range);

enum MDElementType : int {
    MDElementTypeNone = 0,
    MDElementTypeHeader = 1,
    MDElementTypeParagraph = 2,
    MDElementTypeBlockquote = 3,
    MDElementTypeNumberedList = 4,
    MDElementTypeBulletedList = 5,
    MDElementTypeListItem = 6,
    MDElementTypeCodeBlock = 7,
    MDElementTypeHorizontalRule = 8,
    MDElementTypeHTML = 9,
    MDElementTypeLineBreak = 10,
    MDElementTypeStrikethrough = 11,
    MDElementTypeStrong = 12,
    MDElementTypeEm = 13,
    MDElementTypeCodeSpan = 14,
    MDElementTypeImage = 15,
    MDElementTypeLink = 16,
    MDElementTypeMailTo = 17,
    MDElementTypeDefinition = 18,
    MDElementTypeEntity = 19,
    MDElementTypeTable = 20,
    MDElementTypeTableHeader = 21,
    MDElementTypeTableHeaderCell = 22,
    MDElementTypeTableRow = 23,
    MDElementTypeTableRowCell = 24,
};

// A long table may be handed to a writer in parts, a stretch of rows each (see MDParser): the
// `level` of each part's table element says which of the table's markup it leaves out.
constexpr unsigned MDTableOpeningWritten = 1; // "<table>" came with an earlier part
constexpr unsigned MDTableClosingLeft = 2;    // the closing comes with a later part

// The name an element type prints as ("none", "header", ..., "unknown").
const char* MDElementTypeName(int type);

enum MDTableCellAlignment : std::uint8_t {
    MDTableCellAlignmentNone = 0,
    MDTableCellAlignmentLeft = 1,
    MDTableCellAlignmentCenter = 2,
    MDTableCellAlignmentRight = 3,
};

// Where the elements of one conversion live: a document of many small elements would
// otherwise spend much of its time in the allocator, once to create each element and once
// to free it. Blocks are handed out in order and all released together when the arena goes;
// an element created while no arena is current on its thread comes from the ordinary heap.
class MDElementArena {
public:
    MDElementArena() = default;
    ~MDElementArena();
    MDElementArena(const MDElementArena&) = delete;
    MDElementArena& operator=(const MDElementArena&) = delete;

    void* allocate(std::size_t size);
    // Gives the block back when it is the last one handed out (an element made and dropped at
    // once, as a failed attempt or one merged into its neighbour is); any other stays until the
    // arena goes.
    void release(void* block, std::size_t size);

    // While a scope lives, elements created on this thread come from `arena`. Every element so
    // created must be destroyed before the arena is.
    class Scope {
    public:
        explicit Scope(MDElementArena& arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        MDElementArena* m_previous;
    };
    static MDElementArena* current();

    // A place in the arena, and the way back to it: everything handed out after the mark is
    // taken as free again, and its memory serves what comes next. Only for a caller that has
    // destroyed all it made since the mark (a document written and dropped a block at a time).
    struct Mark {
        std::size_t block;
        std::byte* next;
        std::size_t left;
    };
    Mark mark() const;
    void rewind(const Mark& mark);

private:
    // A large block is a mapping of its own (see MDElement.cpp); a small one comes from the heap.
    struct BlockMemory {
        void operator()(std::byte* memory) const noexcept;
        std::size_t size = 0;
    };
    struct Block {
        std::unique_ptr<std::byte[], BlockMemory> memory;
        std::size_t size;
    };
    static Block makeBlock(std::size_t size);
    std::vector<Block> m_blocks;
    std::size_t m_current = 0; // the block m_next points into, when there is one
    std::byte* m_next = nullptr;
    std::size_t m_left = 0;
    std::size_t m_blockSize = 16 * 1024;
};

// Called when a conversion on this thread has ended and dropped its elements: the memory kept
// for the next conversion is cut down to what this one needed.
void MDConversionEnded() noexcept;

// Memory from the current arena when there is one, else from the heap; either way it goes back
// with MDArenaFree. Aligned for any element field.
void* MDArenaAllocate(std::size_t size);
void MDArenaFree(void* pointer, std::size_t size) noexcept;

// A standard allocator over a pair of functions that hand out raw memory aligned to
// `Alignment` and take it back given the same size: a conversion's lists take their memory
// where it says.
template <typename T, void* (*Allocate)(std::size_t), void (*Free)(void*, std::size_t) noexcept, std::size_t Alignment>
struct MDMemoryAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    template <typename U>
    struct rebind {
        using other = MDMemoryAllocator<U, Allocate, Free, Alignment>;
    };

    MDMemoryAllocator() = default;
    template <typename U>
    MDMemoryAllocator(const MDMemoryAllocator<U, Allocate, Free, Alignment>&) noexcept {}

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= Alignment);
        if (n > std::size_t(-1) / 2 / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(Allocate(n * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t n) noexcept { Free(pointer, n * sizeof(T)); }

    template <typename U>
    bool operator==(const MDMemoryAllocator<U, Allocate, Free, Alignment>&) const noexcept
    {
        return true;
    }
};

// The lists an element holds take their memory where elements do: a document holds about as
// many lists as elements, and a list made in the arena costs no call into the allocator either
// to make or to free.
template <typename T>
using MDArenaAllocator = MDMemoryAllocator<T, MDArenaAllocate, MDArenaFree, sizeof(std::uintptr_t)>;

// An element's inner ranges (a paragraph's or a quote's lines, a list item's) live where the
// element does: a text of many short lines or deep nesting holds as many of them as elements.
using MDRangeList = std::vector<MDRange, MDArenaAllocator<MDRange>>;

// Memory for a list or text of a conversion that can grow with the whole text (the text's
// lines, an entity that joins a run of short lines): from a size on, a mapping of its own in
// huge pages (see MDElement.cpp), else the heap's. Either way it goes back with MDLargeFree,
// given the same size.
void* MDLargeAllocate(std::size_t size);
void MDLargeFree(void* pointer, std::size_t size) noexcept;

template <typename T>
using MDLargeAllocator = MDMemoryAllocator<T, MDLargeAllocate, MDLargeFree, alignof(std::max_align_t)>;

// The lines of a whole text.
using MDLineList = std::vector<MDRange, MDLargeAllocator<MDRange>>;
// The literal output an element carries.
using MDText = std::basic_string<char16_t, std::char_traits<char16_t>, MDLargeAllocator<char16_t>>;

class MDElement;
using MDElementList = std::vector<std::unique_ptr<MDElement>, MDArenaAllocator<std::unique_ptr<MDElement>>>;
// The elements an inline parse gathers before it hands them over: a paragraph of a million
// emphasis marks gathers a million.
using MDGatheredElements = std::vector<std::unique_ptr<MDElement>, MDLargeAllocator<std::unique_ptr<MDElement>>>;

class MDElement {
public:
    // From the current arena when there is one (see MDElementArena), else from the heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer, std::size_t size);

    MDElement() = default;
    explicit MDElement(MDElementType elementType) : type(elementType) {}
    MDElement(MDElementType elementType, MDRange elementRange) : range(elementRange), type(elementType) {}
    ~MDElement();
    MDElement(const MDElement&) = delete;
    MDElement& operator=(const MDElement&) = delete;

    // Kept small, with the alignment in what the type leaves of a word: a long text holds
    // millions of elements, and every byte of one is a megabyte of such a text's memory.
    MDRange range;
    std::int16_t type = MDElementTypeNone;
    MDTableCellAlignment alignment = MDTableCellAlignmentNone;
    unsigned level = 0;

    // Literal output of an entity, alt text of an image, tag name of an inline HTML tag.
    const std::optional<MDText>& stringValue() const { return m_fields ? m_fields->stringValue : kAbsentText; }
    void setStringValue(std::u16string_view value) { fields().stringValue.emplace(value); }
    // Adds to the end of a literal output that is set.
    void appendToStringValue(std::u16string_view text)
    {
        if (m_fields && m_fields->stringValue)
            m_fields->stringValue->append(text);
    }
    // The literal output to write into, or null when none is set.
    MDText* mutableStringValue() { return m_fields && m_fields->stringValue ? &*m_fields->stringValue : nullptr; }
    // An entity's output goes on, after its literal output, with the last this many units of
    // its range as the source has them, each "<" written as "&lt;": a run of "<" and text
    // joined into one entity is not copied into it.
    std::size_t escapedSourceTail() const { return m_fields ? m_fields->escapedSourceTail : 0; }
    void setEscapedSourceTail(std::size_t length) { fields().escapedSourceTail = length; }
    // Link, image and e-mail target.
    const std::optional<std::u16string>& href() const { return m_fields && m_fields->links ? m_fields->links->href : kAbsent; }
    void setHref(std::optional<std::u16string> value) { links().href = std::move(value); }
    // Link and image title.
    const std::optional<std::u16string>& title() const { return m_fields && m_fields->links ? m_fields->links->title : kAbsent; }
    void setTitle(std::optional<std::u16string> value) { links().title = std::move(value); }
    // Reference name of a reference link or image, or of a link definition.
    const std::optional<std::u16string>& identifier() const { return m_fields && m_fields->links ? m_fields->links->identifier : kAbsent; }
    void setIdentifier(std::optional<std::u16string> value) { links().identifier = std::move(value); }
    // Language of a fenced code block.
    const std::optional<std::u16string>& language() const { return m_fields && m_fields->links ? m_fields->links->language : kAbsent; }
    void setLanguage(std::optional<std::u16string> value) { links().language = std::move(value); }

    const MDRangeList& innerRanges() const { return m_innerRanges ? *m_innerRanges : kNoRanges; }
    void setInnerRanges(MDRangeList ranges) { innerRangeList() = std::move(ranges); }
    void addInnerRange(MDRange range) { innerRangeList().push_back(range); }
    void removeLastInnerRange();

    // The parent is a weak link: the parent owns its children, never the reverse.
    MDElement* parent() const { return m_parent; }
    const MDElementList& children() const { return m_children; }
    void addChild(std::unique_ptr<MDElement> child);
    // Removes that very object (identity, not equality) and gives it back, or nullptr.
    std::unique_ptr<MDElement> removeChild(const MDElement* child);
    std::unique_ptr<MDElement> removeLastChild();
    void setChildren(MDElementList children);
    void removeAllChildren();

    // "<MDElement: 0x...; type=header; range={0, 5}>"
    std::string description() const;

private:
    // Few elements carry these, and a document holds many elements: kept apart, where elements
    // are, so that an element of text stays small. The literal output (entities, images, inline
    // tags) and the link fields (links, images, definitions, fenced code) apart again, so that
    // an entity does not carry room for four strings it never has.
    struct LinkFields {
        std::optional<std::u16string> href;
        std::optional<std::u16string> title;
        std::optional<std::u16string> identifier;
        std::optional<std::u16string> language;
    };
    struct Fields {
        std::optional<MDText> stringValue;
        LinkFields* links = nullptr;
        std::size_t escapedSourceTail = 0;
    };
    // What only some elements carry is made where elements are, on first use, and dropped
    // with the element.
    template <typename T>
    static T& madeOnFirstUse(T*& part)
    {
        if (!part)
            part = new (MDArenaAllocate(sizeof(T))) T();
        return *part;
    }
    template <typename T>
    static void drop(T* part) noexcept
    {
        if (part) {
            part->~T();
            MDArenaFree(part, sizeof(T));
        }
    }
    Fields& fields() { return madeOnFirstUse(m_fields); }
    LinkFields& links() { return madeOnFirstUse(fields().links); }
    // Only block elements have inner ranges: the list is made when the first is set, so that an
    // element of text does not carry an empty one.
    MDRangeList& innerRangeList() { return madeOnFirstUse(m_innerRanges); }
    static const std::optional<std::u16string> kAbsent;
    static const std::optional<MDText> kAbsentText;
    static const MDRangeList kNoRanges;

    Fields* m_fields = nullptr;
    MDRangeList* m_innerRanges = nullptr;
    MDElementList m_children;
    MDElement* m_parent = nullptr;
};

} // namespace tessaline
