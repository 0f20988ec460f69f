#pragma once
// What the object store's source files share: connections and their statements, what is kept
// per class, the store's state, and values as columns hold them. Only those files include it.

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/store/NarrowMirror.h"
#include "platform/store/ObjectStore.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaline {

namespace objectstore {

// One SQLite connection with its prepared statements; used by one thread at a time.
class Connection {
public:
    ~Connection()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        if (db)
            sqlite3_close_v2(db);
    }

    sqlite3_stmt* prepare(const std::string& sql, std::string& error)
    {
        if (auto it = m_statements.find(sql); it != m_statements.end())
            return it->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            error = std::string(sqlite3_errmsg(db)) + " in: " + sql;
            sqlite3_finalize(statement);
            return nullptr;
        }
        m_statements.emplace(sql, statement);
        return statement;
    }

    bool exec(const std::string& sql, std::string& error)
    {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    // For the fixed statements of an object class, whose texts live as long as the store: found
    // by the text's address instead of hashing the whole text for every row written.
    sqlite3_stmt* prepareFixed(const std::string& sql, std::string& error)
    {
        if (auto it = m_fixed.find(&sql); it != m_fixed.end())
            return it->second;
        auto* statement = prepare(sql, error);
        if (statement)
            m_fixed.emplace(&sql, statement);
        return statement;
    }

    void forget()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
        m_fixed.clear();
    }

    sqlite3* db = nullptr;
    // Its page cache was grown to hold the records of a screen walking query results.
    bool walksResults = false;

private:
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    std::unordered_map<const std::string*, sqlite3_stmt*> m_fixed;
};

// Values kept with the data: change counts per class and what the application notes.
constexpr const char* kMetadataTable = "\"tessaline__metadata\"";
constexpr const char* kChangeCountPrefix = "changes:";
constexpr const char* kNotePrefix = "note:";
// A copy of a class's narrow table and the change count it was read at.
constexpr const char* kSearchCopyPrefix = "search copy:";
constexpr const char* kSearchCopyStampPrefix = "search copy stamp:";
// The schema the file's tables were last brought in line with, and the file's schema cookie then.
constexpr const char* kSchemaNoteKey = "schema";
// Beside the file: its identity, size and times as the last clean close left them.
constexpr const char* kCleanCloseSuffix = "-checked";
std::string fileStamp(const std::string& path);
// The file is no longer vouched for by its last clean close.
void forgetCleanClose(const std::string& path);
// Smaller narrow tables are read row by row in about a millisecond: no copy is kept unasked.
constexpr std::size_t kRowsWorthASearchCopy = 4096;

// Resets a cached statement when the scope ends, so it can be used again.
class Reset {
public:
    explicit Reset(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    ~Reset()
    {
        if (m_statement) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }

private:
    sqlite3_stmt* m_statement;
};

// A read transaction on a reading connection, ended however the reading ends: the statements
// read in it see one state of the file and share one taking of the file's read lock, which
// costs system calls. Opens nothing on a connection already inside a transaction (a writer's).
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& connection)
        : m_connection(connection)
    {
        m_open = step("BEGIN");
    }
    ~ReadTransaction()
    {
        std::string ignored;
        if (m_open && !step("COMMIT"))
            m_connection.exec("ROLLBACK", ignored);
    }
    explicit operator bool() const { return m_open; }

private:
    bool step(const char* sql)
    {
        std::string ignored;
        auto* statement = m_connection.prepare(sql, ignored);
        if (!statement)
            return false;
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        return rc == SQLITE_DONE;
    }

    Connection& m_connection;
    bool m_open = false;
};

std::unique_ptr<Connection> openConnection(const std::string& path, std::string& error);
std::string sqlLiteral(const Value& value);
// `copy` false: the value outlives the statement's next step, so SQLite may read it in place.
bool bindValue(sqlite3_stmt* statement, int index, const Value& value, bool copy = true);
// Reads a column by the type of its property (or by its stored type when there is none).
Value readColumn(sqlite3_stmt* statement, int index, const PropertySchema* property);

// A string list is kept packed in one column of its owner's row: each element as its length
// (7 bits a byte, low bits first) and its bytes. An empty list is NULL. One row per package
// instead of one per element is most of what a refresh writes.
void appendPacked(std::vector<std::uint8_t>& packed, std::string_view text);
Value packedList(const Value& list);
Value readPackedList(sqlite3_stmt* statement, int index);

// The value a property gets from the caller's values, or its default; fails for a value of
// the wrong kind or a missing required value.
std::optional<std::string> checkValue(const PropertySchema& property, const Value& value);
Value storedForm(const PropertySchema& property, const Value& value);

// What the store keeps per class: its schema and the SQL built from it.
struct ClassInfo {
    ClassSchema schema;
    std::vector<const PropertySchema*> scalars;
    std::vector<const PropertySchema*> stringLists;
    std::vector<const PropertySchema*> objectLists;
    std::string table, listsTable, linksTable;
    std::string selectColumns; // rowid, the scalars, then the string lists (packed)
    // The scalars and string lists by name, each with its column in selectColumns: a record's
    // values are added to its map in the map's own order, each at its end.
    struct ReadColumn {
        const PropertySchema* property;
        int column;
        bool list;
    };
    std::vector<ReadColumn> columnsByName;
    std::string insertSql, rowIdByKeySql, replaceRowSql;
    // Folded copies of "[cd]"-searched texts live in a narrow table of their own, so a search
    // scans them instead of every row with its whole stanza.
    std::vector<const PropertySchema*> folded;
    std::vector<const PropertySchema*> mirrored; // copied as they are into the same table
    std::string foldedTable, refoldSql, refoldRowSql, insertFoldedSql;
    bool hasNarrowTable() const { return !folded.empty() || !mirrored.empty(); }
    std::string selectByRowIdSql, selectByKeySql, readLinksSql;
    std::string clearLinkSql, insertLinkSql;
    std::set<std::string> related; // classes whose objects change with this class's
    std::vector<TypedRow::Slot> slots; // every property, in the schema's order
};

// A registered notification block (see ObjectStoreNotifications.cpp).
struct Observer;

struct WritingThread {
    const ObjectStore::State* store;
    Connection* connection;
};
// The write transactions running on this thread, one per store.
extern thread_local std::vector<WritingThread> t_writing;

} // namespace objectstore

struct ObjectStore::State {
    StoreConfiguration configuration;
    std::map<std::string, objectstore::ClassInfo> classes;
    std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> versions;

    std::mutex writeMutex;
    // Writes from the main thread waiting for the writer, which long writes give way to.
    std::atomic<int> mainWritersWaiting { 0 };
    std::mutex giveWayMutex;
    std::condition_variable giveWayCondition;
    std::unique_ptr<objectstore::Connection> writer;
    std::set<std::string> changed; // by the running write

    std::mutex poolMutex;
    std::vector<std::unique_ptr<objectstore::Connection>> idle;
    std::size_t borrowed = 0; // reading connections in use, under poolMutex
    std::condition_variable returned;

    std::mutex observersMutex;
    std::vector<std::pair<std::string, std::weak_ptr<objectstore::Observer>>> observers;

    std::atomic<bool> checkpointPending { false };
    std::atomic<bool> damaged { false };
    // The opening found the file whole (or vouched for by its last clean close) and finished.
    bool openedWhole = false;

    ZPError damagedError() const
    {
        auto error = makeStoreError(ObjectStoreError::Damaged, "The object store " + configuration.path + " is damaged");
        error.userInfo["path"] = Value(configuration.path);
        return error;
    }

    // A result code of a failed step: damage of the file stops the store for good and tells
    // its owner, once.
    void noteFailure(int rc) const
    {
        rc &= 0xff;
        if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB)
            return;
        auto& self = const_cast<State&>(*this);
        if (self.damaged.exchange(true))
            return;
        objectstore::forgetCleanClose(configuration.path);
        const ZPError error = damagedError();
        ZPLog("%s", error.localizedDescription.c_str());
        if (auto handler = configuration.damageHandler)
            Dispatch::global().async([handler, error] { handler(error); });
    }

    // Narrow tables held in memory for searches, each as of the class version it was read at.
    std::mutex mirrorsMutex;
    std::map<std::string, std::shared_ptr<const NarrowMirror>> mirrors;
    std::atomic<bool> searchCopyPending { false };
    std::atomic<bool> searchCopyKept { false }; // a search found a copy in the file, current or not
    std::atomic<bool> searchCopyUnusable { false }; // ... and could not read it: it is written anew
    std::atomic<bool> searchRowsWritten { false }; // this session wrote a class that has a search table

    objectstore::Connection* writingConnection() const
    {
        for (const auto& entry : objectstore::t_writing) {
            if (entry.store == this)
                return entry.connection;
        }
        return nullptr;
    }

    const objectstore::ClassInfo* info(const std::string& className) const
    {
        auto it = classes.find(className);
        return it == classes.end() ? nullptr : &it->second;
    }

    std::uint64_t version(const std::string& className) const
    {
        auto it = versions.find(className);
        return it == versions.end() ? 0 : it->second->load();
    }

    void bump(const std::string& className)
    {
        if (auto it = versions.find(className); it != versions.end())
            it->second->fetch_add(1);
    }

    void markChanged(const objectstore::ClassInfo& info)
    {
        if (info.hasNarrowTable())
            searchRowsWritten = true;
        changed.insert(info.schema.name);
        bump(info.schema.name);
        for (const auto& other : info.related) {
            changed.insert(other);
            bump(other);
        }
    }
};

namespace objectstore {

// A connection for reading: the writer's own on a thread inside a write (so it sees what it
// wrote), otherwise one from the pool.
class ReadScope {
public:
    explicit ReadScope(const ObjectStore::State& state)
        : m_state(const_cast<ObjectStore::State&>(state))
    {
        if ((m_connection = m_state.writingConnection()))
            return;
        {
            std::lock_guard lock(m_state.poolMutex);
            // A damaged store opens nothing more: its file is about to be replaced.
            if (m_state.damaged)
                return;
            ++m_state.borrowed;
            m_borrowing = true;
            if (!m_state.idle.empty()) {
                m_owned = std::move(m_state.idle.back());
                m_state.idle.pop_back();
            }
        }
        if (!m_owned) {
            std::string error;
            m_owned = openConnection(m_state.configuration.path, error);
            if (!m_owned)
                ZPLog("Cannot open a reading connection to %s: %s", m_state.configuration.path.c_str(), error.c_str());
            // Each reading connection of the pool keeps its own page cache, and a refresh of many
            // sources has a dozen of them looking records up at once: at SQLite's default of 2 MiB
            // each they held more than the whole refresh. Their reads are lookups by key and
            // scans, which the system's file cache answers nearly as fast.
            else
                sqlite3_exec(m_owned->db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
        }
        m_connection = m_owned.get();
    }
    ~ReadScope()
    {
        if (!m_borrowing)
            return;
        std::lock_guard lock(m_state.poolMutex);
        if (m_owned) {
            if (m_state.damaged)
                m_owned.reset();
            else
                m_state.idle.push_back(std::move(m_owned));
        }
        --m_state.borrowed;
        m_state.returned.notify_all();
    }
    Connection* operator->() const { return m_connection; }
    explicit operator bool() const { return m_connection != nullptr; }
    Connection& connection() const { return *m_connection; }

private:
    ObjectStore::State& m_state;
    Connection* m_connection = nullptr;
    std::unique_ptr<Connection> m_owned;
    bool m_borrowing = false;
};

// Reads the scalar values of the row the statement stands on; column 0 is the rowid.
StoredObject readScalars(sqlite3_stmt* statement, const ClassInfo& info);
std::optional<StoredObject> readObject(const ObjectStore::State& state, Connection& connection, const ClassInfo& info, bool byRowId, const Value& key);

// The rows of a query from the class's narrow table held in memory, when that table can
// answer it alone.
std::optional<std::vector<std::int64_t>> answerFromNarrowMirror(const std::shared_ptr<const ObjectStore>& store, const ObjectStore::State& constState,
    const ClassInfo& info, std::uint64_t version, Connection& connection, const Predicate& predicate, const std::vector<SortDescriptor>& sort);

// Tells the observers of the changed classes, on the main queue, after a committed write.
void notifyObservers(ObjectStore::State& state, const std::set<std::string>& changed);

} // namespace objectstore

} // namespace tessaline
