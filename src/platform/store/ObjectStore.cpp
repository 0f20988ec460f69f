/*
 * Keeps objects of declared classes in one SQLite file and hands them out as dictionaries of
 * values. Opening turns each class's schema into tables, triggers and ready-made SQL, and brings
 * an existing file up to that schema in a single transaction. Queries become lists of row ids,
 * worked out on first use from a table copy in memory or else by SQL, and worked out again once
 * the class's version counter has moved. Writes run one at a time on one connection under a lock;
 * they raise those counters, commit, then queue a checkpoint and tell observers on the main
 * thread. Reads borrow connections from a pool, except on a writing thread, which reads through
 * the writer to see its own uncommitted rows. Once damage of the file is noticed, a flag that is
 * not taken back makes queries and writes fail.
 */
#include "platform/store/ObjectStore.h"

#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/store/NarrowMirror.h"
#include "platform/store/TextFolding.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

namespace tessaline {

namespace {

// One SQLite connection with its prepared statements; used by one thread at a time.
class Connection {
public:
    // The statements go before the handle: sqlite3_close_v2 on a connection that still has
    // statements only marks it for closing, and the file would stay open until the last of them
    // was finalized.
    ~Connection()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        if (db)
            sqlite3_close_v2(db);
    }

    // Compiles a text once and returns the same statement for it from then on. The connection
    // keeps ownership, so callers reset the statement (see Reset) and must not finalize it.
    // Because there is one statement per text, a second use of the same text on this connection
    // before the first has ended would disturb the first. A failure gives null and caches nothing,
    // so the next call compiles again.
    sqlite3_stmt* prepare(const std::string& sql, std::string& error)
    {
        if (auto it = m_statements.find(sql); it != m_statements.end())
            return it->second;
        sqlite3_stmt* statement = nullptr;
        // The persistent flag tells SQLite that the statement will be kept for long, so it does
        // not tie up the small fast memory meant for short-lived statements.
        if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            error = std::string(sqlite3_errmsg(db)) + " in: " + sql;
            sqlite3_finalize(statement);
            return nullptr;
        }
        m_statements.emplace(sql, statement);
        return statement;
    }

    // Runs one or several statements separated by semicolons and stops at the first that fails;
    // open() sends whole batches of CREATE and DROP this way. Rows they return are dropped.
    bool exec(const std::string& sql, std::string& error)
    {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // SQLite leaves the message null when it could not allocate one; the connection's own
            // text then stands in. Freeing a null message is harmless.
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
        // The key is an address, so the string must neither move nor be freed while the connection
        // lives. A temporary would leave its address behind, and another string placed there later
        // would be given the wrong statement. The callers pass strings of ClassInfo, which stay
        // put.
        if (auto it = m_fixed.find(&sql); it != m_fixed.end())
            return it->second;
        auto* statement = prepare(sql, error);
        if (statement)
            m_fixed.emplace(&sql, statement);
        return statement;
    }

    // Finalizes every cached statement and empties both maps together, since m_fixed points at the
    // same statements. open() calls it once the schema is settled; a caller must hold no statement
    // of this connection across it.
    void forget()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
        m_fixed.clear();
    }

    // May be set even when opening failed, because SQLite usually returns a handle that carries
    // the error; the destructor closes it in that case too.
    sqlite3* db = nullptr;

private:
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    // A second way to statements that m_statements owns; nothing is finalized through this map, or
    // it would happen twice.
    std::unordered_map<const std::string*, sqlite3_stmt*> m_fixed;
};

// Values kept with the data: change counts per class and what the application notes.
constexpr const char* kMetadataTable = "\"tessaline__metadata\"";
// Followed by the class name; the value goes up by one for each committed write that touched the
// class. Unlike the version counters in State it survives closing, which lets a kept search copy
// be checked at the next opening.
constexpr const char* kChangeCountPrefix = "changes:";
constexpr const char* kNotePrefix = "note:";
// A copy of a class's narrow table and the change count it was read at.
constexpr const char* kSearchCopyPrefix = "search copy:";
// In \"search copy stamp:\" a space follows \"copy\" where the parts have a colon, so the key
// ranges that delete a class's parts do not reach its stamp. The stamp is deleted or overwritten
// by its own key.
constexpr const char* kSearchCopyStampPrefix = "search copy stamp:";
// Smaller narrow tables are read row by row in about a millisecond: no copy is kept unasked.
constexpr std::size_t kRowsWorthASearchCopy = 4096;

// Resets a cached statement when the scope ends, so it can be used again.
class Reset {
public:
    explicit Reset(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    // Without the reset, a SELECT left before its last row would keep its read snapshot open.
    // Clearing the bindings drops pointers to text bound in place, which belongs to the caller and
    // may be gone by the next use.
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

// SQLite's memory statistics take a process-wide lock around every allocation, which a large
// write makes millions of; nothing here reads them. Only possible before SQLite starts.
const bool g_sqliteConfigured = [] {
    // Runs while the program's static objects are set up. If SQLite had already started, the call
    // would return an error and change nothing; the result is dropped because the store works the
    // same with the statistics on.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}();

// No connection maps the file: every mapped page a connection touches stays in the process's
// resident size, so a pool of connections over a store of hundreds of megabytes held it several
// times over (a 30-source refresh, the removal of a large source). SQLite's own small page
// cache and a read call per page cost the reads little.
std::unique_ptr<Connection> openConnection(const std::string& path, std::string& error)
{
    auto connection = std::make_unique<Connection>();
    // NOMUTEX means SQLite does not guard the connection itself, so the rule of one thread at a
    // time must hold: the write lock keeps it for the writer, and the pool keeps it by lending a
    // connection to one ReadScope at a time. CREATE makes a missing file.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // The handle goes straight into the Connection, so the early return closes it. The message is
    // read before that, as it lives in the handle.
    if (sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
        error = connection->db ? sqlite3_errmsg(connection->db) : "out of memory";
        return nullptr;
    }
    // Extended codes let WriteContext::run tell a duplicate key from other broken constraints.
    // They are also why other code masks a result with 0xff before comparing it with a primary
    // code.
    sqlite3_extended_result_codes(connection->db, 1);
    // Up to 30 seconds of waiting for another connection's lock, where the default would be to
    // fail at once as busy. The checkpoint sets this to zero for a moment and restores the same
    // value.
    sqlite3_busy_timeout(connection->db, 30000);
    // Sorts, temporary indexes and VACUUM's copy would otherwise go to files in the host's
    // /var/tmp or $TMPDIR, outside the device root.
    sqlite3_exec(connection->db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    // SQLite keeps functions and collations per connection. The SQL built here calls
    // tessaline_fold and sorts with the TESSALINE collation, so this comes before a connection is
    // handed to anyone.
    TextFolding::registerSqlFunctions(connection->db);
    return connection;
}

// Dates are kept as REAL seconds since 1970 and booleans as 0 or 1. An object list has no column
// in its owner's row, hence the empty text: its elements are rows of their own class, tied to the
// owner by the links table.
const char* columnType(PropertyType type)
{
    switch (type) {
    case PropertyType::String: return "TEXT";
    case PropertyType::Bool:
    case PropertyType::Int: return "INTEGER";
    case PropertyType::Double:
    case PropertyType::Date: return "REAL";
    case PropertyType::Data:
    case PropertyType::StringList: return "BLOB";
    default: return "";
    }
}

// For the places where SQL takes no parameters, such as DEFAULT clauses and trigger bodies, and
// for a few short one-off statements. What is none of the kinds tested first is written as quoted
// text.
std::string sqlLiteral(const Value& value)
{
    if (value.isNull())
        return "NULL";
    if (value.isBool())
        return value.boolValue() ? "1" : "0";
    if (value.isInteger())
        return std::to_string(value.integerValue());
    if (value.isReal())
        return std::to_string(value.doubleValue());
    if (value.isDate())
        return std::to_string(value.date()->secondsSince1970);
    std::string out = "'";
    // A quote inside the text is doubled, as SQL wants: it's becomes 'it''s'. Left single, it
    // would end the literal early.
    for (char c : value.stringValue()) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

// `copy` false: the value outlives the statement's next step, so SQLite may read it in place.
bool bindValue(sqlite3_stmt* statement, int index, const Value& value, bool copy = true)
{
    auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    int rc = SQLITE_OK;
    // Arrays and dictionaries have no form here: nothing is bound and the answer is false. Lists
    // must go through packedList first, and values of other kinds through storedForm when the
    // column expects a different kind from the one given.
    if (value.isNull())
        rc = sqlite3_bind_null(statement, index);
    else if (value.isBool())
        rc = sqlite3_bind_int64(statement, index, value.boolValue() ? 1 : 0);
    else if (value.isInteger())
        rc = sqlite3_bind_int64(statement, index, value.integerValue());
    else if (value.isReal())
        rc = sqlite3_bind_double(statement, index, value.doubleValue());
    else if (value.isDate())
        rc = sqlite3_bind_double(statement, index, value.date()->secondsSince1970);
    else if (auto* s = value.string())
        rc = sqlite3_bind_text(statement, index, s->data(), static_cast<int>(s->size()), lifetime);
    else if (auto* data = value.data())
        rc = sqlite3_bind_blob(statement, index, data->data(), static_cast<int>(data->size()), lifetime);
    else
        return false;
    return rc == SQLITE_OK;
}

// Reads a column by the type of its property (or by its stored type when there is none).
Value readColumn(sqlite3_stmt* statement, int index, const PropertySchema* property)
{
    // The type is asked before the value is fetched, because fetching may convert the value in
    // place and the type is not defined after that. NULL gives an empty Value whatever the
    // property's type.
    const int type = sqlite3_column_type(statement, index);
    if (type == SQLITE_NULL)
        return Value();
    // The declared type wins over the stored one, so an INTEGER 1 reads as true for a Bool
    // property and as 1 for an Int. The stored type decides only when the caller has no property,
    // as for a column the schema no longer has.
    const PropertyType propertyType = property ? property->type
        : type == SQLITE_INTEGER                  ? PropertyType::Int
        : type == SQLITE_FLOAT                    ? PropertyType::Double
        : type == SQLITE_BLOB                     ? PropertyType::Data
                                                  : PropertyType::String;
    switch (propertyType) {
    case PropertyType::Bool: return Value(sqlite3_column_int64(statement, index) != 0);
    case PropertyType::Int: return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
    case PropertyType::Double: return Value(sqlite3_column_double(statement, index));
    case PropertyType::Date: return Value(Date { sqlite3_column_double(statement, index) });
    case PropertyType::Data: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        return Value(Value::Data(bytes, bytes + sqlite3_column_bytes(statement, index)));
    }
    default: {
        // The text is fetched first and its size second: fetching may convert the value to UTF-8,
        // and the size is then that of the converted text. Giving the size explicitly keeps texts
        // that contain zero bytes whole.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index))));
    }
    }
}

// A string list is kept packed in one column of its owner's row: each element as its length
// (7 bits a byte, low bits first) and its bytes. An empty list is NULL. One row per package
// instead of one per element is most of what a refresh writes.
void appendPacked(std::vector<std::uint8_t>& packed, std::string_view text)
{
    // A length of 300 is written as two bytes: its low seven bits, 44, with the high bit set to
    // say that more follows (0xAC), then 300 >> 7 = 2 (0x02). The loop runs at least once, so an
    // empty text still takes one zero byte and remains an element.
    std::uint64_t length = text.size();
    do {
        packed.push_back(std::uint8_t((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
        length >>= 7;
    } while (length);
    packed.insert(packed.end(), text.begin(), text.end());
}

Value packedList(const Value& list)
{
    // A value that is no array gives NULL just as an empty list does. readPackedList turns NULL
    // back into an empty array, so an absent list and an empty one are the same once stored.
    const Array* elements = list.array();
    if (!elements || elements->empty())
        return Value();
    // Five bytes are set aside for each length, enough for 35 bits. This only sizes the
    // reservation; the lengths actually written are usually shorter.
    std::size_t size = 0;
    for (const auto& element : *elements)
        size += element.stringValue().size() + 5;
    Value::Data packed;
    packed.reserve(size);
    for (const auto& element : *elements)
        appendPacked(packed, element.stringValue());
    return Value(std::move(packed));
}

// The elements of a packed list; a damaged value ends the list where the damage begins.
Array unpackedList(const std::uint8_t* bytes, std::size_t size)
{
    Array elements;
    for (std::size_t at = 0; at < size;) {
        std::uint64_t length = 0;
        int shift = 0;
        bool ended = false;
        // Ten bytes at most (shifts 0, 7, up to 63) are taken for one length, so that damaged
        // bytes with the high bit set throughout cannot shift past the 64-bit number.
        while (at < size && shift < 64) {
            const std::uint8_t byte = bytes[at++];
            length |= std::uint64_t(byte & 0x7f) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                ended = true;
                break;
            }
        }
        // Since `at` does not exceed `size`, the subtraction cannot wrap. The bytes 02 61 62 00
        // give \"ab\" and then an empty text; if the first byte were 05, five bytes would be asked
        // for where three remain, and the list would end there with no elements.
        if (!ended || length > size - at)
            break;
        elements.emplace_back(std::string(reinterpret_cast<const char*>(bytes + at), std::size_t(length)));
        at += std::size_t(length);
    }
    return elements;
}

Value readPackedList(sqlite3_stmt* statement, int index)
{
    // A NULL column gives a null pointer, and with it a size of 0 and an empty array. That is why
    // an object read from the store has an entry for each of its string lists, even the empty
    // ones.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    return Value(unpackedList(bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(statement, index)) : 0));
}

// What the store keeps per class: its schema and the SQL built from it.
struct ClassInfo {
    // The vectors below point into this schema's properties. Once buildClassInfo has run, the
    // ClassInfo must not be copied or moved and the schema must not change; as a node of the map
    // in State it keeps its address.
    ClassSchema schema;
    // The order here is the order of the columns in the SQL: scalar i is result column i + 1
    // (column 0 is the rowid) and parameter i + 1 of the insert and the update. The string lists
    // follow in the same numbering.
    std::vector<const PropertySchema*> scalars;
    std::vector<const PropertySchema*> stringLists;
    std::vector<const PropertySchema*> objectLists;
    // linksTable holds one row per element of an object list: owner, property, position and the
    // element's row id. listsTable held string lists one element per row; packListRows moves such
    // rows into the packed columns.
    std::string table, listsTable, linksTable;
    std::string selectColumns; // rowid, the scalars, then the string lists (packed)
    // insertSql takes the scalars and then the string lists; replaceRowSql takes the same
    // parameters with the row id after them. rowIdByKeySql and selectByKeySql below stay empty for
    // a class without a primary key, so callers test for the key first.
    std::string insertSql, rowIdByKeySql, replaceRowSql;
    // Folded copies of "[cd]"-searched texts live in a narrow table of their own, so a search
    // scans them instead of every row with its whole stanza.
    std::vector<const PropertySchema*> folded;
    std::vector<const PropertySchema*> mirrored; // copied as they are into the same table
    // Three ways to fill the narrow table: refoldSql for every row at once, refoldRowSql for one
    // row read back from the class's table, and insertFoldedSql from values the caller still has
    // at hand.
    std::string foldedTable, refoldSql, refoldRowSql, insertFoldedSql;
    bool hasNarrowTable() const { return !folded.empty() || !mirrored.empty(); }
    std::string selectByRowIdSql, selectByKeySql, readLinksSql;
    std::string clearLinkSql, insertLinkSql;
    // Filled in both directions by open(): an owner names the classes of its lists, and those name
    // the owner. It reaches one step only, not the relations of a related class.
    std::set<std::string> related; // classes whose objects change with this class's
    std::vector<TypedRow::Slot> slots; // every property, in the schema's order
};

// The store holds weak pointers to it, and so do the blocks waiting on the main queue. Once its
// last owner lets go, no further call is made.
struct Observer {
    ObjectResults results;
    std::function<void(const ObjectResults&, const ResultsChange&)> block;
};

struct WritingThread {
    const ObjectStore::State* store;
    Connection* connection;
};
// The writes this thread is inside of, innermost last. It is a list with the store in each entry
// because a thread may write to one store within the write of another; a second write to the same
// store is refused.
thread_local std::vector<WritingThread> t_writing;

std::mutex g_defaultMutex;
std::shared_ptr<ObjectStore> g_defaultStore;

} // namespace

struct ObjectStore::State {
    StoreConfiguration configuration;
    // Filled by open() and only read afterwards, so lookups need no lock. `versions` follows the
    // same rule: its counters change, but they are atomic and the map itself stays as it is.
    std::map<std::string, ClassInfo> classes;
    // In-memory counters, starting from 0 at each opening. An unchanged version means that rows
    // read earlier still hold. They rise for rolled-back writes too, which the change counts in
    // the file do not.
    std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> versions;

    // Held for the whole of a write, the caller's block included. It guards `writer` and
    // `changed`, and `writer` may be null once closeDamagedStore has run.
    std::mutex writeMutex;
    // Writes from the main thread waiting for the writer, which long writes give way to.
    std::atomic<int> mainWritersWaiting { 0 };
    // mainWritersWaiting is lowered under this lock, so that a long write about to wait in
    // writeGivingWay cannot miss the wake-up between its test and its sleep.
    std::mutex giveWayMutex;
    std::condition_variable giveWayCondition;
    std::unique_ptr<Connection> writer;
    std::set<std::string> changed; // by the running write

    std::mutex poolMutex;
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t borrowed = 0; // reading connections in use, under poolMutex
    std::condition_variable returned;

    std::mutex observersMutex;
    std::vector<std::pair<std::string, std::weak_ptr<Observer>>> observers;

    // Set while a checkpoint is queued, so a burst of commits queues one and not one each.
    std::atomic<bool> checkpointPending { false };
    // Goes from false to true and stays there; a store that found damage is closed and replaced,
    // not revived.
    std::atomic<bool> damaged { false };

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
        // The low byte is the primary code: an extended code such as 267 is 11 + 256, and 267 &
        // 0xff gives 11, SQLITE_CORRUPT. Other failures, a busy file or a broken constraint for
        // instance, leave the store in use.
        rc &= 0xff;
        if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB)
            return;
        auto& self = const_cast<State&>(*this);
        // Several threads can meet the damage at once. The exchange lets the first one through and
        // turns the others back, so the log line and the handler call happen once.
        if (self.damaged.exchange(true))
            return;
        const ZPError error = damagedError();
        ZPLog("%s", error.localizedDescription.c_str());
        // The handler runs on another thread because the caller may hold the write lock or a
        // reading connection. Called from here, a handler that closes the damaged store would wait
        // for the very lock its own thread holds.
        if (auto handler = configuration.damageHandler)
            Dispatch::global().async([handler, error] { handler(error); });
    }

    // Narrow tables held in memory for searches, each as of the class version it was read at.
    std::mutex mirrorsMutex;
    // The mirrors are shared and constant: a search goes on with the one it picked while a newer
    // one takes its place in the map, so the lock covers the lookup and not the search.
    std::map<std::string, std::shared_ptr<const NarrowMirror>> mirrors;
    // At most one background save waits at a time; saveSearchCopies lowers the flag as its first
    // step.
    std::atomic<bool> searchCopyPending { false };
    std::atomic<bool> searchCopyKept { false }; // a search found a copy in the file, current or not
    std::atomic<bool> searchCopyUnusable { false }; // ... and could not read it: it is written anew
    std::atomic<bool> searchRowsWritten { false }; // this session wrote a class that has a search table

    // The writer's connection when the calling thread is inside a write to this store, otherwise
    // null. Nested-write checks and ReadScope both depend on it.
    Connection* writingConnection() const
    {
        for (const auto& entry : t_writing) {
            if (entry.store == this)
                return entry.connection;
        }
        return nullptr;
    }

    const ClassInfo* info(const std::string& className) const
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

    // Called before the rows change, so results evaluated later within the same write read again
    // and see what it has written. writeOnce raises the counters a second time at the end, for
    // readers on other threads.
    void markChanged(const ClassInfo& info)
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

namespace {

// A connection for reading: the writer's own on a thread inside a write (so it sees what it
// wrote), otherwise one from the pool.
class ReadScope {
public:
    // Callers must test the scope before using it: it is empty when the store is damaged or no
    // connection could be opened. It should be held briefly, since closeDamagedStore waits until
    // the borrowed ones are back.
    explicit ReadScope(const ObjectStore::State& state)
        : m_state(const_cast<ObjectStore::State&>(state))
    {
        // On a writing thread neither the pool nor the count of borrowed connections is touched,
        // and m_borrowing stays false so that the destructor gives nothing back.
        if ((m_connection = m_state.writingConnection()))
            return;
        {
            std::lock_guard lock(m_state.poolMutex);
            // A damaged store opens nothing more: its file is about to be replaced.
            if (m_state.damaged)
                return;
            // Counted under the lock and before any opening below, so that closeDamagedStore also
            // waits for a connection that is still being opened.
            ++m_state.borrowed;
            m_borrowing = true;
            if (!m_state.idle.empty()) {
                m_owned = std::move(m_state.idle.back());
                m_state.idle.pop_back();
            }
        }
        // Opening happens outside the pool lock, so other readers are not held up by it. The pool
        // sets no upper limit: it grows to the largest number of reads that ran at the same time.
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
        // The connection is closed or put back before the count goes down. When closeDamagedStore
        // sees the count reach zero, the connections of finished reads are therefore really
        // closed.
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
StoredObject readScalars(sqlite3_stmt* statement, const ClassInfo& info)
{
    // The statement must select info.selectColumns first, in that order. A NULL scalar gets no
    // entry in the values, which is how an absent optional value looks to callers.
    StoredObject object;
    object.rowId = sqlite3_column_int64(statement, 0);
    for (std::size_t i = 0; i < info.scalars.size(); ++i) {
        Value value = readColumn(statement, static_cast<int>(i + 1), info.scalars[i]);
        if (!value.isNull())
            object.values.emplace(info.scalars[i]->name, std::move(value));
    }
    // With three scalars, column 0 is the rowid, columns 1 to 3 are the scalars and the string
    // lists begin at column 4.
    const int firstList = static_cast<int>(info.scalars.size() + 1);
    for (std::size_t i = 0; i < info.stringLists.size(); ++i)
        object.values.emplace(info.stringLists[i]->name, readPackedList(statement, firstList + static_cast<int>(i)));
    return object;
}

// Reads the row, then each object list, calling itself for every element. An absent row and a
// failed read both give nothing; the failure is also logged and checked for damage. The key is
// bound as the caller gives it, so it should already have the kind of the column.
std::optional<StoredObject> readObject(const ObjectStore::State& state, Connection& connection, const ClassInfo& info, bool byRowId, const Value& key)
{
    std::string error;
    auto* statement = connection.prepareFixed(byRowId ? info.selectByRowIdSql : info.selectByKeySql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return std::nullopt;
    }
    std::optional<StoredObject> object;
    {
        // The scope ends the statement before the elements are read. An element of the same class
        // uses the same cached statement, which must be free by then.
        Reset reset(statement);
        bindValue(statement, 1, key);
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                ZPLog("Reading %s failed: %s", info.schema.name.c_str(), sqlite3_errmsg(connection.db));
                state.noteFailure(rc);
            }
            return std::nullopt;
        }
        object = readScalars(statement, info);
    }
    for (auto* property : info.objectLists) {
        Array elements;
        const ClassInfo* target = state.info(property->objectClass);
        if (target) {
            auto* links = connection.prepareFixed(info.readLinksSql, error);
            // The targets are gathered first and read afterwards, because reading an element may
            // need this same links statement for the element's own lists.
            std::vector<std::int64_t> targets;
            if (links) {
                Reset reset(links);
                sqlite3_bind_int64(links, 1, object->rowId);
                sqlite3_bind_text(links, 2, property->name.c_str(), -1, SQLITE_TRANSIENT);
                int rc;
                while ((rc = sqlite3_step(links)) == SQLITE_ROW)
                    targets.push_back(sqlite3_column_int64(links, 0));
                // A list that broke off half-way makes the whole object unreadable: a shortened
                // list would otherwise look like a complete one and could be written back.
                if (rc != SQLITE_DONE) {
                    state.noteFailure(rc);
                    return std::nullopt;
                }
            }
            for (auto rowId : targets) {
                // An element whose row cannot be read is left out of the list. Elements are handed
                // over as plain dictionaries, without their row ids.
                if (auto element = readObject(state, connection, *target, true, Value(rowId)))
                    elements.push_back(Value(std::move(element->values)));
            }
        }
        object->values[property->name] = Value(std::move(elements));
    }
    return object;
}

// Must run once per ClassInfo, when its schema has reached its final address: it appends to the
// vectors and stores pointers into the schema. The parameter and column order it sets is relied on
// by readScalars, bindAll, insertFolded and buildSlots.
void buildClassInfo(ClassInfo& info)
{
    const auto& schema = info.schema;
    info.table = quoteIdentifier(schema.name);
    info.listsTable = quoteIdentifier(schema.name + "__lists");
    info.linksTable = quoteIdentifier(schema.name + "__links");
    std::string columns, placeholders, assignments;
    info.selectColumns = "rowid";
    for (const auto& property : schema.properties) {
        if (property.type == PropertyType::StringList)
            info.stringLists.push_back(&property);
        else if (property.type == PropertyType::ObjectList)
            info.objectLists.push_back(&property);
        else
            info.scalars.push_back(&property);
    }
    // Keeps the three texts in step. For the columns name and size they end up as \"name, size\",
    // \"?, ?\" and \"name = ?, size = ?\" (with the names quoted), so one binding order serves
    // both the insert and the update.
    auto addColumn = [&](const std::string& column) {
        if (!columns.empty()) {
            columns += ", ";
            placeholders += ", ";
            assignments += ", ";
        }
        columns += quoteIdentifier(column);
        placeholders += "?";
        assignments += quoteIdentifier(column) + " = ?";
    };
    for (auto* property : info.scalars) {
        info.selectColumns += ", " + quoteIdentifier(property->name);
        addColumn(property->name);
    }
    for (auto* property : info.stringLists) {
        info.selectColumns += ", " + quoteIdentifier(property->name);
        addColumn(property->name);
    }
    info.foldedTable = quoteIdentifier(foldedTableName(schema.name));
    // One piece is added to each of these for every narrow column: its name, the expression that
    // fills it from the class's table, and the placeholder that fills it from a bound value.
    // Folding happens inside the SQL in both cases, so the unfolded text is what gets bound.
    std::string foldedColumns, foldedValues, foldedPlaceholders;
    for (auto* property : info.scalars) {
        if (property->folded && property->type == PropertyType::String) {
            info.folded.push_back(property);
            foldedColumns += ", " + quoteIdentifier(foldedColumnName(property->name));
            foldedValues += ", tessaline_fold(" + quoteIdentifier(property->name) + ")";
            foldedPlaceholders += ", tessaline_fold(?)";
        }
    }
    // A loop of its own after the folded one, so that mirrored columns follow the folded ones in
    // the order the slots and the rebuild check in open() expect. A property that is both folded
    // and mirrored gets two columns; one of a type other than these three gets none.
    for (auto* property : info.scalars) {
        if (property->mirrored && (property->type == PropertyType::String || property->type == PropertyType::Int || property->type == PropertyType::Bool)) {
            info.mirrored.push_back(property);
            foldedColumns += ", " + quoteIdentifier(mirroredColumnName(property->name));
            foldedValues += ", " + quoteIdentifier(property->name);
            foldedPlaceholders += ", ?";
        }
    }
    // OR REPLACE makes the same statement do for a new owner and for one that already has a narrow
    // row, so refolding needs no delete first.
    info.insertFoldedSql = "INSERT OR REPLACE INTO " + info.foldedTable + " (owner" + foldedColumns + ") VALUES (?" + foldedPlaceholders + ")";
    info.refoldSql = "INSERT OR REPLACE INTO " + info.foldedTable + " (owner" + foldedColumns + ") SELECT rowid" + foldedValues + " FROM " + info.table;
    info.refoldRowSql = info.refoldSql + " WHERE rowid = ?";
    info.insertSql = "INSERT INTO " + info.table + " (" + columns + ") VALUES (" + placeholders + ")";
    if (!schema.primaryKey.empty())
        info.rowIdByKeySql = "SELECT rowid FROM " + info.table + " WHERE " + quoteIdentifier(schema.primaryKey) + " = ?";
    info.replaceRowSql = "UPDATE " + info.table + " SET " + assignments + " WHERE rowid = ?";
    info.selectByRowIdSql = "SELECT " + info.selectColumns + " FROM " + info.table + " WHERE rowid = ?";
    if (!schema.primaryKey.empty())
        info.selectByKeySql = "SELECT " + info.selectColumns + " FROM " + info.table + " WHERE " + quoteIdentifier(schema.primaryKey) + " = ?";
    info.readLinksSql = "SELECT target FROM " + info.linksTable + " WHERE owner = ? AND property = ? ORDER BY position";
    info.clearLinkSql = "DELETE FROM " + info.linksTable + " WHERE owner = ? AND property = ?";
    info.insertLinkSql = "INSERT INTO " + info.linksTable + " (owner, property, position, target) VALUES (?, ?, ?, ?)";
}

// A required Int without a default becomes \"size INTEGER DEFAULT 0 NOT NULL\", and an optional
// String without one is just its name and TEXT. `forAlter` is for a column added to a table that
// may already have rows.
std::string columnDefinition(const PropertySchema& property, bool isPrimaryKey, bool forAlter)
{
    std::string sql = quoteIdentifier(property.name) + " " + columnType(property.type);
    // NOT NULL is spelled out because SQLite lets NULL into a primary key that is not an integer
    // one. The key gets no DEFAULT: each object must bring its own.
    if (isPrimaryKey)
        return sql + " NOT NULL PRIMARY KEY";
    const bool hasDefault = !property.defaultValue.isNull() || (!property.optional && (property.type == PropertyType::Bool || property.type == PropertyType::Int || property.type == PropertyType::Double));
    if (hasDefault) {
        const Value fallback = property.defaultValue.isNull() ? Value(0) : property.defaultValue;
        sql += " DEFAULT " + sqlLiteral(fallback);
    }
    // SQLite refuses to add a NOT NULL column without a default, as the existing rows would have
    // nothing to hold. A required String added that way therefore stays nullable in the table, and
    // checkValue is what insists on a value.
    if (!property.optional && (!forAlter || hasDefault))
        sql += " NOT NULL";
    return sql;
}

// The value a property gets from the caller's values, or its default; fails for a value of
// the wrong kind or a missing required value.
std::optional<std::string> checkValue(const PropertySchema& property, const Value& value)
{
    // Nothing returned means the value fits; a text says why it does not. A null fits an optional
    // property only, so the callers that treat a null list as empty look at the problem only when
    // the value is not null.
    if (value.isNull())
        return property.optional ? std::nullopt : std::optional<std::string>("a value is required for '" + property.name + "'");
    bool fits = false;
    switch (property.type) {
    case PropertyType::String: fits = value.isString(); break;
    case PropertyType::Bool:
    case PropertyType::Int:
    case PropertyType::Double: fits = value.isNumber(); break;
    case PropertyType::Date: fits = value.isDate() || value.isNumber(); break;
    case PropertyType::Data: fits = value.isData() || value.isString(); break;
    case PropertyType::StringList:
        fits = value.isArray();
        // One element of the wrong kind makes the whole list unfit; an empty list fits.
        if (fits) {
            for (const auto& element : *value.array())
                fits = fits && element.isString();
        }
        break;
    case PropertyType::ObjectList:
        fits = value.isArray();
        if (fits) {
            for (const auto& element : *value.array())
                fits = fits && element.isDictionary();
        }
        break;
    }
    if (!fits)
        return "a value of the wrong kind for '" + property.name + "'";
    return std::nullopt;
}

// Turns a value that checkValue accepted into the kind its column holds: a boolean into 0 or 1, a
// date into its seconds, text for a Data property into its bytes. Keys for a lookup go through it
// too, so they compare with what is stored.
Value storedForm(const PropertySchema& property, const Value& value)
{
    if (value.isNull())
        return value;
    switch (property.type) {
    case PropertyType::Bool: return Value(std::int64_t(value.boolValue() ? 1 : 0));
    case PropertyType::Int: return Value(value.integerValue());
    case PropertyType::Double: return Value(value.doubleValue());
    case PropertyType::Date: return Value(value.isDate() ? value.date()->secondsSince1970 : value.doubleValue());
    case PropertyType::Data:
        if (auto* s = value.string())
            return Value(Value::Data(s->begin(), s->end()));
        return value;
    default: return value;
    }
}

// Where TypedRow binds each property: the parameters follow the order of buildClassInfo's
// columns (scalars, then string lists) and of the narrow row (owner, folded, then mirrored).
void buildSlots(ClassInfo& info)
{
    // Take the scalars name (folded) and size (mirrored) and the string list tags. In the insert,
    // name is parameter 1, size 2 and tags 2 + 0 + 1 = 3. In the narrow row parameter 1 is the
    // owner, so name is 0 + 2 = 2 and size is 1 + 0 + 2 = 3.
    auto position = [](const std::vector<const PropertySchema*>& group, const PropertySchema* property) {
        auto it = std::find(group.begin(), group.end(), property);
        return it == group.end() ? -1 : int(it - group.begin());
    };
    info.slots.clear();
    for (const auto& property : info.schema.properties) {
        TypedRow::Slot slot;
        slot.property = &property;
        // An object list is in neither group and gets no column; TypedRow passes over it with
        // objectListField.
        if (int at = position(info.scalars, &property); at >= 0)
            slot.column = at + 1;
        else if (int at = position(info.stringLists, &property); at >= 0)
            slot.column = int(info.scalars.size()) + at + 1;
        if (int at = position(info.folded, &property); at >= 0)
            slot.narrow = at + 2;
        if (int at = position(info.mirrored, &property); at >= 0)
            slot.mirror = int(info.folded.size()) + at + 2;
        // Worked out once here, so bindNull can bind it in place for every row: the slot lives as
        // long as the store and the pointer stays good.
        slot.storedDefault = storedForm(property, property.defaultValue);
        info.slots.push_back(std::move(slot));
    }
}

// Walks the pages of every table and index of an existing file: what is damaged past the
// header shows here instead of as queries that stop half-way. Counting visits every b-tree
// page but neither decodes rows nor follows their overflow pages, so it costs a fraction of a
// full integrity check; damage it cannot see is caught by the first read that meets it.
bool checkStructure(Connection& db, std::string& error)
{
    std::vector<std::pair<std::string, std::string>> objects; // (type, name)
    {
        sqlite3_stmt* statement = nullptr;
        // A root page above zero leaves out entries with no b-tree of their own, such as virtual
        // tables. The statement is prepared directly rather than cached, as it runs once per
        // opening.
        if (sqlite3_prepare_v2(db.db, "SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('table', 'index') AND rootpage > 0", -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.db);
            sqlite3_finalize(statement);
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
            if (!type || !name || !table)
                continue;
            // The clauses decide which b-tree is walked. For a plain count SQLite may take
            // whichever index is smallest, and the others would go unread; NOT INDEXED holds it to
            // the table itself and INDEXED BY to the named index.
            if (std::string(type) == "table")
                objects.emplace_back("SELECT count(*) FROM " + quoteIdentifier(name) + " NOT INDEXED", name);
            else
                objects.emplace_back("SELECT count(*) FROM " + quoteIdentifier(table) + " INDEXED BY " + quoteIdentifier(name), name);
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db.db);
            return false;
        }
    }
    for (const auto& [sql, name] : objects) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
        // Code and message are taken before the finalize, while they still belong to this
        // statement. The error text for the caller starts with the name of the table or index.
        const int code = rc == SQLITE_ROW ? SQLITE_OK : sqlite3_extended_errcode(db.db);
        const std::string message = sqlite3_errmsg(db.db);
        sqlite3_finalize(statement);
        // Only damage fails the check (a store is reset for it): an index SQLite will not name
        // for a count, or a passing failure to read, is no sign of it.
        if (code != SQLITE_OK && ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB)) {
            error = name + ": " + message;
            return false;
        }
    }
    return true;
}

} // namespace

// --- ObjectStore ----------------------------------------------------------------------------

ObjectStore::ObjectStore()
    : d(std::make_unique<State>())
{
}

ObjectStore::~ObjectStore()
{
    // A search copy that this session's writes left out of date is renewed on closing (a read
    // of the search table and one write), so the first search after the next opening reads it;
    // a session that wrote searchable rows without searching makes one when the table is big.
    if (d && !d->damaged && d->writer) {
        // With a copy already in the file no minimum size applies, and saveSearchCopy returns
        // early when its stamp is still current. Waiting for the write lock is fine here, since
        // there is no later chance to save.
        if (d->searchCopyKept)
            saveSearchCopies(true);
        else if (d->searchRowsWritten)
            saveSearchCopies(true, kRowsWorthASearchCopy);
    }
}

const std::string& ObjectStore::path() const { return d->configuration.path; }
std::uint64_t ObjectStore::schemaVersion() const { return d->configuration.schemaVersion; }

const ClassSchema* ObjectStore::classSchema(const std::string& className) const
{
    auto* info = d->info(className);
    return info ? &info->schema : nullptr;
}

// A file of 30 MiB with 21 MiB in use is at 0.7 and gets compacted; with 25 MiB in use it is at
// 0.83 and does not. At 20 MiB or less the answer is no, whatever share is free.
bool ObjectStore::standardCompactionRule(std::uint64_t totalBytes, std::uint64_t usedBytes)
{
    constexpr std::uint64_t limit = 20 * 1024 * 1024;
    return totalBytes > limit && (static_cast<double>(usedBytes) / static_cast<double>(totalBytes)) < 0.8;
}

// The companions go with the file: a leftover log or journal beside a new file of the same name
// could be taken for its own. No connection may be open on the path.
void ObjectStore::deleteFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        FileSystem::removeFile(path + suffix);
}

void ObjectStore::setDefaultStore(std::shared_ptr<ObjectStore> store)
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultStore = std::move(store);
}

// Returns a shared pointer taken under the lock, so a caller keeps its store alive even if another
// thread replaces the default meanwhile.
std::shared_ptr<ObjectStore> ObjectStore::defaultStore()
{
    std::lock_guard lock(g_defaultMutex);
    return g_defaultStore;
}

bool ObjectStore::isInWriteTransaction() const
{
    // Speaks of the calling thread only: it is false on other threads while this one writes. It is
    // true inside a migration block as well.
    return d->writingConnection() != nullptr;
}

bool ObjectStore::isDamaged() const
{
    return d->damaged;
}

void ObjectStore::closeDamagedStore()
{
    // Does nothing for a healthy store. It must not be called from inside a write or while a read
    // holds its connection: it would wait for the caller's own lock, or for the full time limit
    // below.
    if (!d->damaged)
        return;
    // The last connection to close deletes the log and the shared-memory file by their names:
    // every one must be gone before a new store takes those names.
    {
        // Taking the lock waits for a running write to end. A later write finds `writer` null and
        // reports the damage.
        std::lock_guard lock(d->writeMutex);
        d->writer.reset();
    }
    std::unique_lock lock(d->poolMutex);
    d->idle.clear();
    // The wait releases the pool lock, which each ending ReadScope needs to give up its
    // connection; with the damage flag set they close theirs. After 30 seconds it goes on with a
    // log line, so a stuck read cannot hold up the replacement for good.
    if (!d->returned.wait_for(lock, std::chrono::seconds(30), [this] { return d->borrowed == 0; }))
        ZPLog("A read of the damaged store %s did not end", d->configuration.path.c_str());
}

ObjectStore::FileSizes ObjectStore::fileSizes() const
{
    FileSizes sizes;
    ReadScope connection(*d);
    if (!connection)
        return sizes;
    auto pragma = [&](const char* name) -> std::uint64_t {
        std::string error;
        auto* statement = connection->prepare(std::string("PRAGMA ") + name, error);
        if (!statement)
            return 0;
        Reset reset(statement);
        return sqlite3_step(statement) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)) : 0;
    };
    const auto pageSize = pragma("page_size");
    const auto pages = pragma("page_count");
    const auto freePages = pragma("freelist_count");
    sizes.totalBytes = pages * pageSize;
    // With 1000 pages of 16384 bytes of which 250 are free, the total is 16,384,000 bytes and the
    // used part 750 pages, 12,288,000 bytes. The minimum keeps the unsigned subtraction from
    // wrapping.
    sizes.usedBytes = (pages - std::min(pages, freePages)) * pageSize;
    return sizes;
}

namespace {

// A file written before string lists were packed keeps them as rows of the class's lists
// table: they move into the new column, in their order, inside the opening transaction.
bool packListRows(Connection& db, const ClassInfo& info, const PropertySchema& property, std::string& error)
{
    // Called right after the packed column was added, so it runs once per property and file. A
    // file without a lists table has nothing to move, and that is a success.
    sqlite3_stmt* exists = nullptr;
    const std::string tableName = info.schema.name + "__lists";
    if (sqlite3_prepare_v2(db.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &exists, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.db);
        sqlite3_finalize(exists);
        return false;
    }
    sqlite3_bind_text(exists, 1, tableName.c_str(), -1, SQLITE_TRANSIENT);
    const bool hasRows = sqlite3_step(exists) == SQLITE_ROW;
    sqlite3_finalize(exists);
    if (!hasRows)
        return true;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    const std::string readSql = "SELECT owner, value FROM " + info.listsTable + " WHERE property = ? ORDER BY owner, position";
    const std::string writeSql = "UPDATE " + info.table + " SET " + quoteIdentifier(property.name) + " = ? WHERE rowid = ?";
    bool ok = sqlite3_prepare_v2(db.db, readSql.c_str(), -1, &read, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db.db, writeSql.c_str(), -1, &write, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(read, 1, property.name.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t owner = 0;
        Array elements;
        // Writes the list gathered so far to its owner. For the rows (7, a), (7, b), (9, c), the
        // change from 7 to 9 writes [a, b] to row 7, and the call after the loop writes [c] to row
        // 9. The first call finds no elements and does nothing.
        auto flush = [&] {
            if (elements.empty())
                return true;
            const Value packed = packedList(Value(std::move(elements)));
            elements = {};
            // SQLite refuses new bindings on a statement that has been stepped and not reset. The
            // reset before the very first use is harmless.
            sqlite3_reset(write);
            bindValue(write, 1, packed);
            sqlite3_bind_int64(write, 2, owner);
            return sqlite3_step(write) == SQLITE_DONE;
        };
        int rc = SQLITE_DONE;
        while (ok && (rc = sqlite3_step(read)) == SQLITE_ROW) {
            const std::int64_t rowOwner = sqlite3_column_int64(read, 0);
            if (rowOwner != owner) {
                ok = flush();
                owner = rowOwner;
            }
            elements.push_back(readColumn(read, 1, nullptr));
            if (!elements.back().isString())
                elements.back() = Value(elements.back().stringValue());
        }
        ok = ok && rc == SQLITE_DONE && flush();
    }
    // The message has to be read before the statements are finalized, or it may no longer be that
    // of the failed step.
    if (!ok)
        error = sqlite3_errmsg(db.db);
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    if (ok) {
        // Runs after both statements are finalized and only when every list was moved. A failure
        // makes open() roll back, which brings back the old rows and takes away the new column.
        const std::string clear = "DELETE FROM " + info.listsTable + " WHERE property = " + sqlLiteral(Value(property.name));
        ok = db.exec(clear, error);
    }
    return ok;
}

} // namespace

// Goes from cheap checks to lasting changes: the schema, links on the path, the file itself, its
// version. Tables, triggers, migration, refolding and the new version number then share one
// transaction, so a failure at any of these leaves the file's contents as they were. Compaction
// comes after the commit because VACUUM cannot run inside a transaction. Opening errors are
// returned, and most are logged as well.
std::variant<std::shared_ptr<ObjectStore>, ZPError> ObjectStore::open(StoreConfiguration configuration)
{
    std::shared_ptr<ObjectStore> store(new ObjectStore());
    State& state = *store->d;
    state.configuration = std::move(configuration);
    const std::string& path = state.configuration.path;
    auto cannotOpen = [&](const std::string& reason) {
        ZPLog("Cannot open the object store %s: %s", path.c_str(), reason.c_str());
        auto error = makeStoreError(ObjectStoreError::CannotOpen, "The object store " + path + " cannot be opened: " + reason);
        error.userInfo["path"] = Value(path);
        return error;
    };

    for (const auto& schema : state.configuration.schema) {
        ClassInfo& info = state.classes[schema.name];
        info.schema = schema;
        state.versions[schema.name] = std::make_unique<std::atomic<std::uint64_t>>(0);
    }
    // A second loop, so that every class is in the map before lists name each other's classes. An
    // unknown element class is refused here, and later code may then take the target of a list for
    // granted.
    for (auto& [name, info] : state.classes) {
        buildClassInfo(info);
        buildSlots(info);
        for (auto* property : info.objectLists) {
            if (!state.classes.count(property->objectClass))
                return makeStoreError(ObjectStoreError::InvalidValue, "The list '" + property->name + "' of " + name + " names an unknown class");
            info.related.insert(property->objectClass);
            state.classes[property->objectClass].related.insert(name);
        }
    }

    // SQLite opens the file and its companions by name: inside the device root, where a package
    // may have planted links, nothing on the way to them may be a link.
    for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
        if (!FileSystem::isFreeOfLinks(path + suffix))
            return cannotOpen(path + suffix + " lies behind a link inside the device root (a package may have made it); remove the link");
    }
    std::string error;
    state.writer = openConnection(path, error);
    if (!state.writer)
        return cannotOpen(error);
    // WAL mode lets pool connections read the last committed state while the writer works. With
    // synchronous=NORMAL a power failure may lose the latest commits but does not leave the file
    // inconsistent. Since automatic checkpoints are off, the log would grow without end if
    // scheduleCheckpoint were not called after commits.
    Connection& db = *state.writer;
    // The first statements read the file's header: a file that is no database fails here.
    // Checkpoints run after commits on a background thread (see write()), not inside the commit.
    // Larger pages suit rows of whole package stanzas (fewer pages and system calls); the size
    // only takes effect when the file is created.
    if (!db.exec("PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", error))
        return cannotOpen(error);

    // Reads one number with a statement of its own. No row at all counts as 0 and as success; only
    // a failed step or a text that cannot be compiled is an error.
    auto scalar = [&](const std::string& sql, std::int64_t& out) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.db);
            sqlite3_finalize(statement);
            return false;
        }
        const int rc = sqlite3_step(statement);
        out = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            error = sqlite3_errmsg(db.db);
        sqlite3_finalize(statement);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    std::int64_t storedVersion = 0, tableCount = 0;
    if (!scalar("PRAGMA user_version", storedVersion) || !scalar("SELECT count(*) FROM sqlite_master", tableCount))
        return cannotOpen(error);
    // A file with no tables is new and has no pages worth walking.
    if (tableCount > 0 && !checkStructure(db, error))
        return cannotOpen(error);
    const auto targetVersion = state.configuration.schemaVersion;
    // Refused before anything is changed, and with a code of its own, so the caller can tell a
    // file from a newer schema apart from one that cannot be opened.
    if (static_cast<std::uint64_t>(storedVersion) > targetVersion) {
        auto failure = makeStoreError(ObjectStoreError::SchemaVersionNewer,
            "The object store " + path + " has schema version " + std::to_string(storedVersion) + ", newer than " + std::to_string(targetVersion));
        failure.userInfo["path"] = Value(path);
        ZPLog("%s", failure.localizedDescription.c_str());
        return failure;
    }

    // IMMEDIATE takes the write lock at the start. Another process using the file then makes this
    // wait or fail here, and not after part of the schema work is done.
    if (!db.exec("BEGIN IMMEDIATE", error))
        return cannotOpen(error);
    auto rollback = [&] {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
    };

    // The columns each existing table has before the new schema is applied.
    std::map<std::string, std::vector<std::string>> oldColumns;
    bool hadTables = false;
    for (const auto& [name, info] : state.classes) {
        sqlite3_stmt* statement = nullptr;
        // For a table that does not exist this gives no rows and no error, so a class without an
        // entry in oldColumns is one whose table must be created.
        const std::string sql = "PRAGMA table_info(" + info.table + ")";
        if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.db);
            sqlite3_finalize(statement);
            rollback();
            return cannotOpen(error);
        }
        std::vector<std::string> columns;
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        sqlite3_finalize(statement);
        if (!columns.empty()) {
            hadTables = true;
            oldColumns[name] = std::move(columns);
        }
    }

    std::set<std::string> refold; // classes whose folded columns must be filled
    auto fail = [&](const std::string& reason) {
        rollback();
        return cannotOpen(reason);
    };
    // The value column has no type, so SQLite keeps each value in its own kind: counts and stamps
    // as integers, notes as text, parts of a search copy as blobs. searchCopyStamps and
    // readKeptValue rely on that when they test the kind.
    if (!db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kMetadataTable + " (key TEXT PRIMARY KEY, value) WITHOUT ROWID", error))
        return fail(error);
    for (const auto& [name, info] : state.classes) {
        auto existing = oldColumns.find(name);
        if (existing == oldColumns.end()) {
            std::string sql = "CREATE TABLE " + info.table + " (";
            bool firstColumn = true;
            for (auto* property : info.scalars) {
                sql += (firstColumn ? "" : ", ") + columnDefinition(*property, property->name == info.schema.primaryKey, false);
                firstColumn = false;
            }
            for (auto* property : info.stringLists)
                sql += (firstColumn ? "" : ", ") + quoteIdentifier(property->name) + " BLOB";
            sql += ")";
            if (!db.exec(sql, error))
                return fail(error);
        } else {
            // SQLite column names ignore case. A property that differs from its column only in
            // case must count as present, or the ALTER below would fail for a duplicate column.
            auto has = [&](const std::string& column) {
                for (const auto& c : existing->second) {
                    if (strcasecmp(c.c_str(), column.c_str()) == 0)
                        return true;
                }
                return false;
            };
            for (auto* property : info.scalars) {
                // The key flag is false because SQLite cannot add a primary key column to an
                // existing table.
                if (!has(property->name) && !db.exec("ALTER TABLE " + info.table + " ADD COLUMN " + columnDefinition(*property, false, true), error))
                    return fail(error);
            }
            for (auto* property : info.stringLists) {
                // The old rows are moved in the same step that adds the column, and in the same
                // transaction, so a list is moved exactly once.
                if (!has(property->name)
                    && (!db.exec("ALTER TABLE " + info.table + " ADD COLUMN " + quoteIdentifier(property->name) + " BLOB", error)
                        || !packListRows(db, info, *property, error)))
                    return fail(error);
            }
        }
        // The statements for this class are gathered in one text and run together further down.
        // The index on the target lets the triggers find an element's link without scanning the
        // links table.
        std::string sql = "CREATE TABLE IF NOT EXISTS " + info.listsTable
            + " (owner INTEGER NOT NULL, property TEXT NOT NULL, position INTEGER NOT NULL, value TEXT, PRIMARY KEY (owner, property, position)) WITHOUT ROWID;"
            + "CREATE TABLE IF NOT EXISTS " + info.linksTable
            + " (owner INTEGER NOT NULL, property TEXT NOT NULL, position INTEGER NOT NULL, target INTEGER NOT NULL, PRIMARY KEY (owner, property, position)) WITHOUT ROWID;"
            + "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name + "__links_target") + " ON " + info.linksTable + " (target);";
        if (info.hasNarrowTable()) {
            // Rebuilt whenever its columns differ from the schema's folded and mirrored properties.
            std::vector<std::string> want { "owner" }, have;
            for (auto* property : info.folded)
                want.push_back(foldedColumnName(property->name));
            for (auto* property : info.mirrored)
                want.push_back(mirroredColumnName(property->name));
            sqlite3_stmt* statement = nullptr;
            const std::string columnsSql = "PRAGMA table_info(" + info.foldedTable + ")";
            if (sqlite3_prepare_v2(db.db, columnsSql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    have.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
            }
            sqlite3_finalize(statement);
            // The comparison covers the order as well as the names. A table that does not exist
            // yet has no columns and so takes the same path as one that is out of date; dropping
            // it loses nothing, as refolding fills it again from the class's own table.
            if (have != want) {
                sql += "DROP TABLE IF EXISTS " + info.foldedTable + "; CREATE TABLE " + info.foldedTable + " (owner INTEGER PRIMARY KEY";
                for (auto* property : info.folded)
                    sql += ", " + quoteIdentifier(foldedColumnName(property->name)) + " TEXT";
                for (auto* property : info.mirrored)
                    sql += ", " + quoteIdentifier(mirroredColumnName(property->name)) + (property->type == PropertyType::String ? " TEXT" : " INTEGER");
                sql += ");";
                refold.insert(name);
            }
        }
        for (auto* property : info.scalars) {
            // The primary key is left out because its constraint already gives it an index.
            if (property->indexed && property->name != info.schema.primaryKey)
                sql += "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name + "__" + property->name) + " ON " + info.table + " (" + quoteIdentifier(property->name) + ");";
        }
        if (!db.exec(sql, error))
            return fail(error);
    }
    // Triggers name other classes' tables, so they come once every table exists.
    for (const auto& [name, info] : state.classes) {
        // Triggers are dropped and made anew at each opening, so they match the present schema.
        // They chain: deleting an owner deletes its links, each deleted link deletes its element,
        // and an element's own trigger clears what belongs to it. One DELETE thus removes
        // everything the object owned, the narrow row included.
        std::string sql = "DROP TRIGGER IF EXISTS " + quoteIdentifier(name + "__deleted") + ";"
            + "CREATE TRIGGER " + quoteIdentifier(name + "__deleted") + " AFTER DELETE ON " + info.table + " BEGIN "
            + "DELETE FROM " + info.listsTable + " WHERE owner = old.rowid; DELETE FROM " + info.linksTable + " WHERE owner = old.rowid; "
            + (!info.hasNarrowTable() ? std::string() : "DELETE FROM " + info.foldedTable + " WHERE owner = old.rowid; ") + "END;"
            + "DROP TRIGGER IF EXISTS " + quoteIdentifier(name + "__unlinked") + ";";
        if (!info.objectLists.empty()) {
            // An element of an object list lives and dies with its place in the list.
            sql += "CREATE TRIGGER " + quoteIdentifier(name + "__unlinked") + " AFTER DELETE ON " + info.linksTable + " BEGIN ";
            // There is one DELETE per object list, and the test on old.property makes just the one
            // for the list that lost the link take effect. Without it, a row of another class with
            // the same row id would be deleted too.
            for (auto* property : info.objectLists)
                sql += "DELETE FROM " + quoteIdentifier(property->objectClass) + " WHERE rowid = old.target AND old.property = " + sqlLiteral(Value(property->name)) + "; ";
            sql += "END;";
        }
        for (auto* property : info.objectLists) {
            const std::string trigger = quoteIdentifier(property->objectClass + "__element_of_" + name + "_" + property->name);
            // The opposite direction: deleting an element by itself takes its link out of the
            // owner's list. The positions after it keep their gap, which does no harm because
            // reading only sorts by them.
            sql += "DROP TRIGGER IF EXISTS " + trigger + "; CREATE TRIGGER " + trigger + " AFTER DELETE ON " + quoteIdentifier(property->objectClass)
                + " BEGIN DELETE FROM " + info.linksTable + " WHERE target = old.rowid AND property = " + sqlLiteral(Value(property->name)) + "; END;";
        }
        if (!db.exec(sql, error))
            return fail(error);
    }

    // A new file has stored version 0 and would look older than the target; hadTables keeps it
    // from being migrated. It simply receives the target version.
    const bool migrating = hadTables && static_cast<std::uint64_t>(storedVersion) < targetVersion;
    // What was noted about the old data (change counts, the stamps that rely on them) does not
    // hold for the migrated data.
    if (migrating && !db.exec(std::string("DELETE FROM ") + kMetadataTable, error))
        return fail(error);
    if (migrating && state.configuration.migration) {
        // Marks this thread as writing, so reads made by the migration use this connection and see
        // the uncommitted tables, and a call of write() from inside it is refused instead of
        // starting a second transaction.
        t_writing.push_back({ &state, &db });
        WriteTransaction transaction(*store);
        Migration migration(*store, transaction, static_cast<std::uint64_t>(storedVersion), targetVersion);
        migration.m_oldColumns = oldColumns;
        std::optional<ZPError> failure;
        try {
            state.configuration.migration(migration);
        } catch (const std::exception& exception) {
            failure = makeStoreError(ObjectStoreError::MigrationFailed, std::string("The migration failed: ") + exception.what());
        } catch (...) {
            failure = makeStoreError(ObjectStoreError::MigrationFailed, "The migration failed");
        }
        t_writing.pop_back();
        // A failed operation counts even when the migration block ignored the error it was given:
        // the transaction remembers the first one.
        if (!failure && transaction.m_failure)
            failure = transaction.m_failure;
        if (failure) {
            rollback();
            // Nobody has seen this store yet, so there are no observers to tell and no counts to
            // raise. The names must still go, or the first ordinary write would report them as its
            // own changes.
            state.changed.clear();
            ZPLog("%s", failure->localizedDescription.c_str());
            return *failure;
        }
        state.changed.clear();
    }
    if (migrating) {
        // Columns the new schema no longer has are dropped; a column SQLite cannot drop stays.
        for (const auto& [name, columns] : oldColumns) {
            const ClassInfo& info = state.classes[name];
            for (const auto& column : columns) {
                // Dropping waits until the migration has run, because enumerateObjects still reads
                // the old columns. Every class that had a table is refolded as well, since the
                // migrated rows may differ from what the narrow table holds.
                const bool kept = findProperty(info.schema, column) != nullptr;
                std::string ignored;
                if (!kept)
                    db.exec("ALTER TABLE " + info.table + " DROP COLUMN " + quoteIdentifier(column), ignored);
            }
            refold.insert(name);
        }
    }
    for (const auto& name : refold) {
        // The parts of a copy are deleted by key range: they start with the class name and a
        // colon, and a semicolon is the character after the colon, so the range covers each part
        // of this class. A class whose name merely begins the same way falls outside it.
        const ClassInfo& info = state.classes[name];
        if (info.hasNarrowTable() && !db.exec(info.refoldSql, error))
            return fail(error);
        // A kept copy of the narrow table holds the rows as they were before the refolding.
        if (!db.exec(std::string("DELETE FROM ") + kMetadataTable + " WHERE key = " + sqlLiteral(Value(kSearchCopyStampPrefix + name)) + " OR (key >= "
                    + sqlLiteral(Value(kSearchCopyPrefix + name + ":")) + " AND key < " + sqlLiteral(Value(kSearchCopyPrefix + name + ";")) + ")",
                error))
            return fail(error);
    }
    // The version number is part of the transaction, so the file never has the new version with
    // the old tables or the other way round.
    if (!db.exec("PRAGMA user_version = " + std::to_string(targetVersion), error) || !db.exec("COMMIT", error))
        return fail(error);
    db.forget();

    // The first checkpoint brings the log into the file before it is measured. In WAL mode VACUUM
    // writes the rebuilt file through the log, so the file shrinks only with the second one. A
    // failed compaction is logged and the store opens all the same.
    if (state.configuration.shouldCompactOnLaunch) {
        std::string ignored;
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
        const auto sizes = store->fileSizes();
        if (state.configuration.shouldCompactOnLaunch(sizes.totalBytes, sizes.usedBytes)) {
            if (!db.exec("VACUUM", error))
                ZPLog("Compacting %s failed: %s", path.c_str(), error.c_str());
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
        }
    }
    return store;
}

// --- Reading --------------------------------------------------------------------------------

ObjectResults ObjectStore::objects(const std::string& className) const
{
    return objects(className, Predicate());
}

// A format that does not parse still gives results: they carry the error, hold no rows and can be
// sorted or filtered further without a check at each step.
ObjectResults ObjectStore::objects(const std::string& className, std::string_view format, std::vector<Value> arguments) const
{
    auto parsed = Predicate::parse(format, arguments);
    if (auto* error = std::get_if<ZPError>(&parsed)) {
        ObjectResults results;
        results.m_store = shared_from_this();
        results.m_className = className;
        results.m_error = *error;
        ZPLog("%s", error->localizedDescription.c_str());
        return results;
    }
    return objects(className, std::get<Predicate>(parsed));
}

// Compiles the condition at once, so a mistake in it shows immediately, but reads nothing: the
// query runs when rows are first asked for. The results hold a shared pointer to the store and
// keep it open for as long as they live.
ObjectResults ObjectStore::objects(const std::string& className, const Predicate& predicate) const
{
    ObjectResults results;
    results.m_store = shared_from_this();
    results.m_className = className;
    results.m_predicate = predicate;
    const ClassInfo* info = d->info(className);
    if (!info) {
        results.m_error = makeStoreError(ObjectStoreError::InvalidPredicate, "No object class named " + className);
    } else {
        auto compiled = predicate.compile(info->schema);
        if (auto* error = std::get_if<ZPError>(&compiled))
            results.m_error = *error;
        else
            results.m_where = std::get<CompiledPredicate>(std::move(compiled));
    }
    if (results.m_error)
        ZPLog("%s", results.m_error->localizedDescription.c_str());
    return results;
}

std::optional<StoredObject> ObjectStore::objectForPrimaryKey(const std::string& className, const Value& key) const
{
    const ClassInfo* info = d->info(className);
    if (!info || info->schema.primaryKey.empty()) {
        ZPLog("%s has no primary key", className.c_str());
        return std::nullopt;
    }
    // Nothing is returned for a null key, for a key that is not stored and for a read that failed;
    // a caller that must tell these apart has to look at isDamaged() or the log.
    if (key.isNull() || d->damaged)
        return std::nullopt;
    ReadScope connection(*d);
    if (!connection)
        return std::nullopt;
    return readObject(*d, connection.connection(), *info, false, key);
}

std::optional<StoredObject> ObjectStore::objectForRowId(const std::string& className, std::int64_t rowId) const
{
    const ClassInfo* info = d->info(className);
    if (!info || d->damaged)
        return std::nullopt;
    ReadScope connection(*d);
    if (!connection)
        return std::nullopt;
    return readObject(*d, connection.connection(), *info, true, Value(rowId));
}

// --- Results --------------------------------------------------------------------------------

namespace {

// Reads the given columns of a class's narrow table into a copy of `mirror` (sharing the
// columns it already has); null when the rows read are not the mirror's rows.
std::shared_ptr<const NarrowMirror> readNarrowColumns(const ClassInfo& info, const NarrowMirror& mirror, const NarrowMirror::Columns& columns,
    Connection& connection)
{
    // `order` records what each result column is: result column i belongs to order[i - 1]. Sorting
    // by owner gives the rows the same sequence on every read, which is what lets columns read at
    // different times be laid side by side.
    std::string sql = "SELECT owner";
    std::vector<std::pair<int, std::string>> order; // 0 folded, 1 text, 2 number
    for (const auto& name : columns.folded) {
        sql += ", " + quoteIdentifier(foldedColumnName(name));
        order.emplace_back(0, name);
    }
    for (const auto& name : columns.texts) {
        sql += ", " + quoteIdentifier(mirroredColumnName(name));
        order.emplace_back(1, name);
    }
    for (const auto& name : columns.numbers) {
        sql += ", " + quoteIdentifier(mirroredColumnName(name));
        order.emplace_back(2, name);
    }
    sql += " FROM " + info.foldedTable + " ORDER BY owner";
    std::string error;
    auto* statement = connection.prepare(sql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return nullptr;
    }
    Reset reset(statement);
    // The copy shares the finished columns through their pointers and gets the new ones added. The
    // mirror passed in stays untouched, so searches still using it are not disturbed.
    auto next = std::make_shared<NarrowMirror>(mirror);
    const std::vector<std::int64_t>* expected = mirror.rowIds.get();
    auto rowIds = expected ? nullptr : std::make_shared<std::vector<std::int64_t>>();
    std::vector<std::shared_ptr<NarrowMirror::TextColumn>> texts;
    std::vector<std::shared_ptr<NarrowMirror::NumberColumn>> numbers;
    // Texts and numbers are gathered in separate lists with counters of their own. With a folded
    // name followed by a number size, order[0] goes to texts[0] and order[1] to numbers[0].
    for (const auto& [kind, name] : order) {
        if (kind == 2)
            numbers.push_back(std::make_shared<NarrowMirror::NumberColumn>());
        else
            texts.push_back(std::make_shared<NarrowMirror::TextColumn>());
    }
    std::size_t row = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const std::int64_t owner = sqlite3_column_int64(statement, 0);
        if (expected) {
            // Columns are matched by position alone. If the mirror has rows 1, 2, 3 and the table
            // now gives 1, 3, the value of row 3 would land at row 2's place, so the read is given
            // up.
            if (row >= expected->size() || (*expected)[row] != owner)
                return nullptr;
        } else {
            rowIds->push_back(owner);
        }
        ++row;
        std::size_t text = 0, number = 0;
        // The type is asked only where the value leaves it open (a zero, a null pointer): tens
        // of thousands of rows are read before the first search answers.
        for (int index = 1; index <= int(order.size()); ++index) {
            if (order[std::size_t(index - 1)].first == 2) {
                auto& column = *numbers[number++];
                const std::int64_t value = sqlite3_column_int64(statement, index);
                column.values.push_back(value);
                // A zero is present when its stored type is not NULL, and absent otherwise; a
                // number other than zero is present without asking.
                column.present.push_back(value != 0 || sqlite3_column_type(statement, index) != SQLITE_NULL);
            } else {
                const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
                const bool present = value || sqlite3_column_type(statement, index) != SQLITE_NULL;
                texts[text++]->add(present ? (value ? value : "") : nullptr, present ? std::size_t(sqlite3_column_bytes(statement, index)) : 0);
            }
        }
    }
    // A read that broke off would look like a smaller table and let searches miss objects, so
    // nothing of it is kept.
    if (rc != SQLITE_DONE) {
        ZPLog("Reading %s failed: %s", info.foldedTable.c_str(), sqlite3_errmsg(connection.db));
        return nullptr;
    }
    // The loop notices rows that differ or are too many; this catches a table that ended early,
    // with the last rows of the mirror gone.
    if (expected && row != expected->size())
        return nullptr;
    if (rowIds)
        next->rowIds = std::move(rowIds);
    std::size_t text = 0, number = 0;
    for (const auto& [kind, name] : order) {
        if (kind == 2) {
            next->numbers[name] = numbers[number++];
        } else {
            auto& column = texts[text++];
            column->finish();
            (kind == 0 ? next->folded : next->texts)[name] = column;
        }
    }
    return next;
}

// Every narrow column the class has now. It is the list for a full read and also the measure for
// which kept columns may still be used.
NarrowMirror::Columns allNarrowColumns(const ClassInfo& info)
{
    NarrowMirror::Columns columns;
    for (const auto* property : info.folded)
        columns.folded.insert(property->name);
    for (const auto* property : info.mirrored)
        (property->type == PropertyType::String ? columns.texts : columns.numbers).insert(property->name);
    return columns;
}

// Ends a read transaction begun on a reading connection, however the reading ends.
class ReadTransaction {
public:
    // Several SELECTs that must agree, such as a change count and the rows it belongs to, need one
    // snapshot; apart, each would see the latest commit of its own moment. SQLite does not nest
    // transactions, so on a connection already inside one BEGIN fails and the object tests false.
    explicit ReadTransaction(Connection& connection) : m_connection(connection)
    {
        std::string ignored;
        m_open = connection.exec("BEGIN", ignored);
    }
    ~ReadTransaction()
    {
        std::string ignored;
        if (m_open)
            m_connection.exec("COMMIT", ignored);
    }
    explicit operator bool() const { return m_open; }

private:
    Connection& m_connection;
    bool m_open = false;
};

// The class's change count and the stamp of its kept copy (nothing when no copy is kept).
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> searchCopyStamps(Connection& connection, const std::string& className)
{
    // The outer optional is empty when the reading failed, the inner one when no copy is kept. A
    // class that was never written counts as 0. The SELECT has no FROM of its own, so it gives
    // exactly one row.
    std::string error;
    auto* statement = connection.prepare(std::string("SELECT coalesce((SELECT value FROM ") + kMetadataTable + " WHERE key = ?1), 0), (SELECT value FROM "
            + kMetadataTable + " WHERE key = ?2)",
        error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return std::nullopt;
    }
    Reset reset(statement);
    const std::string countKey = kChangeCountPrefix + className, stampKey = kSearchCopyStampPrefix + className;
    sqlite3_bind_text(statement, 1, countKey.data(), int(countKey.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, stampKey.data(), int(stampKey.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return std::nullopt;
    std::optional<std::int64_t> stamp;
    if (sqlite3_column_type(statement, 1) == SQLITE_INTEGER)
        stamp = sqlite3_column_int64(statement, 1);
    return std::make_pair(sqlite3_column_int64(statement, 0), stamp);
}

// Hands the value kept under a key of the metadata to `use`; false when there is none.
template<typename Use> bool readKeptValue(Connection& connection, const std::string& key, const Use& use)
{
    std::string error;
    auto* statement = connection.prepare(std::string("SELECT value FROM ") + kMetadataTable + " WHERE key = ?", error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return false;
    }
    Reset reset(statement);
    sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_BLOB)
        return false;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, 0));
    // The bytes belong to the statement and last until Reset runs at the end of this function, so
    // `use` must copy what it wants to keep. Its answer is passed on, which lets it reject a
    // value.
    return use(std::string_view(data ? data : "", std::size_t(sqlite3_column_bytes(statement, 0))));
}

// `mirror` with the columns of `missing` taken from the copy kept in the file (and the rows
// too when it has none yet), when that copy was taken at the class's present change count
// (read in the same read transaction) and holds the mirror's rows. The columns taken leave
// `missing`; null when the copy can give nothing.
std::shared_ptr<NarrowMirror> readFromSearchCopy(const ObjectStore::State& constState, const ClassInfo& info, const NarrowMirror& mirror,
    NarrowMirror::Columns& missing, Connection& connection)
{
    const std::string& name = info.schema.name;
    ReadTransaction transaction(connection);
    if (!transaction)
        return nullptr;
    auto& state = const_cast<ObjectStore::State&>(constState);
    const auto stamps = searchCopyStamps(connection, name);
    // Even an outdated copy sets this flag: it shows that searches are made in this store, and the
    // destructor then renews the copy on closing.
    if (stamps && stamps->second)
        state.searchCopyKept = true;
    // A change count of 12 with a stamp of 11 means that a write came after the copy was made, so
    // the copy is not used. A missing stamp differs from any count and ends here too.
    if (!stamps || stamps->second != stamps->first)
        return nullptr;
    const std::string prefix = kSearchCopyPrefix + name + ":";
    std::shared_ptr<NarrowMirror> next;
    const bool readRows = readKeptValue(connection, prefix + "rows", [&](std::string_view data) {
        next = NarrowMirror::rowsFromSerialized(data);
        return next != nullptr;
    });
    if (!readRows) {
        ZPLog("The kept search copy of %s is unusable; its rows are read instead", name.c_str());
        // The stamp of such a copy is current, so by the stamp alone saveSearchCopy would leave it
        // as it is; this flag makes it write the copy again.
        state.searchCopyUnusable = true;
        return nullptr;
    }
    if (mirror.rowIds) {
        // Columns of the copy can join the mirror only if both list the same rows in the same
        // sequence, since values are matched by position.
        if (*mirror.rowIds != *next->rowIds)
            return nullptr;
        auto rows = next;
        next = std::make_shared<NarrowMirror>(mirror);
        // Orders the copy has and the mirror lacks come along.
        std::lock_guard lock(next->orders->mutex);
        // `next` shares its orders with the mirror it was copied from, so other searches may be
        // using them, hence the lock. Orders already known are left as they are.
        for (const auto& [signature, order] : rows->orders->byKeys)
            next->orders->byKeys.emplace(signature, order);
    }
    const auto allowed = allNarrowColumns(info);
    // A column that was read leaves the set; one that is absent from the copy or refused stays in
    // it, and the caller then reads it from the narrow table.
    auto take = [&](int kind, std::set<std::string>& names) {
        for (auto it = names.begin(); it != names.end();) {
            const std::string part = NarrowMirror::partName(kind, *it);
            if (readKeptValue(connection, prefix + part, [&](std::string_view data) { return next->addSerializedColumn(part, data, allowed); }))
                it = names.erase(it);
            else
                ++it;
        }
    };
    take(0, missing.folded);
    take(1, missing.texts);
    take(2, missing.numbers);
    return next;
}

// Reads the whole narrow table with the change count in one read transaction and keeps it as
// the class's copy, unless the copy kept is already of that count or a write is running.
bool saveSearchCopy(ObjectStore::State& state, const ClassInfo& info, const std::vector<std::vector<SortDescriptor>>& sorts, bool waitForWrites,
    std::size_t minimumRows)
{
    // Works in two stages. The table is read through a pool connection while writes go on, and the
    // result is then stored under the write lock after a check that the change count is still the
    // same. The costly part thus holds up no writer.
    const std::string& name = info.schema.name;
    std::shared_ptr<const NarrowMirror> full;
    std::int64_t count = 0;
    {
        ReadScope connection(state);
        if (!connection)
            return false;
        ReadTransaction transaction(connection.connection());
        if (!transaction)
            return false;
        const auto stamps = searchCopyStamps(connection.connection(), name);
        if (!stamps)
            return false;
        // A copy with the present count is good as it is, unless it proved unreadable. This makes
        // repeated calls cheap.
        if (stamps->second == stamps->first && !state.searchCopyUnusable) {
            state.searchCopyKept = true;
            return true;
        }
        count = stamps->first;
        full = readNarrowColumns(info, NarrowMirror(), allNarrowColumns(info), connection.connection());
        if (!full)
            return false;
        // A table below the minimum counts as done although nothing is kept. A minimum of 0 turns
        // the test off.
        if (minimumRows && (!full->rowIds || full->rowIds->size() < minimumRows))
            return true;
    }
    // The orders earlier searches asked for go with the copy, so the first search in one of
    // them after opening need not sort.
    for (const auto& sort : sorts)
        full->query(info.schema, PredicateNode(), sort);
    // Turned into bytes before the write lock is taken, again to keep writers waiting as little as
    // possible.
    const auto parts = full->serializedParts();

    // A save in the background gives up when a write is running and leaves the copy for another
    // time; one that was told to wait lines up for the lock like a write.
    std::unique_lock lock(state.writeMutex, std::defer_lock);
    if (waitForWrites)
        lock.lock();
    else
        lock.try_lock();
    if (!lock.owns_lock() || state.damaged || !state.writer)
        return false;
    Connection& db = *state.writer;
    std::string error;
    // This transaction does not go through writeOnce, so it raises neither versions nor change
    // counts. It must not: the rows are unchanged, and a raised count would make the new stamp
    // outdated at once.
    if (!db.exec("BEGIN IMMEDIATE", error))
        return false;
    auto rollback = [&] {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        return false;
    };
    const auto now = searchCopyStamps(db, name);
    if (!now || now->first != count)
        return rollback(); // a write came in between: the copy is already out of date
    const std::string prefix = kSearchCopyPrefix + name + ":";
    // The old parts are removed first, so a column the class no longer has does not stay behind.
    // The stamp has another key and is overwritten below.
    if (!db.exec(std::string("DELETE FROM ") + kMetadataTable + " WHERE key >= " + sqlLiteral(Value(prefix)) + " AND key < "
                + sqlLiteral(Value(kSearchCopyPrefix + name + ";")),
            error))
        return rollback();
    auto* statement = db.prepare(std::string("INSERT OR REPLACE INTO ") + kMetadataTable + " (key, value) VALUES (?, ?)", error);
    if (!statement)
        return rollback();
    // With a blob it stores one part, without one the stamp. The parts outlive each step, so
    // SQLite may read them in place instead of copying them.
    auto put = [&](const std::string& key, const std::string* blob) {
        Reset reset(statement);
        sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        if (blob)
            sqlite3_bind_blob64(statement, 2, blob->data(), blob->size(), SQLITE_STATIC);
        else
            sqlite3_bind_int64(statement, 2, count);
        if (sqlite3_step(statement) == SQLITE_DONE)
            return true;
        state.noteFailure(sqlite3_extended_errcode(db.db));
        return false;
    };
    for (const auto& [part, blob] : parts)
        if (!put(prefix + part, &blob))
            return rollback();
    // The stamp goes into the same transaction as the parts, so no reader finds a stamp without
    // the parts it vouches for.
    if (!put(kSearchCopyStampPrefix + name, nullptr))
        return rollback();
    if (!db.exec("COMMIT", error)) {
        state.noteFailure(sqlite3_extended_errcode(db.db));
        return rollback();
    }
    state.searchCopyKept = true;
    state.searchCopyUnusable = false;
    return true;
}

// The rows of a query from the class's narrow table held in memory, when that table can
// answer it alone.
std::optional<std::vector<std::int64_t>> answerFromNarrowMirror(const std::shared_ptr<const ObjectStore>& store, const ObjectStore::State& constState,
    const ClassInfo& info, std::uint64_t version, Connection& connection, const Predicate& predicate, const std::vector<SortDescriptor>& sort)
{
    // Nothing returned means that SQL has to answer; it is not an error. The way there: find which
    // columns the query needs, take the mirror of exactly this version, add the columns it lacks
    // from the kept copy or the table, then run the query on it.
    auto& state = const_cast<ObjectStore::State&>(constState);
    // Inside a write the writer reads what it has written so far, which no mirror holds.
    if (!info.hasNarrowTable() || state.writingConnection())
        return std::nullopt;
    const auto needed = NarrowMirror::columnsFor(info.schema, predicate.root(), sort);
    if (!needed)
        return std::nullopt;
    std::shared_ptr<const NarrowMirror> mirror;
    {
        std::lock_guard lock(state.mirrorsMutex);
        auto it = state.mirrors.find(info.schema.name);
        // A mirror of any other version is ignored. It stays in the map until `keep` replaces it.
        if (it != state.mirrors.end() && it->second->version == version)
            mirror = it->second;
    }
    auto keep = [&](std::shared_ptr<const NarrowMirror> next) {
        // A write that ended while the rows were read may have changed them: SQL answers.
        if (state.version(info.schema.name) != version)
            return false;
        mirror = std::move(next);
        std::lock_guard lock(state.mirrorsMutex);
        auto& cached = state.mirrors[info.schema.name];
        // Another thread may have stored a mirror of a later version in the meantime, and that one
        // is left in place. This query still goes on with its own.
        if (!cached || cached->version <= version)
            cached = mirror;
        return true;
    };
    // An empty mirror, without even row ids, makes the first read the same case as adding columns
    // to an existing one.
    if (!mirror) {
        auto empty = std::make_shared<NarrowMirror>();
        empty->version = version;
        mirror = empty;
    }
    bool readRows = false;
    // The set is taken by value because the kept copy strikes out what it could supply; what
    // remains is what the table must be read for.
    auto read = [&](NarrowMirror::Columns missing) {
        // The copy kept in the file, when it is of the present state, saves reading every row.
        std::shared_ptr<const NarrowMirror> next;
        if (auto fromCopy = readFromSearchCopy(state, info, *mirror, missing, connection)) {
            fromCopy->version = version;
            next = std::move(fromCopy);
        }
        if (!next || !missing.empty()) {
            const NarrowMirror& base = next ? *next : *mirror;
            // Noted when the row ids themselves had to come from the table, that is, when neither
            // a mirror nor a kept copy had them. This is what later decides whether making a copy
            // is worth it.
            readRows = readRows || !base.rowIds;
            next = readNarrowColumns(info, base, missing, connection);
        }
        return next && keep(std::move(next));
    };
    const auto missing = mirror->missing(*needed);
    // A query without condition or sorting needs no columns but still needs the row ids, so an
    // empty set alone is no reason to skip the reading.
    if ((!missing.empty() || !mirror->rowIds) && !read(missing))
        return std::nullopt;
    NarrowMirror::Columns wanted;
    auto rows = mirror->query(info.schema, predicate.root(), sort, &wanted);
    // The second try is for sorting: texts that fold alike need their original column, and that
    // shows only while the rows are being ordered. The columns are read then and the query
    // repeated once.
    if (!rows && !wanted.empty() && read(mirror->missing(wanted)))
        rows = mirror->query(info.schema, predicate.root(), sort);
    // Every row was just read one by one for a text search: a copy kept for the next opening
    // spares that. Other reads of every row (the bookkeeping of a refresh or a removal) leave it: they
    // come with writes that would soon make the copy stale, and a copy of a very large table
    // costs as much memory again while it is made.
    if (readRows && !needed->folded.empty() && mirror->rowIds && mirror->rowIds->size() >= kRowsWorthASearchCopy && store
        && !state.searchCopyPending.exchange(true)) {
        // A weak pointer, so the queued save does not keep the store open after its last user has
        // let go.
        std::weak_ptr<const ObjectStore> weak = store;
        Dispatch::global(DispatchPriority::Background).async([weak] {
            if (auto strong = weak.lock())
                strong->saveSearchCopies(false);
        });
    }
    return rows;
}

} // namespace

// Sorting by name ascending and size descending gives \"ORDER BY name COLLATE TESSALINE ASC, size
// DESC, rowid\". The row id at the end settles ties, so equal objects keep the same places on
// every read and agree with the order of the mirror. A key that names no property is passed over;
// sorted() has already set an error for it.
std::string ObjectResults::orderBy() const
{
    std::string sql = " ORDER BY ";
    const ClassSchema* schema = m_store->classSchema(m_className);
    for (const auto& descriptor : m_sort) {
        const PropertySchema* property = schema ? findProperty(*schema, descriptor.keyPath) : nullptr;
        if (!property)
            continue;
        sql += quoteIdentifier(property->name);
        if (property->type == PropertyType::String)
            sql += " COLLATE TESSALINE";
        sql += descriptor.ascending ? " ASC, " : " DESC, ";
    }
    return sql + "rowid";
}

// Brings the cached row ids up to date, if the class has changed since they were read. It is
// called before every use of m_rows and changes the cache without a lock of its own, so one
// results object should be used by one thread at a time.
void ObjectResults::evaluate() const
{
    if (!m_store || m_error) {
        m_rows.clear();
        return;
    }
    const auto& state = *m_store->d;
    if (state.damaged) {
        m_rows.clear();
        m_readError = state.damagedError();
        return;
    }
    // The version is read before the rows. If a write commits in between, the rows are remembered
    // under the older number and the next call reads again; the other way round, outdated rows
    // could pass for current ones.
    const auto version = state.version(m_className);
    if (version == m_seenVersion)
        return;
    // From here on m_seenVersion changes only on success, so a failed query is tried again at the
    // next call instead of leaving an empty answer standing.
    m_rows.clear();
    const ClassInfo* info = state.info(m_className);
    ReadScope connection(state);
    if (!connection) {
        m_readError = makeStoreError(ObjectStoreError::ReadFailed, "Cannot read " + m_className);
        return;
    }
    if (auto rows = answerFromNarrowMirror(m_store, state, *info, version, connection.connection(), m_predicate, m_sort)) {
        m_rows = std::move(*rows);
        m_readError.reset();
        m_seenVersion = version;
        return;
    }
    std::string sql = "SELECT rowid FROM " + info->table;
    // \"1\" is the compiled form of a condition that lets every row through, so no WHERE is
    // needed.
    if (m_where.sql != "1")
        sql += " WHERE " + m_where.sql;
    sql += orderBy();
    std::string error;
    auto* statement = connection->prepare(sql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        state.noteFailure(sqlite3_extended_errcode(connection->db));
        m_readError = state.damaged ? state.damagedError() : makeStoreError(ObjectStoreError::ReadFailed, error);
        return;
    }
    Reset reset(statement);
    for (std::size_t i = 0; i < m_where.bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), m_where.bindings[i]);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        m_rows.push_back(sqlite3_column_int64(statement, 0));
    if (rc != SQLITE_DONE) {
        // The rows read so far are no answer: the results hold none and carry the failure.
        const std::string reason = sqlite3_errmsg(connection->db);
        ZPLog("Query of %s failed: %s", m_className.c_str(), reason.c_str());
        m_rows.clear();
        state.noteFailure(rc);
        m_readError = state.damaged ? state.damagedError() : makeStoreError(ObjectStoreError::ReadFailed, "Query of " + m_className + " failed: " + reason);
        return;
    }
    // An earlier read error is cleared by a read that worked.
    m_readError.reset();
    m_seenVersion = version;
}

std::size_t ObjectResults::count() const
{
    evaluate();
    return m_rows.size();
}

std::vector<std::int64_t> ObjectResults::rowIds() const
{
    evaluate();
    return m_rows;
}

std::optional<StoredObject> ObjectResults::at(std::size_t index) const
{
    evaluate();
    if (index >= m_rows.size())
        return std::nullopt;
    // The object is read now, not when the query ran. If it was deleted in between, the answer is
    // nothing even though the index was valid.
    return m_store->objectForRowId(m_className, m_rows[index]);
}

std::optional<StoredObject> ObjectResults::objectAtRow(std::int64_t rowId) const
{
    if (!m_store)
        return std::nullopt;
    return m_store->objectForRowId(m_className, rowId);
}

std::optional<StoredObject> ObjectResults::last() const
{
    const auto n = count();
    return n == 0 ? std::nullopt : at(n - 1);
}

ObjectResults ObjectResults::sorted(const std::string& keyPath, bool ascending) const
{
    return sorted(std::vector<SortDescriptor> { { keyPath, ascending } });
}

// The given descriptors replace an earlier sorting and do not add to it. The original results are
// left unchanged.
ObjectResults ObjectResults::sorted(std::vector<SortDescriptor> descriptors) const
{
    ObjectResults results = *this;
    results.m_sort = std::move(descriptors);
    // The copied rows are in the old order. This number stands for a version not yet seen, so the
    // next use queries again.
    results.m_seenVersion = UINT64_MAX;
    const ClassSchema* schema = m_store ? m_store->classSchema(m_className) : nullptr;
    for (const auto& descriptor : results.m_sort) {
        const PropertySchema* property = schema ? findProperty(*schema, descriptor.keyPath) : nullptr;
        // A list has no order to sort by and is refused like an unknown name. The first error is
        // kept, an inherited one included.
        if (!results.m_error && (!property || property->isList())) {
            results.m_error = makeStoreError(ObjectStoreError::InvalidPredicate, "Cannot sort " + m_className + " by '" + descriptor.keyPath + "'");
            ZPLog("%s", results.m_error->localizedDescription.c_str());
        }
    }
    return results;
}

ObjectResults ObjectResults::filtered(std::string_view format, std::vector<Value> arguments) const
{
    if (!m_store)
        return *this;
    auto parsed = Predicate::parse(format, arguments);
    if (auto* error = std::get_if<ZPError>(&parsed)) {
        ObjectResults results = *this;
        results.m_error = *error;
        ZPLog("%s", error->localizedDescription.c_str());
        return results;
    }
    // The two conditions are joined and compiled as one query over the whole class, so the result
    // does not depend on rows found earlier. Sorting and an earlier error are carried over.
    ObjectResults results = m_store->objects(m_className, m_predicate && std::get<Predicate>(parsed));
    results.m_sort = m_sort;
    if (m_error && !results.m_error)
        results.m_error = m_error;
    return results;
}

std::vector<Value> ObjectResults::values(const std::string& propertyName) const
{
    // The values come in the order of the results, with an empty Value where a row has none.
    // Errors of any sort give an empty list and a log line or a damage note, not a partial answer.
    std::vector<Value> out;
    if (!m_store || m_error || m_store->d->damaged)
        return out;
    const auto& state = *m_store->d;
    const ClassInfo* info = state.info(m_className);
    const PropertySchema* property = findProperty(info->schema, propertyName);
    if (!property || property->isList()) {
        ZPLog("%s has no property '%s' to read values of", m_className.c_str(), propertyName.c_str());
        return out;
    }
    // The rows the query found are read by their ids when they are few (nothing at all to read
    // for a query that matched nothing), rather than by running the query again.
    constexpr std::size_t kRowsReadById = 512;
    // Evaluated before this function borrows a connection of its own, so only one is taken from
    // the pool at a time.
    evaluate();
    if (m_readError)
        return out;
    if (m_rows.empty())
        return out;
    ReadScope connection(state);
    if (!connection)
        return out;
    std::string error;
    if (m_rows.size() <= kRowsReadById) {
        auto* byId = connection->prepare("SELECT " + quoteIdentifier(property->name) + " FROM " + info->table + " WHERE rowid = ?", error);
        if (!byId) {
            ZPLog("%s", error.c_str());
            return out;
        }
        Reset reset(byId);
        out.reserve(m_rows.size());
        for (const auto row : m_rows) {
            // A stepped statement must be reset before it takes the next row id. The guard above
            // resets it once more after the last row.
            sqlite3_reset(byId);
            sqlite3_bind_int64(byId, 1, row);
            const int rc = sqlite3_step(byId);
            // No row and no failure means that the object was deleted after the query ran; it is
            // skipped, so the list can be shorter than the results.
            if (rc == SQLITE_ROW) {
                out.push_back(readColumn(byId, 0, property));
            } else if (rc != SQLITE_DONE) {
                ZPLog("Reading %s of %s failed: %s", propertyName.c_str(), m_className.c_str(), sqlite3_errmsg(connection->db));
                state.noteFailure(rc);
                out.clear();
                return out;
            }
        }
        return out;
    }
    // For more rows than that, one query in the same order is cheaper than a lookup for each. It
    // runs the condition again and may therefore see a later state than m_rows.
    std::string sql = "SELECT " + quoteIdentifier(property->name) + " FROM " + info->table;
    if (m_where.sql != "1")
        sql += " WHERE " + m_where.sql;
    sql += orderBy();
    auto* statement = connection->prepare(sql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return out;
    }
    Reset reset(statement);
    for (std::size_t i = 0; i < m_where.bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), m_where.bindings[i]);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        out.push_back(readColumn(statement, 0, property));
    if (rc != SQLITE_DONE) {
        ZPLog("Reading %s of %s failed: %s", propertyName.c_str(), m_className.c_str(), sqlite3_errmsg(connection->db));
        state.noteFailure(rc);
        out.clear();
    }
    return out;
}

std::vector<Value> ObjectResults::distinctValues(const std::string& property) const
{
    std::vector<Value> out;
    // Keeps the first of each value in its place: b, a, b gives b, a. Every value is compared with
    // all those kept so far, which suits properties with few different values.
    for (auto& value : values(property)) {
        bool seen = false;
        for (const auto& existing : out)
            seen = seen || existing == value;
        if (!seen)
            out.push_back(std::move(value));
    }
    return out;
}

// One inner list per object, with the values in the order of the names given. It runs its own
// query in place of the cached row ids, so nothing is evaluated beforehand. A single name that is
// unknown or a list makes the whole answer empty.
std::vector<std::vector<Value>> ObjectResults::valueRows(const std::vector<std::string>& propertyNames) const
{
    std::vector<std::vector<Value>> out;
    if (!m_store || m_error || propertyNames.empty())
        return out;
    const auto& state = *m_store->d;
    const ClassInfo* info = state.info(m_className);
    std::vector<const PropertySchema*> properties;
    std::string columns;
    for (const auto& name : propertyNames) {
        const PropertySchema* property = findProperty(info->schema, name);
        if (!property || property->isList()) {
            ZPLog("%s has no property '%s' to read values of", m_className.c_str(), name.c_str());
            return out;
        }
        properties.push_back(property);
        columns += (columns.empty() ? "" : ", ") + quoteIdentifier(property->name);
    }
    ReadScope connection(state);
    if (!connection)
        return out;
    std::string sql = "SELECT " + columns + " FROM " + info->table;
    if (m_where.sql != "1")
        sql += " WHERE " + m_where.sql;
    sql += orderBy();
    std::string error;
    auto* statement = connection->prepare(sql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return out;
    }
    Reset reset(statement);
    for (std::size_t i = 0; i < m_where.bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), m_where.bindings[i]);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<Value> row;
        row.reserve(properties.size());
        for (std::size_t column = 0; column < properties.size(); ++column)
            row.push_back(readColumn(statement, static_cast<int>(column), properties[column]));
        out.push_back(std::move(row));
    }
    return out;
}

// The block is first called from the main queue with `initial` set, later than this function
// returns even when called on the main thread. After that it is called for each commit that
// changed the class. The observer has its own copy of the results, which read again by themselves
// when the version has moved.
NotificationToken ObjectResults::addNotificationBlock(std::function<void(const ObjectResults&, const ResultsChange&)> block) const
{
    auto observer = std::make_shared<Observer>();
    observer->results = *this;
    observer->block = std::move(block);
    if (m_store) {
        auto& state = *m_store->d;
        std::lock_guard lock(state.observersMutex);
        state.observers.emplace_back(m_className, observer);
    }
    // If the token is dropped before the queued call runs, the observer is gone and the block is
    // not called at all.
    std::weak_ptr<Observer> weak = observer;
    Dispatch::main().async([weak] {
        if (auto strong = weak.lock()) {
            ResultsChange change;
            change.initial = true;
            change.error = strong->results.error();
            strong->block(strong->results, change);
        }
    });
    return NotificationToken(observer);
}

// --- Writing --------------------------------------------------------------------------------

bool WriteTransaction::shouldGiveWay()
{
    // Once true it stays true for this transaction, even if the waiting writer has gone. The block
    // should then return soon, as everything it wrote is rolled back. The relaxed read is enough
    // because the count is only a hint.
    if (m_canGiveWay && !m_gaveWay && m_store.d->mainWritersWaiting.load(std::memory_order_relaxed) > 0)
        m_gaveWay = true;
    return m_gaveWay;
}

// Runs the block once, to its end: this form does not give way to others.
std::optional<ZPError> ObjectStore::write(const std::function<void(WriteTransaction&)>& block)
{
    bool gaveWay = false;
    return writeOnce(block, false, gaveWay);
}

std::optional<ZPError> ObjectStore::writeGivingWay(const std::function<void(WriteTransaction&)>& block)
{
    // Main-thread writes arriving without pause would otherwise keep this one from ever
    // finishing: after this many starts it holds the writer to its end.
    constexpr int kMaximumStarts = 16;
    // The block may run up to 16 times, each time on the state left by the rollback. It must
    // therefore leave no lasting effect outside the transaction and has to set its own variables
    // anew at each start. Starts 1 to 15 can give way; the sixteenth cannot.
    for (int start = 1;; ++start) {
        bool gaveWay = false;
        auto failure = writeOnce(block, start < kMaximumStarts && !Dispatch::isMainThread(), gaveWay);
        if (!gaveWay)
            return failure;
        if (start + 1 == kMaximumStarts)
            ZPLog("A long write gave way %d times and now runs to its end", start);
        // The main thread's writes go first; this one starts over once they have the writer.
        std::unique_lock wait(d->giveWayMutex);
        // Waits until no main-thread write is waiting for the writer, and at most one second,
        // after which the write starts over in any case and queues for the lock.
        d->giveWayCondition.wait_for(wait, std::chrono::seconds(1), [&] { return d->mainWritersWaiting.load() == 0; });
    }
}

std::optional<ZPError> ObjectStore::writeOnce(const std::function<void(WriteTransaction&)>& block, bool canGiveWay, bool& gaveWay)
{
    // The write lock is not recursive, so a second write on the same thread would wait for itself
    // for ever. The error comes before any lock is taken.
    if (isInWriteTransaction()) {
        auto error = makeStoreError(ObjectStoreError::NestedWrite, "A write transaction is already running on this thread");
        ZPLog("%s", error.localizedDescription.c_str());
        return error;
    }
    if (d->damaged)
        return d->damagedError();
    // The count goes up before the lock is requested, because a long write holding it watches this
    // number to know that it should make room. A write that can itself give way does not count.
    const bool fromMain = !canGiveWay && Dispatch::isMainThread();
    if (fromMain)
        ++d->mainWritersWaiting;
    std::unique_lock lock(d->writeMutex);
    if (fromMain) {
        std::lock_guard wake(d->giveWayMutex);
        --d->mainWritersWaiting;
        d->giveWayCondition.notify_all();
    }
    // Tested again because the wait for the lock may have been long: the write before this one can
    // have found damage, or the store can have been closed.
    if (d->damaged || !d->writer)
        return d->damagedError();
    Connection& db = *d->writer;
    std::string message;
    if (!db.exec("BEGIN IMMEDIATE", message)) {
        d->noteFailure(sqlite3_extended_errcode(db.db));
        return makeStoreError(ObjectStoreError::WriteFailed, "Cannot begin a write transaction: " + message);
    }

    // From here until the matching pop, reads on this thread go through the writer. Exceptions of
    // the block are caught in between, so the pop is reached whatever the block does.
    t_writing.push_back({ d.get(), &db });
    WriteTransaction transaction(*this);
    transaction.m_canGiveWay = canGiveWay;
    std::optional<ZPError> failure;
    try {
        block(transaction);
    } catch (const std::exception& exception) {
        failure = makeStoreError(ObjectStoreError::WriteFailed, std::string("The write transaction was abandoned: ") + exception.what());
    } catch (...) {
        failure = makeStoreError(ObjectStoreError::WriteFailed, "The write transaction was abandoned");
    }
    t_writing.pop_back();
    // An operation that failed inside the block rolls back the whole write even if the block
    // ignored the error: a write takes effect entirely or not at all.
    if (!failure)
        failure = transaction.m_failure;
    if (failure && d->damaged)
        failure = d->damagedError();

    // Taken out before any of the returns below, so the next write starts with an empty set.
    const auto changed = std::move(d->changed);
    d->changed.clear();
    gaveWay = transaction.m_gaveWay;
    if (failure || transaction.m_cancelled || gaveWay) {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        // Results evaluated inside the block may have cached rows that the rollback has just
        // undone. Another step of the version makes them read again.
        for (const auto& name : changed)
            d->bump(name);
        if (failure)
            ZPLog("%s", failure->localizedDescription.c_str());
        return failure;
    }
    // The counts are raised in the transaction of the data itself, so a kept search copy can rely
    // on them. A class's first write stores 1, and a count of 4 becomes 5, however many of its
    // rows the write touched.
    for (const auto& name : changed) {
        std::string error;
        auto* count = db.prepare(std::string("INSERT INTO ") + kMetadataTable + " (key, value) VALUES (?, 1) ON CONFLICT (key) DO UPDATE SET value = value + 1", error);
        if (count) {
            Reset reset(count);
            const std::string key = kChangeCountPrefix + name;
            sqlite3_bind_text(count, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(count) != SQLITE_DONE)
                error = sqlite3_errmsg(db.db);
        }
        // If one count cannot be raised, the whole write is undone; with the data changed and the
        // count not, an outdated search copy would pass for current.
        if (!error.empty()) {
            std::string ignored;
            db.exec("ROLLBACK", ignored);
            for (const auto& bumped : changed)
                d->bump(bumped);
            auto failed = makeStoreError(ObjectStoreError::WriteFailed, "Cannot count the changes of " + name + ": " + error);
            ZPLog("%s", failed.localizedDescription.c_str());
            return failed;
        }
    }
    if (!db.exec("COMMIT", message)) {
        d->noteFailure(sqlite3_extended_errcode(db.db));
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        for (const auto& name : changed)
            d->bump(name);
        auto error = makeStoreError(ObjectStoreError::WriteFailed, "Cannot commit the write transaction: " + message);
        ZPLog("%s", error.localizedDescription.c_str());
        return error;
    }
    // The second step of the version. Say it was 5 and the write raised it to 6 at its start: a
    // reader on another thread may since have read the old rows and remembered them as version 6.
    // Raising it again after the commit makes that reader look once more.
    for (const auto& name : changed)
        d->bump(name);
    // The lock is released before observers are looked up and the checkpoint is queued, so the
    // next write need not wait for either.
    lock.unlock();
    scheduleCheckpoint();

    if (changed.empty())
        return std::nullopt;
    std::vector<std::weak_ptr<Observer>> toNotify;
    {
        // Only collects under the lock and posts afterwards. Observers that no longer exist are
        // removed from the list here.
        std::lock_guard observersLock(d->observersMutex);
        auto& observers = d->observers;
        for (auto it = observers.begin(); it != observers.end();) {
            if (it->second.expired()) {
                it = observers.erase(it);
                continue;
            }
            // `changed` holds the related classes too, so a query on owners is also told when an
            // element of their lists changes.
            if (changed.count(it->first))
                toNotify.push_back(it->second);
            ++it;
        }
    }
    for (auto& weak : toNotify) {
        Dispatch::main().async([weak] {
            if (auto strong = weak.lock()) {
                ResultsChange change;
                change.error = strong->results.error();
                strong->block(strong->results, change);
            }
        });
    }
    return std::nullopt;
}

void ObjectStore::scheduleCheckpoint()
{
    // Copying the log back into the file costs as much as the write itself; doing it apart from
    // the commit keeps writers fast, and a passive checkpoint never waits for readers.
    if (d->checkpointPending.exchange(true))
        return;
    // Called while the store is being destroyed, this pointer is already empty and the queued
    // block returns without doing anything.
    std::weak_ptr<ObjectStore> weak = weak_from_this();
    Dispatch::global(DispatchPriority::Background).async([weak] {
        auto store = weak.lock();
        if (!store)
            return;
        // Lowered before the work starts, so a commit that arrives during the checkpoint queues
        // another one and its pages are not forgotten.
        store->d->checkpointPending = false;
        ReadScope connection(*store->d);
        if (!connection)
            return;
        // Run as SQL, which opens the file first; the C call does nothing on a fresh connection.
        auto checkpoint = [&](const char* sql) {
            std::string ignored;
            auto* statement = connection->prepare(sql, ignored);
            if (!statement)
                return false;
            Reset reset(statement);
            if (sqlite3_step(statement) != SQLITE_ROW)
                return false;
            const int busy = sqlite3_column_int(statement, 0);
            const int logFrames = sqlite3_column_int(statement, 1);
            const int copiedFrames = sqlite3_column_int(statement, 2);
            return busy == 0 && logFrames > 0 && logFrames == copiedFrames;
        };
        if (checkpoint("PRAGMA wal_checkpoint(PASSIVE)")) {
            // Everything is in the file: emptying the log lets readers take pages from the
            // mapped file instead of reading them out of the log one call at a time. Emptying
            // it shuts writers out, and a commit that meets it waits in SQLite's busy handler,
            // where nothing gives way: it is done only while no write runs or waits, never
            // waits for readers of an older state, and is otherwise left to a later commit.
            std::unique_lock writing(store->d->writeMutex, std::try_to_lock);
            if (!writing.owns_lock() || store->d->mainWritersWaiting.load() > 0)
                return;
            // With no waiting time the truncation gives up at once when a reader is in its way.
            // The usual 30 seconds must be restored, because this connection goes back to the
            // pool.
            sqlite3_busy_timeout(connection->db, 0);
            checkpoint("PRAGMA wal_checkpoint(TRUNCATE)");
            sqlite3_busy_timeout(connection->db, 30000);
        }
    });
}

namespace {

// What the write operations of one class share. It holds references only and is used within a
// running write, on the writer's connection.
struct WriteContext {
    ObjectStore::State& state;
    Connection& db;
    const ClassInfo& info;

    ZPError failed(const std::string& reason) const
    {
        return makeStoreError(ObjectStoreError::WriteFailed, info.schema.name + ": " + reason);
    }

    // Steps a bound statement to its end and drops any rows. It does not reset the statement; the
    // caller's Reset does. A broken unique constraint is reported as a duplicate key, since the
    // indexes made for properties are not unique and the primary key is what can clash.
    std::optional<ZPError> run(sqlite3_stmt* statement) const
    {
        int rc = sqlite3_step(statement);
        while (rc == SQLITE_ROW)
            rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            return std::nullopt;
        state.noteFailure(rc);
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE)
            return makeStoreError(ObjectStoreError::DuplicatePrimaryKey, info.schema.name + ": an object with this primary key is already stored");
        if ((rc & 0xff) == SQLITE_CONSTRAINT)
            return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + sqlite3_errmsg(db.db));
        return failed(sqlite3_errmsg(db.db));
    }

    sqlite3_stmt* prepare(const std::string& sql, std::optional<ZPError>& error) const
    {
        std::string message;
        auto* statement = db.prepare(sql, message);
        if (!statement)
            error = failed(message);
        return statement;
    }

    sqlite3_stmt* prepareFixed(const std::string& sql, std::optional<ZPError>& error) const
    {
        std::string message;
        auto* statement = db.prepareFixed(sql, message);
        if (!statement)
            error = failed(message);
        return statement;
    }

    // A null in the dictionary counts as missing and gives way to the default. The answer refers
    // to the caller's dictionary or to the schema, both of which outlive the statement's step, and
    // so it can be bound in place.
    static const Value& scalarValue(const PropertySchema& property, const Dictionary& values)
    {
        auto it = values.find(property.name);
        return it != values.end() && !it->second.isNull() ? it->second : property.defaultValue;
    }

    // Binds every scalar from `values`, defaults for missing ones.
    std::optional<ZPError> bindAll(sqlite3_stmt* statement, const Dictionary& values) const
    {
        // Parameters are numbered in the order buildClassInfo wrote the columns: scalars, then
        // string lists. For the update the row id comes after these and is bound by the caller.
        // Names in `values` that the class does not have are not looked at.
        int index = 1;
        for (auto* property : info.scalars) {
            const Value& value = scalarValue(*property, values);
            if (auto problem = checkValue(*property, value))
                return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
            // Text and ready-made data are bound without a copy, as they live in the caller's
            // values. storedForm makes a temporary that is gone after this line, so SQLite has to
            // copy what comes from it.
            const bool inPlace = property->type == PropertyType::String || (property->type == PropertyType::Data && value.isData());
            if (!(inPlace ? bindValue(statement, index++, value, false) : bindValue(statement, index++, storedForm(*property, value))))
                return failed("cannot bind '" + property->name + "'");
        }
        for (auto* property : info.stringLists) {
            auto it = values.find(property->name);
            // The packed bytes live only for this turn of the loop and are therefore copied when
            // bound. A missing list is stored as NULL, the same as an empty one.
            const Value packed = it == values.end() ? Value() : packedList(it->second);
            if (it != values.end() && !it->second.isNull()) {
                if (auto problem = checkValue(*property, it->second))
                    return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
            }
            if (!bindValue(statement, index++, packed))
                return failed("cannot bind '" + property->name + "'");
        }
        return std::nullopt;
    }

    // Builds the narrow row by reading the object's row back, so it has to come after the update
    // of that row.
    std::optional<ZPError> refold(std::int64_t rowId) const
    {
        if (!info.hasNarrowTable())
            return std::nullopt;
        std::optional<ZPError> error;
        auto* statement = prepareFixed(info.refoldRowSql, error);
        if (!statement)
            return error;
        Reset reset(statement);
        sqlite3_bind_int64(statement, 1, rowId);
        return run(statement);
    }

    // The narrow row of a row just inserted from `values`, bound as the row's own columns were
    // (same values, same column types), so it needs no reading back of the row.
    std::optional<ZPError> insertFolded(std::int64_t rowId, const Dictionary& values) const
    {
        if (!info.hasNarrowTable())
            return std::nullopt;
        std::optional<ZPError> error;
        auto* statement = prepareFixed(info.insertFoldedSql, error);
        if (!statement)
            return error;
        Reset reset(statement);
        int index = 1;
        sqlite3_bind_int64(statement, index++, rowId);
        // The order follows insertFoldedSql: the owner, the folded texts, then the mirrored
        // values. A property in both groups is bound twice, and the folding is done by the SQL.
        for (const auto* group : { &info.folded, &info.mirrored }) {
            for (auto* property : *group) {
                const Value& value = scalarValue(*property, values);
                const bool inPlace = property->type == PropertyType::String;
                if (!(inPlace ? bindValue(statement, index++, value, false) : bindValue(statement, index++, storedForm(*property, value))))
                    return failed("cannot bind '" + property->name + "'");
            }
        }
        return run(statement);
    }

    std::optional<ZPError> writeList(std::int64_t owner, const PropertySchema& property, const Value& value, bool clearFirst) const;
    std::optional<ZPError> insertObject(const Dictionary& values, std::int64_t& rowId) const;
};

// Writes the object's row first, because its narrow row and the links of its lists need the new
// row id. Any failure is returned at once with part of the work done; the rollback of the whole
// write undoes that part.
std::optional<ZPError> WriteContext::insertObject(const Dictionary& values, std::int64_t& rowId) const
{
    std::optional<ZPError> error;
    auto* statement = prepareFixed(info.insertSql, error);
    if (!statement)
        return error;
    {
        // The scope ends the insert statement before the lists are written: an element of the same
        // class is inserted with the same statement.
        Reset reset(statement);
        if ((error = bindAll(statement, values)) || (error = run(statement)))
            return error;
    }
    // Taken at once, because the inserts of list elements further down change what SQLite reports
    // here.
    rowId = sqlite3_last_insert_rowid(db.db);
    if ((error = insertFolded(rowId, values)))
        return error;
    for (auto* property : info.objectLists) {
        auto it = values.find(property->name);
        if (it != values.end() && (error = writeList(rowId, *property, it->second, false)))
            return error;
    }
    return std::nullopt;
}

std::optional<ZPError> WriteContext::writeList(std::int64_t owner, const PropertySchema& property, const Value& value, bool clearFirst) const
{
    // A null is accepted even for a required list and means an empty one.
    if (auto problem = checkValue(property, value); problem && !value.isNull())
        return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
    std::optional<ZPError> error;
    if (clearFirst) {
        // Deleting the links sets off the trigger that deletes the elements, so a replaced list
        // leaves no rows of the old one behind. For an object just inserted there is nothing to
        // clear, and the step is skipped.
        auto* clear = prepareFixed(info.clearLinkSql, error);
        if (!clear)
            return error;
        Reset reset(clear);
        sqlite3_bind_int64(clear, 1, owner);
        sqlite3_bind_text(clear, 2, property.name.c_str(), -1, SQLITE_TRANSIENT);
        if ((error = run(clear)))
            return error;
    }
    const Array* elements = value.array();
    if (!elements || elements->empty())
        return std::nullopt;
    std::int64_t position = 0;
    auto* insert = prepareFixed(info.insertLinkSql, error);
    if (!insert)
        return error;
    const ClassInfo* target = state.info(property.objectClass);
    for (const auto& element : *elements) {
        std::int64_t targetRow = 0;
        // open() refused any list whose class is unknown, so the target exists. Each element is
        // inserted whole, its own lists included, before its link is written.
        WriteContext targetContext { state, db, *target };
        if ((error = targetContext.insertObject(*element.dictionary(), targetRow)))
            return error;
        // Bound only after the element has been inserted, as the element's own lists may have used
        // this same statement, and reset at the end of each turn for the next link.
        Reset reset(insert);
        sqlite3_bind_int64(insert, 1, owner);
        sqlite3_bind_text(insert, 2, property.name.c_str(), int(property.name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, position++);
        sqlite3_bind_int64(insert, 4, targetRow);
        if ((error = run(insert)))
            return error;
    }
    return std::nullopt;
}

} // namespace

namespace {

std::optional<std::string> readMetadata(Connection& connection, const std::string& key)
{
    std::string error;
    auto* statement = connection.prepare(std::string("SELECT value FROM ") + kMetadataTable + " WHERE key = ?", error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return std::nullopt;
    }
    Reset reset(statement);
    sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL)
        return std::nullopt;
    // A number kept under the key comes back as its digits: a change count of 12 is read as
    // \"12\", and changeCount turns it into a number again.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
}

} // namespace

// Inside a write it sees a note set earlier in the same write. An unknown key and a failed read
// both give nothing.
std::optional<std::string> ObjectStore::noteValue(const std::string& key) const
{
    ReadScope connection(*d);
    if (!connection)
        return std::nullopt;
    return readMetadata(connection.connection(), kNotePrefix + key);
}

// Gives 0 for a class never written and also when the count cannot be read. The count includes
// writes to related classes, since these mark this class as changed too.
std::int64_t ObjectStore::changeCount(const std::string& className) const
{
    ReadScope connection(*d);
    if (!connection)
        return 0;
    const auto value = readMetadata(connection.connection(), kChangeCountPrefix + className);
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

bool ObjectStore::saveSearchCopies(bool waitForWrites, std::size_t minimumRows) const
{
    // Lowered before any early return, so that a later search can queue another save whatever
    // becomes of this one.
    d->searchCopyPending = false;
    // Inside a write this thread already holds the write lock, and the save would wait for it in
    // vain.
    if (d->damaged || isInWriteTransaction())
        return false;
    bool saved = true;
    for (const auto& [name, info] : d->classes) {
        if (!info.hasNarrowTable())
            continue;
        std::vector<std::vector<SortDescriptor>> sorts;
        {
            std::shared_ptr<const NarrowMirror> mirror;
            {
                std::lock_guard lock(d->mirrorsMutex);
                if (auto it = d->mirrors.find(name); it != d->mirrors.end())
                    mirror = it->second;
            }
            if (mirror && mirror->orders) {
                // The orders are copied out under the lock and worked on after it is released, so
                // searches are not held up while the copy is made.
                std::lock_guard lock(mirror->orders->mutex);
                for (const auto& [signature, sort] : mirror->orders->asked)
                    sorts.push_back(sort);
            }
        }
        // The call stands before the `&&`, so the remaining classes are still saved when one of
        // them fails.
        saved = saveSearchCopy(*d, info, sorts, waitForWrites, minimumRows) && saved;
    }
    // The copies were written to the log, and with automatic checkpoints off someone has to ask
    // for them to be moved into the file.
    const_cast<ObjectStore*>(this)->scheduleCheckpoint();
    return saved;
}

// Part of the running transaction: the note appears with the commit and goes with a rollback. It
// replaces an earlier value and raises no class's change count.
std::optional<ZPError> WriteTransaction::setNoteValue(const std::string& key, const std::string& value)
{
    auto& state = *m_store.d;
    std::string error;
    auto* statement = state.writer->prepare(std::string("INSERT OR REPLACE INTO ") + kMetadataTable + " (key, value) VALUES (?, ?)", error);
    if (!statement)
        return note(makeStoreError(ObjectStoreError::WriteFailed, error));
    Reset reset(statement);
    const std::string fullKey = kNotePrefix + key;
    sqlite3_bind_text(statement, 1, fullKey.data(), static_cast<int>(fullKey.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE)
        return note(makeStoreError(ObjectStoreError::WriteFailed, sqlite3_errmsg(state.writer->db)));
    return std::nullopt;
}

// Remembers the first error of the transaction and hands the given one back unchanged, so
// operations can end with `return note(...)`. writeOnce reads what is remembered and rolls back.
std::optional<ZPError> WriteTransaction::note(std::optional<ZPError> error)
{
    if (error && !m_failure)
        m_failure = error;
    return error;
}

// The common start of the operations below: it declares `state`, `info` and `context` and returns
// from the function when the class is unknown. The class is marked as changed before the operation
// is known to succeed; at worst that costs readers one needless query.
#define TESSALINE_WRITE_CONTEXT(className)                                                                    \
    auto& state = *m_store.d;                                                                                 \
    const ClassInfo* info = state.info(className);                                                            \
    if (!info)                                                                                                \
        return note(makeStoreError(ObjectStoreError::InvalidValue, "No object class named " + (className))); \
    WriteContext context { state, *state.writer, *info };                                                     \
    state.markChanged(*info);

std::optional<ZPError> WriteTransaction::add(const std::string& className, const Dictionary& values)
{
    TESSALINE_WRITE_CONTEXT(className)
    return note(context.insertObject(values, m_lastRowId));
}

// Replaces the whole object: a property missing from `values` goes back to its default and a
// missing list becomes empty. With a primary key the stored row is found by the key and `rowId` is
// not used; without one, `rowId` names the row, and 0 means a new object.
std::optional<ZPError> WriteTransaction::addOrUpdate(const std::string& className, const Dictionary& values, std::int64_t rowId)
{
    TESSALINE_WRITE_CONTEXT(className)
    if (info->schema.primaryKey.empty() && rowId == 0)
        return note(context.insertObject(values, m_lastRowId));
    std::optional<ZPError> error;
    std::int64_t storedRow = rowId;
    if (!info->schema.primaryKey.empty()) {
        // Looked up first rather than with an upsert's RETURNING, which costs SQLite several
        // times the insert itself; a new object needs no old list rows cleared either.
        auto key = values.find(info->schema.primaryKey);
        if (key == values.end() || key->second.isNull())
            return note(makeStoreError(ObjectStoreError::InvalidValue, className + ": a value is required for '" + info->schema.primaryKey + "'"));
        auto* lookup = context.prepareFixed(info->rowIdByKeySql, error);
        if (!lookup)
            return note(error);
        Reset reset(lookup);
        // The key is brought to the kind of its column first, in the same way as it was when
        // stored, so that the two compare equal.
        bindValue(lookup, 1, storedForm(*info->schema.property(info->schema.primaryKey), key->second));
        const int rc = sqlite3_step(lookup);
        if (rc == SQLITE_DONE)
            return note(context.insertObject(values, m_lastRowId));
        if (rc != SQLITE_ROW) {
            state.noteFailure(rc);
            return note(context.failed(sqlite3_errmsg(state.writer->db)));
        }
        storedRow = sqlite3_column_int64(lookup, 0);
    }
    // A refresh writes most records back as they are: what did not change is left alone rather
    // than deleted and written again, which costs far more than reading it.
    const auto current = readObject(state, *state.writer, *info, true, Value(storedRow));
    // The row id came from the caller and its object may have been deleted since; this writes
    // nothing then and does not insert it again.
    if (!current)
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + ": the object was deleted"));
    // The two functions below return references, so the empty values they may return have to
    // outlive the call.
    static const Value null;
    static const Value emptyList { Array {} };
    // Gives what bindAll would store, defaults included. Comparing anything else with the stored
    // row would find differences that are not there.
    auto newValue = [&](const PropertySchema& property) -> const Value& {
        auto it = values.find(property.name);
        if (it != values.end() && !it->second.isNull())
            return it->second;
        return property.isList() ? emptyList : property.defaultValue;
    };
    auto oldValue = [&](const PropertySchema& property) -> const Value& {
        auto it = current->values.find(property.name);
        return it == current->values.end() ? (property.isList() ? emptyList : null) : it->second;
    };
    // Two separate answers: any difference means the row is written, but the narrow row is
    // refreshed only if a property copied into it differs. A changed string list counts for the
    // row alone.
    bool scalarsChanged = false, foldedChanged = false;
    for (auto* property : info->scalars) {
        if (!(newValue(*property) == oldValue(*property))) {
            scalarsChanged = true;
            foldedChanged = foldedChanged || property->folded || property->mirrored;
        }
    }
    for (auto* property : info->stringLists)
        scalarsChanged = scalarsChanged || !(newValue(*property) == oldValue(*property));
    if (scalarsChanged) {
        auto* statement = context.prepareFixed(info->replaceRowSql, error);
        if (!statement)
            return note(error);
        Reset reset(statement);
        if ((error = context.bindAll(statement, values)))
            return note(error);
        // The row id is the last parameter: with five columns it is number six, and the
        // statement's own parameter count gives that number without counting columns again.
        sqlite3_bind_int64(statement, static_cast<int>(sqlite3_bind_parameter_count(statement)), storedRow);
        if ((error = context.run(statement)))
            return note(error);
    }
    // After the update, as refolding reads the row back from the table.
    if (foldedChanged && (error = context.refold(storedRow)))
        return note(error);
    m_lastRowId = storedRow;
    for (auto* property : info->objectLists) {
        const Value& replacement = newValue(*property);
        // Lists are compared as a whole. One changed element is enough to delete all the old
        // elements and insert the new ones, which then have other row ids.
        if (!(replacement == oldValue(*property)) && (error = context.writeList(storedRow, *property, replacement, true)))
            return note(error);
    }
    return std::nullopt;
}

// --- Typed rows -----------------------------------------------------------------------------

TypedRow::TypedRow(WriteTransaction& transaction, const std::string& className)
    : m_transaction(transaction)
{
    // Writes one new row without building a dictionary: the caller gives one field per property in
    // the schema's order and then calls insert(). The statements are the connection's cached ones,
    // so no other object of the same class may be inserted between the first field and insert(),
    // or the bindings would mix.
    auto& state = *transaction.m_store.d;
    const ClassInfo* info = state.info(className);
    if (!info) {
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, "No object class named " + className);
        return;
    }
    if (!state.writer) {
        m_failure = state.damagedError();
        return;
    }
    m_info = info;
    m_slots = &info->slots;
    state.markChanged(*info);
    std::string message;
    m_insert = state.writer->prepareFixed(info->insertSql, message);
    if (m_insert && info->hasNarrowTable())
        m_narrow = state.writer->prepareFixed(info->insertFoldedSql, message);
    // The message is empty unless a statement failed to compile. Errors are kept in m_failure and
    // reported by insert(), so the fields need no checks.
    if (!m_insert || (info->hasNarrowTable() && !m_narrow))
        m_failure = makeStoreError(ObjectStoreError::WriteFailed, className + ": " + message);
}

TypedRow::~TypedRow()
{
    // Also lets go of the texts bound in place, which belong to the caller.
    for (auto* statement : { m_insert, m_narrow }) {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
}

// Moves on to the next property and checks that the field has its type. After a failure it returns
// null each time, so the remaining fields do nothing and the first error is the one reported.
const TypedRow::Slot* TypedRow::next(PropertyType type)
{
    if (m_failure)
        return nullptr;
    const auto& info = *static_cast<const ClassInfo*>(m_info);
    if (m_next >= m_slots->size()) {
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": more fields than properties");
        return nullptr;
    }
    const Slot& slot = (*m_slots)[m_next++];
    if (slot.property->type != type) {
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": a value of the wrong kind for '" + slot.property->name + "'");
        return nullptr;
    }
    return &slot;
}

void TypedRow::bindNull(const Slot& slot)
{
    // What the dictionary path stores for a missing value: the property's default.
    const Value& value = slot.storedDefault;
    // A default that is null leaves a required property without a value, and that is an error just
    // as on the dictionary path.
    if (value.isNull() && !slot.property->optional) {
        const auto& info = *static_cast<const ClassInfo*>(m_info);
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": a value is required for '" + slot.property->name + "'");
        return;
    }
    // Bound in place, since the default lives in the slot. The same value goes to every column the
    // property has, in the row and in the narrow row.
    bindValue(m_insert, slot.column, value, false);
    if (slot.narrow)
        bindValue(m_narrow, slot.narrow, value, false);
    if (slot.mirror)
        bindValue(m_narrow, slot.mirror, value, false);
}

// The text is not copied: it must stay unchanged until insert() has run. The folded column gets
// the original text as well, because insertFoldedSql folds it.
void TypedRow::bindText(const Slot& slot, const std::string& text)
{
    const int size = static_cast<int>(text.size());
    sqlite3_bind_text(m_insert, slot.column, text.data(), size, SQLITE_STATIC);
    if (slot.narrow)
        sqlite3_bind_text(m_narrow, slot.narrow, text.data(), size, SQLITE_STATIC);
    if (slot.mirror)
        sqlite3_bind_text(m_narrow, slot.mirror, text.data(), size, SQLITE_STATIC);
}

// No folded column to fill here, as only strings are folded.
void TypedRow::bindInteger(const Slot& slot, std::int64_t value)
{
    sqlite3_bind_int64(m_insert, slot.column, value);
    if (slot.mirror)
        sqlite3_bind_int64(m_narrow, slot.mirror, value);
}

void TypedRow::bindDouble(const Slot& slot, double value) { sqlite3_bind_double(m_insert, slot.column, value); }

// An empty optional takes the property's default, which is not necessarily NULL.
void TypedRow::field(const std::optional<std::string>& value)
{
    if (const Slot* slot = next(PropertyType::String))
        value ? bindText(*slot, *value) : bindNull(*slot);
}

void TypedRow::field(const std::string& value)
{
    if (const Slot* slot = next(PropertyType::String))
        bindText(*slot, value);
}

void TypedRow::field(const std::optional<bool>& value)
{
    if (const Slot* slot = next(PropertyType::Bool))
        value ? bindInteger(*slot, *value ? 1 : 0) : bindNull(*slot);
}

void TypedRow::field(bool value)
{
    if (const Slot* slot = next(PropertyType::Bool))
        bindInteger(*slot, value ? 1 : 0);
}

void TypedRow::field(const std::optional<std::int64_t>& value)
{
    if (const Slot* slot = next(PropertyType::Int))
        value ? bindInteger(*slot, *value) : bindNull(*slot);
}

void TypedRow::field(std::int32_t value)
{
    if (const Slot* slot = next(PropertyType::Int))
        bindInteger(*slot, value);
}

void TypedRow::field(const std::optional<Date>& value)
{
    if (const Slot* slot = next(PropertyType::Date))
        value ? bindDouble(*slot, value->secondsSince1970) : bindNull(*slot);
}

void TypedRow::field(const Date& value)
{
    if (const Slot* slot = next(PropertyType::Date))
        bindDouble(*slot, value.secondsSince1970);
}

void TypedRow::field(const std::vector<std::string>& value)
{
    const Slot* slot = next(PropertyType::StringList);
    if (!slot)
        return;
    // Stored as NULL, as packedList does, so rows written either way look the same.
    if (value.empty()) {
        sqlite3_bind_null(m_insert, slot->column);
        return;
    }
    // The layout of packedList, written without building its values.
    m_packed.clear();
    for (const auto& text : value)
        appendPacked(m_packed, text);
    // Copied by SQLite, because the next list field of the same row reuses m_packed.
    sqlite3_bind_blob(m_insert, slot->column, m_packed.data(), static_cast<int>(m_packed.size()), SQLITE_TRANSIENT);
}

// Only takes the property's turn in the order. Its elements are inserted as rows of their own and
// tied to the owner with linkElement once the owner has a row id.
void TypedRow::objectListField() { next(PropertyType::ObjectList); }

std::optional<ZPError> TypedRow::insert(std::int64_t& rowId)
{
    // Catches a caller that left out fields: without this the missing columns would be stored as
    // NULL and no default would apply.
    if (!m_failure && m_next != m_slots->size())
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, static_cast<const ClassInfo*>(m_info)->schema.name + ": fewer fields than properties");
    if (m_failure)
        return m_transaction.note(m_failure);
    auto& state = *m_transaction.m_store.d;
    WriteContext context { state, *state.writer, *static_cast<const ClassInfo*>(m_info) };
    if (auto error = context.run(m_insert))
        return m_transaction.note(error);
    rowId = sqlite3_last_insert_rowid(state.writer->db);
    if (m_narrow) {
        // The owner is the one narrow parameter that could not be bound before, as the row id
        // exists only now. The statements are reset by the destructor, so one TypedRow inserts one
        // row.
        sqlite3_bind_int64(m_narrow, 1, rowId);
        if (auto error = context.run(m_narrow))
            return m_transaction.note(error);
    }
    return std::nullopt;
}

// Adds one element that already has its row to an owner's list. The caller chooses the position,
// and two elements at the same position of a list clash. The class is not marked as changed here;
// that happens when the owner is inserted.
std::optional<ZPError> WriteTransaction::linkElement(const std::string& className, std::int64_t owner, const char* property, std::int64_t position,
    std::int64_t target)
{
    auto& state = *m_store.d;
    const ClassInfo* info = state.info(className);
    if (!info)
        return note(makeStoreError(ObjectStoreError::InvalidValue, "No object class named " + className));
    WriteContext context { state, *state.writer, *info };
    std::optional<ZPError> error;
    auto* insert = context.prepareFixed(info->insertLinkSql, error);
    if (!insert)
        return note(error);
    Reset reset(insert);
    sqlite3_bind_int64(insert, 1, owner);
    sqlite3_bind_text(insert, 2, property, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, position);
    sqlite3_bind_int64(insert, 4, target);
    return note(context.run(insert));
}

namespace {

// UPDATE ... SET for the scalar changes and string lists; object lists are written separately per row.
std::optional<ZPError> updateWhere(WriteContext& context, const Dictionary& changes, const std::string& where, const std::vector<Value>& whereBindings,
    const std::function<std::vector<std::int64_t>()>& rowsForLists)
{
    // Sorts the changes into assignments for one UPDATE and object lists to be written row by row.
    // Each is checked first, so a wrong name or kind is reported before any row is touched.
    // `where` is empty for all rows.
    const ClassInfo& info = context.info;
    std::string assignments;
    std::vector<Value> bindings;
    std::vector<std::pair<const PropertySchema*, const Value*>> lists;
    bool changesFolded = false;
    for (const auto& [name, value] : changes) {
        const PropertySchema* property = findProperty(info.schema, name);
        if (!property)
            return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": no property named '" + name + "'");
        // Even an equal key is refused here; update() takes it out of the changes beforehand.
        if (property->name == info.schema.primaryKey)
            return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": the primary key of a stored object cannot change");
        if (property->type == PropertyType::ObjectList) {
            lists.emplace_back(property, &value);
            continue;
        }
        if (property->type == PropertyType::StringList) {
            if (auto problem = checkValue(*property, value); problem && !value.isNull())
                return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
            assignments += (assignments.empty() ? "" : ", ") + quoteIdentifier(property->name) + " = ?";
            bindings.push_back(packedList(value));
            continue;
        }
        // A null sets an optional property to NULL, where on inserting it would take the default.
        // A required property falls back to its default.
        const Value& effective = value.isNull() && !property->optional ? property->defaultValue : value;
        if (auto problem = checkValue(*property, effective))
            return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
        assignments += (assignments.empty() ? "" : ", ") + quoteIdentifier(property->name) + " = ?";
        bindings.push_back(storedForm(*property, effective));
        changesFolded = changesFolded || (property->folded && property->type == PropertyType::String) || property->mirrored;
    }
    std::optional<ZPError> error;
    std::vector<std::int64_t> rows;
    // The rows are taken before the update, which may change what the condition selects.
    if (!lists.empty() || changesFolded)
        rows = rowsForLists();
    if (!assignments.empty()) {
        auto* statement = context.prepare("UPDATE " + info.table + " SET " + assignments + (where.empty() ? "" : " WHERE " + where), error);
        if (!statement)
            return error;
        Reset reset(statement);
        // The numbering runs through both parts: with two assignments and one condition value,
        // parameters 1 and 2 are the new values and 3 belongs to the WHERE.
        int index = 1;
        for (const auto& value : bindings)
            bindValue(statement, index++, value);
        for (const auto& value : whereBindings)
            bindValue(statement, index++, value);
        if ((error = context.run(statement)))
            return error;
    }
    // Runs over the rows taken before the update. The list is empty when neither a narrow column
    // nor an object list changes, and the single UPDATE is then the whole work.
    for (auto row : rows) {
        if (changesFolded && (error = context.refold(row)))
            return error;
        for (const auto& [property, value] : lists) {
            if ((error = context.writeList(row, *property, *value, true)))
                return error;
        }
    }
    return std::nullopt;
}

// The matching row ids as the running write sees them, in no particular order.
std::vector<std::int64_t> rowsWhere(WriteContext& context, const std::string& where, const std::vector<Value>& bindings)
{
    std::vector<std::int64_t> rows;
    std::optional<ZPError> error;
    auto* statement = context.prepare("SELECT rowid FROM " + context.info.table + (where.empty() ? "" : " WHERE " + where), error);
    if (!statement)
        return rows;
    Reset reset(statement);
    for (std::size_t i = 0; i < bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), bindings[i]);
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back(sqlite3_column_int64(statement, 0));
    return rows;
}

} // namespace

std::optional<ZPError> WriteTransaction::update(const std::string& className, const Value& primaryKey, const Dictionary& changes)
{
    TESSALINE_WRITE_CONTEXT(className)
    if (info->schema.primaryKey.empty())
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + " has no primary key"));
    Dictionary rest = changes;
    // Callers often pass a whole object as the changes. Its unchanged key is dropped here; a
    // different one stays in and is refused by updateWhere.
    if (auto it = rest.find(info->schema.primaryKey); it != rest.end() && it->second == primaryKey)
        rest.erase(it);
    const std::string where = quoteIdentifier(info->schema.primaryKey) + " = ?";
    const std::vector<Value> bindings { primaryKey };
    // An UPDATE that matches no row succeeds without a word, so the object's existence is tested
    // first to give the caller an error.
    if (rowsWhere(context, where, bindings).empty())
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + ": no object with that primary key"));
    return note(updateWhere(context, rest, where, bindings, [&] { return rowsWhere(context, where, bindings); }));
}

std::optional<ZPError> WriteTransaction::updateRow(const std::string& className, std::int64_t rowId, const Dictionary& changes)
{
    TESSALINE_WRITE_CONTEXT(className)
    const std::vector<Value> bindings { Value(rowId) };
    if (rowsWhere(context, "rowid = ?", bindings).empty())
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + ": the object was deleted"));
    return note(updateWhere(context, changes, "rowid = ?", bindings, [&] { return std::vector<std::int64_t> { rowId }; }));
}

// Works from the condition of the results, not from the rows they have cached, so it changes what
// matches at this moment. Results that carry an error change nothing.
std::optional<ZPError> WriteTransaction::update(const ObjectResults& results, const Dictionary& changes)
{
    if (results.m_error)
        return note(results.m_error);
    TESSALINE_WRITE_CONTEXT(results.className())
    const std::string where = results.m_where.sql == "1" ? "" : results.m_where.sql;
    return note(updateWhere(context, changes, where, results.m_where.bindings, [&] { return rowsWhere(context, where, results.m_where.bindings); }));
}

// A key that is not stored is no error: nothing is deleted and the call succeeds. Lists, elements
// and the narrow row go with the object through the triggers.
std::optional<ZPError> WriteTransaction::remove(const std::string& className, const Value& primaryKey)
{
    TESSALINE_WRITE_CONTEXT(className)
    if (info->schema.primaryKey.empty())
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + " has no primary key"));
    std::optional<ZPError> error;
    auto* statement = context.prepare("DELETE FROM " + info->table + " WHERE " + quoteIdentifier(info->schema.primaryKey) + " = ?", error);
    if (!statement)
        return note(error);
    Reset reset(statement);
    bindValue(statement, 1, primaryKey);
    return note(context.run(statement));
}

std::optional<ZPError> WriteTransaction::removeRow(const std::string& className, std::int64_t rowId)
{
    TESSALINE_WRITE_CONTEXT(className)
    std::optional<ZPError> error;
    auto* statement = context.prepare("DELETE FROM " + info->table + " WHERE rowid = ?", error);
    if (!statement)
        return note(error);
    Reset reset(statement);
    sqlite3_bind_int64(statement, 1, rowId);
    return note(context.run(statement));
}

// Deletes by the condition, as it applies now; the sorting plays no part. It does not need the
// results to have been evaluated.
std::optional<ZPError> WriteTransaction::remove(const ObjectResults& results)
{
    if (results.m_error)
        return note(results.m_error);
    TESSALINE_WRITE_CONTEXT(results.className())
    std::optional<ZPError> error;
    const bool all = results.m_where.sql == "1";
    auto* statement = context.prepare("DELETE FROM " + info->table + (all ? "" : " WHERE " + results.m_where.sql), error);
    if (!statement)
        return note(error);
    Reset reset(statement);
    for (std::size_t i = 0; i < results.m_where.bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), results.m_where.bindings[i]);
    return note(context.run(statement));
}

// SQLite's shortcut for a DELETE without WHERE is not taken for a table with delete triggers, so
// they fire for each row and owned elements go too.
std::optional<ZPError> WriteTransaction::removeAll(const std::string& className)
{
    TESSALINE_WRITE_CONTEXT(className)
    std::optional<ZPError> error;
    auto* statement = context.prepare("DELETE FROM " + info->table, error);
    if (!statement)
        return note(error);
    Reset reset(statement);
    return note(context.run(statement));
}

#undef TESSALINE_WRITE_CONTEXT

// --- Migration ------------------------------------------------------------------------------

void Migration::enumerateObjects(const std::string& className, const std::function<void(const Dictionary& oldObject, Dictionary& newObject)>& block)
{
    // Shows the block each object's values from the old columns beside the new object, and writes
    // back what the block changed in the latter. A class that had no table before the opening has
    // no old objects, and nothing happens.
    auto& state = *m_store.d;
    const ClassInfo* info = state.info(className);
    auto old = m_oldColumns.find(className);
    if (!info || old == m_oldColumns.end())
        return;
    // Selects the present columns and after them every column the table had before. Those the new
    // schema no longer has can still be read, since open() drops them after the migration.
    std::string sql = "SELECT " + info->selectColumns;
    for (const auto& column : old->second)
        sql += ", " + quoteIdentifier(column);
    sql += " FROM " + info->table;
    struct Row {
        StoredObject current;
        Dictionary oldValues;
    };
    // All rows are read into memory before the block runs, because the updates change the very
    // table the SELECT would be walking.
    std::vector<Row> rows;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(state.writer->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            m_transaction.note(makeStoreError(ObjectStoreError::MigrationFailed, sqlite3_errmsg(state.writer->db)));
            sqlite3_finalize(statement);
            return;
        }
        // With three scalars and one string list, the rowid is column 0, the present columns are 1
        // to 4 and the old ones start at 3 + 1 + 1 = 5.
        const int firstOld = static_cast<int>(info->scalars.size() + info->stringLists.size() + 1);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            row.current = readScalars(statement, *info);
            // String lists are kept out of the new object, so the comparison below cannot take one
            // the block did not mention for a removal. A list the block does set is written like
            // any other change.
            for (auto* property : info->stringLists)
                row.current.values.erase(property->name);
            for (std::size_t i = 0; i < old->second.size(); ++i) {
                const PropertySchema* property = findProperty(info->schema, old->second[i]);
                // An old list column is read by its stored type, which hands the block the packed
                // bytes. A column without a property in the new schema is read the same way.
                if (property && property->isList())
                    property = nullptr;
                Value value = readColumn(statement, firstOld + static_cast<int>(i), property);
                if (!value.isNull())
                    row.oldValues.emplace(old->second[i], std::move(value));
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
    }
    for (auto& row : rows) {
        Dictionary updated = row.current.values;
        block(row.oldValues, updated);
        Dictionary changes;
        // What the block added or altered is a change, and what it removed becomes a null below.
        // If it turns {a: 1, b: 2} into {a: 1, c: 3}, the changes are c = 3 and b = null.
        for (const auto& [key, value] : updated) {
            auto it = row.current.values.find(key);
            if (it == row.current.values.end() || !(it->second == value))
                changes[key] = value;
        }
        for (const auto& [key, value] : row.current.values) {
            if (!updated.count(key))
                changes[key] = Value();
        }
        // Objects the block left alone are not written. An error of an update is kept by the
        // transaction, and open() then fails and rolls back.
        if (!changes.empty())
            m_transaction.updateRow(className, row.current.rowId, changes);
    }
}

void Migration::deleteAll(const std::string& className)
{
    m_transaction.removeAll(className);
}

} // namespace tessaline
