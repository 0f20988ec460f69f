/*
 * Takes store files through opening, migrating, mending, damage and compaction, and checks what
 * each opening leaves on disk. The usual course is to write a file with one store, let that store
 * go, alter or inspect the file through SQLite or plain file access, and open it again. The store
 * has to be gone before the file is changed from outside, which is why stores live in inner blocks
 * or are reset. Openings that should succeed mostly go through openStore; those that should fail,
 * or that set a compaction rule, fill a StoreConfiguration themselves.
 */
#include "StoreFixture.h"

#include "platform/Strings.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace tessaline::test {
namespace {

// The schema an older version of the application wrote: no "updated" column yet, and a
// "legacy" column the new schema has dropped.
Schema oldSchema()
{
    ClassSchema item { "Item", "key", { property("key", PropertyType::String, false), property("initial", PropertyType::String), property("legacy", PropertyType::Int), property("title", PropertyType::String) } };
    ClassSchema part { "Part", "", { property("label", PropertyType::String) } };
    return { item, part };
}

Schema newSchema()
{
    // title is in both schemas but is folded just here, so the migration has to fill the search
    // copy for rows that existed before; updated and flag are new columns.
    ClassSchema item { "Item", "key", { property("key", PropertyType::String, false), property("initial", PropertyType::String), property("updated", PropertyType::String),
        property("title", PropertyType::String, true, Value(), "", true), property("flag", PropertyType::Bool, true, Value(false)) } };
    ClassSchema part { "Part", "", { property("label", PropertyType::String) } };
    return { item, part };
}

TEST(StoreLifecycle, OpeningAnOlderFileMigratesWithOldAndNewValues)
{
    TemporaryFolder folder;
    const auto path = folder.file("old.store");
    {
        auto store = openStore(path, oldSchema(), 23);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->write([](WriteTransaction& t) {
            t.add("Item", { { "key", Value("a") }, { "initial", Value("2019-01-01") }, { "legacy", Value(7) }, { "title", Value("Ärger") } });
            t.add("Part", { { "label", Value("p") } });
        }));
    }

    std::optional<std::uint64_t> seenOldVersion;
    Dictionary seenOld;
    // The opening goes from 23 to 25 in one step, and the callback is told the version found in
    // the file. The old object still shows legacy, and updated takes its value from initial, so
    // object a ends with 2019-01-01 in both columns.
    auto store = openStore(path, newSchema(), 25, [&](Migration& migration) {
        seenOldVersion = migration.oldSchemaVersion();
        migration.deleteAll("Part");
        migration.enumerateObjects("Item", [&](const Dictionary& oldObject, Dictionary& newObject) {
            seenOld = oldObject;
            newObject["updated"] = oldObject.at("initial");
        });
    });
    ASSERT_TRUE(store);
    // An empty optional also fails here, so this shows that the callback ran at all.
    ASSERT_EQ(seenOldVersion, 23u);
    EXPECT_EQ(seenOld["legacy"], Value(7)) << "the old object shows the columns the old schema had";
    auto item = store->objectForPrimaryKey("Item", Value("a"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->values["updated"], Value("2019-01-01"));
    EXPECT_FALSE(item->values.count("legacy"));
    EXPECT_EQ(store->objects("Part").count(), 0u);
    EXPECT_EQ(store->objects("Item", "title BEGINSWITH[cd] 'arg'").count(), 1u) << "a new folded column is filled for old rows";

    // Reopening the migrated file with the same version runs no migration.
    store.reset();
    bool migratedAgain = false;
    store = openStore(path, newSchema(), 25, [&](Migration&) { migratedAgain = true; });
    ASSERT_TRUE(store);
    EXPECT_FALSE(migratedAgain);
}

// A migration that rewrites one property's values (a name's surrounding blanks) sees each
// distinct value once, however many objects hold it, and never an absent one; every object
// holding a replaced value gets the new one, and the search's folded copy follows. A property
// that is not a stored scalar fails the opening, leaving the file as it was.
TEST(StoreLifecycle, AMigrationReplacesEachDistinctValueOfAProperty)
{
    TemporaryFolder folder;
    const auto path = folder.file("values.store");
    {
        auto store = openStore(path, itemSchema(), 1);
        ASSERT_TRUE(store);
        // a and b share one title, c has the second distinct one and d has none, so the callback
        // below must be offered two values for four objects.
        ASSERT_FALSE(store->write([](WriteTransaction& t) {
            t.add("Item", item("a", Value("\u00c4rger  ")));
            t.add("Item", item("b", Value("\u00c4rger  ")));
            t.add("Item", item("c", Value("kept")));
            t.add("Item", item("d"));
        }));
    }
    {
        StoreConfiguration configuration;
        configuration.path = path;
        configuration.schemaVersion = 2;
        configuration.schema = itemSchema();
        configuration.migration = [](Migration& migration) { migration.replaceValues("Item", "tags", [](const Value& value) { return value; }); };
        EXPECT_TRUE(std::holds_alternative<ZPError>(ObjectStore::open(std::move(configuration)))) << "a list is no scalar";
    }
    std::vector<std::string> offered;
    auto store = openStore(path, itemSchema(), 3, [&](Migration& migration) {
        migration.replaceValues("Item", "title", [&](const Value& value) {
            offered.push_back(value.stringValue());
            return Value(trimmedText(value.stringValue()));
        });
    });
    ASSERT_TRUE(store);
    // The order in which values are offered is not part of the rule, so they are sorted first.
    // Strings compare by unsigned bytes, which puts kept before the text that begins with a
    // two-byte letter.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string> { "kept", "\u00c4rger  " }));
    struct Expected {
        const char* key;
        Value title;
    };
    for (const Expected& expected : { Expected { "a", Value("\u00c4rger") }, Expected { "b", Value("\u00c4rger") }, Expected { "c", Value("kept") }, Expected { "d", Value() } }) {
        auto stored = store->objectForPrimaryKey("Item", Value(expected.key));
        ASSERT_TRUE(stored) << expected.key;
        auto title = stored->values.find("title");
        EXPECT_EQ(title == stored->values.end() ? Value() : title->second, expected.title) << expected.key;
    }
    // With the trailing blanks still in the folded copy, ENDSWITH would find neither a nor b.
    EXPECT_EQ(store->objects("Item", "title ENDSWITH[cd] 'arger'").count(), 2u) << "the folded copy is the new value's";
    EXPECT_EQ(store->objects("Item", "title = %@", { Value("\u00c4rger  ") }).count(), 0u);
}

// A file written when each element of a string list was a row of its own opens with every list
// as it was, in its order, over as many objects as a large index gives: lists of up to forty
// elements, empty ones, elements whose length takes one, two or three bytes to write, UTF-8.
// The element rows are gone afterwards and nothing else changed.
TEST(StoreLifecycle, ListRowsOfAnOlderFileMoveIntoTheirOwnersRow)
{
    TemporaryFolder folder;
    const auto path = folder.file("rows.store");
    constexpr int kObjects = 6300;
    std::vector<Array> lists(kObjects);
    for (int i = 0; i < kObjects; ++i) {
        // 7919 leaves 6 when divided by 41, so the counts run through every value from 0 to 40 in
        // a scattered order: object 0 gets 0 elements, object 1 gets 6 and object 7 gets 42 % 41 =
        // 1.
        const int count = (i * 7919) % 41;
        for (int j = 0; j < count; ++j) {
            // Positions 3, 14, 25 and 36 are empty strings. Positions 5, 18 and 31 have 100 to 159
            // bytes, which lies on both sides of 127, the largest number that fits in seven bits.
            if (j % 11 == 3)
                lists[i].emplace_back(std::string());
            else if (j % 13 == 5)
                lists[i].emplace_back(std::string(100 + (i + j) % 60, 'x'));
            else
                lists[i].emplace_back("dépendance-" + std::to_string(i) + "-" + std::to_string(j) + " (>= 1.0)");
        }
        // Objects 7 and 5007 get one long element more, past 16383, the largest number that fits
        // in fourteen bits.
        if (i % 5000 == 7)
            lists[i].emplace_back(std::string(20000, 'z'));
    }
    {
        auto store = openStore(path);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            for (int i = 0; i < kObjects; ++i) {
                Dictionary values = item("k" + std::to_string(i), Value("title " + std::to_string(i)), Value(i));
                values["tags"] = Value(lists[i]);
                if (i == 1)
                    values["parts"] = Value(Array { Value(Dictionary { { "label", Value("p") } }) });
                t.add("Item", values);
            }
        }));
    }
    // The older layout, as its writer left it: no column, a row per element.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // One transaction holds the inserts, more than a hundred thousand of them, which would
        // otherwise each commit on their own.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        // The owner is the rowid of the Item row, looked up by key for each element; position
        // counts from 0 within one list.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Item__lists (owner, property, position, value) SELECT rowid, 'tags', ?, ? FROM Item WHERE key = ?", -1,
                      &insert, nullptr),
            SQLITE_OK);
        for (int i = 0; i < kObjects; ++i) {
            const std::string key = "k" + std::to_string(i);
            for (std::size_t j = 0; j < lists[i].size(); ++j) {
                const std::string& text = *lists[i][j].string();
                // SQLite refuses new bindings on a statement that has been stepped and not reset;
                // resetting it before its first use does no harm.
                sqlite3_reset(insert);
                sqlite3_bind_int64(insert, 1, std::int64_t(j));
                sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, key.data(), int(key.size()), SQLITE_TRANSIENT);
                ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            }
        }
        sqlite3_finalize(insert);
        // Dropping the column leaves the rows as the one source for the lists. The change and the
        // inserts are committed together.
        ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE Item DROP COLUMN tags; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // The version is the same 1 as before and no migration is given, so the rows are moved by the
    // opening itself.
    auto store = openStore(path);
    ASSERT_TRUE(store);
    int differing = 0;
    for (int i = 0; i < kObjects; ++i) {
        auto stored = store->objectForPrimaryKey("Item", Value("k" + std::to_string(i)));
        ASSERT_TRUE(stored) << i;
        if (!(stored->values["tags"] == Value(lists[i])) && ++differing < 5)
            ADD_FAILURE() << "the list of k" << i << " changed";
        EXPECT_EQ(stored->values["rank"], Value(i));
    }
    EXPECT_EQ(differing, 0);
    const auto one = store->objectForPrimaryKey("Item", Value("k1"));
    ASSERT_TRUE(one && one->values.at("parts").array());
    EXPECT_EQ(one->values.at("parts").array()->size(), 1u);
    store.reset();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    // The count covers the whole table, not just tags, and k1 still has its part, so object lists
    // are not kept in it.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM Item__lists", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 0) << "the element rows were left behind";
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// What the file's schema holds, read past the store: its schema cookie (moved by every change
// of the schema), its version and the statement of every trigger.
struct StoredSchema {
    std::int64_t cookie = -1;
    std::int64_t version = -1;
    std::vector<std::string> triggers;
};

// Given a change, runs that SQL first and reads the schema afterwards, so one call both alters the
// file and shows the effect. It uses its own connection, apart from the store's, so the tests let
// their store go before they pass a change.
StoredSchema readStoredSchema(const std::string& path, const char* change = nullptr)
{
    StoredSchema schema;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return schema;
    }
    if (change) {
        EXPECT_EQ(sqlite3_exec(db, change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    // The assertion needs a function returning void, which the lambda is and readStoredSchema is
    // not. A statement that cannot be prepared ends this one query, and the field it would have
    // filled keeps its default.
    auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(statement) == SQLITE_ROW)
            row(statement);
        sqlite3_finalize(statement);
    };
    each("PRAGMA schema_version", [&](sqlite3_stmt* s) { schema.cookie = sqlite3_column_int64(s, 0); });
    each("PRAGMA user_version", [&](sqlite3_stmt* s) { schema.version = sqlite3_column_int64(s, 0); });
    // Sorting by name makes two readings comparable as vectors. The text belongs to SQLite and is
    // valid until the next step, so it is copied into a string at once.
    each("SELECT sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name",
        [&](sqlite3_stmt* s) { schema.triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
    sqlite3_close(db);
    return schema;
}

// Every start opens the store: one whose tables and triggers are already as the schema has them
// is opened without writing (a write there costs each start a commit and its syncs), and one
// whose triggers were lost or changed gets them back as the schema has them.
TEST(StoreLifecycle, OpeningAFileWhoseSchemaIsInPlaceChangesNothingAndMendsLostTriggers)
{
    TemporaryFolder folder;
    const auto path = folder.file("items.store");
    {
        auto store = openStore(path, itemSchema(), 3);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->write([](WriteTransaction& t) { t.add("Item", item("a", Value("first"))); }));
    }
    const StoredSchema made = readStoredSchema(path);
    ASSERT_EQ(made.version, 3);
    ASSERT_GE(made.triggers.size(), 4u) << "a deletion trigger per class and the object list's own";

    // The cookie has to stand still over both openings, which asks for more than equal triggers:
    // dropping a trigger and making the same one again would move it.
    for (int opening = 0; opening < 2; ++opening) {
        auto store = openStore(path, itemSchema(), 3);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->objects("Item").count(), 1u);
    }
    const StoredSchema reopened = readStoredSchema(path);
    EXPECT_EQ(reopened.cookie, made.cookie) << "an opening changed the schema";
    EXPECT_EQ(reopened.version, 3);
    EXPECT_EQ(reopened.triggers, made.triggers);

    struct Row {
        const char* name;
        const char* change;
    };
    // The second row keeps the trigger's name and changes its body, so comparing names would miss
    // it. In the third, Entry has no object list, so the trigger is one too many and has to go.
    // The rows share one file, each starting from what the opening before it mended.
    const Row rows[] = {
        { "a trigger dropped", "DROP TRIGGER \"Item__deleted\"" },
        { "a trigger with another body", "DROP TRIGGER \"Item__unlinked\"; CREATE TRIGGER \"Item__unlinked\" AFTER DELETE ON \"Item__links\" BEGIN SELECT 1; END" },
        { "a trigger the schema has no use for", "CREATE TRIGGER \"Entry__unlinked\" AFTER DELETE ON \"Entry\" BEGIN SELECT 1; END" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes sure the change took, since a row that altered nothing would pass the comparison
        // below.
        EXPECT_NE(readStoredSchema(path, row.change).triggers, made.triggers);
        auto store = openStore(path, itemSchema(), 3);
        ASSERT_TRUE(store);
        store.reset();
        EXPECT_EQ(readStoredSchema(path).triggers, made.triggers);
    }

    // The mended triggers act: deleting an object takes the elements of its object list along.
    auto store = openStore(path, itemSchema(), 3);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        Dictionary values = item("b");
        values["parts"] = Value(Array { Value(Dictionary { { "label", Value("one") } }), Value(Dictionary { { "label", Value("two") } }) });
        t.add("Item", values);
    }));
    ASSERT_EQ(store->objects("Part").count(), 2u);
    // Just the item is removed here; its two parts have to go through the triggers, while a stays
    // and keeps the Item count at 1.
    ASSERT_FALSE(store->write([](WriteTransaction& t) { t.remove("Item", Value("b")); }));
    EXPECT_EQ(store->objects("Part").count(), 0u);
    EXPECT_EQ(store->objects("Item").count(), 1u);
}

// The schema's columns, indexes and tables an opening must put back when they were changed
// behind the store's back after it noted its schema as in line; and a version set past the
// store's own, which is refused as before.
TEST(StoreLifecycle, AFileWhoseSchemaWasChangedBehindTheStoresBackIsMendedOrRefusedAtOpening)
{
    TemporaryFolder folder;
    struct Row {
        const char* name;
        const char* change;
        std::optional<ObjectStoreError> refused;
    };
    // Each change takes away one piece that the opening has to build again, apart from the last
    // row, where version 30 in the file against 3 in the configuration must be refused.
    const Row rows[] = {
        { "an index dropped", "DROP INDEX \"Item__links_target\"", std::nullopt },
        { "a column dropped", "ALTER TABLE \"Item\" DROP COLUMN \"note\"", std::nullopt },
        { "a list column dropped", "ALTER TABLE \"Item\" DROP COLUMN \"tags\"", std::nullopt },
        { "the search table dropped", "DROP TABLE \"Item__folded\"", std::nullopt },
        { "a link table dropped", "DROP TABLE \"Item__links\"", std::nullopt },
        { "a newer version set", "PRAGMA user_version = 30", ObjectStoreError::SchemaVersionNewer },
    };
    // The file's version, each table's columns (a column put back comes last) and the statement
    // of each index and trigger.
    auto structure = [](const std::string& path) {
        std::vector<std::string> objects;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // An index that SQLite makes for a key has no statement, and joining text with NULL gives
        // NULL, so coalesce keeps its line in the list. The version comes as the first string,
        // version 3 here, which lets the same comparison notice the row that sets 30.
        for (const char* sql : { "SELECT 'version ' || user_version FROM pragma_user_version",
                 "SELECT m.type || ' ' || m.name || ' ' || CASE WHEN m.type = 'table' THEN (SELECT group_concat(name, ',') FROM (SELECT name FROM "
                 "pragma_table_info(m.name) ORDER BY name)) ELSE coalesce(m.sql, '') END FROM sqlite_master m ORDER BY m.type, m.name" }) {
            sqlite3_stmt* statement = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            while (sqlite3_step(statement) == SQLITE_ROW)
                objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return objects;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a file of its own, so a refused file cannot affect the next row.
        const auto path = folder.file(std::string(row.name) + ".store");
        std::vector<std::string> made;
        {
            auto store = openStore(path, itemSchema(), 3);
            ASSERT_TRUE(store);
            Dictionary values = item("a", Value("First title"));
            values["note"] = Value("kept");
            values["tags"] = Value(Array { Value("x"), Value("y") });
            ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add("Item", values); }));
        }
        // A checkpoint on a background thread may hold the store a moment longer.
        for (int i = 0; i < 6000 && std::filesystem::exists(path + "-wal"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Two openings: the second finds the schema noted as in line.
        for (int opening = 0; opening < 2; ++opening)
            ASSERT_TRUE(openStore(path, itemSchema(), 3));
        made = structure(path);
        readStoredSchema(path, row.change);
        ASSERT_NE(structure(path), made) << "the change took";

        StoreConfiguration configuration;
        configuration.path = path;
        configuration.schemaVersion = 3;
        configuration.schema = itemSchema();
        auto opened = ObjectStore::open(configuration);
        if (row.refused) {
            ASSERT_TRUE(std::holds_alternative<ZPError>(opened));
            EXPECT_EQ(std::get<ZPError>(opened).code, static_cast<long>(*row.refused));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened)) << std::get<ZPError>(opened).localizedDescription;
        auto store = std::get<std::shared_ptr<ObjectStore>>(opened);
        EXPECT_EQ(structure(path), made) << "the schema is as the store made it";
        // Every part of the mended schema works: the column, the list, the links, the search.
        Dictionary values = item("b", Value("Second title"));
        // The checks below read the note and tags of b, not of a: dropping a column destroys what
        // it held, so the first object's values cannot be expected back in the rows that drop one.
        values["note"] = Value("new");
        values["tags"] = Value(Array { Value("z") });
        values["parts"] = Value(Array { Value(Dictionary { { "label", Value("one") } }) });
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add("Item", values); }));
        const auto stored = store->objectForPrimaryKey("Item", Value("b"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->values.at("note"), Value("new"));
        EXPECT_EQ(stored->values.at("tags"), Value(Array { Value("z") }));
        // a was written before the search table was dropped, so finding it in that row shows that
        // the mended table is filled again for titles stored earlier.
        EXPECT_EQ(keysOf(store->objects("Item", "title CONTAINS[cd] 'title'")), (std::vector<std::string> { "a", "b" }));
        EXPECT_EQ(store->objects("Part").count(), 1u);
        ASSERT_FALSE(store->write([](WriteTransaction& t) { t.remove("Item", Value("b")); }));
        EXPECT_EQ(store->objects("Part").count(), 0u) << "the deletion trigger acts";
        store.reset();
        // Mended once, the file opens as it is from then on.
        ASSERT_TRUE(openStore(path, itemSchema(), 3));
        EXPECT_EQ(structure(path), made);
    }
}

// A clean close leaves a stamp of the file beside it, so the next opening skips walking its
// pages; a file written behind the store's back after that is walked and its damage found, even
// when its modification time was put back.
TEST(StoreLifecycle, AFileDamagedAfterACleanCloseIsFoundAtOpening)
{
    TemporaryFolder folder;
    struct Row {
        const char* name;
        bool damage;
        bool restoreTimes;
    };
    const Row rows[] = {
        { "untouched", false, false },
        { "noise over its second quarter", true, false },
        { "noise over its second quarter, its times put back", true, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder.file(std::string(row.name) + ".store");
        {
            auto store = openStore(path);
            ASSERT_TRUE(store);
            ASSERT_FALSE(store->write([](WriteTransaction& t) {
                for (int i = 0; i < 2000; ++i) {
                    Dictionary values = item("key" + std::to_string(i), Value("Title " + std::to_string(i)), Value(i));
                    // Each note repeats one letter, chosen by i % 26. Together the notes take
                    // 600000 bytes, so the quarter overwritten below is at least 150000 bytes
                    // long.
                    values["note"] = Value(std::string(300, static_cast<char>('a' + i % 26)));
                    t.add("Item", values);
                }
            }));
        }
        // A checkpoint on a background thread may hold the store a moment longer; its last
        // connection then moves the log into the file and the stamp is written.
        for (int i = 0; i < 6000 && (std::filesystem::exists(path + "-wal") || !std::filesystem::exists(path + "-checked")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait above gives up after about a minute, so its outcome is checked: with a log left
        // over, the damage could be covered by pages read from the log.
        ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the last connection moved the log into the file";
        ASSERT_TRUE(std::filesystem::exists(path + "-checked"));
        if (row.damage) {
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            const auto size = std::filesystem::file_size(path);
            std::string noise(size / 4, '\0');
            // A fixed start gives the same noise in each run. The arithmetic is unsigned, so it
            // wraps without undefined behaviour.
            std::uint32_t state = 12345;
            for (auto& c : noise)
                c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
            {
                // Opening for input and output together keeps the contents, where output alone
                // would empty the file. The noise goes over bytes that are already there, from a
                // quarter to a half, so the size stays the same and gives no hint. The stream
                // closes at the end of this block, before the times are put back; a later flush
                // would move them again.
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(static_cast<std::streamoff>(size / 4));
                file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
                ASSERT_TRUE(file.good());
            }
            if (row.restoreTimes) {
                // utimensat takes the access time first and the modification time second. It
                // cannot set the inode's change time, which the system moves to the present.
                const struct timespec times[2] = { before.st_atim, before.st_mtim };
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            }
        }
        StoreConfiguration configuration;
        configuration.path = path;
        configuration.schemaVersion = 1;
        configuration.schema = itemSchema();
        auto opened = ObjectStore::open(configuration);
        if (row.damage) {
            ASSERT_TRUE(std::holds_alternative<ZPError>(opened));
            EXPECT_EQ(std::get<ZPError>(opened).code, static_cast<long>(ObjectStoreError::CannotOpen));
            ObjectStore::deleteFiles(path);
            EXPECT_FALSE(std::filesystem::exists(path + "-checked")) << "the stamp goes with the file";
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        auto store = std::get<std::shared_ptr<ObjectStore>>(opened);
        EXPECT_EQ(store->objects("Item").count(), 2000u);
        // The letter z falls to i = 25, 51 and so on up to 1975, which is 75 * 26 + 25, so 76
        // notes match.
        EXPECT_EQ(store->objects("Item", "note BEGINSWITH 'zzz'").count(), 76u);
    }
}

TEST(StoreLifecycle, AFreshFileRunsNoMigration)
{
    TemporaryFolder folder;
    bool migrated = false;
    // Version 25 is set on a file that has no older objects, so there is nothing to hand to the
    // callback.
    auto store = openStore(folder.file("new.store"), newSchema(), 25, [&](Migration&) { migrated = true; });
    ASSERT_TRUE(store);
    EXPECT_FALSE(migrated);
    EXPECT_EQ(store->objects("Item").count(), 0u);
}

TEST(StoreLifecycle, AFailedMigrationKeepsTheFileAsItWas)
{
    TemporaryFolder folder;
    const auto path = folder.file("old.store");
    {
        auto store = openStore(path, oldSchema(), 23);
        ASSERT_FALSE(store->write([](WriteTransaction& t) { t.add("Item", { { "key", Value("a") } }); }));
    }
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = 25;
    configuration.schema = newSchema();
    // The deletion comes before the throw, so the item survives just if the opening undoes what
    // the migration did. The exception does not reach the caller: open turns it into a
    // MigrationFailed error.
    configuration.migration = [](Migration& migration) {
        migration.deleteAll("Item");
        throw std::runtime_error("bad migration");
    };
    auto opened = ObjectStore::open(configuration);
    ASSERT_TRUE(std::holds_alternative<ZPError>(opened));
    EXPECT_EQ(std::get<ZPError>(opened).code, static_cast<long>(ObjectStoreError::MigrationFailed));

    // Opening with version 23 checks two things: a file already marked 25 would be refused as
    // newer, and a deletion that was kept would make the count 0.
    auto store = openStore(path, oldSchema(), 23);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->objects("Item").count(), 1u);
}

TEST(StoreLifecycle, UnreadableFilesAreReportedAndCanBeReplaced)
{
    TemporaryFolder folder;
    // The second row begins with the header text SQLite looks for, so the damage lies in the bytes
    // after it. The length 16 is given because the text ends in a zero byte, which construction
    // from a plain C string would drop.
    const struct {
        const char* name;
        std::string contents;
        ObjectStoreError expected;
    } rows[] = {
        { "text", std::string(8192, 'x'), ObjectStoreError::CannotOpen },
        { "damaged header", std::string("SQLite format 3\0", 16) + std::string(4096, '\xff'), ObjectStoreError::CannotOpen },
    };
    for (const auto& row : rows) {
        const auto path = folder.file(std::string(row.name) + ".store");
        std::ofstream(path, std::ios::binary) << row.contents;
        // A leftover log beside the file checks that deleteFiles takes it too; otherwise it would
        // sit next to the new database made at the same path.
        std::ofstream(path + "-wal", std::ios::binary) << "junk";
        StoreConfiguration configuration;
        configuration.path = path;
        configuration.schemaVersion = 1;
        configuration.schema = itemSchema();
        auto opened = ObjectStore::open(configuration);
        ASSERT_TRUE(std::holds_alternative<ZPError>(opened)) << row.name;
        EXPECT_EQ(std::get<ZPError>(opened).code, static_cast<long>(row.expected)) << row.name;
        EXPECT_EQ(std::get<ZPError>(opened).userInfo.at("path"), Value(path)) << row.name;

        ObjectStore::deleteFiles(path);
        EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << row.name;
        auto store = openStore(path);
        ASSERT_TRUE(store) << row.name;
        EXPECT_EQ(store->objects("Item").count(), 0u) << row.name;
    }

    // A file written by a newer schema is not opened with an older one.
    const auto newer = folder.file("newer.store");
    ASSERT_TRUE(openStore(newer, itemSchema(), 30));
    StoreConfiguration configuration;
    configuration.path = newer;
    configuration.schemaVersion = 25;
    configuration.schema = itemSchema();
    auto opened = ObjectStore::open(configuration);
    ASSERT_TRUE(std::holds_alternative<ZPError>(opened));
    EXPECT_EQ(std::get<ZPError>(opened).code, static_cast<long>(ObjectStoreError::SchemaVersionNewer));
}

TEST(StoreLifecycle, CompactionRule)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    // 30 and 20 MiB give about 0.67 and compact; 30 and 27 give 0.9 and do not. One byte over 20
    // MiB is enough for the size, and 16 MiB of that is just under 0.8.
    const struct {
        std::uint64_t total, used;
        bool compacts;
    } rows[] = {
        { 30 * MiB, 20 * MiB, true },
        { 30 * MiB, 27 * MiB, false },
        { 20 * MiB, 1 * MiB, false }, // never at 20 MiB or less
        { 20 * MiB + 1, 16 * MiB, true },
        { 25 * MiB, 20 * MiB, false }, // exactly 0.8 is not below
    };
    for (const auto& row : rows)
        EXPECT_EQ(ObjectStore::standardCompactionRule(row.total, row.used), row.compacts) << row.total << " " << row.used;
}

TEST(StoreLifecycle, ALargeMostlyEmptyFileIsCompactedAtOpening)
{
    TemporaryFolder folder;
    const auto path = folder.file("big.store");
    {
        auto store = openStore(path);
        ASSERT_TRUE(store);
        // 480 notes of 64 KiB are exactly 30 MiB of text, well above the 20 MiB that the rule asks
        // a file to exceed.
        const std::string filler(64 * 1024, 'f');
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            for (int i = 0; i < 480; ++i) // about 30 MiB
                t.add("Item", { { "key", Value(std::to_string(i)) }, { "note", Value(filler) } });
        }));
        // Keys beginning with 1 are 1, 10 to 19 and 100 to 199, which is 111 of 480. That frees
        // about 23 percent and leaves about 77 in use, below 0.8. The freed pages stay in the
        // file, so it is still over 20 MiB when it is opened again.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove(store->objects("Item", "key BEGINSWITH '1'")); }));
    }
    std::optional<ObjectStore::FileSizes> asked;
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = 1;
    configuration.schema = itemSchema();
    // Keeps the sizes it is asked about, so the test can tell that the rule was consulted and
    // compare them with the sizes afterwards; the answer is still the standard rule's.
    configuration.shouldCompactOnLaunch = [&](std::uint64_t total, std::uint64_t used) {
        asked = ObjectStore::FileSizes { total, used };
        return ObjectStore::standardCompactionRule(total, used);
    };
    auto opened = ObjectStore::open(configuration);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
    ASSERT_TRUE(asked);
    EXPECT_GT(asked->totalBytes, 20u * 1024 * 1024);
    EXPECT_LT(static_cast<double>(asked->usedBytes) / asked->totalBytes, 0.8);
    auto store = std::get<std::shared_ptr<ObjectStore>>(opened);
    const auto after = store->fileSizes();
    // About 0.77 of the old size is expected, so 0.85 leaves some room; a total equal to the used
    // bytes means that no free space is left.
    EXPECT_LT(after.totalBytes, asked->totalBytes * 0.85);
    EXPECT_EQ(after.totalBytes, after.usedBytes);
    EXPECT_EQ(store->objects("Item").count(), 480u - 111u);
}

} // namespace
} // namespace tessaline::test
