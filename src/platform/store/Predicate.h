#pragma once
// Predicate format strings as the application writes them ("sourceLocation = %@ AND
// isInstalled = 0", "name BEGINSWITH[cd] %@", "isUpdated = 1 && isHeld = 0"), parsed once with
// their arguments. A parsed predicate compiles to SQL for the store, or is evaluated over
// dictionaries for in-memory filtering. The object database's NULL rules hold in both:
// "x != 1" matches a missing x, "x = 0" does not, "NOT x BEGINSWITH 'a'" matches a missing x.

#include "platform/Value.h"
#include "platform/ZPError.h"
#include "platform/store/ObjectSchema.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaline {

inline constexpr const char* ObjectStoreErrorDomain = "com.quorvan.tessaline.store";

enum class ObjectStoreError : long {
    CannotOpen = 1,        // not a database, damaged, or unreadable
    SchemaVersionNewer = 2, // written by a newer schema than the one asked for
    InvalidPredicate = 3,
    InvalidValue = 4,      // a value that does not fit its property, a missing required value
    DuplicatePrimaryKey = 5,
    NestedWrite = 6,
    WriteFailed = 7,
    MigrationFailed = 8,
    Damaged = 9,           // the file's contents are damaged: nothing more is read or written
    ReadFailed = 10,       // a query stopped before its last row
};

ZPError makeStoreError(ObjectStoreError code, std::string description);

enum class ComparisonOperator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, BeginsWith, EndsWith, Contains };

struct PredicateNode {
    enum class Kind { And, Or, Not, Comparison, True, False };
    Kind kind = Kind::True;
    std::vector<std::shared_ptr<const PredicateNode>> children;
    // Comparison
    std::string keyPath;
    ComparisonOperator op = ComparisonOperator::Equal;
    bool caseInsensitive = false;
    bool diacriticInsensitive = false;
    Value value;
};

struct CompiledPredicate {
    std::string sql; // an SQL expression that is 0 or 1, never NULL
    std::vector<Value> bindings;
};

class Predicate {
public:
    // Parses the format, putting the arguments in place of %@, %i, %d, %ld, %lld, %f, %K in
    // order. Reports a format that does not parse, or too few arguments, with the format's text.
    static std::variant<Predicate, ZPError> parse(std::string_view format, const std::vector<Value>& arguments = {});

    // A predicate that matches everything.
    Predicate();

    const std::string& format() const { return m_format; }
    const PredicateNode& root() const { return *m_root; }

    // The SQL for objects of `schema`, a condition on its table (named by the class).
    std::variant<CompiledPredicate, ZPError> compile(const ClassSchema& schema) const;

    // Evaluates over a dictionary (a missing key is a missing value). Key paths with dots
    // descend into nested dictionaries.
    bool evaluate(const Dictionary& object) const;

    // Both predicates must hold.
    Predicate operator&&(const Predicate& other) const;

private:
    std::string m_format;
    std::shared_ptr<const PredicateNode> m_root;
};

// The column that holds the folded copy of a string property, in the class's folded table
// (one row per object, "owner" being the object's row id).
std::string foldedColumnName(const std::string& property);
std::string foldedTableName(const std::string& className);
// The column of that table that holds the plain copy of a mirrored property.
std::string mirroredColumnName(const std::string& property);
// A double-quoted SQL identifier.
std::string quoteIdentifier(const std::string& name);
// Finds a property by name, exactly or else ignoring case ("description" for "Description").
const PropertySchema* findProperty(const ClassSchema& schema, const std::string& name);

} // namespace tessaline
