// Searches answered from a class's narrow table held in memory, and the copies of those tables
// kept in the file so that the first search after opening need not read every row.
#include "platform/store/ObjectStoreInternal.h"

#include <chrono>

namespace tessaline {

using namespace objectstore;

namespace {

// Reads the given columns of a class's narrow table into a copy of `mirror` (sharing the
// columns it already has); null when the rows read are not the mirror's rows.
std::shared_ptr<const NarrowMirror> readNarrowColumns(const ClassInfo& info, const NarrowMirror& mirror, const NarrowMirror::Columns& columns,
    Connection& connection)
{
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
    auto next = std::make_shared<NarrowMirror>(mirror);
    const std::vector<std::int64_t>* expected = mirror.rowIds.get();
    auto rowIds = expected ? nullptr : std::make_shared<std::vector<std::int64_t>>();
    std::vector<std::shared_ptr<NarrowMirror::TextColumn>> texts;
    std::vector<std::shared_ptr<NarrowMirror::NumberColumn>> numbers;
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
                column.present.push_back(value != 0 || sqlite3_column_type(statement, index) != SQLITE_NULL);
            } else {
                const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
                const bool present = value || sqlite3_column_type(statement, index) != SQLITE_NULL;
                texts[text++]->add(present ? (value ? value : "") : nullptr, present ? std::size_t(sqlite3_column_bytes(statement, index)) : 0);
            }
        }
    }
    if (rc != SQLITE_DONE) {
        ZPLog("Reading %s failed: %s", info.foldedTable.c_str(), sqlite3_errmsg(connection.db));
        return nullptr;
    }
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

NarrowMirror::Columns allNarrowColumns(const ClassInfo& info)
{
    NarrowMirror::Columns columns;
    for (const auto* property : info.folded)
        columns.folded.insert(property->name);
    for (const auto* property : info.mirrored)
        (property->type == PropertyType::String ? columns.texts : columns.numbers).insert(property->name);
    return columns;
}

// The class's change count and the stamp of its kept copy (nothing when no copy is kept).
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> searchCopyStamps(Connection& connection, const std::string& className)
{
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
    if (stamps && stamps->second)
        state.searchCopyKept = true;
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
        state.searchCopyUnusable = true;
        return nullptr;
    }
    if (mirror.rowIds) {
        if (*mirror.rowIds != *next->rowIds)
            return nullptr;
        auto rows = next;
        next = std::make_shared<NarrowMirror>(mirror);
        // Orders the copy has and the mirror lacks come along.
        std::lock_guard lock(next->orders->mutex);
        for (const auto& [signature, order] : rows->orders->byKeys)
            next->orders->byKeys.emplace(signature, order);
    }
    const auto allowed = allNarrowColumns(info);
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
        if (stamps->second == stamps->first && !state.searchCopyUnusable) {
            state.searchCopyKept = true;
            return true;
        }
        count = stamps->first;
        full = readNarrowColumns(info, NarrowMirror(), allNarrowColumns(info), connection.connection());
        if (!full)
            return false;
        if (minimumRows && (!full->rowIds || full->rowIds->size() < minimumRows))
            return true;
    }
    // The orders earlier searches asked for go with the copy, so the first search in one of
    // them after opening need not sort.
    for (const auto& sort : sorts)
        full->query(info.schema, PredicateNode(), sort);
    const auto parts = full->serializedParts();

    std::unique_lock lock(state.writeMutex, std::defer_lock);
    if (waitForWrites)
        lock.lock();
    else
        lock.try_lock();
    if (!lock.owns_lock() || state.damaged || !state.writer)
        return false;
    Connection& db = *state.writer;
    std::string error;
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
    if (!db.exec(std::string("DELETE FROM ") + kMetadataTable + " WHERE key >= " + sqlLiteral(Value(prefix)) + " AND key < "
                + sqlLiteral(Value(kSearchCopyPrefix + name + ";")),
            error))
        return rollback();
    auto* statement = db.prepare(std::string("INSERT OR REPLACE INTO ") + kMetadataTable + " (key, value) VALUES (?, ?)", error);
    if (!statement)
        return rollback();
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

} // namespace

namespace objectstore {

std::optional<std::vector<std::int64_t>> answerFromNarrowMirror(const std::shared_ptr<const ObjectStore>& store, const ObjectStore::State& constState,
    const ClassInfo& info, std::uint64_t version, Connection& connection, const Predicate& predicate, const std::vector<SortDescriptor>& sort)
{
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
        if (!cached || cached->version <= version)
            cached = mirror;
        return true;
    };
    if (!mirror) {
        auto empty = std::make_shared<NarrowMirror>();
        empty->version = version;
        mirror = empty;
    }
    bool readRows = false;
    auto read = [&](NarrowMirror::Columns missing) {
        // The copy kept in the file, when it is of the present state, saves reading every row.
        std::shared_ptr<const NarrowMirror> next;
        if (auto fromCopy = readFromSearchCopy(state, info, *mirror, missing, connection)) {
            fromCopy->version = version;
            next = std::move(fromCopy);
        }
        if (!next || !missing.empty()) {
            const NarrowMirror& base = next ? *next : *mirror;
            readRows = readRows || !base.rowIds;
            next = readNarrowColumns(info, base, missing, connection);
        }
        return next && keep(std::move(next));
    };
    const auto missing = mirror->missing(*needed);
    if ((!missing.empty() || !mirror->rowIds) && !read(missing))
        return std::nullopt;
    NarrowMirror::Columns wanted;
    auto rows = mirror->query(info.schema, predicate.root(), sort, &wanted);
    if (!rows && !wanted.empty() && read(mirror->missing(wanted)))
        rows = mirror->query(info.schema, predicate.root(), sort);
    // Every row was just read one by one for a text search: a copy kept for the next opening
    // spares that. Other reads of every row (the bookkeeping of a refresh or a removal) leave it: they
    // come with writes that would soon make the copy stale, and a copy of a very large table
    // costs as much memory again while it is made.
    if (readRows && !needed->folded.empty() && mirror->rowIds && mirror->rowIds->size() >= kRowsWorthASearchCopy && store
        && !state.searchCopyPending.exchange(true)) {
        std::weak_ptr<const ObjectStore> weak = store;
        Dispatch::global(DispatchPriority::Background).async([weak] {
            if (auto strong = weak.lock())
                strong->saveSearchCopies(false);
        });
    }
    return rows;
}

} // namespace objectstore

bool ObjectStore::saveSearchCopies(bool waitForWrites, std::size_t minimumRows) const
{
    d->searchCopyPending = false;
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
                std::lock_guard lock(mirror->orders->mutex);
                for (const auto& [signature, sort] : mirror->orders->asked)
                    sorts.push_back(sort);
            }
        }
        saved = saveSearchCopy(*d, info, sorts, waitForWrites, minimumRows) && saved;
    }
    const_cast<ObjectStore*>(this)->scheduleCheckpoint();
    return saved;
}

} // namespace tessaline
