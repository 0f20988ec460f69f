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
    // The query's failure: a predicate that does not parse or does not fit the class, or a
    // reading of it that failed (the results then hold no objects, never part of them).
    const std::optional<ZPError>& error() const { return m_error ? m_error : m_readError; }

    std::size_t count() const;
    bool empty() const { return count() == 0; }
    // The object at an index; nothing when out of range (or deleted meanwhile on another thread).
    std::optional<StoredObject> at(std::size_t index) const;
    std::optional<StoredObject> first() const { return at(0); }
    std::optional<StoredObject> last() const;
    // Row ids in result order.
    std::vector<std::int64_t> rowIds() const;
    // The object stored under a row id of these results' class; nothing once it was deleted.
    std::optional<StoredObject> objectAtRow(std::int64_t rowId) const;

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
    // Records read ahead for a reader walking the results in order (see at()), valid while the
    // class is at `version`; a copy of the results starts without them.
    struct ReadAhead {
        ReadAhead() = default;
        ReadAhead(const ReadAhead&) {}
        ReadAhead& operator=(const ReadAhead&)
        {
            clear();
            return *this;
        }
        void clear()
        {
            rows.clear();
            first = 0;
            next = SIZE_MAX;
            size = 0;
        }
        std::uint64_t version = 0;
        std::size_t first = 0; // the index of rows[0] in the results
        std::size_t next = SIZE_MAX; // the index a walk in order asks for next
        std::size_t size = 0; // of the last batch
        std::vector<std::pair<std::int64_t, std::optional<StoredObject>>> rows;
    };
    mutable ReadAhead m_readAhead;
    mutable std::optional<ZPError> m_readError; // of the last reading; cleared by one that succeeds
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

    // A loop walks the objects that matched when it began, whatever is written meanwhile (by
    // the loop itself or by another thread): the result's rows are taken once, at begin().
    // Each object is read when the loop reaches it; one deleted in between is passed over, so
    // a loop never sees an object that is not stored. The results themselves stay live.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        Iterator() = default;
        Iterator(const ObjectResults& results, std::shared_ptr<const std::vector<std::int64_t>> rows)
            : m_results(&results)
            , m_rows(std::move(rows))
        {
            settle();
        }
        const T& operator*() const { return *m_current; }
        const T* operator->() const { return &*m_current; }
        Iterator& operator++()
        {
            ++m_index;
            settle();
            return *this;
        }
        bool atEnd() const { return !m_rows || m_index >= m_rows->size(); }
        bool operator==(const Iterator& other) const
        {
            if (atEnd() || other.atEnd())
                return atEnd() == other.atEnd();
            return m_rows == other.m_rows && m_index == other.m_index;
        }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        // Stops on the next row of the snapshot whose object is still stored.
        void settle()
        {
            m_current.reset();
            for (; !atEnd(); ++m_index) {
                if (auto stored = m_results->objectAtRow((*m_rows)[m_index])) {
                    m_current = T::fromStored(std::move(*stored));
                    return;
                }
            }
        }
        const ObjectResults* m_results = nullptr;
        std::shared_ptr<const std::vector<std::int64_t>> m_rows;
        std::size_t m_index = 0;
        std::optional<T> m_current;
    };
    Iterator begin() const { return Iterator(m_results, std::make_shared<const std::vector<std::int64_t>>(m_results.rowIds())); }
    Iterator end() const { return Iterator(); }

private:
    // The record read is the caller's alone: its texts are moved into the object, not copied
    // (a package record carries its whole stanza).
    static std::optional<T> convert(std::optional<StoredObject>&& stored)
    {
        if (!stored)
            return std::nullopt;
        return T::fromStored(std::move(*stored));
    }
    ObjectResults m_results;
};

} // namespace tessaline
