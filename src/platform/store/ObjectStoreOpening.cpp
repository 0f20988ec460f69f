// Opening a store: its connections, the tables and SQL built from each class's schema, the
// check of an existing file, and the migration of a file written with an older schema.
#include "platform/store/ObjectStoreInternal.h"
#include "platform/Strings.h"

#include "platform/FileSystem.h"
#include "platform/store/TextFolding.h"

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tessaline {

using namespace objectstore;

namespace {

// SQLite's memory statistics take a process-wide lock around every allocation, which a large
// write makes millions of; nothing here reads them. Only possible before SQLite starts.
const bool g_sqliteConfigured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}();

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

std::mutex g_defaultMutex;
std::shared_ptr<ObjectStore> g_defaultStore;

} // namespace

namespace objectstore {

// No connection maps the file: every mapped page a connection touches stays in the process's
// resident size, so a pool of connections over a store of hundreds of megabytes held it several
// times over (a 30-source refresh, the removal of a large source). SQLite's own small page
// cache and a read call per page cost the reads little.
std::unique_ptr<Connection> openConnection(const std::string& path, std::string& error)
{
    auto connection = std::make_unique<Connection>();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
        error = connection->db ? sqlite3_errmsg(connection->db) : "out of memory";
        return nullptr;
    }
    sqlite3_extended_result_codes(connection->db, 1);
    sqlite3_busy_timeout(connection->db, 30000);
    // Sorts, temporary indexes and VACUUM's copy would otherwise go to files in the host's
    // /var/tmp or $TMPDIR, outside the device root.
    sqlite3_exec(connection->db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    TextFolding::registerSqlFunctions(connection->db);
    return connection;
}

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
    for (char c : value.stringValue()) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

// The identity, size and times of the store file, empty when it is no regular file.
std::string fileStamp(const std::string& path)
{
    struct stat info {};
    if (!FileSystem::status(path, info, false) || !S_ISREG(info.st_mode))
        return {};
    return "store file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + " size " + std::to_string(info.st_size) + " modified "
        + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " changed " + std::to_string(info.st_ctim.tv_sec) + "."
        + std::to_string(info.st_ctim.tv_nsec) + "\n";
}

void forgetCleanClose(const std::string& path)
{
    FileSystem::removeFile(path + kCleanCloseSuffix);
}

} // namespace objectstore

namespace {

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
    info.columnsByName.clear();
    for (std::size_t i = 0; i < info.scalars.size(); ++i)
        info.columnsByName.push_back({ info.scalars[i], int(i + 1), false });
    for (std::size_t i = 0; i < info.stringLists.size(); ++i)
        info.columnsByName.push_back({ info.stringLists[i], int(info.scalars.size() + i + 1), true });
    std::sort(info.columnsByName.begin(), info.columnsByName.end(),
        [](const ClassInfo::ReadColumn& a, const ClassInfo::ReadColumn& b) { return a.property->name < b.property->name; });
    info.foldedTable = quoteIdentifier(foldedTableName(schema.name));
    std::string foldedColumns, foldedValues, foldedPlaceholders;
    for (auto* property : info.scalars) {
        if (property->folded && property->type == PropertyType::String) {
            info.folded.push_back(property);
            foldedColumns += ", " + quoteIdentifier(foldedColumnName(property->name));
            foldedValues += ", tessaline_fold(" + quoteIdentifier(property->name) + ")";
            foldedPlaceholders += ", tessaline_fold(?)";
        }
    }
    for (auto* property : info.scalars) {
        if (property->mirrored && (property->type == PropertyType::String || property->type == PropertyType::Int || property->type == PropertyType::Bool)) {
            info.mirrored.push_back(property);
            foldedColumns += ", " + quoteIdentifier(mirroredColumnName(property->name));
            foldedValues += ", " + quoteIdentifier(property->name);
            foldedPlaceholders += ", ?";
        }
    }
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

std::string columnDefinition(const PropertySchema& property, bool isPrimaryKey, bool forAlter)
{
    std::string sql = quoteIdentifier(property.name) + " " + columnType(property.type);
    if (isPrimaryKey)
        return sql + " NOT NULL PRIMARY KEY";
    const bool hasDefault = !property.defaultValue.isNull() || (!property.optional && (property.type == PropertyType::Bool || property.type == PropertyType::Int || property.type == PropertyType::Double));
    if (hasDefault) {
        const Value fallback = property.defaultValue.isNull() ? Value(0) : property.defaultValue;
        sql += " DEFAULT " + sqlLiteral(fallback);
    }
    if (!property.optional && (!forAlter || hasDefault))
        sql += " NOT NULL";
    return sql;
}

// Where TypedRow binds each property: the parameters follow the order of buildClassInfo's
// columns (scalars, then string lists) and of the narrow row (owner, folded, then mirrored).
void buildSlots(ClassInfo& info)
{
    auto position = [](const std::vector<const PropertySchema*>& group, const PropertySchema* property) {
        auto it = std::find(group.begin(), group.end(), property);
        return it == group.end() ? -1 : int(it - group.begin());
    };
    info.slots.clear();
    for (const auto& property : info.schema.properties) {
        TypedRow::Slot slot;
        slot.property = &property;
        if (int at = position(info.scalars, &property); at >= 0)
            slot.column = at + 1;
        else if (int at = position(info.stringLists, &property); at >= 0)
            slot.column = int(info.scalars.size()) + at + 1;
        if (int at = position(info.folded, &property); at >= 0)
            slot.narrow = at + 2;
        if (int at = position(info.mirrored, &property); at >= 0)
            slot.mirror = int(info.folded.size()) + at + 2;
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
        if (d->searchCopyKept)
            saveSearchCopies(true);
        else if (d->searchRowsWritten)
            saveSearchCopies(true, kRowsWorthASearchCopy);
    }
    if (d && d->openedWhole && !d->damaged)
        noteCleanClose();
}

// Once the last connection closed, SQLite has moved the log into the file and removed the log:
// the file then holds nothing SQLite did not write since its pages were last found whole, and
// its stamp beside it lets the next opening skip walking them. While another connection (of
// this process or another) keeps the log, the file may still change: no stamp is written.
void ObjectStore::noteCleanClose()
{
    const std::string& path = d->configuration.path;
    {
        std::lock_guard lock(d->writeMutex);
        d->writer.reset();
    }
    {
        std::lock_guard lock(d->poolMutex);
        if (d->borrowed > 0)
            return;
        d->idle.clear();
    }
    if (FileSystem::exists(path + "-wal"))
        return;
    const std::string stamp = fileStamp(path);
    if (stamp.empty() || !FileSystem::isFreeOfLinks(path + kCleanCloseSuffix))
        return;
    if (FileSystem::readFile(path + kCleanCloseSuffix) != stamp)
        FileSystem::writeInPlace(path + kCleanCloseSuffix, stamp);
}

const std::string& ObjectStore::path() const { return d->configuration.path; }
std::uint64_t ObjectStore::schemaVersion() const { return d->configuration.schemaVersion; }

const ClassSchema* ObjectStore::classSchema(const std::string& className) const
{
    auto* info = d->info(className);
    return info ? &info->schema : nullptr;
}

bool ObjectStore::standardCompactionRule(std::uint64_t totalBytes, std::uint64_t usedBytes)
{
    constexpr std::uint64_t limit = 20 * 1024 * 1024;
    return totalBytes > limit && (static_cast<double>(usedBytes) / static_cast<double>(totalBytes)) < 0.8;
}

void ObjectStore::deleteFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal", kCleanCloseSuffix })
        FileSystem::removeFile(path + suffix);
}

void ObjectStore::setDefaultStore(std::shared_ptr<ObjectStore> store)
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultStore = std::move(store);
}

std::shared_ptr<ObjectStore> ObjectStore::defaultStore()
{
    std::lock_guard lock(g_defaultMutex);
    return g_defaultStore;
}

bool ObjectStore::isInWriteTransaction() const
{
    return d->writingConnection() != nullptr;
}

bool ObjectStore::isDamaged() const
{
    return d->damaged;
}

void ObjectStore::closeDamagedStore()
{
    if (!d->damaged)
        return;
    // The last connection to close deletes the log and the shared-memory file by their names:
    // every one must be gone before a new store takes those names.
    {
        std::lock_guard lock(d->writeMutex);
        d->writer.reset();
    }
    std::unique_lock lock(d->poolMutex);
    d->idle.clear();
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
    sizes.usedBytes = (pages - std::min(pages, freePages)) * pageSize;
    return sizes;
}

namespace {

// A file written before string lists were packed keeps them as rows of the class's lists
// table: they move into the new column, in their order, inside the opening transaction.
bool packListRows(Connection& db, const ClassInfo& info, const PropertySchema& property, std::string& error)
{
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
        auto flush = [&] {
            if (elements.empty())
                return true;
            const Value packed = packedList(Value(std::move(elements)));
            elements = {};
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
    if (!ok)
        error = sqlite3_errmsg(db.db);
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    if (ok) {
        const std::string clear = "DELETE FROM " + info.listsTable + " WHERE property = " + sqlLiteral(Value(property.name));
        ok = db.exec(clear, error);
    }
    return ok;
}

} // namespace

namespace {

// Each class's columns, slots and relations, from the configured schema.
std::optional<ZPError> buildClasses(ObjectStore::State& state)
{
    for (const auto& schema : state.configuration.schema) {
        ClassInfo& info = state.classes[schema.name];
        info.schema = schema;
        state.versions[schema.name] = std::make_unique<std::atomic<std::uint64_t>>(0);
    }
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
    return std::nullopt;
}

bool readScalar(Connection& db, const std::string& sql, std::int64_t& out, std::string& error)
{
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
}

// The column names of a table, empty when there is no such table.
std::vector<std::string> tableColumns(Connection& db, const std::string& table)
{
    std::vector<std::string> columns;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "PRAGMA table_info(" + table + ")";
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return columns;
}

// The columns each existing table has before the new schema is applied.
bool readExistingColumns(Connection& db, ObjectStore::State& state, std::map<std::string, std::vector<std::string>>& oldColumns, std::string& error)
{
    for (const auto& [name, info] : state.classes) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "PRAGMA table_info(" + info.table + ")";
        if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.db);
            sqlite3_finalize(statement);
            return false;
        }
        std::vector<std::string> columns;
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        sqlite3_finalize(statement);
        if (!columns.empty())
            oldColumns[name] = std::move(columns);
    }
    return true;
}

// The statement that creates a class's main table in a new file.
std::string createTableSql(const ClassInfo& info)
{
    std::string sql = "CREATE TABLE " + info.table + " (";
    bool firstColumn = true;
    for (auto* property : info.scalars) {
        sql += (firstColumn ? "" : ", ") + columnDefinition(*property, property->name == info.schema.primaryKey, false);
        firstColumn = false;
    }
    for (auto* property : info.stringLists)
        sql += (firstColumn ? "" : ", ") + quoteIdentifier(property->name) + " BLOB";
    return sql + ")";
}

// A class's main table, created or given the columns the schema added.
bool createOrExtendTable(Connection& db, const ClassInfo& info, const std::vector<std::string>* existing, std::string& error)
{
    if (!existing)
        return db.exec(createTableSql(info), error);
    auto has = [&](const std::string& column) {
        for (const auto& c : *existing) {
            if (strcasecmp(c.c_str(), column.c_str()) == 0)
                return true;
        }
        return false;
    };
    for (auto* property : info.scalars) {
        if (!has(property->name) && !db.exec("ALTER TABLE " + info.table + " ADD COLUMN " + columnDefinition(*property, false, true), error))
            return false;
    }
    for (auto* property : info.stringLists) {
        if (!has(property->name)
            && (!db.exec("ALTER TABLE " + info.table + " ADD COLUMN " + quoteIdentifier(property->name) + " BLOB", error)
                || !packListRows(db, info, *property, error)))
            return false;
    }
    return true;
}

// The statements that create a class's list and link tables and its indexes where missing.
std::string companionTablesSql(const std::string& name, const ClassInfo& info)
{
    std::string sql = "CREATE TABLE IF NOT EXISTS " + info.listsTable
        + " (owner INTEGER NOT NULL, property TEXT NOT NULL, position INTEGER NOT NULL, value TEXT, PRIMARY KEY (owner, property, position)) WITHOUT ROWID;"
        + "CREATE TABLE IF NOT EXISTS " + info.linksTable
        + " (owner INTEGER NOT NULL, property TEXT NOT NULL, position INTEGER NOT NULL, target INTEGER NOT NULL, PRIMARY KEY (owner, property, position)) WITHOUT ROWID;"
        + "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name + "__links_target") + " ON " + info.linksTable + " (target);";
    for (auto* property : info.scalars) {
        if (property->indexed && property->name != info.schema.primaryKey)
            sql += "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name + "__" + property->name) + " ON " + info.table + " (" + quoteIdentifier(property->name) + ");";
    }
    return sql;
}

// The statements that replace a class's narrow table by an empty one of the schema's columns.
std::string narrowTableSql(const ClassInfo& info)
{
    std::string sql = "DROP TABLE IF EXISTS " + info.foldedTable + "; CREATE TABLE " + info.foldedTable + " (owner INTEGER PRIMARY KEY";
    for (auto* property : info.folded)
        sql += ", " + quoteIdentifier(foldedColumnName(property->name)) + " TEXT";
    for (auto* property : info.mirrored)
        sql += ", " + quoteIdentifier(mirroredColumnName(property->name)) + (property->type == PropertyType::String ? " TEXT" : " INTEGER");
    return sql + ");";
}

// A class's list and link tables and its indexes; its narrow table is rebuilt (and noted in
// `refold`) whenever its columns differ from the schema's folded and mirrored properties.
bool createCompanionTables(Connection& db, const std::string& name, const ClassInfo& info, std::set<std::string>& refold, std::string& error)
{
    std::string sql = companionTablesSql(name, info);
    if (info.hasNarrowTable()) {
        std::vector<std::string> want { "owner" };
        for (auto* property : info.folded)
            want.push_back(foldedColumnName(property->name));
        for (auto* property : info.mirrored)
            want.push_back(mirroredColumnName(property->name));
        if (tableColumns(db, info.foldedTable) != want) {
            sql += narrowTableSql(info);
            refold.insert(name);
        }
    }
    return db.exec(sql, error);
}

// Every trigger the schema wants: its name (unquoted) and the statement after
// "CREATE TRIGGER <name> ", empty for a trigger that must not exist.
std::vector<std::pair<std::string, std::string>> wantedTriggers(const ObjectStore::State& state)
{
    std::vector<std::pair<std::string, std::string>> triggers;
    for (const auto& [name, info] : state.classes) {
        triggers.emplace_back(name + "__deleted", "AFTER DELETE ON " + info.table + " BEGIN "
            + "DELETE FROM " + info.listsTable + " WHERE owner = old.rowid; DELETE FROM " + info.linksTable + " WHERE owner = old.rowid; "
            + (!info.hasNarrowTable() ? std::string() : "DELETE FROM " + info.foldedTable + " WHERE owner = old.rowid; ") + "END");
        std::string unlinked;
        if (!info.objectLists.empty()) {
            // An element of an object list lives and dies with its place in the list.
            unlinked = "AFTER DELETE ON " + info.linksTable + " BEGIN ";
            for (auto* property : info.objectLists)
                unlinked += "DELETE FROM " + quoteIdentifier(property->objectClass) + " WHERE rowid = old.target AND old.property = " + sqlLiteral(Value(property->name)) + "; ";
            unlinked += "END";
        }
        triggers.emplace_back(name + "__unlinked", unlinked);
        for (auto* property : info.objectLists) {
            triggers.emplace_back(property->objectClass + "__element_of_" + name + "_" + property->name, "AFTER DELETE ON " + quoteIdentifier(property->objectClass)
                + " BEGIN DELETE FROM " + info.linksTable + " WHERE target = old.rowid AND property = " + sqlLiteral(Value(property->name)) + "; END");
        }
    }
    return triggers;
}

bool writeTriggers(Connection& db, ObjectStore::State& state, std::string& error)
{
    // Triggers name other classes' tables, so they come once every table exists. A trigger
    // whose statement is stored as it would be written stays: rewriting it changes the file's
    // schema, which costs every opening a commit and its syncs.
    std::map<std::string, std::string> storedTriggers; // name -> its CREATE statement
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db.db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'", -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.db);
            sqlite3_finalize(statement);
            return false;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            if (name)
                storedTriggers[name] = sql ? sql : "";
        }
        sqlite3_finalize(statement);
    }
    std::string triggerSql;
    // `name` unquoted; `body` the statement after "CREATE TRIGGER <name> ", or empty for none.
    auto wantTrigger = [&](const std::string& name, const std::string& body) {
        const auto stored = storedTriggers.find(name);
        if (body.empty()) {
            if (stored != storedTriggers.end())
                triggerSql += "DROP TRIGGER IF EXISTS " + quoteIdentifier(name) + ";";
            return;
        }
        const std::string create = "CREATE TRIGGER " + quoteIdentifier(name) + " " + body;
        if (stored != storedTriggers.end() && stored->second == create)
            return;
        triggerSql += "DROP TRIGGER IF EXISTS " + quoteIdentifier(name) + ";" + create + ";";
    };
    for (const auto& [name, body] : wantedTriggers(state))
        wantTrigger(name, body);
    if (!triggerSql.empty() && !db.exec(triggerSql, error))
        return false;
    return true;
}

// The tables, indexes and triggers the schema wants, and the layout of the rows in them, as
// one short text: any change of the schema or of the statements built from it changes it.
std::string schemaFingerprint(const ObjectStore::State& state)
{
    std::string text = "version " + std::to_string(state.configuration.schemaVersion) + ";";
    for (const auto& [name, info] : state.classes) {
        text += createTableSql(info) + ";" + companionTablesSql(name, info);
        if (info.hasNarrowTable())
            text += narrowTableSql(info);
    }
    for (const auto& [name, body] : wantedTriggers(state))
        text += "TRIGGER " + quoteIdentifier(name) + " " + body + ";";
    // The text is the application's own, only told apart from its other versions.
    return "schema " + shortDigestOfOwnText(text) + " of " + std::to_string(text.size()) + " bytes";
}

// True when the file's schema was last brought in line with the schema of this fingerprint and
// its schema cookie has not moved since.
bool schemaNotedAs(Connection& db, const std::string& fingerprint)
{
    std::string error;
    std::int64_t cookie = 0;
    if (!readScalar(db, "PRAGMA schema_version", cookie, error))
        return false;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT value FROM ") + kMetadataTable + " WHERE key = ?";
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3_bind_text(statement, 1, kSchemaNoteKey, -1, SQLITE_STATIC);
    bool noted = false;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        noted = text && std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))) == fingerprint + " cookie " + std::to_string(cookie);
    }
    sqlite3_finalize(statement);
    return noted;
}

// Columns the new schema no longer has are dropped; a column SQLite cannot drop stays.
void dropRemovedColumns(Connection& db, ObjectStore::State& state, const std::map<std::string, std::vector<std::string>>& oldColumns)
{
    for (const auto& [name, columns] : oldColumns) {
        const ClassInfo& info = state.classes[name];
        for (const auto& column : columns) {
            const bool kept = findProperty(info.schema, column) != nullptr;
            std::string ignored;
            if (!kept)
                db.exec("ALTER TABLE " + info.table + " DROP COLUMN " + quoteIdentifier(column), ignored);
        }
    }
}

bool refoldTables(Connection& db, ObjectStore::State& state, const std::set<std::string>& refold, std::string& error)
{
    for (const auto& name : refold) {
        const ClassInfo& info = state.classes[name];
        if (info.hasNarrowTable() && !db.exec(info.refoldSql, error))
            return false;
        // A kept copy of the narrow table holds the rows as they were before the refolding.
        if (!db.exec(std::string("DELETE FROM ") + kMetadataTable + " WHERE key = " + sqlLiteral(Value(kSearchCopyStampPrefix + name)) + " OR (key >= "
                    + sqlLiteral(Value(kSearchCopyPrefix + name + ":")) + " AND key < " + sqlLiteral(Value(kSearchCopyPrefix + name + ";")) + ")",
                error))
            return false;
    }
    return true;
}

} // namespace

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
    if (auto failure = buildClasses(state))
        return *failure;

    // SQLite opens the file and its companions by name: inside the device root, where a package
    // may have planted links, nothing on the way to them may be a link.
    for (const char* suffix : { "", "-wal", "-shm", "-journal", kCleanCloseSuffix }) {
        if (!FileSystem::isFreeOfLinks(path + suffix))
            return cannotOpen(path + suffix + " lies behind a link inside the device root (a package may have made it); remove the link");
    }
    // A file exactly as the last clean close left it, with no log beside it, was found whole
    // then and written only by SQLite since: its pages need no second walk. Any other write to
    // it (a copy over it, a tool, a session killed during a checkpoint) moves its times on.
    const bool asLastClosed = [&] {
        const std::string stamp = fileStamp(path);
        if (stamp.empty() || FileSystem::fileSize(path + "-wal").value_or(0) > 0)
            return false;
        const auto stored = FileSystem::readFile(path + kCleanCloseSuffix);
        return stored && *stored == stamp;
    }();
    // From here until a clean close the stamp no longer vouches for the file: a session killed
    // while it checkpoints leaves pages half written.
    forgetCleanClose(path);
    std::string error;
    state.writer = openConnection(path, error);
    if (!state.writer)
        return cannotOpen(error);
    Connection& db = *state.writer;
    // The first statements read the file's header: a file that is no database fails here.
    // Checkpoints run after commits on a background thread (see write()), not inside the commit.
    // Larger pages suit rows of whole package stanzas (fewer pages and system calls); the size
    // only takes effect when the file is created.
    if (!db.exec("PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", error))
        return cannotOpen(error);

    std::int64_t storedVersion = 0, tableCount = 0;
    if (!readScalar(db, "PRAGMA user_version", storedVersion, error) || !readScalar(db, "SELECT count(*) FROM sqlite_master", tableCount, error))
        return cannotOpen(error);
    if (tableCount > 0 && !asLastClosed && !checkStructure(db, error))
        return cannotOpen(error);
    const auto targetVersion = state.configuration.schemaVersion;
    if (static_cast<std::uint64_t>(storedVersion) > targetVersion) {
        auto failure = makeStoreError(ObjectStoreError::SchemaVersionNewer,
            "The object store " + path + " has schema version " + std::to_string(storedVersion) + ", newer than " + std::to_string(targetVersion));
        failure.userInfo["path"] = Value(path);
        ZPLog("%s", failure.localizedDescription.c_str());
        return failure;
    }

    // Bringing the file's tables, indexes and triggers in line with the schema takes the write
    // lock, reads every table's columns and compares every trigger. A file whose schema was
    // brought in line with this very schema, and whose schema cookie has not moved since (no
    // table, column, index or trigger was added, dropped or changed, by this application or
    // behind its back), needs none of it.
    const std::string fingerprint = schemaFingerprint(state);
    const bool inLine = tableCount > 0 && static_cast<std::uint64_t>(storedVersion) == targetVersion && schemaNotedAs(db, fingerprint);
    auto bringInLine = [&]() -> std::optional<ZPError> {
        if (!db.exec("BEGIN IMMEDIATE", error))
            return cannotOpen(error);
        auto rollback = [&] {
            std::string ignored;
            db.exec("ROLLBACK", ignored);
        };
        auto fail = [&](const std::string& reason) {
            rollback();
            return cannotOpen(reason);
        };

        std::map<std::string, std::vector<std::string>> oldColumns;
        if (!readExistingColumns(db, state, oldColumns, error))
            return fail(error);
        const bool hadTables = !oldColumns.empty();
        std::set<std::string> refold; // classes whose folded columns must be filled
        if (!db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kMetadataTable + " (key TEXT PRIMARY KEY, value) WITHOUT ROWID", error))
            return fail(error);
        for (const auto& [name, info] : state.classes) {
            const auto existing = oldColumns.find(name);
            if (!createOrExtendTable(db, info, existing == oldColumns.end() ? nullptr : &existing->second, error)
                || !createCompanionTables(db, name, info, refold, error))
                return fail(error);
        }
        // Triggers name other classes' tables, so they come once every table exists.
        if (!writeTriggers(db, state, error))
            return fail(error);

        const bool migrating = hadTables && static_cast<std::uint64_t>(storedVersion) < targetVersion;
        // What was noted about the old data (change counts, the stamps that rely on them) does not
        // hold for the migrated data.
        if (migrating && !db.exec(std::string("DELETE FROM ") + kMetadataTable, error))
            return fail(error);
        if (migrating && state.configuration.migration) {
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
            if (!failure && transaction.m_failure)
                failure = transaction.m_failure;
            if (failure) {
                rollback();
                state.changed.clear();
                ZPLog("%s", failure->localizedDescription.c_str());
                return *failure;
            }
            state.changed.clear();
        }
        if (migrating) {
            dropRemovedColumns(db, state, oldColumns);
            for (const auto& [name, columns] : oldColumns)
                refold.insert(name);
        }
        if (!refoldTables(db, state, refold, error))
            return fail(error);
        // Setting the version to the one stored would still write the file's header.
        if (static_cast<std::uint64_t>(storedVersion) != targetVersion && !db.exec("PRAGMA user_version = " + std::to_string(targetVersion), error))
            return fail(error);
        // The schema as it now stands is noted with the file's schema cookie, which SQLite moves on
        // with every change of a table, index or trigger, whoever makes it.
        std::int64_t cookie = 0;
        if (!readScalar(db, "PRAGMA schema_version", cookie, error)
            || !db.exec(std::string("INSERT OR REPLACE INTO ") + kMetadataTable + " (key, value) VALUES (" + sqlLiteral(Value(kSchemaNoteKey)) + ", "
                    + sqlLiteral(Value(fingerprint + " cookie " + std::to_string(cookie))) + ")",
                error))
            return fail(error);
        if (!db.exec("COMMIT", error))
            return fail(error);
        return std::nullopt;
    };
    if (!inLine) {
        if (auto failure = bringInLine())
            return *failure;
    }
    db.forget();
    state.openedWhole = true;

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

// --- Migration ------------------------------------------------------------------------------

void Migration::enumerateObjects(const std::string& className, const std::function<void(const Dictionary& oldObject, Dictionary& newObject)>& block)
{
    auto& state = *m_store.d;
    const ClassInfo* info = state.info(className);
    auto old = m_oldColumns.find(className);
    if (!info || old == m_oldColumns.end())
        return;
    std::string sql = "SELECT " + info->selectColumns;
    for (const auto& column : old->second)
        sql += ", " + quoteIdentifier(column);
    sql += " FROM " + info->table;
    struct Row {
        StoredObject current;
        Dictionary oldValues;
    };
    std::vector<Row> rows;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(state.writer->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            m_transaction.note(makeStoreError(ObjectStoreError::MigrationFailed, sqlite3_errmsg(state.writer->db)));
            sqlite3_finalize(statement);
            return;
        }
        const int firstOld = static_cast<int>(info->scalars.size() + info->stringLists.size() + 1);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            row.current = readScalars(statement, *info);
            for (auto* property : info->stringLists)
                row.current.values.erase(property->name);
            for (std::size_t i = 0; i < old->second.size(); ++i) {
                const PropertySchema* property = findProperty(info->schema, old->second[i]);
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
        for (const auto& [key, value] : updated) {
            auto it = row.current.values.find(key);
            if (it == row.current.values.end() || !(it->second == value))
                changes[key] = value;
        }
        for (const auto& [key, value] : row.current.values) {
            if (!updated.count(key))
                changes[key] = Value();
        }
        if (!changes.empty())
            m_transaction.updateRow(className, row.current.rowId, changes);
    }
}

void Migration::replaceValues(const std::string& className, const std::string& propertyName, const std::function<Value(const Value&)>& block)
{
    auto& state = *m_store.d;
    const ClassInfo* info = state.info(className);
    if (!info || !m_oldColumns.count(className))
        return;
    const PropertySchema* property = findProperty(info->schema, propertyName);
    if (!property || property->isList()) {
        m_transaction.note(makeStoreError(ObjectStoreError::MigrationFailed, className + " has no scalar property " + propertyName));
        return;
    }
    const std::string column = quoteIdentifier(property->name);
    const std::string sql = "SELECT DISTINCT " + column + " FROM " + info->table + " WHERE " + column + " IS NOT NULL";
    std::vector<Value> values;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(state.writer->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            m_transaction.note(makeStoreError(ObjectStoreError::MigrationFailed, sqlite3_errmsg(state.writer->db)));
            sqlite3_finalize(statement);
            return;
        }
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.push_back(readColumn(statement, 0, property));
        sqlite3_finalize(statement);
    }
    for (const Value& value : values) {
        Value replaced = block(value);
        if (replaced == value)
            continue;
        m_transaction.update(m_store.objects(className, "%K = %@", { Value(property->name), value }), { { property->name, std::move(replaced) } });
    }
}

void Migration::deleteAll(const std::string& className)
{
    m_transaction.removeAll(className);
}

} // namespace tessaline
