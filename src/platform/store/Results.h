#pragma once
// Live query results of an ObjectStore. A result re-runs its query whenever the store changed
// the queried class since the result was last read, so it always shows committed data (and,
// on the writing thread inside a write, the data written so far). One result object belongs to
// one thread at a time.

#include "platform/Value.h"
#include "platform/ZPError.h"
#include "platform/store/ObjectSchema.h"
#include "platform/store/Predicate.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ObjectStore;

struct SortDescriptor {
    std::string keyPath;
    bool ascending = true;
};

struct ResultsChange {
    bool initial = false;         // the first delivery after registration
    std::optional<ZPError> error; // the results' query failed
};

// Keeps a change notification alive; destroying or invalidating it stops the deliveries.
class NotificationToken {
public:
    NotificationToken() = default;
    explicit NotificationToken(std::shared_ptr<void> state)
        : m_state(std::move(state))
    {
    }
    void invalidate() { m_state.reset(); }
    bool isValid() const { return m_state != nullptr; }

private:
    std::shared_ptr<void> m_state;
};

class ObjectResults {
public:
    ObjectResults() = default;

    const std::string& className() const { return m_className; }
    // The query's failure: a predicate that does not parse or does not fit the class.
    const std::optional<ZPError>& error() const { return m_error; }

    std::size_t count() const;
    bool empty() const { return count() == 0; }
    // The object at an index; nothing when out of range (or deleted meanwhile on another thread).
    std::optional<StoredObject> at(std::size_t index) const;
    std::optional<StoredObject> first() const { return at(0); }
    std::optional<StoredObject> last() const;
    // Row ids in result order.
    std::vector<std::int64_t> rowIds() const;

    ObjectResults sorted(const std::string& keyPath, bool ascending = true) const;
    ObjectResults sorted(std::vector<SortDescriptor> descriptors) const;
    // The objects of these results that also match the predicate.
    ObjectResults filtered(std::string_view format, std::vector<Value> arguments = {}) const;
    // One property of every object, in result order.
    std::vector<Value> values(const std::string& property) const;
    // The distinct values of a property, in the order of their first appearance in the results.
    std::vector<Value> distinctValues(const std::string& property) const;
    // Several properties of every object, one row per object in result order, read in one pass
    // (a list builds its sections from one query this way).
    std::vector<std::vector<Value>> valueRows(const std::vector<std::string>& properties) const;

    // Calls `block` on the main queue: once soon after registration (initial), then after every
    // committed write that changed the class of these results.
    NotificationToken addNotificationBlock(std::function<void(const ObjectResults&, const ResultsChange&)> block) const;

private:
    friend class ObjectStore;
    friend class WriteTransaction;
    void evaluate() const;
    std::string orderBy() const;

    std::shared_ptr<const ObjectStore> m_store;
    std::string m_className;
    Predicate m_predicate;
    CompiledPredicate m_where;
    std::vector<SortDescriptor> m_sort;
    std::optional<ZPError> m_error;

    mutable std::vector<std::int64_t> m_rows;
    mutable std::uint64_t m_seenVersion = UINT64_MAX;
};

// Results of an object class T (T::className(), T::fromStored(const StoredObject&)).
template<typename T> class Results {
public:
    Results() = default;
    explicit Results(ObjectResults results)
        : m_results(std::move(results))
    {
    }

    const ObjectResults& untyped() const { return m_results; }
    const std::optional<ZPError>& error() const { return m_results.error(); }
    std::size_t count() const { return m_results.count(); }
    bool empty() const { return m_results.empty(); }
    std::optional<T> at(std::size_t index) const { return convert(m_results.at(index)); }
    // The object at an index (a default object when the index is out of range).
    T operator[](std::size_t index) const { return at(index).value_or(T()); }
    std::optional<T> first() const { return convert(m_results.first()); }
    std::optional<T> last() const { return convert(m_results.last()); }

    Results sorted(const std::string& keyPath, bool ascending = true) const { return Results(m_results.sorted(keyPath, ascending)); }
    Results sorted(std::vector<SortDescriptor> descriptors) const { return Results(m_results.sorted(std::move(descriptors))); }
    Results filtered(std::string_view format, std::vector<Value> arguments = {}) const { return Results(m_results.filtered(format, std::move(arguments))); }
    std::vector<Value> values(const std::string& property) const { return m_results.values(property); }
    std::vector<Value> distinctValues(const std::string& property) const { return m_results.distinctValues(property); }
    std::vector<std::vector<Value>> valueRows(const std::vector<std::string>& properties) const { return m_results.valueRows(properties); }

    NotificationToken addNotificationBlock(std::function<void(const Results&, const ResultsChange&)> block) const
    {
        return m_results.addNotificationBlock([block = std::move(block)](const ObjectResults& results, const ResultsChange& change) {
            block(Results(results), change);
        });
    }

    // Iteration reads the objects one by one, live.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;
        Iterator(const Results* results, std::size_t index)
            : m_results(results)
            , m_index(index)
        {
        }
        T operator*() const { return (*m_results)[m_index]; }
        Iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator==(const Iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const Iterator& other) const { return m_index != other.m_index; }

    private:
        const Results* m_results;
        std::size_t m_index;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count()); }

private:
    static std::optional<T> convert(const std::optional<StoredObject>& stored)
    {
        if (!stored)
            return std::nullopt;
        return T::fromStored(*stored);
    }
    ObjectResults m_results;
};

} // namespace tessaline
