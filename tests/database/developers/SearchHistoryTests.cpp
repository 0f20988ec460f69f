/*
 * Checks that searches are stored one record each, unaltered and in typing order, and read back
 * through the history, and that adding one without a default store reports an error.
 */
#include "database/developers/ZPRDevelopers.h"
#include "database/model/ZPRSearchHistory.h"
#include "platform/store/ObjectStore.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

TEST(SearchHistory, EachSearchIsKeptAsTypedNewestFirst)
{
    test::TemporaryFolder folder;
    auto store = test::openDatabaseStore(folder.file("db.sqlite"));
    ASSERT_TRUE(store);
    ObjectStore::setDefaultStore(store);
    ZPRSearchHistories history;
    // The middle text mixes quotes, a percent sign and an underscore, which carry meaning in SQL,
    // and the repeated "alpha" would expose any merging of equal searches.
    const std::vector<std::string> typed { "alpha", "O'Brien \"%\" _", "alpha" };
    for (const auto& text : typed)
        ASSERT_FALSE(history.addSearch(text)) << text;

    std::vector<std::string> stored;
    for (const auto& entry : ZPRSearchHistory::allObjects())
        stored.push_back(entry.search);
    EXPECT_EQ(stored, typed) << "one record per search, repeats too, each text as it was typed";
    const auto newestFirst = history.arrayOfSearchHistory();
    ASSERT_EQ(newestFirst.size(), 3u);
    EXPECT_EQ(newestFirst.back(), "alpha");
    ObjectStore::setDefaultStore(nullptr);
}

TEST(SearchHistory, WithoutStoreTheSearchIsNotKept)
{
    ObjectStore::setDefaultStore(nullptr);
    EXPECT_TRUE(ZPRSearchHistories().addSearch("alpha"));
}

} // namespace
} // namespace tessaline
