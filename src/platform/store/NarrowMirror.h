#pragma once
// The narrow table of a class (folded texts and mirrored properties, one row per object) held
// in memory, and the queries it can answer alone: "[cd]" text tests on folded properties and
// comparisons on mirrored numbers, combined with AND, OR and NOT, sorted by mirrored
// properties. A search over tens of thousands of packages then scans a few compact buffers
// instead of SQLite rows, and never touches the wide rows of the class's own table.
//
// Answers follow the SQL the predicate compiles to, NULL rules included. Anything else is left
// to SQL (the answer is nothing).

#include "platform/store/ObjectSchema.h"
#include "platform/store/Predicate.h"
#include "platform/store/Results.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class NarrowMirror {
public:
    // Texts of one column, one after another, each preceded by a zero byte; `starts[i]` is where
    // row i's text begins and `starts[i + 1] - 1` where it ends.
    struct TextColumn {
        std::string bytes;
        std::vector<std::uint32_t> starts;
        std::vector<std::uint8_t> present;
        // Each text's first eight bytes as one number (zeros after a shorter text): two texts
        // whose numbers differ are ordered by them, so sorting thousands of rows mostly
        // compares numbers instead of reaching into the texts.
        std::vector<std::uint64_t> prefixes;
        std::string_view at(std::size_t row) const { return {bytes.data() + starts[row], starts[row + 1] - 1 - starts[row]}; }
        int compareRows(std::size_t a, std::size_t b) const
        {
            if (prefixes[a] != prefixes[b])
                return prefixes[a] < prefixes[b] ? -1 : 1;
            return at(a).compare(at(b));
        }
        void add(const char* text, std::size_t size); // null: no value
        void finish(); // after the last row
        void computePrefixes();
    };
    struct NumberColumn {
        std::vector<std::int64_t> values;
        std::vector<std::uint8_t> present;
    };
    // The columns a query reads, by property name.
    struct Columns {
        std::set<std::string> folded, texts, numbers;
        bool empty() const { return folded.empty() && texts.empty() && numbers.empty(); }
    };

    std::uint64_t version = 0; // of the class when the rows were read
    std::shared_ptr<const std::vector<std::int64_t>> rowIds;
    // Only the columns some query needed so far; each is read once.
    std::map<std::string, std::shared_ptr<const TextColumn>> folded; // folded texts
    std::map<std::string, std::shared_ptr<const TextColumn>> texts;  // mirrored strings
    std::map<std::string, std::shared_ptr<const NumberColumn>> numbers; // mirrored integers and booleans

    // Every row in the order of a list of sort descriptors, kept once a query matching many
    // rows has needed it: each later query in that order only picks its rows out of it instead
    // of sorting them. Shared by the copies that add columns to the same rows.
    struct Orders {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> byKeys;
        std::map<std::string, std::vector<SortDescriptor>> asked; // every order a query wanted
    };
    std::shared_ptr<Orders> orders = std::make_shared<Orders>();

    // All of it as values to keep in the store's file, by name: "rows" (the row ids and the
    // orders made so far) and one per column ("folded:", "text:" or "number:" and its property),
    // so a reader takes only the columns it needs. A value that is not one whole, consistent
    // part gives nothing: rows from `rowsFromSerialized`, false from `addSerializedColumn`,
    // which also refuses a column that `allowed` (the columns the class has now) does not name.
    std::map<std::string, std::string> serializedParts() const;
    static std::shared_ptr<NarrowMirror> rowsFromSerialized(std::string_view data);
    bool addSerializedColumn(const std::string& part, std::string_view data, const Columns& allowed);
    static std::string partName(int kind, const std::string& property); // 0 folded, 1 text, 2 number

    // The columns the query needs, or nothing when some part of it needs SQL.
    static std::optional<Columns> columnsFor(const ClassSchema& schema, const PredicateNode& predicate, const std::vector<SortDescriptor>& sort);
    // Those of `needed` this mirror does not hold yet.
    Columns missing(const Columns& needed) const;

    // The row ids matching the predicate in the order of the descriptors (then by row id), or
    // nothing when some part of the query needs SQL or a column is not read yet; a column
    // found to be needed only on the way (to order texts that fold alike) is put in `wanted`.
    std::optional<std::vector<std::int64_t>> query(const ClassSchema& schema, const PredicateNode& predicate,
        const std::vector<SortDescriptor>& sort, Columns* wanted = nullptr) const;

private:
    // One byte per row: 1 where the row matches. With `within`, only its rows are worked out
    // (the others are 0): the later conditions of a conjunction look at the rows the earlier
    // ones left, a few hundred of tens of thousands after a search.
    std::optional<std::vector<std::uint8_t>> evaluate(const ClassSchema& schema, const PredicateNode& node, const std::vector<std::uint8_t>* within) const;
    std::optional<std::vector<std::uint8_t>> compare(const ClassSchema& schema, const PredicateNode& node, const std::vector<std::uint8_t>* within) const;
};

} // namespace tessaline
