// Write transactions (one writer at a time, long writes giving way to the main thread), the
// checkpoints after them, and every change of objects: by dictionary and by typed row.
#include "platform/store/ObjectStoreInternal.h"

#include <chrono>

namespace tessaline {

using namespace objectstore;

namespace objectstore {

// Stores whose write block is running on this thread, innermost last. writeOnce pushes the store's
// state and its writer before it calls the block and pops them afterwards, also when the block
// throws, so an entry lasts no longer than its block.
thread_local std::vector<WritingThread> t_writing;

// Picks the SQLite type from the kind of value: null, a boolean as 0 or 1, an integer, a real, a
// date as its seconds, text, or bytes. Arrays and dictionaries have no column type and give false,
// so a list has to go through packedList first. An error from SQLite gives false too.
bool bindValue(sqlite3_stmt* statement, int index, const Value& value, bool copy)
{
    // Without a copy SQLite keeps only the pointer, so the string or bytes must stay alive and
    // unmoved until the statement has run and been reset. A temporary value must be bound with
    // `copy` set.
    auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    int rc = SQLITE_OK;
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

// Writes the length in groups of seven bits, lowest first, with the high bit set on each byte that
// has another after it, then the text itself. A length of 300 becomes 0xAC 0x02: the low seven
// bits are 0x2C with the high bit added, and 300 >> 7 is 2. An empty text still writes one zero
// byte, because the loop body runs before its test, and so keeps its place in the list.
void appendPacked(std::vector<std::uint8_t>& packed, std::string_view text)
{
    std::uint64_t length = text.size();
    do {
        packed.push_back(std::uint8_t((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
        length >>= 7;
    } while (length);
    packed.insert(packed.end(), text.begin(), text.end());
}

// Packs a list into one blob, its elements one after another with no count in front. Null, a value
// that is no array and an empty array all give null, so a missing list and an empty one are stored
// alike.
Value packedList(const Value& list)
{
    const Array* elements = list.array();
    if (!elements || elements->empty())
        return Value();
    // Five bytes hold a length of up to 35 bits, so the reservation covers each text's prefix and
    // the vector need not grow while it is filled. Short texts leave a few bytes unused: "abc"
    // reserves 8 and takes 4.
    std::size_t size = 0;
    for (const auto& element : *elements)
        size += element.stringValue().size() + 5;
    Value::Data packed;
    packed.reserve(size);
    for (const auto& element : *elements)
        appendPacked(packed, element.stringValue());
    return Value(std::move(packed));
}

// Gives the reason a value cannot be stored, or nothing when it fits. Null fits only an optional
// property; callers that let a null list mean an empty one test for null themselves. The kinds
// allowed here are wider than the column's own, and storedForm narrows them afterwards, so the two
// have to agree.
std::optional<std::string> checkValue(const PropertySchema& property, const Value& value)
{
    if (value.isNull())
        return property.optional ? std::nullopt : std::optional<std::string>("a value is required for '" + property.name + "'");
    bool fits = false;
    switch (property.type) {
    case PropertyType::String: fits = value.isString(); break;
    case PropertyType::Bool:
    case PropertyType::Int:
    case PropertyType::Double: fits = value.isNumber(); break;
    case PropertyType::Date: fits = value.isDate() || value.isNumber(); break;
    // A string is accepted for bytes because storedForm turns its characters into them.
    case PropertyType::Data: fits = value.isData() || value.isString(); break;
    case PropertyType::StringList:
        fits = value.isArray();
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

// Converts a checked value to the one kind its column holds, so that equal values compare equal in
// SQL however they were given: a date passed as the number 12 is stored as the real 12.0, the same
// as a date of 12 seconds. Strings and lists pass through unchanged.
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

} // namespace objectstore

// --- Writing --------------------------------------------------------------------------------

bool WriteTransaction::shouldGiveWay()
{
    // Once set, the answer stays true for the rest of this attempt, even if the waiting writers
    // are gone by the next call, since writeOnce will roll back in any case. The relaxed read is
    // enough because the counter is only a hint here: no other data is read on the strength of it.
    if (m_canGiveWay && !m_gaveWay && m_store.d->mainWritersWaiting.load(std::memory_order_relaxed) > 0)
        m_gaveWay = true;
    return m_gaveWay;
}

// Never gives way, so the block runs at most once; it does not run at all when the store is
// damaged or the transaction cannot begin.
std::optional<ZPError> ObjectStore::write(const std::function<void(WriteTransaction&)>& block)
{
    bool gaveWay = false;
    return writeOnce(block, false, gaveWay);
}

// Runs the block again from the start after each time it gave way, so the block may run up to 16
// times. It must therefore build its results afresh on each run and leave nothing outside the
// transaction that a second run would double.
std::optional<ZPError> ObjectStore::writeGivingWay(const std::function<void(WriteTransaction&)>& block)
{
    // Main-thread writes arriving without pause would otherwise keep this one from ever
    // finishing: after this many starts it holds the writer to its end.
    constexpr int kMaximumStarts = 16;
    for (int start = 1;; ++start) {
        bool gaveWay = false;
        // Starts 1 to 15 may give way and start 16 may not, which bounds the loop. On the main
        // thread no start may, so the first one is also the last.
        auto failure = writeOnce(block, start < kMaximumStarts && !Dispatch::isMainThread(), gaveWay);
        if (!gaveWay)
            return failure;
        // True after start 15 gave way: the message then says 15 times, and the next start is the
        // one that holds on.
        if (start + 1 == kMaximumStarts)
            ZPLog("A long write gave way %d times and now runs to its end", start);
        // The main thread's writes go first; this one starts over once they have the writer.
        std::unique_lock wait(d->giveWayMutex);
        // The count goes down under this same mutex in writeOnce, so the wake-up cannot slip in
        // between the test and the wait. The limit of one second keeps a steady stream of
        // main-thread writes from holding this thread here for good; the next start then simply
        // queues for the writer.
        d->giveWayCondition.wait_for(wait, std::chrono::seconds(1), [&] { return d->mainWritersWaiting.load() == 0; });
    }
}

// One attempt: take the writer, begin, run the block, then commit or roll back. A cancelled
// transaction and one that gave way both return no error although nothing was stored; `gaveWay`
// tells the caller which attempts to repeat. Errors are returned rather than thrown, including
// those the block throws.
std::optional<ZPError> ObjectStore::writeOnce(const std::function<void(WriteTransaction&)>& block, bool canGiveWay, bool& gaveWay)
{
    // Tested before the mutex is touched: this thread would already hold it, and locking it again
    // would never return.
    if (isInWriteTransaction()) {
        auto error = makeStoreError(ObjectStoreError::NestedWrite, "A write transaction is already running on this thread");
        ZPLog("%s", error.localizedDescription.c_str());
        return error;
    }
    if (d->damaged)
        return d->damagedError();
    // The main thread is counted as waiting before it asks for the mutex, so that a long write
    // holding it sees the count in shouldGiveWay and stops. Plain writes from other threads are
    // not counted and make nobody give way.
    const bool fromMain = !canGiveWay && Dispatch::isMainThread();
    if (fromMain)
        ++d->mainWritersWaiting;
    std::unique_lock lock(d->writeMutex);
    // With the writer in hand the main thread no longer waits. The count is lowered under the
    // mutex of the condition, then writers paused in writeGivingWay are woken to test it.
    if (fromMain) {
        std::lock_guard wake(d->giveWayMutex);
        --d->mainWritersWaiting;
        d->giveWayCondition.notify_all();
    }
    // Asked again because the store may have been found damaged while this thread waited for the
    // mutex.
    if (d->damaged || !d->writer)
        return d->damagedError();
    Connection& db = *d->writer;
    std::string message;
    // IMMEDIATE takes SQLite's write lock at once, so another connection's write is met here,
    // before the block has run, and not at its first change.
    if (!db.exec("BEGIN IMMEDIATE", message)) {
        d->noteFailure(sqlite3_extended_errcode(db.db));
        return makeStoreError(ObjectStoreError::WriteFailed, "Cannot begin a write transaction: " + message);
    }

    t_writing.push_back({ d.get(), &db });
    WriteTransaction transaction(*this);
    transaction.m_canGiveWay = canGiveWay;
    std::optional<ZPError> failure;
    // Nothing may escape the block: an exception passing through would leave the transaction open
    // on the shared writer and this thread's entry in t_writing.
    try {
        block(transaction);
    } catch (const std::exception& exception) {
        failure = makeStoreError(ObjectStoreError::WriteFailed, std::string("The write transaction was abandoned: ") + exception.what());
    } catch (...) {
        failure = makeStoreError(ObjectStoreError::WriteFailed, "The write transaction was abandoned");
    }
    t_writing.pop_back();
    // The first error any method of the transaction noted counts even when the block ignored what
    // that method returned, so a half-done series of changes is never committed. An exception goes
    // before it.
    if (!failure)
        failure = transaction.m_failure;
    // Damage found during the block explains the errors that followed from it, so it replaces
    // them.
    if (failure && d->damaged)
        failure = d->damagedError();

    // The names are taken out before anything else can fail, so that the next transaction starts
    // with none. The clear is needed because a moved-from container may still hold elements.
    const auto changed = std::move(d->changed);
    d->changed.clear();
    gaveWay = transaction.m_gaveWay;
    if (failure || transaction.m_cancelled || gaveWay) {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        // The changed classes are bumped on every way out once the block has run, after a rollback
        // as well as after a commit.
        for (const auto& name : changed)
            d->bump(name);
        if (failure)
            ZPLog("%s", failure->localizedDescription.c_str());
        return failure;
    }
    // The count is raised in the same transaction as the changes, so neither reaches the file
    // without the other. It is what a kept search copy is compared with: a copy stamped 7 serves
    // while the count is 7 and is stale once a commit makes it 8. A class without a count reads as
    // 0 there and gets 1 here.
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
        // Reached both when the statement could not be prepared and when it failed to run. The
        // whole write is given up, since changes without their count would leave a stale search
        // copy looking current.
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
    // A failed commit can leave the transaction open, and the next BEGIN on this connection would
    // then fail; the rollback ends it.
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
    // Bumped only after the commit and before the mutex is released. A reader that saw the new
    // version earlier could still read the old rows and keep them as if they were current.
    for (const auto& name : changed)
        d->bump(name);
    // Released before the observers run, so that an observer can start a write of its own and
    // other writers need not wait for it.
    lock.unlock();
    scheduleCheckpoint();

    // A transaction that only set note values marks no class: it still gets its checkpoint, but
    // there is nothing to tell observers.
    if (changed.empty())
        return std::nullopt;
    notifyObservers(*d, changed);
    return std::nullopt;
}

void ObjectStore::scheduleCheckpoint()
{
    // Copying the log back into the file costs as much as the write itself; doing it apart from
    // the commit keeps writers fast, and a passive checkpoint never waits for readers.
    if (d->checkpointPending.exchange(true))
        return;
    // Held weakly, so a queued checkpoint does not keep a store alive that everyone else has let
    // go.
    std::weak_ptr<ObjectStore> weak = weak_from_this();
    Dispatch::global(DispatchPriority::Background).async([weak] {
        auto store = weak.lock();
        if (!store)
            return;
        // Cleared before the work and not after it: a commit that lands while the log is being
        // copied can then queue another checkpoint instead of being skipped.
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
            // The mutex is held to the end of this block, so this store's writers stay out while
            // the log is emptied. A main-thread writer that is already waiting goes first.
            if (!writing.owns_lock() || store->d->mainWritersWaiting.load() > 0)
                return;
            // With no timeout the truncation gives up at once when a reader still uses the log.
            // The 30 seconds are put back afterwards for whatever this connection does next.
            sqlite3_busy_timeout(connection->db, 0);
            checkpoint("PRAGMA wal_checkpoint(TRUNCATE)");
            sqlite3_busy_timeout(connection->db, 30000);
        }
    });
}

namespace {

// What the changes of one class share within a transaction: the store's state, the writer and the
// class. It holds references only and is made anew for each call; writeList makes a second one for
// the class of the elements.
struct WriteContext {
    ObjectStore::State& state;
    Connection& db;
    const ClassInfo& info;

    ZPError failed(const std::string& reason) const
    {
        return makeStoreError(ObjectStoreError::WriteFailed, info.schema.name + ": " + reason);
    }

    // Steps a statement to its end, dropping any rows, and turns SQLite's result into a store
    // error. The statement must be fully bound, and resetting it is left to the caller, who
    // usually has a Reset in scope.
    std::optional<ZPError> run(sqlite3_stmt* statement) const
    {
        int rc = sqlite3_step(statement);
        while (rc == SQLITE_ROW)
            rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            return std::nullopt;
        state.noteFailure(rc);
        // These two are told apart before the general test below, which they would pass too: the
        // low byte of an extended code is its basic code, so a missing NOT NULL value, 1299, gives
        // 1299 & 0xff = 19, SQLITE_CONSTRAINT.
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

    // For the SQL texts kept in ClassInfo, which stay the same from call to call. Text put
    // together from a condition or a set of changes goes through prepare instead.
    sqlite3_stmt* prepareFixed(const std::string& sql, std::optional<ZPError>& error) const
    {
        std::string message;
        auto* statement = db.prepareFixed(sql, message);
        if (!statement)
            error = failed(message);
        return statement;
    }

    // A null counts as missing and takes the default, which may itself be null. The result refers
    // into `values` or the schema and not to a copy; binding in place relies on that.
    static const Value& scalarValue(const PropertySchema& property, const Dictionary& values)
    {
        auto it = values.find(property.name);
        return it != values.end() && !it->second.isNull() ? it->second : property.defaultValue;
    }

    // Binds every scalar from `values`, defaults for missing ones.
    std::optional<ZPError> bindAll(sqlite3_stmt* statement, const Dictionary& values) const
    {
        // Placeholders are numbered from 1, scalars first and string lists after them. The insert
        // and the replacing update both depend on this order, so a change here has to be matched
        // in their SQL.
        int index = 1;
        for (auto* property : info.scalars) {
            const Value& value = scalarValue(*property, values);
            if (auto problem = checkValue(*property, value))
                return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
            // Text and bytes are bound where they lie, because the dictionary and the schema
            // outlive the run. The rest goes through storedForm, whose result is gone at the end
            // of the line and must be copied; that includes a string given for a bytes property,
            // which is converted first.
            const bool inPlace = property->type == PropertyType::String || (property->type == PropertyType::Data && value.isData());
            if (!(inPlace ? bindValue(statement, index++, value, false) : bindValue(statement, index++, storedForm(*property, value))))
                return failed("cannot bind '" + property->name + "'");
        }
        for (auto* property : info.stringLists) {
            auto it = values.find(property->name);
            const Value packed = it == values.end() ? Value() : packedList(it->second);
            // A null list skips the check, since it is stored as an empty one even when the
            // property is not optional.
            if (it != values.end() && !it->second.isNull()) {
                if (auto problem = checkValue(*property, it->second))
                    return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
            }
            if (!bindValue(statement, index++, packed))
                return failed("cannot bind '" + property->name + "'");
        }
        return std::nullopt;
    }

    // Brings the narrow row of a stored object up to date from the object's own row. It has to run
    // after the update of that row, or it would take over the old values.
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
        // The folded columns come first and the mirrored ones after them, following the row id at
        // placeholder 1. A property in both groups is bound twice. Values are not checked again,
        // because bindAll has already passed the same dictionary.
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

// Stores a new object in the order its parts depend on each other: the row, which gives the row
// id, then the narrow row, then the object lists, whose elements are inserted through this same
// method. It does not undo what it wrote when a later part fails; the noted error makes writeOnce
// roll everything back.
std::optional<ZPError> WriteContext::insertObject(const Dictionary& values, std::int64_t& rowId) const
{
    std::optional<ZPError> error;
    auto* statement = prepareFixed(info.insertSql, error);
    if (!statement)
        return error;
    {
        // The inner scope resets the statement before the lists are written. Their elements may be
        // of this same class and need the same insert.
        Reset reset(statement);
        if ((error = bindAll(statement, values)) || (error = run(statement)))
            return error;
    }
    // Read straight after the insert: the narrow row and the list elements are inserts too and
    // would change the answer.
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

// Stores each element as a new object and links it to the owner by position: a list of three gets
// positions 0, 1 and 2. Elements are not matched with stored objects, so one whose primary key is
// already in use fails. Null or an empty list writes nothing, which after clearing leaves the
// owner's list empty.
std::optional<ZPError> WriteContext::writeList(std::int64_t owner, const PropertySchema& property, const Value& value, bool clearFirst) const
{
    if (auto problem = checkValue(property, value); problem && !value.isNull())
        return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": " + *problem);
    std::optional<ZPError> error;
    if (clearFirst) {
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
        WriteContext targetContext { state, db, *target };
        if ((error = targetContext.insertObject(*element.dictionary(), targetRow)))
            return error;
        // The link is bound only after the element is stored. An element of the owner's class with
        // lists of its own runs the same link SQL during its insert, so no bindings may be pending
        // then.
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

// Keeps a named text in the metadata table, replacing the one before. The prefix keeps these keys
// apart from the change counts and search copies in the same table. No class is marked, so a note
// alone raises no count and calls no observer.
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

// Remembers the first error only and hands each one back unchanged, so a method can return through
// it. The remembered error is what makes writeOnce roll back; an error returned without passing
// here would be lost if the block ignored it.
std::optional<ZPError> WriteTransaction::note(std::optional<ZPError> error)
{
    if (error && !m_failure)
        m_failure = error;
    return error;
}

// Declares `state`, `info` and `context` in the method that uses it, and returns from that method
// when the class is unknown. The class is marked as changed before any row is touched, so a call
// that succeeds without changing a row still raises the count and calls the observers.
#define TESSALINE_WRITE_CONTEXT(className)                                                                    \
    auto& state = *m_store.d;                                                                                 \
    const ClassInfo* info = state.info(className);                                                            \
    if (!info)                                                                                                \
        return note(makeStoreError(ObjectStoreError::InvalidValue, "No object class named " + (className))); \
    WriteContext context { state, *state.writer, *info };                                                     \
    state.markChanged(*info);

// Always inserts: a primary key already in use is an error here, where addOrUpdate would replace
// the object. The new row's id is left in m_lastRowId.
std::optional<ZPError> WriteTransaction::add(const std::string& className, const Dictionary& values)
{
    TESSALINE_WRITE_CONTEXT(className)
    return note(context.insertObject(values, m_lastRowId));
}

// With a primary key the key alone decides, and `rowId` is ignored. Without one, a row id of 0
// inserts and any other names the row to replace. The dictionary is the whole new state and not a
// set of changes: a property it leaves out goes back to its default, and a list it leaves out
// becomes empty.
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
        // The key is converted as it was when stored; otherwise an existing object might not be
        // found and would be inserted a second time.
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
    if (!current)
        return note(makeStoreError(ObjectStoreError::InvalidValue, className + ": the object was deleted"));
    // Static, because the two lambdas below return references, which must still be valid when the
    // comparisons use them.
    static const Value null;
    static const Value emptyList { Array {} };
    // The value the object is to end up with. If the stored count is 3, the dictionary has no
    // count and its default is 0, this gives 0, so the row counts as changed.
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
    bool scalarsChanged = false, foldedChanged = false;
    for (auto* property : info->scalars) {
        if (!(newValue(*property) == oldValue(*property))) {
            scalarsChanged = true;
            // Only folded and mirrored properties appear in the narrow row, so a change of the
            // others leaves it as it is. String lists are not in it either.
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
        // The row id is the last placeholder, after all those bindAll has filled, so its number is
        // the statement's parameter count.
        sqlite3_bind_int64(statement, static_cast<int>(sqlite3_bind_parameter_count(statement)), storedRow);
        if ((error = context.run(statement)))
            return note(error);
    }
    if (foldedChanged && (error = context.refold(storedRow)))
        return note(error);
    m_lastRowId = storedRow;
    for (auto* property : info->objectLists) {
        const Value& replacement = newValue(*property);
        // An object list is replaced as a whole: one differing element clears the list and stores
        // all of its elements anew, while an equal list keeps its rows.
        if (!(replacement == oldValue(*property)) && (error = context.writeList(storedRow, *property, replacement, true)))
            return note(error);
    }
    return std::nullopt;
}

// --- Typed rows -----------------------------------------------------------------------------

TypedRow::TypedRow(WriteTransaction& transaction, const std::string& className)
    : m_transaction(transaction)
{
    // A constructor has no error to return, so problems are kept in m_failure, where the field
    // calls stop at them and insert reports them. The caller then gives one field for each
    // property, in slot order, and calls insert.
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
    if (!m_insert || (info->hasNarrowTable() && !m_narrow))
        m_failure = makeStoreError(ObjectStoreError::WriteFailed, className + ": " + message);
}

TypedRow::~TypedRow()
{
    // The statements are reset but not finalized, as they come from the writer, which hands them
    // out again. The bindings are cleared because bindText leaves pointers to the caller's strings
    // in them.
    for (auto* statement : { m_insert, m_narrow }) {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
}

// Hands out the slots one by one and checks that the field has exactly the property's type; an
// integer is not accepted for a real. After the first failure it gives null, so the remaining
// field calls do nothing and the first error is the one reported.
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
    if (value.isNull() && !slot.property->optional) {
        const auto& info = *static_cast<const ClassInfo*>(m_info);
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": a value is required for '" + slot.property->name + "'");
        return;
    }
    bindValue(m_insert, slot.column, value, false);
    // A placeholder number of 0 means the property has no such column in the narrow row. Real
    // numbers start at 1, which is the owner's row id.
    if (slot.narrow)
        bindValue(m_narrow, slot.narrow, value, false);
    if (slot.mirror)
        bindValue(m_narrow, slot.mirror, value, false);
}

// Nothing is copied: the string must stay alive and unchanged until insert has run. This saves a
// copy for each text, and one more for each narrow column the text goes to.
void TypedRow::bindText(const Slot& slot, const std::string& text)
{
    const int size = static_cast<int>(text.size());
    sqlite3_bind_text(m_insert, slot.column, text.data(), size, SQLITE_STATIC);
    if (slot.narrow)
        sqlite3_bind_text(m_narrow, slot.narrow, text.data(), size, SQLITE_STATIC);
    if (slot.mirror)
        sqlite3_bind_text(m_narrow, slot.mirror, text.data(), size, SQLITE_STATIC);
}

// Has no folded column to fill, since folding applies to text; only a mirrored copy may be needed.
void TypedRow::bindInteger(const Slot& slot, std::int64_t value)
{
    sqlite3_bind_int64(m_insert, slot.column, value);
    if (slot.mirror)
        sqlite3_bind_int64(m_narrow, slot.mirror, value);
}

void TypedRow::bindDouble(const Slot& slot, double value) { sqlite3_bind_double(m_insert, slot.column, value); }

void TypedRow::field(const std::optional<std::string>& value)
{
    // The C++ type of the argument chooses the overload and with it the property type that next
    // expects. An optional without a value stores the property's default, as a missing key does in
    // a dictionary.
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
    // An empty list is stored as null, as packedList does, so both ways of adding an object leave
    // the same row.
    if (value.empty()) {
        sqlite3_bind_null(m_insert, slot->column);
        return;
    }
    // The layout of packedList, written without building its values.
    m_packed.clear();
    for (const auto& text : value)
        appendPacked(m_packed, text);
    // Copied, unlike the texts: m_packed is used again by the next list field, before insert has
    // run.
    sqlite3_bind_blob(m_insert, slot->column, m_packed.data(), static_cast<int>(m_packed.size()), SQLITE_TRANSIENT);
}

// Only uses up the slot, so the fields after it still meet their own properties. The elements are
// linked with linkElement once insert has given the owner's row id.
void TypedRow::objectListField() { next(PropertyType::ObjectList); }

// Runs the two inserts with what the field calls bound. One TypedRow stores one object: the slots
// are not wound back, so a further field call would fail as one too many.
std::optional<ZPError> TypedRow::insert(std::int64_t& rowId)
{
    // A field left out would otherwise store null in its column without a word.
    if (!m_failure && m_next != m_slots->size())
        m_failure = makeStoreError(ObjectStoreError::InvalidValue, static_cast<const ClassInfo*>(m_info)->schema.name + ": fewer fields than properties");
    if (m_failure)
        return m_transaction.note(m_failure);
    auto& state = *m_transaction.m_store.d;
    WriteContext context { state, *state.writer, *static_cast<const ClassInfo*>(m_info) };
    if (auto error = context.run(m_insert))
        return m_transaction.note(error);
    // Taken before the narrow row is inserted, which would change it; that row needs it as its
    // owner.
    rowId = sqlite3_last_insert_rowid(state.writer->db);
    if (m_narrow) {
        sqlite3_bind_int64(m_narrow, 1, rowId);
        if (auto error = context.run(m_narrow))
            return m_transaction.note(error);
    }
    return std::nullopt;
}

// Links two objects that are already stored, at the position the caller gives; writeList counts
// from 0. It does not mark the class as changed and so depends on the owner having been added or
// changed in the same transaction, as a TypedRow does.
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
    // Works in two passes: first all names, scalars and string lists are checked and the SET
    // clause is built, and only then is anything written. Object lists are set aside, since they
    // live in link rows and not in a column; their values are checked when each is written.
    const ClassInfo& info = context.info;
    std::string assignments;
    std::vector<Value> bindings;
    std::vector<std::pair<const PropertySchema*, const Value*>> lists;
    bool changesFolded = false;
    for (const auto& [name, value] : changes) {
        const PropertySchema* property = findProperty(info.schema, name);
        if (!property)
            return makeStoreError(ObjectStoreError::InvalidValue, info.schema.name + ": no property named '" + name + "'");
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
        // A null stays null for an optional property, even one with a default; only a required
        // property falls back to its default. Adding an object differs: there a null takes the
        // default in both cases.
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
    // Changes to object lists alone leave no assignments, and an UPDATE without any would not be
    // valid SQL.
    if (!assignments.empty()) {
        auto* statement = context.prepare("UPDATE " + info.table + " SET " + assignments + (where.empty() ? "" : " WHERE " + where), error);
        if (!statement)
            return error;
        Reset reset(statement);
        // The values of SET come first and those of the condition after them, as the placeholders
        // stand in the text: with two changed columns and one key, the key is number 3.
        int index = 1;
        for (const auto& value : bindings)
            bindValue(statement, index++, value);
        for (const auto& value : whereBindings)
            bindValue(statement, index++, value);
        if ((error = context.run(statement)))
            return error;
    }
    // The narrow rows are rebuilt after the UPDATE because they are derived from the new values.
    // Each row gets its own elements: two matching rows and a list of three store six new objects.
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

// Asks the writer and not a reading connection, so it sees what this transaction has changed so
// far.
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
    // The primary key may be among the changes as long as it is the same; it is dropped here
    // because updateWhere refuses any key it finds.
    Dictionary rest = changes;
    if (auto it = rest.find(info->schema.primaryKey); it != rest.end() && it->second == primaryKey)
        rest.erase(it);
    const std::string where = quoteIdentifier(info->schema.primaryKey) + " = ?";
    const std::vector<Value> bindings { primaryKey };
    // An UPDATE that matches no row succeeds in SQL, so a missing object has to be looked for to
    // be reported.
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
    // The row is known to exist by now, so no second query is needed to list it.
    return note(updateWhere(context, changes, "rowid = ?", bindings, [&] { return std::vector<std::int64_t> { rowId }; }));
}

std::optional<ZPError> WriteTransaction::update(const ObjectResults& results, const Dictionary& changes)
{
    // Results whose condition was faulty must not select rows to change: their error is noted, and
    // the transaction is rolled back.
    if (results.m_error)
        return note(results.m_error);
    TESSALINE_WRITE_CONTEXT(results.className())
    const std::string where = results.m_where.sql == "1" ? "" : results.m_where.sql;
    // An empty condition stands for all rows. The lambda runs only when narrow rows or object
    // lists have to follow, which spares the query in other updates.
    return note(updateWhere(context, changes, where, results.m_where.bindings, [&] { return rowsWhere(context, where, results.m_where.bindings); }));
}

// A key that matches nothing is no error, unlike in update: the object is gone either way.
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

std::optional<ZPError> WriteTransaction::remove(const ObjectResults& results)
{
    if (results.m_error)
        return note(results.m_error);
    TESSALINE_WRITE_CONTEXT(results.className())
    std::optional<ZPError> error;
    // The condition "1" selects every row. Leaving WHERE out lets SQLite empty the table in one
    // step, where it can, instead of testing each row.
    const bool all = results.m_where.sql == "1";
    auto* statement = context.prepare("DELETE FROM " + info->table + (all ? "" : " WHERE " + results.m_where.sql), error);
    if (!statement)
        return note(error);
    Reset reset(statement);
    for (std::size_t i = 0; i < results.m_where.bindings.size(); ++i)
        bindValue(statement, static_cast<int>(i + 1), results.m_where.bindings[i]);
    return note(context.run(statement));
}

// Does the same as removing results without a condition, but needs no query to be built first. The
// class and its table stay, only the rows go.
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

} // namespace tessaline
