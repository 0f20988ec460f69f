/*
 * Checks ObjectStore through its public calls on a store file in a temporary folder: tests change
 * data inside write() blocks, then read it back and compare. write() returns an optional error, so
 * ASSERT_FALSE around it means the block was committed or cancelled, while a value means it was
 * refused or undone. The fixture opens a new store for each of its tests; the two narrow-table
 * tests open their own with another schema and run each query outside and inside a write to
 * compare the answers. Tests with threads fix the order of events with atomics and joins, so those
 * steps cannot be moved freely.
 */
#include "StoreFixture.h"

#include "platform/Dispatch.h"
#include "support/MainLoop.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessaline::test {
namespace {

class ObjectStoreTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use store
    // without checking it again.
    void SetUp() override { store = openStore(folder.file("test.store")); ASSERT_TRUE(store); }
    // Declared before store on purpose or not, the order matters: members are destroyed in
    // reverse, so the store reference is dropped before the folder goes.
    TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
};

// The second dictionary leaves out rank and shortens tags, which tells a full replacement apart
// from a merge: a merge would keep rank 1 from the first write.
TEST_F(ObjectStoreTest, UpsertByPrimaryKeyKeepsOneObjectAndReplacesItsValues)
{
    Dictionary first = item("a", Value("First"), Value(1));
    first["tags"] = Value(Array { Value("x"), Value("y") });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", first); }));
    Dictionary second = item("a", Value("Second"));
    second["tags"] = Value(Array { Value("z") });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", second); }));

    EXPECT_EQ(store->objects("Item").count(), 1u);
    auto stored = store->objectForPrimaryKey("Item", Value("a"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->values["title"], Value("Second"));
    EXPECT_FALSE(stored->values.count("rank")) << "a property the update left out is absent again";
    EXPECT_EQ(stored->values["flag"], Value(false)) << "the default applies to a property left out";
    EXPECT_EQ(stored->values["tags"], Value(Array { Value("z") }));

    // Writing back the same values with only a list reordered changes just that list.
    stored->values["tags"] = Value(Array { Value("b"), Value("a") });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", stored->values); }));
    // The same two elements as the write before, in the other order. A comparison that ignored
    // order would find nothing to change and leave b before a in the store.
    stored->values["tags"] = Value(Array { Value("a"), Value("b") });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", stored->values); }));
    // Compares the whole dictionary, so the properties that were not touched must also come back
    // as they were.
    EXPECT_EQ(store->objectForPrimaryKey("Item", Value("a"))->values, stored->values);

    // A plain add of a stored key is refused and the whole write is undone.
    auto error = store->write([&](WriteTransaction& t) {
        // The good add comes first so that there is something to undo: if only the failing add
        // were dropped, "b" would stay and the count below would be 2.
        t.add("Item", item("b"));
        t.add("Item", item("a"));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<long>(ObjectStoreError::DuplicatePrimaryKey));
    EXPECT_EQ(store->objects("Item").count(), 1u);
}

TEST_F(ObjectStoreTest, ListsKeepTheirOrderAndTheirElementsGoWithTheOwner)
{
    Dictionary values = item("a");
    Array tags;
    // Unsorted and with "alpha" twice, so storage that sorted the list or removed duplicates would
    // fail the comparison.
    for (const char* tag : { "zeta", "alpha", "mid", "alpha" })
        tags.emplace_back(tag);
    values["tags"] = Value(tags);
    // The nested dictionaries become objects of class Part, which is why they can be counted and
    // queried by themselves below. Their labels are out of alphabetical order to show that
    // position, not label, decides the order.
    values["parts"] = Value(Array { Value(Dictionary { { "label", Value("second") } }), Value(Dictionary { { "label", Value("first") } }) });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", values); }));

    auto stored = store->objectForPrimaryKey("Item", Value("a"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->values["tags"], Value(tags));
    const Array* parts = stored->values["parts"].array();
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0]["label"], Value("second"));
    EXPECT_EQ(store->objects("Part").count(), 2u);

    // Long lists go in several elements to a statement: every length around those groups keeps
    // its elements and their order, written new and written over a longer or shorter list.
    for (std::size_t length : { 0, 1, 7, 8, 9, 16, 17, 30, 3 }) {
        Array many;
        // Stepping by 7 shuffles the numbers: length 9 gives 0, 7, 5, 3, 1, 8, 6, 4, 2. At length
        // 7 each one comes out as 0, which makes a list of seven equal elements. At length 0 the
        // body does not run, so there is no division by zero.
        for (std::size_t i = 0; i < length; ++i)
            many.emplace_back("tag-" + std::to_string(length) + "-" + std::to_string((i * 7) % length));
        Dictionary fresh = item("list-" + std::to_string(length));
        fresh["tags"] = Value(many);
        // Item "a" is written over in each round, so its list goes from 4 tags to 0, 1, 7 and so
        // on up to 30, and then down to 3. values still holds both parts, so these are written
        // again each time too.
        values["tags"] = Value(many);
        // One transaction covers both paths: add writes the list for a new owner, addOrUpdate
        // replaces the list of an existing one.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            t.add("Item", fresh);
            t.addOrUpdate("Item", values);
        }));
        EXPECT_EQ(store->objectForPrimaryKey("Item", Value("list-" + std::to_string(length)))->values["tags"], Value(many)) << length;
        EXPECT_EQ(store->objectForPrimaryKey("Item", Value("a"))->values["tags"], Value(many)) << length;
    }

    // Deleting an element takes it out of its list; replacing the list drops the old elements.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove(store->objects("Part", "label = %@", { Value("second") })); }));
    // Read again because the earlier stored was fetched before the delete and still holds both
    // parts.
    stored = store->objectForPrimaryKey("Item", Value("a"));
    ASSERT_EQ(stored->values["parts"].array()->size(), 1u);
    values["parts"] = Value(Array { Value(Dictionary { { "label", Value("only") } }) });
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Item", values); }));
    // Asks the class rather than the list: a dropped element left behind without an owner would
    // still show up here as "first".
    EXPECT_EQ(keysOf(store->objects("Part"), "label"), std::vector<std::string> { "only" });

    // Deleting the owner deletes its elements and list rows.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove("Item", Value("a")); }));
    EXPECT_EQ(store->objects("Part").count(), 0u);
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add("Item", item("a")); }));
    // A list that was not given reads back as an empty array, not as a missing value. Tag rows
    // that outlived the old "a" would appear in the new one, which has the same key.
    EXPECT_EQ(store->objectForPrimaryKey("Item", Value("a"))->values["tags"], Value(Array {})) << "no rows of the deleted owner come back";
}

// Each block makes at least one valid change before it fails or cancels, so an undo that covered
// just the failing step would leave "lost" behind or "kept" altered.
TEST_F(ObjectStoreTest, AWriteThatFailsHalfwayLeavesTheStoreAsBefore)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add("Item", item("kept", Value("old"))); }));
    const struct {
        const char* name;
        std::function<void(WriteTransaction&)> block;
        // Cancelling is a normal way to end a write and gives no error; an exception thrown in the
        // block does not escape write() but comes back as one.
        bool reportsError;
    } rows[] = {
        { "throws", [](WriteTransaction& t) { t.update("Item", Value("kept"), { { "title", Value("new") } }); t.add("Item", item("lost")); throw std::runtime_error("halfway"); }, true },
        { "bad value", [](WriteTransaction& t) { t.add("Item", item("lost")); t.update("Item", Value("kept"), { { "rank", Value("not a number") } }); }, true },
        { "missing required", [](WriteTransaction& t) { t.add("Item", item("lost")); t.add("Entry", { { "count", Value(1) } }); }, true },
        { "cancelled", [](WriteTransaction& t) { t.add("Item", item("lost")); t.removeAll("Item"); t.cancel(); }, false },
    };
    // The rows share one store, so each also shows that the failure before it left the store able
    // to take another write.
    for (const auto& row : rows) {
        auto error = store->write(row.block);
        EXPECT_EQ(error.has_value(), row.reportsError) << row.name;
        EXPECT_EQ(keysOf(store->objects("Item")), std::vector<std::string> { "kept" }) << row.name;
        // The key alone would not reveal a surviving update, so the title is checked too: the
        // first row had already set it to "new" when it threw.
        EXPECT_EQ(store->objectForPrimaryKey("Item", Value("kept"))->values["title"], Value("old")) << row.name;
    }
}

TEST_F(ObjectStoreTest, WritesAreOneAtATimeAndReadersDoNotWait)
{
    // A write inside a write on the same thread is refused.
    std::optional<ZPError> nested;
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.add("Item", item("outer"));
        // The refusal comes back as an error at once; waiting for the outer write on its own
        // thread would never end. The outer write carries on and commits, as the enclosing
        // ASSERT_FALSE requires.
        nested = store->write([](WriteTransaction& inner) { inner.add("Item", item("inner")); });
        EXPECT_EQ(store->objects("Item").count(), 1u) << "the writing thread sees its own writes";
    }));
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->code, static_cast<long>(ObjectStoreError::NestedWrite));

    // A second writer on another thread waits for the first; a reader does not.
    std::atomic<bool> firstInside { false }, release { false }, secondDone { false };
    // Starts at a number the store cannot give here, so a reader that stored nothing would be
    // noticed.
    std::atomic<std::size_t> readerCount { 99 };
    std::thread first([&] {
        store->write([&](WriteTransaction& t) {
            t.add("Item", item("first"));
            // Set after the add, so whoever sees it knows that the write is open and holds an
            // uncommitted object.
            firstInside = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    // The second writer must not start before the first is inside its write, or it could win the
    // lock and the checks below would mean nothing.
    while (!firstInside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread second([&] {
        store->write([&](WriteTransaction& t) {
            EXPECT_EQ(store->objectForPrimaryKey("Item", Value("first")).has_value(), true) << "the second writer starts after the first committed";
            t.add("Item", item("second"));
        });
        secondDone = true;
    });
    std::thread reader([&] { readerCount = store->objects("Item").count(); });
    // Joined while the first writer is still held: a reader that had to wait for the writer would
    // hang the test here, since release is set further down.
    reader.join();
    EXPECT_EQ(readerCount, 1u) << "the reader sees the last committed state while a write runs";
    // Gives the second writer time to get through if it wrongly can. If it waits as it must, no
    // length of sleep makes the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondDone) << "the second writer waits";
    // Has to come before the joins, because the first writer loops until it is set and the second
    // waits for the first.
    release = true;
    first.join();
    second.join();
    // "outer", "first" and "second"; the refused "inner" is not among them.
    EXPECT_EQ(store->objects("Item").count(), 3u);
}

TEST_F(ObjectStoreTest, ResultsAreLiveSortedDistinctAndFiltered)
{
    // Made while the store is empty and used after the write, so a result list fixed at creation
    // would stay at 0. The flag in each sort pair means ascending: rank runs downwards here and
    // title upwards.
    auto all = store->objects("Item").sorted({ { "rank", false }, { "title", true } });
    EXPECT_EQ(all.count(), 0u);
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.add("Item", item("1", Value("banana"), Value(1)));
        t.add("Item", item("2", Value("Apple"), Value(2)));
        t.add("Item", item("3", Value("cherry"), Value(2)));
        t.add("Item", item("4", Value("Éclair"), Value(1)));
        t.add("Item", item("5"));
    }));
    // Rank 2 gives Apple and cherry, rank 1 gives banana and Éclair, and "5", which has no rank,
    // comes last because rank is descending.
    EXPECT_EQ(keysOf(all), (std::vector<std::string> { "2", "3", "1", "4", "5" })) << "re-evaluated after the write; case- and accent-blind order";
    EXPECT_EQ(keysOf(store->objects("Item").sorted("title")), (std::vector<std::string> { "5", "2", "1", "3", "4" })) << "a missing value sorts first";

    auto ranked = all.filtered("rank = %i", { Value(2) });
    EXPECT_EQ(keysOf(ranked), (std::vector<std::string> { "2", "3" })) << "a filter keeps the sort of its base";
    // The matching ranks are 1, 1, 2 and 2 once "5" is left out; each value is kept once, in the
    // sorted order.
    auto distinct = store->objects("Item", "rank != nil").sorted("rank").distinctValues("rank");
    EXPECT_EQ(distinct, (std::vector<Value> { Value(1), Value(2) }));
    // Several columns in one pass, in result order; a property the class lacks gives nothing.
    const auto rows = store->objects("Item", "rank != nil").sorted("title").valueRows({ "title", "rank" });
    EXPECT_EQ(rows, (std::vector<std::vector<Value>> {
                        { Value("Apple"), Value(2) }, { Value("banana"), Value(1) }, { Value("cherry"), Value(2) }, { Value("Éclair"), Value(1) } }));
    // One unknown name empties the whole answer, including the column for title, which does exist.
    EXPECT_TRUE(store->objects("Item").valueRows({ "title", "nothing" }).empty());

    // The selection tests the property that the update changes: "1" and "4" move from rank 1 to 3
    // and stop matching as they are written, yet both must be updated.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update(store->objects("Item", "rank = 1"), { { "rank", Value(3) } }); }));
    EXPECT_EQ(keysOf(ranked), (std::vector<std::string> { "2", "3" }));
    // With rank 3 now the highest, banana leads Éclair on title, so "1" comes first.
    EXPECT_EQ(keysOf(all).front(), "1");
    EXPECT_EQ(all.first()->values["title"], Value("banana"));
    // An index past the end gives an empty optional, not an error.
    EXPECT_FALSE(all.at(99));

    // Writes selected by a folded search keep the folded copies in step with the texts.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update(store->objects("Item", "title CONTAINS[cd] 'ECLA'"), { { "title", Value("Crème") } }); }));
    // Finding "4" by its new title and not by the old one, in the next check, needs both halves of
    // the folded copy's update: the new text in, the old one out.
    EXPECT_EQ(keysOf(store->objects("Item", "title BEGINSWITH[cd] 'creme'")), std::vector<std::string> { "4" });
    EXPECT_EQ(store->objects("Item", "title CONTAINS[cd] 'clair'").count(), 0u);
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove(store->objects("Item", "title ==[cd] 'CREME'")); }));
    // "5" has no title and still matches the NOT. In plain SQL, negating a comparison with NULL
    // gives NULL and would drop the row.
    EXPECT_EQ(keysOf(store->objects("Item", "NOT title BEGINSWITH[cd] 'b'")), (std::vector<std::string> { "2", "3", "5" }));

    // The condition has no right-hand side. A format that cannot be parsed does not throw; the
    // results object carries the error, and its description quotes the format.
    auto bad = store->objects("Item", "title BEGINSWITH[cd]");
    ASSERT_TRUE(bad.error());
    EXPECT_NE(bad.error()->localizedDescription.find("title BEGINSWITH[cd]"), std::string::npos);
    // An unknown sort property is reported in the same way, through error().
    EXPECT_TRUE(store->objects("Item").sorted("nothing").error());
}

TEST_F(ObjectStoreTest, ChangeNotificationsArriveOnTheMainQueueAfterCommits)
{
    struct Delivery {
        bool initial;
        std::size_t count;
        bool onMain;
    };
    // Needs no lock as long as the block runs on the main thread, which is also the thread that
    // reads it.
    std::vector<Delivery> deliveries;
    auto results = store->objects("Item", "flag = 1");
    auto token = results.addNotificationBlock([&](const ObjectResults& r, const ResultsChange& change) {
        deliveries.push_back({ change.initial, r.count(), Dispatch::isMainThread() });
    });
    // The block is not called until the main loop runs; this first delivery reports the starting
    // state, before there is a change.
    ASSERT_TRUE(runMainLoopUntil([&] { return deliveries.size() == 1; }));
    EXPECT_TRUE(deliveries[0].initial);

    // Writing from another thread gives the onMain check its meaning: a block called directly by
    // the writer would record false.
    std::thread writer([&] {
        store->write([](WriteTransaction& t) { t.add("Item", { { "key", Value("a") }, { "flag", Value(true) } }); });
        store->write([](WriteTransaction& t) { t.add("Entry", { { "text", Value("other class") }, { "count", Value(1) } }); });
    });
    // The main thread is blocked in this join, so write() has to return without waiting for the
    // block to run there.
    writer.join();
    ASSERT_TRUE(runMainLoopUntil([&] { return deliveries.size() == 2; }));
    // The second delivery alone proves nothing about the Entry write, so the loop runs a little
    // longer to let an unwanted third one arrive.
    runMainLoopFor(0.05);
    ASSERT_EQ(deliveries.size(), 2u) << "a write of another class does not notify";
    EXPECT_FALSE(deliveries[1].initial);
    EXPECT_EQ(deliveries[1].count, 1u);
    EXPECT_TRUE(deliveries[1].onMain);

    // A cancelled write changes nothing and notifies nobody, while the token is still alive.
    EXPECT_FALSE(store->write([](WriteTransaction& t) { t.add("Item", { { "key", Value("b") }, { "flag", Value(true) } }); t.cancel(); }));
    // A silence counts only if the loop has run, because a delivery could not arrive otherwise.
    runMainLoopFor(0.1);
    EXPECT_EQ(deliveries.size(), 2u) << "a cancelled write notifies nobody";
    EXPECT_FALSE(store->objectForPrimaryKey("Item", Value("b")));
    // The same write committed does notify, so the silence above was the cancellation's.
    store->write([](WriteTransaction& t) { t.add("Item", { { "key", Value("b") }, { "flag", Value(true) } }); });
    ASSERT_TRUE(runMainLoopUntil([&] { return deliveries.size() == 3; }));
    EXPECT_EQ(deliveries[2].count, 2u);
    // After the token is gone, nothing more arrives.
    token.invalidate();
    store->write([](WriteTransaction& t) { t.add("Item", { { "key", Value("c") }, { "flag", Value(true) } }); });
    runMainLoopFor(0.1);
    EXPECT_EQ(deliveries.size(), 3u);
}

// The typed object that Results<Row> hands out in the loop tests.
struct Row {
    static const char* className() { return "Item"; }
    // A property the stored object lacks keeps its default, so an object with nothing in it
    // becomes a Row with an empty key and rowId 0. The test with the deleting thread counts blanks
    // by exactly these signs.
    static Row fromStored(const StoredObject& stored)
    {
        Row row;
        row.rowId = stored.rowId;
        if (auto it = stored.values.find("key"); it != stored.values.end())
            row.key = it->second.stringValue();
        if (auto it = stored.values.find("rank"); it != stored.values.end())
            row.rank = it->second.integerValue();
        return row;
    }
    // rowId is left out: it belongs to the stored object and is not one of its properties.
    Dictionary toDictionary() const { return { { "key", Value(key) }, { "rank", Value(rank) } }; }
    std::int64_t rowId = 0;
    std::string key;
    std::int64_t rank = 0;
};

TEST_F(ObjectStoreTest, ALoopWalksTheObjectsThatMatchedWhenItBegan)
{
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        for (int i = 0; i < 4; ++i)
            t.add("Item", item("k" + std::to_string(i), Value(), Value(i)));
    }));
    Results<Row> rows(store->objects("Item", "rank >= 0").sorted("rank"));
    // The loop rewrites what it walks (delete and add again with another rank) and adds more:
    // it still meets the four it began with, each once, and nothing it added.
    std::vector<std::string> seen;
    for (const Row& row : rows) {
        seen.push_back(row.key);
        // "k0" goes from rank 0 to 10 and so moves behind "k3", and "newk0" joins at rank 100. A
        // loop over live results would meet both later on.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            t.remove("Item", Value(row.key));
            t.add("Item", item(row.key, Value(), Value(row.rank + 10)));
            t.add("Item", item("new" + row.key, Value(), Value(100 + row.rank)));
        }));
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "k0", "k1", "k2", "k3" }));
    // Between loops the results are live again.
    EXPECT_EQ(rows.count(), 8u);
    std::vector<std::string> next;
    for (const Row& row : rows)
        next.push_back(row.key);
    // The order follows the new ranks: 10 to 13 for the rewritten four, then 100 to 103 for the
    // added ones.
    EXPECT_EQ(next, (std::vector<std::string> { "k0", "k1", "k2", "k3", "newk0", "newk1", "newk2", "newk3" }));

    // An object deleted before the loop reaches it is passed over, never handed out blank.
    std::vector<std::string> afterDeletes;
    for (const Row& row : rows) {
        afterDeletes.push_back(row.key);
        // Removes the object that comes next and the very last one, so both the step forward and
        // the end of the loop have to cope with a gap.
        if (row.key == "k0") {
            ASSERT_FALSE(store->write([](WriteTransaction& t) { t.remove("Item", Value("k1")); t.remove("Item", Value("newk3")); }));
        }
    }
    EXPECT_EQ(afterDeletes, (std::vector<std::string> { "k0", "k2", "k3", "newk0", "newk1", "newk2" }));
}

// A screen asks for its rows in order, and the records after the one asked are read with it:
// what is handed out is still what the store holds after a write in the middle of the walk, an
// index asked twice gives its object twice, and a walk that jumps reads what it jumps to.
TEST_F(ObjectStoreTest, RecordsAskedInOrderAreTheStoresAfterAWriteInTheWalk)
{
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        // Rank equals i, so before the write index i holds title "t" plus i. Keys run from k100 to
        // k179.
        for (int i = 0; i < 80; ++i)
            t.add("Item", item("k" + std::to_string(100 + i), Value("t" + std::to_string(i)), Value(i)));
    }));
    auto results = store->objects("Item", "rank >= 0").sorted("rank");
    auto titleAt = [&](std::size_t index) {
        auto object = results.at(index);
        return object ? object->values["title"].stringValue() : std::string("(none)");
    };
    // Walks up to index 9 so that records after it may already have been read when the write
    // comes.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(titleAt(i), "t" + std::to_string(i));
    // Touches exactly the next two indexes, 10 and 11, where a record read ahead would be out of
    // date.
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        t.update("Item", Value("k110"), { { "title", Value("changed") } });
        t.remove("Item", Value("k111"));
    }));
    EXPECT_EQ(titleAt(10), "changed");
    // "t11" is gone, so everything after it moves up by one: index 11 gives "t12", and index i
    // gives i + 1 from there on.
    EXPECT_EQ(titleAt(11), "t12");
    EXPECT_EQ(titleAt(11), "t12");
    for (std::size_t i = 12; i < 60; ++i)
        EXPECT_EQ(titleAt(i), "t" + std::to_string(i + 1));
    EXPECT_EQ(titleAt(70), "t71");
    // A jump backwards to before the removed object, where the numbering has not moved.
    EXPECT_EQ(titleAt(3), "t3");
    // 79 objects are left, at indexes 0 to 78.
    EXPECT_EQ(titleAt(79), "(none)");
    // A copy walks on its own.
    auto copy = results;
    // The copy is asked for 11 while the original goes on to 12; a position shared between them
    // would let one disturb the other.
    EXPECT_EQ(copy.at(11)->values["title"].stringValue(), "t12");
    EXPECT_EQ(results.at(12)->values["title"].stringValue(), "t13");
}

TEST_F(ObjectStoreTest, ALoopHandsOutNoBlankObjectWhileAnotherThreadDeletes)
{
    constexpr int kCount = 2000;
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        for (int i = 0; i < kCount; ++i)
            t.add("Item", item("p" + std::to_string(i), Value("package"), Value(i)));
    }));
    Results<Row> rows(store->objects("Item"));
    std::atomic<bool> looping { true };
    std::atomic<int> deleted { 0 };
    std::thread deleter([&] {
        // Deletes the odd numbers from the end, 1999, 1997 and so on, towards the loop coming from
        // the front. At most 1000 go, and it stops early once looping is false.
        for (int i = kCount - 1; i >= 0 && looping; i -= 2) {
            store->write([&](WriteTransaction& t) { t.remove("Item", Value("p" + std::to_string(i))); });
            ++deleted;
        }
    });
    auto loop = rows.begin();
    // The walk waits for at least one committed delete; without that, a quick loop could finish
    // first and the last checks would fail by chance.
    while (deleted == 0)
        std::this_thread::yield();
    std::size_t walked = 0, blank = 0;
    // Below the lowest rank, 0, so the first object passes the order check.
    std::int64_t lastRank = -1;
    bool ordered = true;
    for (; loop != rows.end(); ++loop) {
        const Row& row = *loop;
        ++walked;
        if (row.key.empty() || row.rowId == 0)
            ++blank;
        // Strictly greater, so an object met twice fails as well as one out of order; once false,
        // it stays false. This works because objects were added in rank order and the results are
        // read unsorted.
        ordered = ordered && row.rank > lastRank;
        lastRank = row.rank;
        // Leave the deleter time to run during the loop.
        if (walked % 50 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The deleter is stopped and joined before deleted is compared, so the count is final.
    looping = false;
    deleter.join();
    EXPECT_EQ(blank, 0u);
    EXPECT_TRUE(ordered) << "each object once, in the order the loop began with";
    EXPECT_GT(deleted.load(), 0);
    // What was never deleted must have been walked: with 300 deletes, at least 1700 objects. The
    // number may be higher, since some were deleted after the loop had passed them.
    EXPECT_GE(walked, static_cast<std::size_t>(kCount - deleted.load()));
    EXPECT_LT(walked, static_cast<std::size_t>(kCount)) << "objects deleted before the loop reached them are passed over";
}

TEST_F(ObjectStoreTest, ObjectsWithoutPrimaryKeyAreUpdatedByRow)
{
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        t.add("Entry", { { "text", Value("one") }, { "count", Value(1) } });
        t.add("Entry", { { "text", Value("two") }, { "count", Value(2) } });
    }));
    auto entries = store->objects("Entry", "text = 'two'");
    auto two = entries.first();
    ASSERT_TRUE(two);
    two->values["count"] = Value(5);
    // Entry has no key to match on, so the row id passed along makes this an update; the count of
    // 2 below shows that nothing was added.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate("Entry", two->values, two->rowId); }));
    EXPECT_EQ(store->objects("Entry").count(), 2u);
    EXPECT_EQ(entries.first()->values["count"], Value(5));
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.removeRow("Entry", two->rowId); }));
    EXPECT_EQ(keysOf(store->objects("Entry"), "text"), std::vector<std::string> { "one" });
    // two is a copy in memory and keeps its row id after the delete, which lets the test aim at a
    // row that is gone.
    EXPECT_TRUE(store->write([&](WriteTransaction& t) { t.updateRow("Entry", two->rowId, { { "count", Value(1) } }); })) << "a deleted object cannot be updated";
}

TEST_F(ObjectStoreTest, ChangeCountsAndNotesOutliveTheProcessAndFollowTheTransaction)
{
    EXPECT_EQ(store->changeCount("Item"), 0);
    EXPECT_FALSE(store->noteValue("stamp"));
    ASSERT_FALSE(store->write([](WriteTransaction& t) { t.add("Item", item("a")); }));
    EXPECT_EQ(store->changeCount("Item"), 1);
    ASSERT_FALSE(store->write([](WriteTransaction& t) { t.setNoteValue("stamp", "one"); }));
    EXPECT_EQ(store->changeCount("Item"), 1) << "a note changes no class";
    EXPECT_EQ(store->noteValue("stamp"), "one");

    // A cancelled or failed write keeps neither its changes nor its note.
    store->write([](WriteTransaction& t) {
        t.add("Item", item("b"));
        t.setNoteValue("stamp", "two");
        t.cancel();
    });
    // The note is set before the duplicate key makes the write fail, so it has to be undone along
    // with the rest.
    store->write([](WriteTransaction& t) {
        t.setNoteValue("stamp", "three");
        t.add("Item", item("a"));
    });
    EXPECT_EQ(store->changeCount("Item"), 1);
    EXPECT_EQ(store->noteValue("stamp"), "one");

    // Lets go of the open store before the same path is opened again, so the values that follow
    // come from the file.
    store.reset();
    store = openStore(folder.file("test.store"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->changeCount("Item"), 1);
    EXPECT_EQ(store->noteValue("stamp"), "one");

    // After a migration nothing noted about the old data holds.
    store.reset();
    // The migration block does nothing, yet the count and the note are gone: having migrated is
    // enough to drop them, whether or not data changed.
    store = openStore(folder.file("test.store"), itemSchema(), 2, [](Migration&) {});
    ASSERT_TRUE(store);
    EXPECT_EQ(store->changeCount("Item"), 0);
    EXPECT_FALSE(store->noteValue("stamp"));
}

// The items' schema with the properties the narrow table mirrors in memory.
Schema narrowItemSchema()
{
    // Works on a copy and takes the class by position, so the items must stay first in
    // itemSchema(). A property renamed there would go unmirrored without any error here.
    Schema schema = itemSchema();
    for (auto& property : schema[0].properties) {
        if (property.name == "title" || property.name == "rank" || property.name == "flag")
            property.mirrored = true;
    }
    return schema;
}

// Opens its own store instead of using the fixture, because the mirrored properties have to be in
// the schema from the start.
TEST(ObjectStoreNarrowTable, QueriesItAnswersAgreeWithSql)
{
    // Folded and mirrored properties let a query run on the narrow table held in memory; inside
    // a write the same query runs as SQL. Both must give the same rows in the same order.
    const Schema schema = narrowItemSchema();
    TemporaryFolder folder;
    auto store = openStore(folder.file("narrow.store"), schema);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        // The data covers the cases where the two ways could differ: accents, case, titles that
        // fold alike, a missing title in "4" against an empty one in "7", and missing ranks.
        t.add("Item", item("1", Value("Éclair"), Value(std::int64_t(2))));
        t.add("Item", item("2", Value("eclair"), Value(std::int64_t(1))));
        t.add("Item", item("3", Value("ECLAIR")));
        t.add("Item", item("4"));
        t.add("Item", item("5", Value("cy+thing"), Value(std::int64_t(1))));
        t.add("Item", item("6", Value("Banana split"), Value(std::int64_t(3))));
        t.add("Item", item("7", Value(""), Value(std::int64_t(0))));
        t.add("Item", { { "key", Value("8") }, { "title", Value("naïve") }, { "flag", Value(true) } });
        // Names sharing their first 8, 16 and more bytes, some folding alike, for the sort that
        // orders by eight bytes at a time.
        const char* longTitles[] = { "python3-requests-toolbelt", "Python3-Requests", "python3-requests", "python3-",
            "python3-requests-toolbelt-with-a-name-longer-than-sixty-four-bytes-b",
            "PYTHON3-REQUESTS-TOOLBELT-WITH-A-NAME-LONGER-THAN-SIXTY-FOUR-BYTES-A",
            "python3-requests-toolbelt-with-a-name-longer-than-sixty-four-bytes-a", "python3-réquests", "python3" };
        int key = 9;
        for (const char* title : longTitles) {
            // Keys 9 to 17 give ranks 0, 1, 2 over and over, so sorts by rank meet ties.
            t.add("Item", item(std::to_string(key), Value(title), Value(std::int64_t(key % 3))));
            ++key;
        }
    }));
    const struct {
        const char* format;
        std::vector<Value> arguments;
        std::vector<SortDescriptor> sort;
    } queries[] = {
        { "title contains[cd] %@", { Value("CLA") }, { { "title", true } } },
        { "title contains[cd] %@ AND NOT title BEGINSWITH[cd] 'cy+' AND rank != 1", { Value("a") }, { { "title", true } } },
        { "title BEGINSWITH[cd] %@", { Value("e") }, { { "title", false } } },
        { "title ENDSWITH[cd] %@", { Value("IVE") }, {} },
        { "title contains[cd] %@", { Value("") }, { { "rank", true } } },
        { "title contains %@", { Value("clair") }, { { "title", true } } },
        { "title = %@", { Value("eclair") }, {} },
        { "title != %@", { Value("eclair") }, { { "title", true } } },
        { "title = nil", {}, {} },
        { "rank = nil OR rank >= 2", {}, { { "rank", false }, { "title", true } } },
        { "rank < 2 AND flag = 0", {}, { { "title", true } } },
        { "flag = %@", { Value(true) }, {} },
        { "NOT (rank > 0)", {}, { { "rank", true } } },
        { "TRUEPREDICATE", {}, { { "title", true }, { "rank", false } } },
        { "title contains[cd] %@", { Value("zzz") }, { { "title", true } } },
        { "title BEGINSWITH[cd] %@", { Value("python3-") }, { { "title", true } } },
        { "title BEGINSWITH[cd] %@", { Value("python3-r") }, { { "title", false } } },
        { "title BEGINSWITH[cd] %@ AND rank != 1", { Value("PYTHON") }, { { "title", false }, { "rank", true } } },
        { "title contains[cd] %@", { Value("requests") }, { { "title", true } } },
        { "title contains[cd] %@", { Value("s-a") }, { { "title", false } } },
        { "title ENDSWITH[cd] %@", { Value("-b") }, { { "title", true } } },
        // A side that decides its conjunction or disjunction alone.
        { "title contains[cd] %@ AND NOT title BEGINSWITH[cd] 'cy+' AND rank != 1", { Value("zzz") }, { { "title", true } } },
        { "NOT (title contains[cd] %@ AND rank = 1)", { Value("zzz") }, { { "title", true } } },
        { "TRUEPREDICATE OR rank > %@", { Value(std::int64_t(1)) }, { { "rank", true } } },
        { "(rank = nil OR rank != nil) OR title contains[cd] %@", { Value("clair") }, { { "title", false } } },
    };
    for (const auto& query : queries) {
        auto results = store->objects("Item", query.format, query.arguments);
        // Checked before comparing, since two failed queries could agree on an empty answer and
        // prove nothing.
        ASSERT_FALSE(results.error()) << query.format;
        results = results.sorted(query.sort);
        // Row ids and counts come from the query itself (values() reads through SQL of its own).
        std::vector<std::int64_t> viaSql;
        // Writes nothing; the transaction is there only so that the query inside it runs as SQL.
        // The data is therefore the same for both answers.
        ASSERT_FALSE(store->write([&](WriteTransaction&) {
            viaSql = store->objects("Item", query.format, query.arguments).sorted(query.sort).rowIds();
        }));
        EXPECT_EQ(results.rowIds(), viaSql) << query.format;
        EXPECT_EQ(results.count(), viaSql.size()) << query.format;
    }
}

TEST(ObjectStoreNarrowTable, ConditionsAfterANarrowSearchAgreeWithSql)
{
    // A search that leaves a few rows of many: the conditions after it in a conjunction (and the
    // sides of a disjunction inside one) are worked out for those rows alone. The rows they keep
    // and their order must be what SQL gives.
    const Schema schema = narrowItemSchema();
    TemporaryFolder folder;
    auto store = openStore(folder.file("narrow.store"), schema);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->write([](WriteTransaction& t) {
        // None of these 400 titles contains "clair" or "python", so such a search leaves a handful
        // of 412 rows. Every 50th has no title and every 7th no rank. Ranks stay between 0 and 3,
        // so "rank = 7" matches nothing and that disjunction rests on its title side.
        for (int i = 0; i < 400; ++i) {
            Dictionary filler = item("f" + std::to_string(i), i % 50 ? Value("filler " + std::to_string(i)) : Value(), i % 7 ? Value(std::int64_t(i % 4)) : Value());
            filler["flag"] = Value(i % 3 == 0);
            t.add("Item", filler);
        }
        const struct {
            const char* title;
            // An empty optional is stored as a missing rank, which is different from rank 0.
            std::optional<std::int64_t> rank;
            bool flag;
        } rows[] = {
            { "Éclair", 2, false },
            { "eclair", 1, true },
            { "ECLAIR", std::nullopt, false },
            { "éclairs au café", 0, true },
            { "cy+eclair", 1, false },
            { "python3-requests", 2, false },
            { "Python3-Requests", 1, true },
            { "python3-requests-toolbelt", std::nullopt, true },
            { "python3-requests-toolbelt-with-a-name-longer-than-sixty-four-bytes-a", 3, false },
            { "python3-réquests", 0, false },
            { "python3", 2, true },
            { "pyth", 1, false },
        };
        int key = 0;
        for (const auto& row : rows) {
            Dictionary values = item("k" + std::to_string(key++), Value(row.title), row.rank ? Value(*row.rank) : Value());
            values["flag"] = Value(row.flag);
            t.add("Item", values);
        }
    }));
    const char* const queries[] = {
        "title contains[cd] 'clair' AND rank != 1",
        "title contains[cd] 'clair' AND NOT title BEGINSWITH[cd] 'cy+' AND rank != 1",
        "title contains[cd] 'clair' AND NOT title BEGINSWITH[cd] 'e'",
        "title contains[cd] 'clair' AND (rank = nil OR flag = 1)",
        "title contains[cd] 'clair' AND (rank = 1 OR rank = 2)",
        "title contains[cd] 'clair' AND NOT (rank >= 2 OR title ENDSWITH[cd] 'R')",
        "title contains[cd] 'clair' AND rank = nil",
        "title contains[cd] 'clair' AND rank != nil",
        "title contains[cd] 'clair' AND title contains[cd] ''",
        "title contains[cd] 'clair' AND TRUEPREDICATE",
        "title contains[cd] 'clair' AND FALSEPREDICATE",
        "title contains[cd] 'clair' AND flag = 0 AND rank <= 1",
        "title contains[cd] 'clair' AND rank > 0 AND rank < 3",
        "title ENDSWITH[cd] 'air' AND flag = 0",
        "title contains[cd] 'python' AND title contains[cd] 'requests'",
        "title contains[cd] 'python' AND title contains[cd] 'toolbelt-with'",
        "title contains[cd] 'python' AND title contains 'Req'",
        "title contains[cd] 'python' AND title = 'python3-requests'",
        "title contains[cd] 'python' AND title != 'python3-requests'",
        "title contains[cd] 'python' AND title = nil",
        "title contains[cd] 'python' AND title BEGINSWITH[cd] 'python3-r'",
        "title contains[cd] 'python' AND title BEGINSWITH[cd] 'python3-requests-toolbelt-with'",
        "title contains[cd] 'python' AND title ENDSWITH[cd] '-a'",
        "title contains[cd] 'pyth' AND NOT title contains[cd] 'python3-requests'",
        "title contains[cd] 'requests' AND rank = nil",
        "rank = 7 OR title contains[cd] 'clair'",
        "title = nil AND rank = 1",
        "(title contains[cd] 'clair' OR title contains[cd] 'python') AND rank = 2",
    };
    for (const char* format : queries) {
        // Titles such as "Éclair", "eclair" and "ECLAIR" tie when sorted by title alone, so the
        // two ways must also order ties alike. The second sort puts missing ranks and a descending
        // column in front of the title.
        for (const auto& sort : { std::vector<SortDescriptor> { { "title", true } }, std::vector<SortDescriptor> { { "rank", false }, { "title", true } } }) {
            auto results = store->objects("Item", format).sorted(sort);
            ASSERT_FALSE(results.error()) << format;
            std::vector<std::int64_t> viaSql;
            ASSERT_FALSE(store->write([&](WriteTransaction&) { viaSql = store->objects("Item", format).sorted(sort).rowIds(); }));
            EXPECT_EQ(results.rowIds(), viaSql) << format;
        }
    }
}

} // namespace
} // namespace tessaline::test
