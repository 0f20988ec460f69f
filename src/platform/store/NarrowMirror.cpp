#include "platform/store/NarrowMirror.h"

#include "platform/store/TextFolding.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline {

void NarrowMirror::TextColumn::add(const char* text, std::size_t size)
{
    bytes.push_back('\0');
    starts.push_back(static_cast<std::uint32_t>(bytes.size()));
    present.push_back(text != nullptr);
    if (text)
        bytes.append(text, size);
}

void NarrowMirror::TextColumn::finish()
{
    starts.push_back(static_cast<std::uint32_t>(bytes.size() + 1));
    computePrefixes();
}

void NarrowMirror::TextColumn::computePrefixes()
{
    const std::size_t rows = starts.size() - 1;
    prefixes.resize(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        const std::string_view text = at(row);
        std::uint64_t prefix = 0;
        const std::size_t length = std::min<std::size_t>(text.size(), 8);
        for (std::size_t i = 0; i < length; ++i)
            prefix |= std::uint64_t(static_cast<unsigned char>(text[i])) << (56 - 8 * i);
        prefixes[row] = prefix;
    }
}

namespace {

using Bits = std::vector<std::uint8_t>;

// Finds a short text in a long one by its first and last bytes, sixteen places at a time, and
// compares the rest only where both agree. Searching a column of tens of thousands of texts,
// a search that branches at every byte (memmem's, Horspool's) mostly waits on mispredicted
// branches; this one branches once per sixteen bytes and once per candidate.
class PartFinder {
public:
    explicit PartFinder(std::string_view part) : m_part(part)
    {
        // A middle of four to eight bytes (most words searched for) is compared as two words
        // that overlap, without a call at every candidate.
        const std::size_t middle = part.size() >= 2 ? part.size() - 2 : 0;
        if (middle >= 4 && middle <= 8) {
            std::memcpy(&m_middleHead, part.data() + 1, 4);
            std::memcpy(&m_middleTail, part.data() + 1 + middle - 4, 4);
            m_wordMiddle = true;
        }
    }

    // The first place of the part in [from, end), or `end`.
    const char* find(const char* from, const char* end) const
    {
        const std::size_t size = m_part.size();
        if (std::size_t(end - from) < size)
            return end;
#if defined(__SSE2__)
        const __m128i first = _mm_set1_epi8(m_part.front());
        const __m128i last = _mm_set1_epi8(m_part.back());
        // Blocks whose sixteen candidate places all fit, the last byte's load included.
        while (std::size_t(end - from) >= size - 1 + 16) {
            const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - 1));
            unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last))));
            while (mask) {
                const char* candidate = from + std::countr_zero(mask);
                if (size <= 2 || middleMatches(candidate))
                    return candidate;
                mask &= mask - 1;
            }
            from += 16;
        }
#endif
        const void* hit = memmem(from, std::size_t(end - from), m_part.data(), size);
        return hit ? static_cast<const char*>(hit) : end;
    }

private:
    // Whether the bytes between a candidate's first and last equal the part's.
    bool middleMatches(const char* candidate) const
    {
        const std::size_t middle = m_part.size() - 2;
        if (m_wordMiddle) {
            std::uint32_t head, tail;
            std::memcpy(&head, candidate + 1, 4);
            std::memcpy(&tail, candidate + 1 + middle - 4, 4);
            return ((head ^ m_middleHead) | (tail ^ m_middleTail)) == 0;
        }
        return std::memcmp(candidate + 1, m_part.data() + 1, middle) == 0;
    }

    std::string_view m_part;
    std::uint32_t m_middleHead = 0, m_middleTail = 0;
    bool m_wordMiddle = false;
};

// The rows whose text contains, begins with or ends with `part` (not empty, no zero byte).
Bits textMatches(const NarrowMirror::TextColumn& column, std::size_t rows, ComparisonOperator op, std::string_view part)
{
    Bits bits(rows, 0);
    if (op == ComparisonOperator::Contains) {
        // One pass over all texts; the zero byte before each text keeps a match from running
        // across two of them, and a row once matched is left at once.
        const char* base = column.bytes.data();
        const char* end = base + column.bytes.size();
        const PartFinder finder(part);
        std::size_t from = rows ? column.starts[0] : 0;
        std::size_t row = 0;
        while (from < column.bytes.size()) {
            const char* hit = finder.find(base + from, end);
            if (hit == end)
                break;
            const std::size_t at = std::size_t(hit - base);
            while (column.starts[row + 1] <= at)
                ++row;
            if (column.present[row] && at + part.size() <= column.starts[row + 1] - 1)
                bits[row] = 1;
            from = column.starts[row + 1];
        }
        return bits;
    }
    if (op == ComparisonOperator::BeginsWith && part.size() <= 8) {
        // The first eight bytes of every text are kept as one number (zeros after a shorter
        // text); a part without zero bytes matches exactly where those numbers agree on its
        // length.
        std::uint64_t wanted = 0;
        for (std::size_t i = 0; i < part.size(); ++i)
            wanted |= std::uint64_t(static_cast<unsigned char>(part[i])) << (56 - 8 * i);
        const std::uint64_t mask = ~std::uint64_t(0) << (64 - 8 * part.size());
        const std::uint64_t* prefixes = column.prefixes.data();
        const std::uint8_t* present = column.present.data();
        std::uint8_t* out = bits.data();
        for (std::size_t row = 0; row < rows; ++row)
            out[row] = present[row] & ((prefixes[row] & mask) == wanted);
        return bits;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        if (!column.present[row])
            continue;
        const std::string_view text = column.at(row);
        if (text.size() < part.size())
            continue;
        const std::size_t offset = op == ComparisonOperator::BeginsWith ? 0 : text.size() - part.size();
        bits[row] = std::memcmp(text.data() + offset, part.data(), part.size()) == 0;
    }
    return bits;
}

// Eight bytes of a text from `offset` on as one number, zeros past its end: numbers in order
// are texts in byte order, except that texts equal up to their zero padding tie.
std::uint64_t wordAt(std::string_view text, std::size_t offset)
{
    std::uint64_t word = 0;
    const std::size_t end = std::min(text.size(), offset + 8);
    for (std::size_t i = offset; i < end; ++i)
        word |= std::uint64_t(static_cast<unsigned char>(text[i])) << (56 - 8 * (i - offset));
    return word;
}

struct KeyedRow {
    std::uint64_t word;
    std::uint32_t row;
};

// Sorts rows by their first key, a folded text, as `before` (the whole order) would, but
// mostly by comparing numbers held beside the rows: each run of rows sharing a word is refined
// by the next eight bytes, and only rows still tied after a few words, or tied in their folded
// texts, meet `before` itself. Thousands of names sharing "python3-" or "lib" then cost a few
// passes over small records instead of a text comparison at every step of the sort.
template<typename Before>
void sortByFoldedWords(std::vector<std::uint32_t>& rows, const NarrowMirror::TextColumn& column, const std::vector<std::uint8_t>& present,
    bool ascending, const Before& before)
{
    // Missing texts order before every text (after, descending) and among themselves by the
    // other keys: `before` places them.
    auto firstPresent = std::stable_partition(rows.begin(), rows.end(), [&](std::uint32_t row) { return !present[row]; });
    const std::size_t missing = std::size_t(firstPresent - rows.begin());
    std::sort(rows.begin(), firstPresent, before);
    std::vector<KeyedRow> keyed;
    keyed.reserve(rows.size() - missing);
    for (auto it = firstPresent; it != rows.end(); ++it)
        keyed.push_back({column.prefixes[*it], *it});
    auto byWord = [ascending](const KeyedRow& a, const KeyedRow& b) { return ascending ? a.word < b.word : a.word > b.word; };
    auto refine = [&](auto& self, std::size_t begin, std::size_t end, std::size_t depth) -> void {
        std::sort(keyed.begin() + std::ptrdiff_t(begin), keyed.begin() + std::ptrdiff_t(end), byWord);
        for (std::size_t run = begin; run < end;) {
            std::size_t runEnd = run + 1;
            while (runEnd < end && keyed[runEnd].word == keyed[run].word)
                ++runEnd;
            if (runEnd - run > 1) {
                const std::size_t offset = 8 * (depth + 1);
                bool longer = false;
                for (std::size_t i = run; i < runEnd && !longer; ++i)
                    longer = column.at(keyed[i].row).size() > offset;
                if (longer && depth < 6) {
                    for (std::size_t i = run; i < runEnd; ++i)
                        keyed[i].word = wordAt(column.at(keyed[i].row), offset);
                    self(self, run, runEnd, depth + 1);
                } else {
                    std::sort(keyed.begin() + std::ptrdiff_t(run), keyed.begin() + std::ptrdiff_t(runEnd),
                        [&](const KeyedRow& a, const KeyedRow& b) { return before(a.row, b.row); });
                }
            }
            run = runEnd;
        }
    };
    refine(refine, 0, keyed.size(), 0);
    // Descending, the missing texts come last.
    std::vector<std::uint32_t> sorted;
    sorted.reserve(rows.size());
    if (ascending)
        sorted.insert(sorted.end(), rows.begin(), firstPresent);
    for (const KeyedRow& entry : keyed)
        sorted.push_back(entry.row);
    if (!ascending)
        sorted.insert(sorted.end(), rows.begin(), firstPresent);
    rows = std::move(sorted);
}

// How many rows are set.
std::size_t countSet(const Bits& bits)
{
    const std::uint8_t* data = bits.data();
    std::size_t count = 0;
    for (std::size_t row = 0, size = bits.size(); row < size; ++row)
        count += data[row] != 0;
    return count;
}

// Calls `visit` with every row set in `bits`, eight rows at a time passed over while unset.
template<typename Visit> void forEachSet(const Bits& bits, const Visit& visit)
{
    const std::uint8_t* data = bits.data();
    const std::size_t size = bits.size();
    std::size_t row = 0;
    for (; row + 8 <= size; row += 8) {
        std::uint64_t block;
        std::memcpy(&block, data + row, sizeof block);
        if (!block)
            continue;
        for (std::size_t i = row; i < row + 8; ++i) {
            if (data[i])
                visit(i);
        }
    }
    for (; row < size; ++row) {
        if (data[row])
            visit(row);
    }
}

// The rows of `within` (every row without it) set where `test` holds, the others 0. A few rows
// of many are tested one by one; otherwise `every` works out all rows at once (loops free of
// branches) and the rows outside `within` are cleared.
template<typename Test, typename Every> Bits fillRows(std::size_t rows, const Bits* within, const Test& test, const Every& every)
{
    if (within && countSet(*within) < rows / 8) {
        Bits bits(rows, 0);
        forEachSet(*within, [&](std::size_t row) { bits[row] = test(row) ? 1 : 0; });
        return bits;
    }
    Bits bits = every();
    if (within) {
        std::uint8_t* out = bits.data();
        const std::uint8_t* keep = within->data();
        for (std::size_t row = 0; row < rows; ++row)
            out[row] &= keep[row] != 0;
    }
    return bits;
}

bool isTextOperator(ComparisonOperator op)
{
    return op == ComparisonOperator::Contains || op == ComparisonOperator::BeginsWith || op == ComparisonOperator::EndsWith;
}

} // namespace

std::optional<std::vector<std::uint8_t>> NarrowMirror::compare(const ClassSchema& schema, const PredicateNode& node, const Bits* within) const
{
    const std::size_t rows = rowIds ? rowIds->size() : 0;
    const PropertySchema* property = findProperty(schema, node.keyPath);
    if (!property || property->isList())
        return std::nullopt;
    const Value& value = node.value;

    if (property->type == PropertyType::String && isTextOperator(node.op)) {
        if (!value.isNull() && !value.isString())
            return std::nullopt;
        const TextColumn* column = nullptr;
        std::string part;
        if (node.diacriticInsensitive && property->folded) {
            auto it = folded.find(property->name);
            if (it == folded.end())
                return std::nullopt;
            column = it->second.get();
            if (value.isString())
                part = TextFolding::foldCaseAndDiacritics(*value.string());
        } else if (!node.diacriticInsensitive && !node.caseInsensitive && property->mirrored) {
            auto it = texts.find(property->name);
            if (it == texts.end())
                return std::nullopt;
            column = it->second.get();
            if (value.isString())
                part = *value.string();
        } else {
            return std::nullopt;
        }
        if (value.isNull())
            return Bits(rows, 0);
        if (part.find('\0') != std::string::npos)
            return std::nullopt;
        if (part.empty()) // any text at all, as in SQL
            return fillRows(rows, within, [&](std::size_t row) { return column->present[row] != 0; }, [&] { return column->present; });
        const PartFinder finder(part);
        auto test = [&](std::size_t row) {
            if (!column->present[row])
                return false;
            const std::string_view text = column->at(row);
            if (text.size() < part.size())
                return false;
            switch (node.op) {
            case ComparisonOperator::Contains: return finder.find(text.data(), text.data() + text.size()) != text.data() + text.size();
            case ComparisonOperator::BeginsWith: return std::memcmp(text.data(), part.data(), part.size()) == 0;
            default: return std::memcmp(text.data() + text.size() - part.size(), part.data(), part.size()) == 0;
            }
        };
        return fillRows(rows, within, test, [&] { return textMatches(*column, rows, node.op, part); });
    }

    if (property->type == PropertyType::String && property->mirrored && !node.caseInsensitive && !node.diacriticInsensitive
        && (node.op == ComparisonOperator::Equal || node.op == ComparisonOperator::NotEqual) && (value.isNull() || value.isString())) {
        auto it = texts.find(property->name);
        if (it == texts.end())
            return std::nullopt;
        const TextColumn& column = *it->second;
        auto test = [&](std::size_t row) {
            const bool equal = value.isNull() ? !column.present[row] : column.present[row] && column.at(row) == *value.string();
            return (node.op == ComparisonOperator::Equal) == equal;
        };
        return fillRows(rows, within, test, [&] {
            Bits bits(rows, 0);
            for (std::size_t row = 0; row < rows; ++row)
                bits[row] = test(row);
            return bits;
        });
    }

    if ((property->type == PropertyType::Int || property->type == PropertyType::Bool) && property->mirrored && !isTextOperator(node.op)) {
        auto it = numbers.find(property->name);
        if (it == numbers.end())
            return std::nullopt;
        if (!value.isNull() && !value.isInteger() && !value.isBool())
            return std::nullopt;
        const NumberColumn& column = *it->second;
        if (value.isNull()) {
            // "x = nil" selects the missing values, "x != nil" the present ones; an order
            // against nil holds for none.
            const bool byPresence = node.op == ComparisonOperator::Equal || node.op == ComparisonOperator::NotEqual;
            auto test = [&](std::size_t row) { return byPresence && (node.op == ComparisonOperator::Equal) != bool(column.present[row]); };
            return fillRows(rows, within, test, [&] {
                Bits bits(rows, 0);
                if (byPresence) {
                    for (std::size_t row = 0; row < rows; ++row)
                        bits[row] = test(row);
                }
                return bits;
            });
        }
        const std::int64_t wanted = value.isBool() ? (value.boolValue() ? 1 : 0) : value.integerValue();
        // One loop per operator, each free of branches. The columns are read through pointers
        // of their own: a byte written through the vector could be, for the compiler, a byte of
        // the vectors themselves, which keeps it from taking the rows sixteen at a time.
        auto fill = [&](auto test) {
            return fillRows(
                rows, within, [&](std::size_t row) { return test(column.present[row] != 0, column.values[row]); },
                [&] {
                    Bits bits(rows, 0);
                    const std::uint8_t* present = column.present.data();
                    const std::int64_t* values = column.values.data();
                    std::uint8_t* out = bits.data();
                    for (std::size_t row = 0; row < rows; ++row)
                        out[row] = test(present[row] != 0, values[row]);
                    return bits;
                });
        };
        switch (node.op) {
        case ComparisonOperator::Equal: return fill([wanted](bool present, std::int64_t x) { return present & (x == wanted); });
        case ComparisonOperator::NotEqual: return fill([wanted](bool present, std::int64_t x) { return !present | (x != wanted); }); // a missing x differs
        case ComparisonOperator::Less: return fill([wanted](bool present, std::int64_t x) { return present & (x < wanted); });
        case ComparisonOperator::LessOrEqual: return fill([wanted](bool present, std::int64_t x) { return present & (x <= wanted); });
        case ComparisonOperator::Greater: return fill([wanted](bool present, std::int64_t x) { return present & (x > wanted); });
        case ComparisonOperator::GreaterOrEqual: return fill([wanted](bool present, std::int64_t x) { return present & (x >= wanted); });
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> NarrowMirror::evaluate(const ClassSchema& schema, const PredicateNode& node, const Bits* within) const
{
    const std::size_t rows = rowIds ? rowIds->size() : 0;
    switch (node.kind) {
    case PredicateNode::Kind::True: return within ? *within : Bits(rows, 1);
    case PredicateNode::Kind::False: return Bits(rows, 0);
    case PredicateNode::Kind::Not: {
        auto inner = evaluate(schema, *node.children[0], within);
        if (inner) {
            std::uint8_t* bits = inner->data();
            const std::uint8_t* keep = within ? within->data() : nullptr;
            if (keep) {
                for (std::size_t row = 0, size = inner->size(); row < size; ++row)
                    bits[row] = !bits[row] & (keep[row] != 0);
            } else {
                for (std::size_t row = 0, size = inner->size(); row < size; ++row)
                    bits[row] = !bits[row];
            }
        }
        return inner;
    }
    case PredicateNode::Kind::And: {
        auto left = evaluate(schema, *node.children[0], within);
        if (!left)
            return std::nullopt;
        // A search that found nothing decides its conjunction alone: the other conditions are
        // not worked out over every row for nothing. Otherwise they are worked out over the
        // rows it left, and what they leave is the answer.
        if (rows && countSet(*left) == 0)
            return left;
        return evaluate(schema, *node.children[1], &*left);
    }
    case PredicateNode::Kind::Or: {
        auto left = evaluate(schema, *node.children[0], within);
        if (!left)
            return std::nullopt;
        // The other side is worked out over the rows the first left out.
        Bits rest(rows, 0);
        {
            std::uint8_t* out = rest.data();
            const std::uint8_t* matched = left->data();
            const std::uint8_t* keep = within ? within->data() : nullptr;
            for (std::size_t row = 0; row < rows; ++row)
                out[row] = !matched[row] & (!keep || keep[row] != 0);
        }
        if (rows && countSet(rest) == 0)
            return left;
        auto right = evaluate(schema, *node.children[1], &rest);
        if (!right)
            return std::nullopt;
        std::uint8_t* out = left->data();
        const std::uint8_t* other = right->data();
        for (std::size_t row = 0; row < rows; ++row)
            out[row] |= other[row];
        return left;
    }
    case PredicateNode::Kind::Comparison: return compare(schema, node, within);
    }
    return std::nullopt;
}

namespace {

bool collectColumns(const ClassSchema& schema, const PredicateNode& node, NarrowMirror::Columns& columns)
{
    switch (node.kind) {
    case PredicateNode::Kind::True:
    case PredicateNode::Kind::False: return true;
    case PredicateNode::Kind::Not: return collectColumns(schema, *node.children[0], columns);
    case PredicateNode::Kind::And:
    case PredicateNode::Kind::Or: return collectColumns(schema, *node.children[0], columns) && collectColumns(schema, *node.children[1], columns);
    case PredicateNode::Kind::Comparison: {
        const PropertySchema* property = findProperty(schema, node.keyPath);
        if (!property || property->isList())
            return false;
        if (property->type == PropertyType::String && isTextOperator(node.op)) {
            if (node.diacriticInsensitive && property->folded) {
                columns.folded.insert(property->name);
                return true;
            }
            if (!node.diacriticInsensitive && !node.caseInsensitive && property->mirrored) {
                columns.texts.insert(property->name);
                return true;
            }
            return false;
        }
        if (property->type == PropertyType::String && property->mirrored && !node.caseInsensitive && !node.diacriticInsensitive
            && (node.op == ComparisonOperator::Equal || node.op == ComparisonOperator::NotEqual)) {
            columns.texts.insert(property->name);
            return true;
        }
        if ((property->type == PropertyType::Int || property->type == PropertyType::Bool) && property->mirrored) {
            columns.numbers.insert(property->name);
            return true;
        }
        return false;
    }
    }
    return false;
}

} // namespace

std::optional<NarrowMirror::Columns> NarrowMirror::columnsFor(const ClassSchema& schema, const PredicateNode& predicate,
    const std::vector<SortDescriptor>& sort)
{
    Columns columns;
    if (!collectColumns(schema, predicate, columns))
        return std::nullopt;
    for (const auto& descriptor : sort) {
        const PropertySchema* property = findProperty(schema, descriptor.keyPath);
        if (!property)
            continue;
        if (!property->mirrored)
            return std::nullopt;
        if (property->type != PropertyType::String)
            columns.numbers.insert(property->name);
        else if (property->folded)
            columns.folded.insert(property->name); // the texts follow only when two fold alike
        else
            columns.texts.insert(property->name);
    }
    return columns;
}

NarrowMirror::Columns NarrowMirror::missing(const Columns& needed) const
{
    Columns absent;
    for (const auto& name : needed.folded)
        if (!folded.count(name))
            absent.folded.insert(name);
    for (const auto& name : needed.texts)
        if (!texts.count(name))
            absent.texts.insert(name);
    for (const auto& name : needed.numbers)
        if (!numbers.count(name))
            absent.numbers.insert(name);
    return absent;
}

std::optional<std::vector<std::int64_t>> NarrowMirror::query(const ClassSchema& schema, const PredicateNode& predicate,
    const std::vector<SortDescriptor>& sort, Columns* wanted) const
{
    // Each sort key must be a mirrored property (a key naming no property is passed over, as in SQL).
    struct Key {
        const TextColumn* text = nullptr;
        const TextColumn* foldedText = nullptr; // the same texts folded, when the property has them
        const std::string* name = nullptr;
        const NumberColumn* number = nullptr;
        bool ascending = true;
    };
    std::vector<Key> keys;
    for (const auto& descriptor : sort) {
        const PropertySchema* property = findProperty(schema, descriptor.keyPath);
        if (!property)
            continue;
        if (!property->mirrored)
            return std::nullopt;
        Key key;
        key.ascending = descriptor.ascending;
        if (property->type == PropertyType::String) {
            // Folded texts order the rows; the texts themselves are read only to break a tie.
            if (auto it = texts.find(property->name); it != texts.end())
                key.text = it->second.get();
            if (auto foldedIt = folded.find(property->name); property->folded && foldedIt != folded.end())
                key.foldedText = foldedIt->second.get();
            if (!key.text && !key.foldedText)
                return std::nullopt;
            key.name = &property->name;
        } else {
            auto it = numbers.find(property->name);
            if (it == numbers.end())
                return std::nullopt;
            key.number = it->second.get();
        }
        keys.push_back(key);
    }

    auto bits = evaluate(schema, predicate, nullptr);
    if (!bits)
        return std::nullopt;
    static const std::vector<std::int64_t> none;
    const std::vector<std::int64_t>& ids = rowIds ? *rowIds : none;
    // Every row is written and only the matching ones kept: half of tens of thousands of rows
    // matching at random would otherwise mispredict a branch each.
    // Counted first, so that a query matching a few rows holds room for those alone.
    const std::size_t matchedCount = countSet(*bits);
    std::vector<std::uint32_t> matched(matchedCount + 1);
    {
        const std::uint8_t* matches = bits->data();
        std::size_t kept = 0;
        for (std::size_t row = 0, size = bits->size(); row < size; ++row) {
            matched[kept] = static_cast<std::uint32_t>(row);
            kept += matches[row] != 0;
        }
    }
    matched.resize(matchedCount);
    const std::string* tieWithoutTexts = nullptr;
    // SQLite's order: a missing value before any other in ascending order, text by the store's
    // collation, then the row id.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        if (a == b)
            return false;
        for (const Key& key : keys) {
            int order = 0;
            if (key.text || key.foldedText) {
                const TextColumn& any = key.text ? *key.text : *key.foldedText;
                const bool presentA = any.present[a], presentB = any.present[b];
                if (presentA != presentB) {
                    order = presentA ? 1 : -1;
                } else if (presentA) {
                    // The collation orders by the folded texts, then by the bytes: with the
                    // folded copies at hand, only a tie needs the collation itself.
                    if (key.foldedText)
                        order = key.foldedText->compareRows(a, b);
                    if (order == 0 && key.text)
                        order = TextFolding::compareForSorting(key.text->at(a), key.text->at(b));
                    else if (order == 0)
                        tieWithoutTexts = key.name;
                }
            } else {
                const bool presentA = key.number->present[a], presentB = key.number->present[b];
                const std::int64_t x = key.number->values[a], y = key.number->values[b];
                order = presentA != presentB ? (presentA ? 1 : -1) : !presentA ? 0 : (x < y ? -1 : (y < x ? 1 : 0));
            }
            if (order != 0)
                return key.ascending ? order < 0 : order > 0;
        }
        return ids[a] < ids[b];
    };
    auto sortRows = [&](std::vector<std::uint32_t>& rows) {
        if (const Key& first = keys.front(); first.foldedText)
            sortByFoldedWords(rows, *first.foldedText, (first.text ? *first.text : *first.foldedText).present, first.ascending, before);
        else
            std::sort(rows.begin(), rows.end(), before);
    };
    if (!keys.empty()) {
        // The order of all rows is a total one (the row id breaks every tie), so the matching
        // rows taken out of it in turn stand exactly as sorting them alone would put them.
        std::string signature;
        for (const auto& descriptor : sort)
            signature += descriptor.keyPath + (descriptor.ascending ? "\x01" : "\x02");
        std::shared_ptr<const std::vector<std::uint32_t>> order;
        if (orders) {
            std::lock_guard lock(orders->mutex);
            if (auto it = orders->byKeys.find(signature); it != orders->byKeys.end())
                order = it->second;
            else if (!orders->asked.count(signature))
                orders->asked.emplace(signature, sort);
        }
        // Sorting a large share of the rows costs about as much as sorting them all once; from a
        // sixteenth on (a common word over a Debian index: "python", "an"), sorting them all once
        // costs a few sorts of the matches, and every later keystroke in that order then only
        // picks its rows out of it.
        if (!order && orders && matchedCount >= bits->size() / 16 && !bits->empty()) {
            std::vector<std::uint32_t> all(bits->size());
            std::iota(all.begin(), all.end(), std::uint32_t(0));
            sortRows(all);
            if (!tieWithoutTexts) {
                auto made = std::make_shared<const std::vector<std::uint32_t>>(std::move(all));
                std::lock_guard lock(orders->mutex);
                order = orders->byKeys.emplace(signature, made).first->second;
            }
            tieWithoutTexts = nullptr; // the rows of this query alone may not tie
        }
        if (order) {
            const std::uint8_t* matches = bits->data();
            std::size_t kept = 0;
            matched.resize(matchedCount + 1);
            for (const std::uint32_t row : *order) {
                matched[kept] = row;
                kept += matches[row] != 0;
            }
            matched.resize(kept);
        } else {
            sortRows(matched);
        }
    }
    if (tieWithoutTexts) {
        if (wanted)
            wanted->texts.insert(*tieWithoutTexts);
        return std::nullopt;
    }
    std::vector<std::int64_t> result;
    result.reserve(matched.size());
    for (auto row : matched)
        result.push_back(ids[row]);
    return result;
}

namespace {

constexpr std::uint32_t kSerializedMagic = 0x314d4e54; // "TNM1" as written by this machine's byte order

class Writer {
public:
    std::string bytes;
    template<typename T> void put(const T& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
    template<typename T> void putArray(const std::vector<T>& values)
    {
        bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    }
    void putText(std::string_view text)
    {
        put(static_cast<std::uint32_t>(text.size()));
        bytes.append(text);
    }
};

class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}
    template<typename T> bool get(T& value)
    {
        if (m_data.size() - m_offset < sizeof value)
            return false;
        std::memcpy(&value, m_data.data() + m_offset, sizeof value);
        m_offset += sizeof value;
        return true;
    }
    template<typename T> bool getArray(std::vector<T>& values, std::size_t count)
    {
        if (count > (m_data.size() - m_offset) / sizeof(T))
            return false;
        values.resize(count);
        std::memcpy(values.data(), m_data.data() + m_offset, count * sizeof(T));
        m_offset += count * sizeof(T);
        return true;
    }
    bool getText(std::string& text)
    {
        std::uint32_t size = 0;
        if (!get(size) || size > m_data.size() - m_offset)
            return false;
        text.assign(m_data.data() + m_offset, size);
        m_offset += size;
        return true;
    }
    bool atEnd() const { return m_offset == m_data.size(); }

private:
    std::string_view m_data;
    std::size_t m_offset = 0;
};

} // namespace

std::string NarrowMirror::partName(int kind, const std::string& property)
{
    return (kind == 0 ? "folded:" : kind == 1 ? "text:" : "number:") + property;
}

std::map<std::string, std::string> NarrowMirror::serializedParts() const
{
    std::map<std::string, std::string> parts;
    const std::size_t rows = rowIds ? rowIds->size() : 0;
    std::map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> madeOrders;
    if (orders) {
        std::lock_guard lock(orders->mutex);
        madeOrders = orders->byKeys;
    }
    {
        Writer out;
        out.put(kSerializedMagic);
        out.put(static_cast<std::uint32_t>(rows));
        out.put(static_cast<std::uint32_t>(madeOrders.size()));
        if (rowIds)
            out.putArray(*rowIds);
        for (const auto& [signature, order] : madeOrders) {
            out.putText(signature);
            out.putArray(*order);
        }
        parts["rows"] = std::move(out.bytes);
    }
    auto putTexts = [&](int kind, const auto& columns) {
        for (const auto& [name, column] : columns) {
            Writer out;
            out.put(kSerializedMagic);
            out.put(static_cast<std::uint32_t>(rows));
            out.putText(column->bytes);
            out.putArray(column->starts);
            out.putArray(column->present);
            out.putArray(column->prefixes);
            parts[partName(kind, name)] = std::move(out.bytes);
        }
    };
    putTexts(0, folded);
    putTexts(1, texts);
    for (const auto& [name, column] : numbers) {
        Writer out;
        out.put(kSerializedMagic);
        out.put(static_cast<std::uint32_t>(rows));
        out.putArray(column->values);
        out.putArray(column->present);
        parts[partName(2, name)] = std::move(out.bytes);
    }
    return parts;
}

std::shared_ptr<NarrowMirror> NarrowMirror::rowsFromSerialized(std::string_view data)
{
    Reader in(data);
    std::uint32_t magic = 0, rows = 0, orderCount = 0;
    if (!in.get(magic) || magic != kSerializedMagic || !in.get(rows) || !in.get(orderCount))
        return nullptr;
    auto mirror = std::make_shared<NarrowMirror>();
    auto ids = std::make_shared<std::vector<std::int64_t>>();
    if (!in.getArray(*ids, rows))
        return nullptr;
    // The rows come in the narrow table's order: each row id once, ascending.
    for (std::size_t row = 1; row < ids->size(); ++row)
        if ((*ids)[row - 1] >= (*ids)[row])
            return nullptr;
    mirror->rowIds = std::move(ids);
    std::vector<std::uint8_t> seen;
    for (std::uint32_t index = 0; index < orderCount; ++index) {
        std::string signature;
        auto order = std::make_shared<std::vector<std::uint32_t>>();
        if (!in.getText(signature) || !in.getArray(*order, rows))
            return nullptr;
        // Each row exactly once.
        seen.assign(rows, 0);
        for (const std::uint32_t row : *order) {
            if (row >= rows || seen[row])
                return nullptr;
            seen[row] = 1;
        }
        mirror->orders->byKeys[signature] = std::move(order);
    }
    if (!in.atEnd())
        return nullptr;
    return mirror;
}

bool NarrowMirror::addSerializedColumn(const std::string& part, std::string_view data, const Columns& allowed)
{
    const std::size_t rows = rowIds ? rowIds->size() : 0;
    Reader in(data);
    std::uint32_t magic = 0, partRows = 0;
    if (!in.get(magic) || magic != kSerializedMagic || !in.get(partRows) || partRows != rows)
        return false;
    for (int kind = 0; kind < 3; ++kind) {
        const std::string prefix = partName(kind, "");
        if (part.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string name = part.substr(prefix.size());
        if (kind == 2) {
            if (!allowed.numbers.count(name))
                return false;
            auto column = std::make_shared<NumberColumn>();
            if (!in.getArray(column->values, rows) || !in.getArray(column->present, rows) || !in.atEnd())
                return false;
            numbers[name] = std::move(column);
            return true;
        }
        if (!(kind == 0 ? allowed.folded : allowed.texts).count(name))
            return false;
        auto column = std::make_shared<TextColumn>();
        if (!in.getText(column->bytes) || !in.getArray(column->starts, rows + 1) || !in.getArray(column->present, rows)
            || !in.getArray(column->prefixes, rows) || !in.atEnd())
            return false;
        // Every text lies inside the bytes after a zero byte of its own, which keeps a search
        // from running from one text into the next.
        const auto& starts = column->starts;
        if (starts.back() != column->bytes.size() + 1)
            return false;
        for (std::size_t row = 0; row < rows; ++row)
            if (starts[row] == 0 || starts[row] >= starts[row + 1] || column->bytes[starts[row] - 1] != '\0')
                return false;
        (kind == 0 ? folded : texts)[name] = std::move(column);
        return true;
    }
    return false;
}

} // namespace tessaline
