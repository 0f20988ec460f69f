/*
 * Checks the lookups and the one change that ZPRSourceRecords offers on stored package sources.
 * Its functions take no store argument and work on the process-wide default store, so one must be
 * installed before they are called. The fixture opens a fresh database for each test, fills it
 * with four sources and removes the default again; the last test runs without any store.
 */
#include "database/sources/ZPRSourceRecords.h"
#include "platform/store/ObjectStore.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

class SourceRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = test::openDatabaseStore(folder.file("db.sqlite"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        add("https://zeta.example.org/", "Zeta Store", true);
        add("https://plain.example.org/", "Plain", false);
        // The quotes and the percent sign have a meaning in SQL, so this row shows whether a
        // location is compared as plain text.
        add("https://o'brien.example.org/%/", "Alpha's \"Shop\"", true);
        add("https://nameless.example.org/", std::nullopt, std::nullopt);
    }
    void TearDown() override { ObjectStore::setDefaultStore(nullptr); }

    // Stores one source in its own transaction. An empty optional leaves the name or the endpoint
    // flag unset, which differs from false. It returns void because the ASSERT macros need that.
    void add(const std::string& location, std::optional<std::string> name, std::optional<bool> hasEndpoint)
    {
        auto source = ZPRSource::newSourceWithLocation(location);
        source.name = std::move(name);
        source.hasEndpoint = hasEndpoint;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add(source); }));
    }
    // Keeps the order of the results, so comparing the lists also checks the sorting.
    std::vector<std::string> locations(const Results<ZPRSource>& results)
    {
        std::vector<std::string> found;
        for (const auto& source : results)
            found.push_back(source.location);
        return found;
    }

    // Declared before the store and so destroyed after it: the fixture lets go of the database
    // before its folder is removed.
    test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
};

TEST_F(SourceRecords, LocationMatchesExactly)
{
    // Letter case and the final slash count, "%" is no wildcard, and a quote inside the text does
    // not end it.
    const struct {
        const char* given;
        std::optional<std::string> found;
    } rows[] = {
        { "https://zeta.example.org/", "https://zeta.example.org/" },
        { "https://o'brien.example.org/%/", "https://o'brien.example.org/%/" },
        { "https://ZETA.example.org/", std::nullopt },
        { "https://zeta.example.org", std::nullopt },
        { "https://o'brien.example.org/x/", std::nullopt },
        { "%", std::nullopt },
        { "x' OR 1=1 OR location != 'x", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& row : rows) {
        const auto source = ZPRSourceRecords::sourceWithLocation(row.given);
        EXPECT_EQ(source ? std::optional(source->location) : std::nullopt, row.found) << row.given;
    }
}

TEST_F(SourceRecords, CommercialSourcesByName)
{
    auto commercial = ZPRSourceRecords::commercialSources();
    // Alpha's shop comes before Zeta although it was added later. Plain, with false, and the
    // nameless source, with no flag, are left out.
    EXPECT_EQ(locations(commercial), (std::vector<std::string> { "https://o'brien.example.org/%/", "https://zeta.example.org/" }));
    // Live: a source that names an endpoint after its refresh joins the list in its place.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        // Names only the key and the one property to change. The list obtained earlier is not
        // fetched again, yet must show the source between the other two.
        t.update(ZPRSource::className(), Value("https://plain.example.org/"), { { "hasEndpoint", true } });
    }));
    EXPECT_EQ(locations(commercial),
        (std::vector<std::string> { "https://o'brien.example.org/%/", "https://plain.example.org/", "https://zeta.example.org/" }));
}

TEST_F(SourceRecords, SeeingOriginalDepictionsChangesThatSourceOnly)
{
    ASSERT_FALSE(ZPRSourceRecords::setSeeOriginalDepictions("https://zeta.example.org/", true));
    for (const auto& source : ZPRSource::allObjects())
        EXPECT_EQ(source.seeOriginalDepictions.value_or(false), source.location == "https://zeta.example.org/") << source.location;
    ASSERT_FALSE(ZPRSourceRecords::setSeeOriginalDepictions("https://zeta.example.org/", false));
    // Compares the optional itself, so an unset flag would fail: switching off has to store false.
    EXPECT_EQ(ZPRSourceRecords::sourceWithLocation("https://zeta.example.org/")->seeOriginalDepictions, false);
    EXPECT_EQ(ZPRSourceRecords::sourceWithLocation("https://zeta.example.org/")->name, "Zeta Store");

    // A source removed while its screen was open: nothing to change, and nothing is added.
    EXPECT_FALSE(ZPRSourceRecords::setSeeOriginalDepictions("https://gone.example.org/", true));
    EXPECT_FALSE(ZPRSourceRecords::sourceWithLocation("https://gone.example.org/"));
    // Still the four sources of the fixture, so changing an unknown location reports no error and
    // creates no record.
    EXPECT_EQ(ZPRSource::allObjects().count(), 4u);
}

TEST(SourceRecordsWithoutStore, NothingFoundAndChangesFail)
{
    ObjectStore::setDefaultStore(nullptr);
    EXPECT_FALSE(ZPRSourceRecords::sourceWithLocation("https://zeta.example.org/"));
    EXPECT_TRUE(ZPRSourceRecords::commercialSources().empty());
    // True means an error was returned. A missing store is a failure, unlike a missing source in a
    // working store.
    EXPECT_TRUE(ZPRSourceRecords::setSeeOriginalDepictions("https://zeta.example.org/", true));
}

} // namespace
} // namespace tessaline
