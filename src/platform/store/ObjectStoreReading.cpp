// Reading: objects by key or row, live results of a predicate (their rows, values and order),
// and the texts the store keeps beside the objects.
#include "platform/store/ObjectStoreInternal.h"

namespace tessaline {

using namespace objectstore;

namespace {

// The elements of a packed list; a damaged value ends the list where the damage begins.
Array unpackedList(const std::uint8_t* bytes, std::size_t size)
{
    // Each element is its length followed by that many bytes. The length is written seven bits to
    // a byte, lowest bits first, with the top bit set on each byte but the last. So 0xAC 0x02
    // reads as 44 + (2 << 7) = 300, and 0x03 followed by "abc" gives the one element "abc". A
    // length of 0 is valid and gives an empty string.
    Array elements;
    for (std::size_t at = 0; at < size;) {
        std::uint64_t length = 0;
        int shift = 0;
        bool ended = false;
        // The shift runs 0, 7, up to 63, so a length takes at most ten bytes; without this bound a
        // run of bytes with the top bit set would shift by 64 or more, which is undefined in C++.
        while (at < size && shift < 64) {
            const std::uint8_t byte = bytes[at++];
            length |= std::uint64_t(byte & 0x7f) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                ended = true;
                break;
            }
        }
        // The length is compared with what is left instead of being added to at: a huge length
        // could wrap the sum around and pass. The subtraction cannot wrap, since at never exceeds
        // size here.
        if (!ended || length > size - at)
            break;
        elements.emplace_back(std::string(reinterpret_cast<const char*>(bytes + at), std::size_t(length)));
        at += std::size_t(length);
    }
    return elements;
}

} // namespace

namespace objectstore {

// A null in the file is a null Value whatever the property's type. Otherwise the property decides
// how the column is read, and SQLite converts if it stored the value differently, so a Date kept
// as an integer still comes back as a double. The statement must stand on a row.
Value readColumn(sqlite3_stmt* statement, int index, const PropertySchema* property)
{
    const int type = sqlite3_column_type(statement, index);
    if (type == SQLITE_NULL)
        return Value();
    // Without a property the storage type of this one value decides, so the same column can give
    // different types from row to row.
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
        // A blob of zero length comes back as a null pointer with a byte count of 0, which makes
        // an empty range and so an empty Data, not a null Value.
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        return Value(Value::Data(bytes, bytes + sqlite3_column_bytes(statement, index)));
    }
    default: {
        // The text is fetched before its size is asked for, because the fetch may convert the
        // value to UTF-8 and the size must be that of the converted text. Taking the size from
        // SQLite also keeps text that holds zero bytes whole.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index))));
    }
    }
}

// A null column and an empty blob both give a null pointer here, and both become an empty list.
// Unlike readColumn, this never returns a null Value.
Value readPackedList(sqlite3_stmt* statement, int index)
{
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    return Value(unpackedList(bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(statement, index)) : 0));
}

// The statement must stand on a row and have the row id as its first column; the other positions
// come from columnsByName. Lists get an entry even when empty, while a null scalar gets none, so a
// name absent from the map is how a caller sees null.
StoredObject readScalars(sqlite3_stmt* statement, const ClassInfo& info)
{
    StoredObject object;
    object.rowId = sqlite3_column_int64(statement, 0);
    // In name order, each value goes at the map's end without a search down the tree: a screen
    // of records adds thousands of values.
    for (const auto& [property, column, list] : info.columnsByName) {
        if (list) {
            object.values.emplace_hint(object.values.end(), property->name, readPackedList(statement, column));
            continue;
        }
        Value value = readColumn(statement, column, property);
        if (!value.isNull())
            object.values.emplace_hint(object.values.end(), property->name, std::move(value));
    }
    return object;
}

// Reads the row's own columns first, then follows each object list through the links to the target
// class and calls itself for each target row. The recursion ends at classes without object lists.
// The result is empty both when no row matches and when reading fails; only a failure is logged or
// noted in the state.
std::optional<StoredObject> readObject(const ObjectStore::State& state, Connection& connection, const ClassInfo& info, bool byRowId, const Value& key)
{
    std::string error;
    auto* statement = connection.prepareFixed(byRowId ? info.selectByRowIdSql : info.selectByKeySql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return std::nullopt;
    }
    // The object is declared outside the block so that the block can end the Reset before the
    // lists are read: the recursion below may ask for the very same statement again.
    std::optional<StoredObject> object;
    {
        Reset reset(statement);
        bindValue(statement, 1, key);
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) {
            // SQLITE_DONE only says that no row has this key, which is an ordinary answer and is
            // not logged.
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
            // The target row ids are all collected before any target is read. Reading a target may
            // run the same links statement for its own lists, which would disturb a walk still in
            // progress.
            std::vector<std::int64_t> targets;
            if (links) {
                Reset reset(links);
                sqlite3_bind_int64(links, 1, object->rowId);
                sqlite3_bind_text(links, 2, property->name.c_str(), -1, SQLITE_TRANSIENT);
                int rc;
                while ((rc = sqlite3_step(links)) == SQLITE_ROW)
                    targets.push_back(sqlite3_column_int64(links, 0));
                // A walk over the links that breaks off gives up the whole object, since a
                // shortened list would look like a complete one.
                if (rc != SQLITE_DONE) {
                    state.noteFailure(rc);
                    return std::nullopt;
                }
            }
            for (auto rowId : targets) {
                // A link whose target yields no object is skipped, so the list can be shorter than
                // the number of links. Elements carry only their values; their row ids are
                // dropped.
                if (auto element = readObject(state, connection, *target, true, Value(rowId)))
                    elements.push_back(Value(std::move(element->values)));
            }
        }
        // The entry is written even when the target class is unknown, so an object list property
        // is present in the map, if only as an empty list.
        object->values[property->name] = Value(std::move(elements));
    }
    return object;
}

} // namespace objectstore

// --- Reading --------------------------------------------------------------------------------

ObjectResults ObjectStore::objects(const std::string& className) const
{
    return objects(className, Predicate());
}

// A format that does not parse still gives results, but ones that carry the error: evaluate() then
// holds no rows, and callers need no separate path for a bad format.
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

// No query runs here. The predicate is only compiled against the class's schema, and the rows are
// read when a caller first asks for them. The results share ownership of the store, so it lives as
// long as they do; the store itself must be held by a shared pointer for shared_from_this to work.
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

namespace {
// One object by its key or its row id, on a connection of its own.
std::optional<StoredObject> readOneObject(ObjectStore::State& state, const ClassInfo& info, bool byRowId, const Value& key)
{
    ReadScope connection(state);
    if (!connection)
        return std::nullopt;
    // An object with object lists is read by several statements: one transaction keeps them
    // to one state of the file.
    std::optional<ReadTransaction> transaction;
    // An object without object lists comes from a single statement, which sees one state of the
    // file by itself. The transaction is declared after the scope, so it ends before the
    // connection is given up.
    if (!info.objectLists.empty())
        transaction.emplace(connection.connection());
    return readObject(state, connection.connection(), info, byRowId, key);
}
} // namespace

// The result is empty for an unknown class, a class without a primary key, a null key, a damaged
// store, a failed read and a key that no row has; only the log tells some of these apart.
std::optional<StoredObject> ObjectStore::objectForPrimaryKey(const std::string& className, const Value& key) const
{
    const ClassInfo* info = d->info(className);
    if (!info || info->schema.primaryKey.empty()) {
        ZPLog("%s has no primary key", className.c_str());
        return std::nullopt;
    }
    if (key.isNull() || d->damaged)
        return std::nullopt;
    return readOneObject(*d, *info, false, key);
}

std::optional<StoredObject> ObjectStore::objectForRowId(const std::string& className, std::int64_t rowId) const
{
    const ClassInfo* info = d->info(className);
    if (!info || d->damaged)
        return std::nullopt;
    return readOneObject(*d, *info, true, Value(rowId));
}

// Gives either the complete set of keys or nothing: an empty optional means more than limit rows,
// or that they could not be read, while an empty vector means an empty table. The keys come in no
// promised order.
std::optional<std::vector<std::string>> ObjectStore::primaryKeysUpTo(const std::string& className, std::size_t limit) const
{
    const ClassInfo* info = d->info(className);
    if (!info || info->schema.primaryKey.empty() || d->damaged)
        return std::nullopt;
    ReadScope connection(*d);
    if (!connection)
        return std::nullopt;
    std::string error;
    auto* statement = connection->prepare("SELECT " + quoteIdentifier(info->schema.primaryKey) + " FROM " + info->table + " LIMIT ?", error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        return std::nullopt;
    }
    Reset reset(statement);
    // One row more than the limit is asked for, to tell a full answer from a cut one. With a limit
    // of 100, a table of 100 rows ends after the hundredth and is returned; in one of 101 rows the
    // extra row arrives while keys already holds 100, and the answer is withheld.
    sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(limit) + 1);
    std::vector<std::string> keys;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (keys.size() == limit)
            return std::nullopt;
        // Keys are handed out as text whatever their type, so an integer key 42 becomes "42".
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        keys.emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    if (rc != SQLITE_DONE) {
        d->noteFailure(rc);
        return std::nullopt;
    }
    return keys;
}

// --- Results --------------------------------------------------------------------------------

std::string ObjectResults::orderBy() const
{
    // The row id always comes last and breaks ties, so equal sort values keep one fixed order
    // between queries. Sorting by name downwards gives ORDER BY name COLLATE TESSALINE DESC,
    // rowid; without descriptors only the row id is left.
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

// Brings m_rows up to date if the class was written since they were read; the other readers of
// rows call this first. m_seenVersion moves only on success, so a failed evaluation leaves no
// rows, sets m_readError and is tried again at the next call.
void ObjectResults::evaluate() const
{
    if (!m_store || m_error) {
        m_rows.clear();
        return;
    }
    const auto& state = *m_store->d;
    // Damage is checked before the version, so rows cached before the damage was found are not
    // handed out as current.
    if (state.damaged) {
        m_rows.clear();
        m_readError = state.damagedError();
        return;
    }
    // The version is taken before the rows are read. A write that lands during the query then
    // leaves m_seenVersion behind, and the next call queries again; taken afterwards, it would
    // mark old rows as current.
    const auto version = state.version(m_className);
    if (version == m_seenVersion)
        return;
    m_rows.clear();
    const ClassInfo* info = state.info(m_className);
    ReadScope connection(state);
    if (!connection) {
        m_readError = makeStoreError(ObjectStoreError::ReadFailed, "Cannot read " + m_className);
        return;
    }
    // The mirror may answer the predicate and order without the query below; if it gives nothing,
    // the SQL decides.
    if (auto rows = answerFromNarrowMirror(m_store, state, *info, version, connection.connection(), m_predicate, m_sort)) {
        m_rows = std::move(*rows);
        m_readError.reset();
        m_seenVersion = version;
        return;
    }
    std::string sql = "SELECT rowid FROM " + info->table;
    // A condition of plain 1 holds for every row, so the WHERE is left out.
    if (m_where.sql != "1")
        sql += " WHERE " + m_where.sql;
    sql += orderBy();
    std::string error;
    auto* statement = connection->prepare(sql, error);
    if (!statement) {
        ZPLog("%s", error.c_str());
        // The failure is noted before damaged is looked at again, so that if the note marks the
        // store as damaged, the results carry that error instead of the general one.
        state.noteFailure(sqlite3_extended_errcode(connection->db));
        m_readError = state.damaged ? state.damagedError() : makeStoreError(ObjectStoreError::ReadFailed, error);
        return;
    }
    Reset reset(statement);
    // SQLite counts parameters from 1, and the bindings are in the order of the placeholders in
    // the condition.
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
        // The message was copied out beforehand, because a later call on the connection may
        // replace the text that sqlite3_errmsg points to.
        state.noteFailure(rc);
        m_readError = state.damaged ? state.damagedError() : makeStoreError(ObjectStoreError::ReadFailed, "Query of " + m_className + " failed: " + reason);
        return;
    }
    m_readError.reset();
    m_seenVersion = version;
}

// A count of 0 can also mean that the results carry an error.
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

// A record comes from one of three places: the batch read ahead, a single lookup when the caller
// jumps about, or a new batch when the caller asks for the index after the last one. Though const,
// the call changes the read-ahead state.
std::optional<StoredObject> ObjectResults::at(std::size_t index) const
{
    evaluate();
    if (index >= m_rows.size())
        return std::nullopt;
    // An index inside m_rows means evaluate() had a store, so m_store needs no check from here on.
    const auto& state = *m_store->d;
    const std::uint64_t version = state.version(m_className);
    auto& ahead = m_readAhead;
    // Read ahead by a walk in order, while nothing of the class was written since.
    if (ahead.version == version && index >= ahead.first && index - ahead.first < ahead.rows.size()) {
        auto& [rowId, object] = ahead.rows[index - ahead.first];
        // The slot must still belong to the row now at this index. A slot already handed out has
        // its row id set to 0, fails this test and falls through to a fresh read.
        if (rowId == m_rows[index]) {
            // Handed out once; asked again, it is read again.
            ahead.next = index + 1;
            rowId = 0;
            auto found = std::move(object);
            object.reset();
            return found;
        }
    }
    // Whether this is a walk, and how large the last batch was, are taken before clear() and
    // before next is moved on, since both come from the state being replaced.
    const bool walking = index == ahead.next;
    const std::size_t lastBatch = ahead.size;
    ahead.clear();
    ahead.next = index + 1;
    const ClassInfo* info = state.info(m_className);
    if (!walking || !info || state.damaged)
        return m_store->objectForRowId(m_className, m_rows[index]);
    // A screen filling its rows, a loop over the results: the next records are read in one
    // read transaction, which takes the file's read lock once for all of them (the lock costs
    // as much as reading a record). The batch grows as the walk goes on, so a walk that stops
    // after a few records reads few more.
    ReadScope connection(state);
    if (!connection)
        return std::nullopt;
    // A screen walks its first records again at every keystroke and every redraw. A screenful
    // of package records lies on some forty pages of 16 KiB spread over the table, more than
    // the small cache of a pool connection holds, so each walk read every one of them from the
    // file again. The connection that serves walks keeps SQLite's usual 2 MiB instead; the
    // many connections of a refresh, which only look records up, keep their small caches.
    if (Connection& pooled = connection.connection(); !pooled.walksResults && !state.writingConnection()) {
        sqlite3_exec(pooled.db, "PRAGMA cache_size=-2048", nullptr, nullptr, nullptr);
        pooled.walksResults = true;
    }
    ReadTransaction transaction(connection.connection());
    constexpr std::size_t kLargestBatch = 32;
    // The batches of a walk grow 4, 8, 16, 32 and then stay at 32; a last size of 0 gives the
    // smallest batch.
    ahead.size = std::min(kLargestBatch, std::max<std::size_t>(4, lastBatch * 2));
    ahead.version = version;
    ahead.first = index;
    // The batch stops at the end of the rows: with 10 rows, index 4 and a size of 8, end is 10 and
    // six records are read.
    const std::size_t end = std::min(m_rows.size(), index + ahead.size);
    for (std::size_t row = index; row < end; ++row)
        ahead.rows.emplace_back(m_rows[row], readObject(state, connection.connection(), *info, true, Value(m_rows[row])));
    // The first slot is the record asked for now. It is marked as handed out and moved from, just
    // as in the branch above; the slot exists because index lies within m_rows and a batch holds
    // at least one row.
    ahead.rows.front().first = 0;
    auto found = std::move(ahead.rows.front().second);
    ahead.rows.front().second.reset();
    return found;
}

// Looks the row up in the class directly; the predicate and the order play no part, so the row
// need not be among these results.
std::optional<StoredObject> ObjectResults::objectAtRow(std::int64_t rowId) const
{
    if (!m_store)
        return std::nullopt;
    return m_store->objectForRowId(m_className, rowId);
}

std::optional<StoredObject> ObjectResults::last() const
{
    // at() evaluates again and checks the index, so if the class shrank after the count, the
    // answer is empty instead of out of range.
    const auto n = count();
    return n == 0 ? std::nullopt : at(n - 1);
}

ObjectResults ObjectResults::sorted(const std::string& keyPath, bool ascending) const
{
    return sorted(std::vector<SortDescriptor> { { keyPath, ascending } });
}

// The new descriptors replace the earlier order instead of refining it. The original results stay
// as they are, since the work is done on a copy.
ObjectResults ObjectResults::sorted(std::vector<SortDescriptor> descriptors) const
{
    ObjectResults results = *this;
    results.m_sort = std::move(descriptors);
    // The copied rows are in the old order. This value stands for never evaluated, so the next
    // evaluate() does not take them for current.
    results.m_seenVersion = UINT64_MAX;
    const ClassSchema* schema = m_store ? m_store->classSchema(m_className) : nullptr;
    for (const auto& descriptor : results.m_sort) {
        const PropertySchema* property = schema ? findProperty(*schema, descriptor.keyPath) : nullptr;
        // Lists have no order to sort by. Only the first problem is kept, and an error the results
        // already had is not overwritten.
        if (!results.m_error && (!property || property->isList())) {
            results.m_error = makeStoreError(ObjectStoreError::InvalidPredicate, "Cannot sort " + m_className + " by '" + descriptor.keyPath + "'");
            ZPLog("%s", results.m_error->localizedDescription.c_str());
        }
    }
    return results;
}

// Narrows the results by joining the new condition to the existing predicate. objects() compiles
// the joined predicate afresh, so the returned results start without rows.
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
    ObjectResults results = m_store->objects(m_className, m_predicate && std::get<Predicate>(parsed));
    // objects() knows nothing of the order or of an earlier error, such as a bad sort key, so both
    // are carried over by hand; an error from the joined predicate takes precedence.
    results.m_sort = m_sort;
    if (m_error && !results.m_error)
        results.m_error = m_error;
    return results;
}

// Gives one property's values in the order of the rows, with nulls kept as null Values. An empty
// vector stands for no rows as well as for a failure, which is told apart only by the log or the
// error the results carry.
std::vector<Value> ObjectResults::values(const std::string& propertyName) const
{
    std::vector<Value> out;
    if (!m_store || m_error || m_store->d->damaged)
        return out;
    const auto& state = *m_store->d;
    const ClassInfo* info = state.info(m_className);
    // objects() records an error for an unknown class, and such results returned above, so info is
    // set here.
    const PropertySchema* property = findProperty(info->schema, propertyName);
    if (!property || property->isList()) {
        ZPLog("%s has no property '%s' to read values of", m_className.c_str(), propertyName.c_str());
        return out;
    }
    // The rows the query found are read by their ids when they are few (nothing at all to read
    // for a query that matched nothing), rather than by running the query again.
    constexpr std::size_t kRowsReadById = 512;
    evaluate();
    if (m_readError)
        return out;
    if (m_rows.empty())
        return out;
    ReadScope connection(state);
    if (!connection)
        return out;
    std::string error;
    // Up to and including 512 rows are looked up one by one in the order of m_rows; from 513 on
    // the query runs again. A row deleted since the evaluation is skipped in the first way, so the
    // values can be fewer than the rows.
    if (m_rows.size() <= kRowsReadById) {
        auto* byId = connection->prepare("SELECT " + quoteIdentifier(property->name) + " FROM " + info->table + " WHERE rowid = ?", error);
        if (!byId) {
            ZPLog("%s", error.c_str());
            return out;
        }
        Reset reset(byId);
        out.reserve(m_rows.size());
        for (const auto row : m_rows) {
            // The one statement serves all rows, and SQLite refuses to bind to a statement that
            // has been stepped and not reset.
            sqlite3_reset(byId);
            sqlite3_bind_int64(byId, 1, row);
            const int rc = sqlite3_step(byId);
            if (rc == SQLITE_ROW) {
                out.push_back(readColumn(byId, 0, property));
            } else if (rc != SQLITE_DONE) {
                ZPLog("Reading %s of %s failed: %s", propertyName.c_str(), m_className.c_str(), sqlite3_errmsg(connection->db));
                state.noteFailure(rc);
                // Values read before the failure are dropped, since a part could be mistaken for
                // the whole.
                out.clear();
                return out;
            }
        }
        return out;
    }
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

// Keeps the first appearance of each value in the order of the results, so b, a, b gives b, a.
// Each value is compared with all those kept so far, so the cost grows with the number of rows
// times the number of different values.
std::vector<Value> ObjectResults::distinctValues(const std::string& property) const
{
    std::vector<Value> out;
    for (auto& value : values(property)) {
        bool seen = false;
        for (const auto& existing : out)
            seen = seen || existing == value;
        if (!seen)
            out.push_back(std::move(value));
    }
    return out;
}

// Each inner vector holds its values in the order of propertyNames, nulls included. One unknown or
// list property makes the whole answer empty. The query is run directly, without m_rows, so the
// rows are those in the file at the time of this call.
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
        // Column positions match properties because both were filled in the same loop over the
        // names.
        for (std::size_t column = 0; column < properties.size(); ++column)
            row.push_back(readColumn(statement, static_cast<int>(column), properties[column]));
        out.push_back(std::move(row));
    }
    return out;
}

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
    // A missing key and a stored null are alike to the caller, while a stored empty text comes
    // back as an empty string.
    if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
}

} // namespace

std::optional<std::string> ObjectStore::noteValue(const std::string& key) const
{
    ReadScope connection(*d);
    if (!connection)
        return std::nullopt;
    // Notes and change counts share the metadata table; each kind puts its own prefix before the
    // key.
    return readMetadata(connection.connection(), kNotePrefix + key);
}

std::int64_t ObjectStore::changeCount(const std::string& className) const
{
    ReadScope connection(*d);
    if (!connection)
        return 0;
    const auto value = readMetadata(connection.connection(), kChangeCountPrefix + className);
    // The count is stored as text and read as a decimal number, so "12" gives 12 and text without
    // leading digits gives 0. A class with no count stored gives 0 too.
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

} // namespace tessaline
