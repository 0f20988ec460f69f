#pragma once
// The object database: object classes kept as tables of one SQLite file (WAL mode), read
// through live query results and changed only inside write transactions.
//
// Threads: any thread may read; one write transaction runs at a time and a second writer waits
// for it; readers never wait for a writer (each reads the last committed state). Change
// notifications run on the main queue.

#include "platform/Value.h"
#include "platform/ZPError.h"
#include "platform/store/ObjectSchema.h"
#include "platform/store/Predicate.h"
#include "platform/store/Results.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace tessaline {

class ObjectStore;
class Migration;
class WriteTransaction;

// One new object written straight from typed fields: each persisted property is bound to the
// class's prepared insert as it is given, in the order of the class's schema, with no
// dictionary of values in between. Bulk writes (the thousands of package records of a refresh)
// use it through WriteTransaction::insertFields; the given strings must outlive insert().
class TypedRow {
public:
    TypedRow(WriteTransaction& transaction, const std::string& className);
    ~TypedRow();
    TypedRow(const TypedRow&) = delete;
    TypedRow& operator=(const TypedRow&) = delete;

    void field(const std::optional<std::string>& value);
    void field(const std::string& value);
    void field(const std::optional<bool>& value);
    void field(bool value);
    void field(const std::optional<std::int64_t>& value);
    void field(std::int32_t value);
    void field(const std::optional<Date>& value);
    void field(const Date& value);
    void field(const std::vector<std::string>& value);
    // An object list: its elements are written after the row, each linked with linkElement.
    template<typename Element> void field(const std::vector<Element>&) { objectListField(); }

    // Stores the row (and its narrow search row); fails on a missing required value, a field of
    // the wrong kind or out of order, or a primary key already stored.
    std::optional<ZPError> insert(std::int64_t& rowId);

    // How a property is bound: its parameter in the insert and in the narrow row's insert (0: not there).
    struct Slot {
        const PropertySchema* property = nullptr;
        int column = 0;
        int narrow = 0; // its folded copy
        int mirror = 0; // its copy as it is
        Value storedDefault;
    };

private:
    void objectListField();
    // The next property's slot when it has the given type; records the failure otherwise.
    const Slot* next(PropertyType type);
    void bindNull(const Slot& slot);
    void bindText(const Slot& slot, const std::string& text);
    void bindInteger(const Slot& slot, std::int64_t value);
    void bindDouble(const Slot& slot, double value);

    WriteTransaction& m_transaction;
    const void* m_info = nullptr; // the store's description of the class
    const std::vector<Slot>* m_slots = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_narrow = nullptr;
    std::size_t m_next = 0;
    std::optional<ZPError> m_failure;
    std::vector<std::uint8_t> m_packed;
};

struct StoreConfiguration {
    std::string path;
    std::uint64_t schemaVersion = 0;
    Schema schema;
    // Runs once, inside the opening transaction, when the file was written with an older schema
    // version; the tables already have the new schema's columns.
    std::function<void(Migration&)> migration;
    // Asked at opening with the file's total and used bytes; true compacts the file.
    std::function<bool(std::uint64_t totalBytes, std::uint64_t usedBytes)> shouldCompactOnLaunch;
    // Called once, on a background queue, when a read or write after opening finds the file
    // damaged. From then on the store refuses every read (empty results carrying the error) and
    // every write; the owner replaces it with a fresh store.
    std::function<void(const ZPError&)> damageHandler;
};

// What a write transaction offers. Every operation reports its failure; after a failure the
// whole transaction is rolled back when the block returns.
class WriteTransaction {
public:
    // Adds a new object. An object whose primary key is already stored is refused.
    std::optional<ZPError> add(const std::string& className, const Dictionary& values);
    // Adds the object, or replaces every property of the stored one with the same primary key
    // (or, for classes without one, the same row id when `rowId` is not 0). Properties missing
    // from `values` get their defaults.
    std::optional<ZPError> addOrUpdate(const std::string& className, const Dictionary& values, std::int64_t rowId = 0);
    // Changes the given properties of one object (by primary key, or by row id).
    std::optional<ZPError> update(const std::string& className, const Value& primaryKey, const Dictionary& changes);
    std::optional<ZPError> updateRow(const std::string& className, std::int64_t rowId, const Dictionary& changes);
    // Changes the given properties of every object of the results.
    std::optional<ZPError> update(const ObjectResults& results, const Dictionary& changes);
    // Deletes one object, every object of the results, or every object of a class. Objects of
    // their object lists go with them.
    std::optional<ZPError> remove(const std::string& className, const Value& primaryKey);
    std::optional<ZPError> removeRow(const std::string& className, std::int64_t rowId);
    std::optional<ZPError> remove(const ObjectResults& results);
    std::optional<ZPError> removeAll(const std::string& className);
    // Keeps a short text under a key of the caller's, committed (or not) with the rest of the
    // transaction; changes no object class.
    std::optional<ZPError> setNoteValue(const std::string& key, const std::string& value);
    // The row id that the last add or addOrUpdate stored.
    std::int64_t lastRowId() const { return m_lastRowId; }
    // Discards everything written so far when the block returns.
    void cancel() { m_cancelled = true; }
    // In a write that gives way (ObjectStore::writeGivingWay): true when a write from the main
    // thread is waiting. The block should then return at once; what it wrote is discarded and
    // it runs again from the start once the main thread's writes are done. Always false in an
    // ordinary write.
    bool shouldGiveWay();

    // Typed forms for object classes (T::className(), T::schema(), toDictionary(), rowId).
    template<typename T> std::optional<ZPError> add(const T& object) { return add(T::className(), object.toDictionary()); }
    template<typename T> std::optional<ZPError> addOrUpdate(const T& object) { return addOrUpdate(T::className(), object.toDictionary(), object.rowId); }
    template<typename T> std::optional<ZPError> removeObject(const T& object)
    {
        return T::schema().primaryKey.empty() ? removeRow(T::className(), object.rowId)
                                               : remove(T::className(), object.toDictionary()[T::schema().primaryKey]);
    }
    template<typename T> std::optional<ZPError> remove(const Results<T>& results) { return remove(results.untyped()); }

    // Adds a new object (refused when its primary key is stored) with the elements of its
    // object lists, each member bound straight to the store's statements (see TypedRow): the
    // path for writing many objects at once. `rowId`, when given, receives the new row's id.
    template<typename T> std::optional<ZPError> insertFields(const T& object, std::int64_t* rowId = nullptr)
    {
        std::int64_t owner = 0;
        {
            TypedRow row(*this, T::className());
            T::visitProperties(object, [&](const char*, const auto& member) { row.field(member); });
            if (auto error = row.insert(owner))
                return error;
        }
        std::optional<ZPError> failure;
        T::visitProperties(object, [&](const char* name, const auto& member) {
            using Member = std::decay_t<decltype(member)>;
            if constexpr (requires { Member::value_type::className(); }) {
                std::int64_t position = 0;
                for (const auto& element : member) {
                    std::int64_t target = 0;
                    if (failure || (failure = insertFields(element, &target)))
                        return;
                    failure = linkElement(T::className(), owner, name, position++, target);
                }
            }
        });
        if (failure)
            return failure;
        m_lastRowId = owner;
        if (rowId)
            *rowId = owner;
        return std::nullopt;
    }
    // Puts the object at `target` at `position` of the owner's object list `property`.
    std::optional<ZPError> linkElement(const std::string& className, std::int64_t owner, const char* property, std::int64_t position, std::int64_t target);
    template<typename T> std::optional<ZPError> update(const Results<T>& results, const Dictionary& changes) { return update(results.untyped(), changes); }

private:
    friend class ObjectStore;
    friend class Migration;
    friend class TypedRow;
    explicit WriteTransaction(ObjectStore& store)
        : m_store(store)
    {
    }
    std::optional<ZPError> note(std::optional<ZPError> error);

    ObjectStore& m_store;
    std::optional<ZPError> m_failure;
    bool m_cancelled = false;
    bool m_canGiveWay = false;
    bool m_gaveWay = false;
    std::int64_t m_lastRowId = 0;
};

// Given to the migration block when an older file is opened.
class Migration {
public:
    std::uint64_t oldSchemaVersion() const { return m_oldVersion; }
    std::uint64_t newSchemaVersion() const { return m_newVersion; }
    // Calls `block` for every object of the class with its values as the old schema stored them
    // (every column the table had before opening) and its values under the new schema; changes
    // made to `newObject` are stored. Lists are not part of either dictionary.
    void enumerateObjects(const std::string& className, const std::function<void(const Dictionary& oldObject, Dictionary& newObject)>& block);
    // Calls `block` once for each distinct value that the scalar property holds among the
    // class's objects (absent values left out); where it answers a different value, every object
    // holding the old one gets the new one. Reads that one column, never whole objects, so it
    // suits a class of many large objects.
    void replaceValues(const std::string& className, const std::string& property, const std::function<Value(const Value&)>& block);
    // Deletes every object of the class.
    void deleteAll(const std::string& className);
    // The opening transaction, for any other change.
    WriteTransaction& transaction() { return m_transaction; }

private:
    friend class ObjectStore;
    Migration(ObjectStore& store, WriteTransaction& transaction, std::uint64_t oldVersion, std::uint64_t newVersion)
        : m_store(store)
        , m_transaction(transaction)
        , m_oldVersion(oldVersion)
        , m_newVersion(newVersion)
    {
    }
    ObjectStore& m_store;
    WriteTransaction& m_transaction;
    std::uint64_t m_oldVersion;
    std::uint64_t m_newVersion;
    std::map<std::string, std::vector<std::string>> m_oldColumns;
};

class ObjectStore : public std::enable_shared_from_this<ObjectStore> {
public:
    // Opens (creating when missing) the file of the configuration. A file that is not a
    // database or whose pages are damaged is reported (CannotOpen): the caller may delete it
    // with deleteFiles() and open again. The check of an existing file reads the structure of
    // every table, not every value, so a large store opens quickly; a file found exactly as the
    // last clean close left it is not walked again. A file whose schema was brought in line with
    // this schema and not changed since is opened without a write transaction.
    static std::variant<std::shared_ptr<ObjectStore>, ZPError> open(StoreConfiguration configuration);
    // Removes the store file and its companions (-wal, -shm, -journal, -checked); missing files
    // are fine.
    static void deleteFiles(const std::string& path);
    // Compacts a file larger than 20 MiB of which less than 80% is in use.
    static bool standardCompactionRule(std::uint64_t totalBytes, std::uint64_t usedBytes);

    // The process's default store (set once the application opened it).
    static void setDefaultStore(std::shared_ptr<ObjectStore> store);
    static std::shared_ptr<ObjectStore> defaultStore();

    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    const std::string& path() const;
    std::uint64_t schemaVersion() const;
    const ClassSchema* classSchema(const std::string& className) const;

    // Live results: every object of a class, or those matching a predicate format with its
    // arguments. A predicate that does not parse or names an unknown property gives results
    // that carry the error (logged with the format's text) and hold no objects.
    ObjectResults objects(const std::string& className) const;
    ObjectResults objects(const std::string& className, std::string_view format, std::vector<Value> arguments = {}) const;
    ObjectResults objects(const std::string& className, const Predicate& predicate) const;
    std::optional<StoredObject> objectForPrimaryKey(const std::string& className, const Value& key) const;
    std::optional<StoredObject> objectForRowId(const std::string& className, std::int64_t rowId) const;
    // The primary keys of every object of the class when it has no more than `limit` (read from
    // the key's index, not the rows); nothing when it has more or the store cannot be read.
    std::optional<std::vector<std::string>> primaryKeysUpTo(const std::string& className, std::size_t limit) const;

    template<typename T> Results<T> objects() const { return Results<T>(objects(T::className())); }
    template<typename T> Results<T> objects(std::string_view format, std::vector<Value> arguments = {}) const
    {
        return Results<T>(objects(T::className(), format, std::move(arguments)));
    }
    template<typename T> std::optional<T> objectForPrimaryKey(const Value& key) const
    {
        auto stored = objectForPrimaryKey(T::className(), key);
        return stored ? std::optional<T>(T::fromStored(std::move(*stored))) : std::nullopt;
    }

    // Runs `block` as one write transaction on the calling thread. It commits when the block
    // returns, unless an operation failed or the block cancelled or threw: then nothing of it is
    // kept and the failure is returned. A write inside a write on the same thread is refused.
    std::optional<ZPError> write(const std::function<void(WriteTransaction&)>& block);
    // The same for long writes that must never hold up the main thread (a user's action): the
    // block asks `shouldGiveWay()` between its steps and, when told to, returns; it is then
    // rolled back and run again after the main thread's writes, so it must be able to start
    // over (it gives way a bounded number of times, then runs to its end). Readers still see
    // all of it or nothing.
    std::optional<ZPError> writeGivingWay(const std::function<void(WriteTransaction&)>& block);
    bool isInWriteTransaction() const;
    // True once a read or write found the file damaged.
    bool isDamaged() const;
    // Closes every connection of a damaged store, once the reads in progress have ended, so
    // its files can be deleted and a new store opened under their names.
    void closeDamagedStore();

    // A text kept by WriteTransaction::setNoteValue, nothing when none is kept.
    std::optional<std::string> noteValue(const std::string& key) const;
    // How many committed write transactions changed objects of the class since the file was
    // created (or last migrated); kept in the file, so it outlives the process.
    std::int64_t changeCount(const std::string& className) const;
    // Keeps in the file a copy of each searched class's narrow table as it stands now, stamped
    // with the class's change count, so the first search after the next opening reads one value
    // instead of every row (a copy whose stamp is not the current count is never read). Runs by
    // itself in the background after a search read a large table row by row, and then gives up
    // while a write is running instead of waiting for it. False when a copy could not be kept.
    // A table of fewer than minimumRows rows gets no copy.
    bool saveSearchCopies(bool waitForWrites = true, std::size_t minimumRows = 0) const;

    struct FileSizes {
        std::uint64_t totalBytes = 0;
        std::uint64_t usedBytes = 0;
    };
    FileSizes fileSizes() const;

    struct State;

private:
    friend class ObjectResults;
    friend class WriteTransaction;
    friend class Migration;
    friend class TypedRow;
    ObjectStore();
    void noteCleanClose();
    void scheduleCheckpoint();
    std::optional<ZPError> writeOnce(const std::function<void(WriteTransaction&)>& block, bool canGiveWay, bool& gaveWay);

    std::unique_ptr<State> d;
};

} // namespace tessaline
