// Every predicate the application's managers, tasks and screens run, against a small store.

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "support/TemporaryFolder.h"
#include "support/DatabaseStore.h"

#include "platform/store/Predicate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessaline {
namespace {

// The fixture and the expected lists share these texts. A row may expect repoOne itself, since a
// source is identified by its location.
const char* repoOne = "https://repo.one/";
const char* repoTwo = "https://repo.two/";
// The form runs from year to minute, so ordering the strings also orders the dates: gamma's
// "2026-11-30 09:00" sorts before this one. Alpha and beta carry exactly this value, and the
// queries for the newest packages rely on that tie.
const char* newDay = "2026-12-01 10:00";

// GoogleTest builds a new fixture for each test, so each starts with its own folder, its own file
// and the same few objects. The expected results below are worked out from these objects; changing
// a flag or a name in SetUp can change the answer of many rows.
class PredicateTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store must be the default before the tests run, because calls such as
        // ZPRPackage::allObjects() are given no store and have to find it there.
        store = test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);

        // Alpha carries nearly all the flags, so it is the usual single match. It is updated and
        // not held, which separates it from gamma in "isUpdated = 1 AND isHeld = 0".
        ZPRPackage alpha;
        alpha.identifier = "alpha";
        alpha.name = "Alpha Tweak";
        alpha.maintainer = "Jane Doe";
        alpha.category = "Tweaks";
        alpha.subcategory = "UI";
        alpha.sourceLocation = repoOne;
        alpha.isInstalled = true;
        alpha.isUpdated = true;
        alpha.tweakCompatibleStatus = 0;
        alpha.updatedDateStr = newDay;
        alpha.hasNewVersion = true;
        alpha.isInWishlist = true;
        alpha.isInTheQueue = true;
        alpha.isPaidThroughSileo = true;
        alpha.availableVersions = { *ZPRPackageVersion::packageVersionWithSourceLocation(repoOne, "debs/alpha_1.0.deb", "1.0") };

        // Beta is the package that the filters must leave out. Its name starts with "cy+" once
        // case and accents are ignored, and its tweakCompatibleStatus of 1 drops it from each row
        // that asks for a status other than 1.
        ZPRPackage beta;
        beta.identifier = "beta";
        beta.name = "Çy+Foo";
        beta.maintainer = "jane doe";
        beta.category = "Themes";
        beta.sourceLocation = repoOne;
        beta.tweakCompatibleStatus = 1;
        beta.updatedDateStr = newDay;
        beta.hasNewVersion = true;
        beta.isPaidThroughCydia = true;
        // The version comes from repoTwo although the package itself is in repoOne. The query for
        // versions with source repoOne therefore gives only alpha's "1.0", which shows that it
        // looks at the version's own source and not at the package's.
        beta.availableVersions = { *ZPRPackageVersion::packageVersionWithSourceLocation(repoTwo, "debs/beta.deb", "2.0") };

        // Gamma leaves subcategory unset, so "subcategory != nil" drops it from the Tweaks. It
        // also sets no tweakCompatibleStatus, yet "!= 1" has to select it. The accent in "Émile"
        // is there for searches typed as "emi" or "MILE".
        ZPRPackage gamma;
        gamma.identifier = "gamma";
        gamma.name = "Gamma";
        gamma.maintainer = "Émile";
        gamma.category = "Tweaks";
        gamma.sourceLocation = repoTwo;
        gamma.isHeld = true;
        gamma.isUpdated = true;
        gamma.isInstalled = true;
        gamma.isEssential = true;
        gamma.updatedDateStr = "2026-11-30 09:00";

        ZPRSource one = ZPRSource::newSourceWithLocation(repoOne);
        one.hasEndpoint = true;
        ZPRSource two = ZPRSource::newSourceWithLocation(repoTwo);
        ZPRDeveloper jane { {}, "jane doe", true, 2 };
        ZPRDeveloper emile { {}, "emile", false, 1 };

        // write() gives back an error if it fails, so a false result means success. All the
        // objects go in through one transaction.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            // Looping over pointers avoids copying the packages, which a braced list of the
            // objects themselves would do.
            for (const auto* package : { &alpha, &beta, &gamma })
                t.addOrUpdate(*package);
            // Known only to dpkg, written without the defaulted flags: the store supplies them.
            t.addOrUpdate("ZPRPackage", { { "identifier", Value("delta") }, { "sourceLocation", Value("DPKG") }, { "isInstalled", Value(true) }, { "category", Value("Default") } });
            t.addOrUpdate(one);
            t.addOrUpdate(two);
            t.addOrUpdate(jane);
            t.addOrUpdate(emile);
        }));
    }
    // The default store is a second owner of the store. Clearing it here keeps one test's store
    // from staying open into the next, and from outliving the folder its file lies in.
    void TearDown() override { ObjectStore::setDefaultStore(nullptr); }

    // A new store object on the same file, as at the application's next start.
    void reopen()
    {
        // Both shared pointers have to let go before the file is opened again. If either kept the
        // old object, it would not be closed at this point, and the tests that depend on what
        // closing writes would check something else.
        ObjectStore::setDefaultStore(nullptr);
        store.reset();
        store = test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
    }

    // Members are destroyed in reverse order, so the store is released before the folder that
    // holds its file. Keep the folder declared first.
    test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
};

// Reads one column of a result and sorts it. An unsorted query promises no order, so rows are
// compared as sets written in ascending order; a new row must list its expected keys that way too.
std::vector<std::string> sortedKeys(const ObjectResults& results, const std::string& key)
{
    std::vector<std::string> keys;
    for (const auto& value : results.values(key))
        keys.push_back(value.stringValue());
    std::sort(keys.begin(), keys.end());
    return keys;
}

using Keys = std::vector<std::string>;

// Each row is answered by three routes that must agree: the store's normal search, SQL inside a
// write, and the predicate evaluated on objects in memory. The whole table runs twice, before and
// after reopening on the kept copy.
TEST_F(PredicateTable, EveryPredicateOfTheApplicationSelectsTheRightObjects)
{
    // The arguments fill the %@ and %i places of the format from left to right, and expected holds
    // the key values of the matching objects in ascending order.
    const struct {
        const char* className;
        const char* format;
        std::vector<Value> arguments;
        // With [cd], case and accents are ignored on both sides. "emi" finds the maintainer
        // "Émile", and 'cy+' matches the name "Çy+Foo", so NOT BEGINSWITH[cd] 'cy+' removes beta.
        // Delta has no name at all: it passes that NOT, but a contains on the name does not find
        // it.
        Keys expected;
    } rows[] = {
        // Sources manager, refresh and stores
        { "ZPRPackageVersion", "source = %@", { Value(repoOne) }, { "1.0" } },
        { "ZPRPackage", "sourceLocation = %@", { Value(repoOne) }, { "alpha", "beta" } },
        { "ZPRPackage", "sourceLocation = %@ AND isInstalled = 0", { Value(repoOne) }, { "beta" } },
        { "ZPRPackage", "isPaidThroughSileo = 1 AND sourceLocation = %@", { Value(repoOne) }, { "alpha" } },
        { "ZPRPackage", "sourceLocation = %@ AND isPaidThroughSileo = 1", { Value(repoOne) }, { "alpha" } },
        { "ZPRPackage", "isPaidThroughSileo = 1", {}, { "alpha" } },
        { "ZPRPackage", "isPaidThroughCydia = 1", {}, { "beta" } },
        { "ZPRSource", "location = %@", { Value(repoOne) }, { repoOne } },
        { "ZPRSource", "hasEndpoint = 1", {}, { repoOne } },
        // Packages manager: lookups, counts, caches
        { "ZPRPackage", "identifier contains[cd] %@ AND isInstalled = %@", { Value("ALP"), Value(true) }, { "alpha" } },
        { "ZPRPackage", "isUpdated = 1 && isHeld = 0", {}, { "alpha" } },
        { "ZPRPackage", "category = %@", { Value("Tweaks") }, { "alpha", "gamma" } },
        { "ZPRPackage", "isInWishlist = %@", { Value(true) }, { "alpha" } },
        { "ZPRPackage", "sourceLocation = %@ AND isInstalled = 1", { Value(repoOne) }, { "alpha" } },
        { "ZPRPackage", "isEssential = 1", {}, { "gamma" } },
        { "ZPRPackage", "isInWishlist = 1", {}, { "alpha" } },
        { "ZPRPackage", "isInstalled = 1", {}, { "alpha", "delta", "gamma" } },
        { "ZPRPackage", "category = %@ AND subcategory != nil", { Value("Tweaks") }, { "alpha" } },
        { "ZPRPackage", "tweakCompatibleStatus != 1", {}, { "alpha", "delta", "gamma" } },
        { "ZPRPackage", "updatedDateStr = %@", { Value(newDay) }, { "alpha", "beta" } },
        { "ZPRPackage", "updatedDateStr = %@ AND tweakCompatibleStatus != 1", { Value(newDay) }, { "alpha" } },
        { "ZPRPackage", "hasNewVersion = 1", {}, { "alpha", "beta" } },
        { "ZPRPackage", "hasNewVersion = 1 AND tweakCompatibleStatus != 1", {}, { "alpha" } },
        { "ZPRPackage", "updatedDateStr = %@ AND hasNewVersion = 1", { Value(newDay) }, { "alpha", "beta" } },
        { "ZPRPackage", "updatedDateStr = %@ AND hasNewVersion = 1 AND tweakCompatibleStatus != 1", { Value(newDay) }, { "alpha" } },
        { "ZPRPackage", "isHeld = 0", {}, { "alpha", "beta", "delta" } },
        // Developers
        { "ZPRDeveloper", "isFollowed = %@", { Value(true) }, { "jane doe" } },
        { "ZPRDeveloper", "name = %@", { Value("emile") }, { "emile" } },
        // Queue, dependency resolution, confirmation
        { "ZPRPackage", "identifier ==[c] %@", { Value("ALPHA") }, { "alpha" } },
        { "ZPRPackage", "isInTheQueue = 1", {}, { "alpha" } },
        { "ZPRPackage", "isInTheQueue = %@", { Value(true) }, { "alpha" } },
        { "ZPRPackage", "identifier = %@", { Value("gamma") }, { "gamma" } },
        // Details, lists, search
        { "ZPRPackage", "maintainer = %@ AND identifier != %@", { Value("jane doe"), Value("alpha") }, { "beta" } },
        { "ZPRPackage", "maintainer = %@ AND tweakCompatibleStatus != %i AND identifier != %@", { Value("Jane Doe"), Value(1), Value("beta") }, { "alpha" } },
        { "ZPRPackage", "maintainer = %@ AND tweakCompatibleStatus != %i AND identifier != %@", { Value("jane doe"), Value(1), Value("alpha") }, {} },
        { "ZPRPackage", "sourceLocation = %@ AND category = %@", { Value(repoOne), Value("Themes") }, { "beta" } },
        { "ZPRPackage", "name BEGINSWITH[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+'", { Value("al") }, { "alpha" } },
        { "ZPRPackage", "name BEGINSWITH[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("GA") }, { "gamma" } },
        { "ZPRPackage", "maintainer BEGINSWITH[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+'", { Value("jane") }, { "alpha" } },
        { "ZPRPackage", "maintainer BEGINSWITH[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("emi") }, { "gamma" } },
        { "ZPRPackage", "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+'", { Value("TWEAK") }, { "alpha" } },
        { "ZPRPackage", "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("a") }, { "alpha", "gamma" } },
        { "ZPRPackage", "maintainer contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+'", { Value("DOE") }, { "alpha" } },
        { "ZPRPackage", "maintainer contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("MILE") }, { "gamma" } },
        { "ZPRPackage", "name BEGINSWITH[cd] 'cy+'", {}, { "beta" } },
        { "ZPRPackage", "isUpdated = 1", {}, { "alpha", "gamma" } },
        { "ZPRPackage", "category = %@ AND tweakCompatibleStatus != %i", { Value("Tweaks"), Value(1) }, { "alpha", "gamma" } },
        { "ZPRPackage", "sourceLocation = %@ AND tweakCompatibleStatus != 1", { Value(repoOne) }, { "alpha" } },
        { "ZPRPackage", "sourceLocation = %@ AND category = %@ AND tweakCompatibleStatus != 1", { Value(repoOne), Value("Tweaks") }, { "alpha" } },
        { "ZPRPackage", "category = %@ AND subcategory = %@ AND tweakCompatibleStatus != 1", { Value("Tweaks"), Value("UI") }, { "alpha" } },
        { "ZPRPackage", "category = %@ AND subcategory = %@", { Value("Tweaks"), Value("UI") }, { "alpha" } },
        { "ZPRPackage", "isInstalled = 1 AND NOT name BEGINSWITH[cd] 'cy+'", {}, { "alpha", "delta", "gamma" } },
        { "ZPRPackage", "isUpdated = 1 AND isHeld = 0", {}, { "alpha" } },
        { "ZPRPackage", "NOT name BEGINSWITH[cd] 'cy+'", {}, { "alpha", "delta", "gamma" } },
        { "ZPRPackage", "maintainer = %@ AND tweakCompatibleStatus != %i", { Value("Émile"), Value(1) }, { "gamma" } },
        { "ZPRPackage", "maintainer = %@", { Value("Émile") }, { "gamma" } },
    };
    // Names the column that identifies an object of each class. The lookup uses at(), which throws
    // for a class without an entry, so a row for a new class needs a line here.
    const std::map<std::string, std::string> keyOf { { "ZPRPackage", "identifier" }, { "ZPRSource", "location" }, { "ZPRPackageVersion", "version" }, { "ZPRDeveloper", "name" } };

    const auto allPackages = ZPRPackage::allObjects();
    // Alpha, beta, gamma and delta. The in-memory check goes through these same results in both
    // passes, so a wrong count here would spoil every later comparison.
    ASSERT_EQ(allPackages.count(), 4u);
    // The ASSERT macros leave the enclosing function with a plain return, so this lambda has to
    // return void. A failed ASSERT ends only the current pass over the rows.
    auto checkEveryRow = [&] {
    for (const auto& row : rows) {
        const auto results = store->objects(row.className, row.format, row.arguments);
        // An error stops the pass, because the results behind it would mean nothing. The error is
        // dereferenced only for the message, which is built only on failure.
        ASSERT_FALSE(results.error()) << row.format << ": " << results.error()->localizedDescription;
        EXPECT_EQ(sortedKeys(results, keyOf.at(row.className)), row.expected) << row.className << " " << row.format;

        // Searches are answered from the narrow table held in memory; inside a write the store
        // runs the SQL instead. Both give the same objects in the same order by name.
        if (std::string(row.className) == "ZPRPackage") {
            // The row ids are fetched inside the write and carried out in these vectors. Results
            // are live, so fetching them after the write had ended would no longer take the SQL
            // route that is to be compared.
            std::vector<std::int64_t> viaSql, viaSqlDescending;
            ASSERT_FALSE(store->write([&](WriteTransaction&) {
                viaSql = store->objects(row.className, row.format, row.arguments).sorted("name").rowIds();
                viaSqlDescending = store->objects(row.className, row.format, row.arguments).sorted("name", false).rowIds();
            }));
            // Here the order counts, unlike in the check by sorted keys. Rows that select delta
            // also compare where an object without a name is placed, in both directions.
            EXPECT_EQ(results.sorted("name").rowIds(), viaSql) << "sorted by name: " << row.format;
            EXPECT_EQ(results.sorted("name", false).rowIds(), viaSqlDescending) << "sorted by name, descending: " << row.format;
            EXPECT_EQ(results.count(), row.expected.size()) << row.format;
        }

        // The same predicate over the objects in memory agrees with the store.
        if (std::string(row.className) == "ZPRPackage") {
            // std::get throws if parse returned its other alternative, so a format that cannot be
            // parsed fails the test instead of being skipped.
            const auto predicate = std::get<Predicate>(Predicate::parse(row.format, row.arguments));
            Keys inMemory;
            for (const ZPRPackage& package : allPackages) {
                if (predicate.evaluate(package.toDictionary()))
                    inMemory.push_back(package.identifier);
            }
            std::sort(inMemory.begin(), inMemory.end());
            EXPECT_EQ(inMemory, row.expected) << "in memory: " << row.format;
        }
    }
    };
    {
        // The inner block ends this trace before the second pass begins, so a failure is labelled
        // with only the pass it happened in.
        SCOPED_TRACE("search table read row by row");
        checkEveryRow();
    }
    // The same over the copy of the search table kept in the file, which the next opening reads
    // instead of the rows (with the orders by name that the searches above asked for).
    ASSERT_TRUE(store->saveSearchCopies());
    reopen();
    SCOPED_TRACE("search table read from the kept copy");
    checkEveryRow();
}

// The method throughout is to make the copy and the search table disagree. Alpha is renamed in the
// table through a separate connection, and the name a search then finds it by tells which of the
// two was read.
TEST_F(PredicateTable, AKeptSearchCopyIsReadOnlyWhileNothingChangedSinceItWasTaken)
{
    // Read row by row, as a screen reads its rows (not by one query for a column).
    const auto found = [&](const char* text) {
        const auto results = store->objects("ZPRPackage", "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+'", { Value(text) }).sorted("name");
        Keys keys;
        for (std::size_t i = 0; i < results.count(); ++i)
            keys.push_back(results.at(i)->values.at("identifier").stringValue());
        return keys;
    };
    ASSERT_EQ(found("alpha"), Keys { "alpha" });
    ASSERT_TRUE(store->saveSearchCopies());
    // Behind the store's back (no change counted), alpha's folded name is replaced in the search
    // table: a search that still finds it by its old name read the kept copy.
    auto renameBehindTheStore = [&](const char* name) {
        // A separate connection changes the file without the store's knowledge. It opens without
        // SQLITE_OPEN_CREATE, so a wrong path is an error and not a new empty file.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000); // the store's checkpoint after its write may hold the file briefly
        // Only the folded name changes; the package's own row keeps "Alpha Tweak". The owner
        // column holds the rowid of the package. Nothing folds the text on this path, so the names
        // passed in must already be in lower case without accents.
        const std::string sql = "UPDATE " + quoteIdentifier(foldedTableName("ZPRPackage")) + " SET " + quoteIdentifier(foldedColumnName("name")) + " = '"
            + name + "' WHERE owner = (SELECT rowid FROM \"ZPRPackage\" WHERE identifier = 'alpha')";
        // EXPECT lets the lambda run on after a failure, so the connection is still closed. An
        // open one could hold up the store's next access to the file.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    renameBehindTheStore("renamed");
    reopen();
    // The table already says "renamed", so finding "alpha" can only come from the kept copy.
    EXPECT_EQ(found("alpha"), Keys { "alpha" });
    EXPECT_EQ(found("renamed"), Keys {});

    // Any committed change of packages leaves the copy out of date: from then on every search
    // reads the rows themselves, in this process and after the next opening.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update("ZPRPackage", Value("gamma"), { { "category", Value("Themes") } }); }));
    EXPECT_EQ(found("renamed"), Keys { "alpha" });
    reopen(); // this store only writes
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update("ZPRPackage", Value("gamma"), { { "category", Value("Tweaks") } }); }));
    reopen();
    EXPECT_EQ(found("alpha"), Keys {});
    EXPECT_EQ(found("renamed"), Keys { "alpha" });

    // Closing a store that found the copy out of date renews it from the present rows.
    reopen();
    // The rename has to come after the reopening. The closing store has by then saved the copy
    // with "renamed"; renaming first would put "again" into both copy and table, and the two could
    // no longer be told apart.
    renameBehindTheStore("again");
    reopen();
    EXPECT_EQ(found("renamed"), Keys { "alpha" });
    EXPECT_EQ(found("again"), Keys {});

    // A copy damaged in the file is passed over, and written anew on closing.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        // Cuts the last three characters or bytes from each stored part of the package copy and
        // leaves the keys in place, so the copy is still found but is incomplete.
        const char* sql = "UPDATE \"tessaline__metadata\" SET value = substr(value, 1, length(value) - 3) WHERE key LIKE 'search copy:ZPRPackage:%'";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    reopen();
    // "again" stands only in the table, so finding it shows that the rows were read. Gamma is
    // looked up as well, to show that the other packages did not get lost with the copy.
    EXPECT_EQ(found("again"), Keys { "alpha" });
    EXPECT_EQ(found("gam"), Keys { "gamma" });
    reopen();
    renameBehindTheStore("once more");
    reopen();
    // The table now says "once more". Finding "again" shows that a whole copy was written when the
    // store closed before the last rename.
    EXPECT_EQ(found("again"), Keys { "alpha" });
}

TEST_F(PredicateTable, ALargeTableGetsItsCopyFromClosingAfterWritesAndFromTextSearches)
{
    // Counts the stored parts of the package copy over a read-only connection. The result is -1 if
    // the query could not run, so a failure is not mistaken for "no copy", which is 0.
    const auto copyParts = [&] {
        sqlite3* db = nullptr;
        // This lambda returns an int, so it cannot use ASSERT, which needs a void function;
        // dropCopy below returns nothing and can.
        EXPECT_EQ(sqlite3_open_v2(store->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        int parts = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM \"tessaline__metadata\" WHERE key LIKE 'search copy:ZPRPackage:%'", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            parts = sqlite3_column_int(statement, 0);
        // The statement must be finalized first, because sqlite3_close refuses to close a
        // connection that still has one. Finalizing a null statement does nothing, which covers a
        // failed prepare.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return parts;
    };
    const auto dropCopy = [&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        // This pattern takes in the copies of every class, while copyParts counts those of
        // ZPRPackage alone.
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM \"tessaline__metadata\" WHERE key LIKE 'search copy:%'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    // Large enough to be worth a copy.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        // The names run from "Bulk 0" to "Bulk 4999", all added in one transaction.
        for (int i = 0; i < 5000; ++i) {
            ZPRPackage package;
            package.identifier = "bulk" + std::to_string(i);
            package.name = "Bulk " + std::to_string(i);
            package.sourceLocation = repoTwo;
            t.addOrUpdate(package);
        }
    }));
    EXPECT_EQ(copyParts(), 0);
    // Copies are written in the background, so this polls: at most 1200 waits of 50 ms, about a
    // minute, ending as soon as the count is no longer 0. A result of -1 ends the wait too and
    // then fails the check for more than 0.
    const auto eventually = [&] {
        for (int wait = 0; wait < 1200 && copyParts() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return copyParts();
    };
    // A session that wrote them and never searched keeps a copy for the next start's search
    // (its last holder may close it a moment later).
    reopen();
    EXPECT_GT(eventually(), 0);

    dropCopy();
    reopen(); // wrote nothing and found no copy: makes none
    EXPECT_EQ(copyParts(), 0);
    // A text search does, in the background.
    const auto results = store->objects("ZPRPackage", "name contains[cd] %@", { Value("bulk 4999") }).sorted("name");
    ASSERT_EQ(results.count(), 1u);
    EXPECT_EQ(results.at(0)->values.at("identifier").stringValue(), "bulk4999");
    EXPECT_GT(eventually(), 0);
}

TEST_F(PredicateTable, SearchResultsFollowEveryWrite)
{
    // A search result stays live: renames, compatibility changes, new and deleted packages show
    // at the next read, in name order, whether or not an earlier search read the class.
    auto search = store->objects("ZPRPackage", "name contains[cd] %@ AND NOT name BEGINSWITH[cd] 'cy+' AND tweakCompatibleStatus != 1", { Value("a") }).sorted("name");
    ASSERT_EQ(search.count(), 2u);
    EXPECT_EQ(search.at(0)->values.at("identifier").stringValue(), "alpha");
    EXPECT_EQ(search.at(1)->values.at("identifier").stringValue(), "gamma");
    // One transaction makes three kinds of change: gamma leaves through its status, delta enters
    // by getting a name, and epsilon enters as a new object.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.update("ZPRPackage", Value("gamma"), { { "tweakCompatibleStatus", Value(std::int64_t(1)) } });
        t.update("ZPRPackage", Value("delta"), { { "name", Value("Ärger") } });
        ZPRPackage epsilon;
        epsilon.identifier = "epsilon";
        epsilon.name = "aardvark";
        t.addOrUpdate(epsilon);
    }));
    // Read object by object, as a screen reads its rows.
    const auto names = [](const ObjectResults& results) {
        Keys keys;
        for (std::size_t i = 0; i < results.count(); ++i)
            keys.push_back(results.at(i)->values.at("identifier").stringValue());
        return keys;
    };
    // The order follows the folded names: "aardvark", "alpha tweak", "arger". Sorted by its raw
    // bytes, "Ärger" would also come last, but it would not match a search for plain letters. The
    // parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(names(search), (Keys { "epsilon", "alpha", "delta" }));
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove("ZPRPackage", Value("alpha")); }));
    EXPECT_EQ(names(search), (Keys { "epsilon", "delta" }));
    // A new search built after the writes must see them too: "ARG" matches "Ärger" and not
    // "aardvark".
    EXPECT_EQ(names(store->objects("ZPRPackage", "name contains[cd] %@", { Value("ARG") })), (Keys { "delta" }));
}

TEST_F(PredicateTable, ScreensFilterTheirOwnRecordsWithTheSamePredicates)
{
    // The featured banners and the visible cells are filtered in memory, not in the store.
    const Array banners { Value(Dictionary { { "bundle_id", Value("com.a") }, { "title", Value("A") } }), Value(Dictionary { { "bundle_id", Value("com.b") } }) };
    // The screens write equality both as == and as =, so one predicate of each spelling is parsed.
    const auto byBundle = std::get<Predicate>(Predicate::parse("bundle_id == %@", { Value("com.b") }));
    const auto byIdentifier = std::get<Predicate>(Predicate::parse("packageIdentifier = %@", { Value("alpha") }));
    EXPECT_FALSE(byBundle.evaluate(*banners[0].dictionary()));
    EXPECT_TRUE(byBundle.evaluate(*banners[1].dictionary()));
    EXPECT_TRUE(byIdentifier.evaluate({ { "packageIdentifier", Value("alpha") } }));
    // A record without the key is simply no match; evaluating it is not an error.
    EXPECT_FALSE(byIdentifier.evaluate({}));
}

TEST_F(PredicateTable, AFilterOnTopOfAResultNarrowsIt)
{
    // The changes screen counts the newest packages of one day within its sorted list.
    auto newest = ZPRPackage::allObjects().sorted({ { "updatedDateStr", false }, { "name", true } });
    ASSERT_EQ(newest.count(), 4u);
    const auto first = newest.first();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->identifier, "alpha");
    // The filter compares the whole string, time included. Alpha and beta both hold "2026-12-01
    // 10:00", which gives 2. The date is optional, hence the fallback to an empty text.
    EXPECT_EQ(newest.filtered("updatedDateStr = %@", { Value(first->updatedDateStr.value_or("")) }).count(), 2u);
    // Alpha gives "UI" and gamma, which has no subcategory, gives a null value. Null counts as a
    // distinct value of its own, and the values come in the order of the sorted result.
    EXPECT_EQ(ZPRPackage::objectsWhere("category = %@", { Value("Tweaks") }).sorted("name").distinctValues("subcategory"), (std::vector<Value> { Value("UI"), Value() }));
}

} // namespace
} // namespace tessaline
