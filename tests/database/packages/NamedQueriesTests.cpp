/*
 * Fills one temporary store with six packages and checks which of them the named lists, searches
 * and single writes of ZPRPackages return or change. The fixture opens the store, makes it the
 * process-wide default and adds the rows; the tests then call a ZPRPackages object that was given
 * no store and reduce the results to identifiers in store order. Most expectations follow from
 * small differences between the six rows, so changing one field there can change many expected
 * lists. A last test works without the fixture and runs the same kind of calls with no default
 * store at all.
 */
#include "database/packages/ZPRPackages.h"
#include "platform/store/ObjectStore.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaline {
namespace {

// Names that a predicate formatted as text would misread: a quote ends a string literal, "%"
// and "_" are LIKE's wildcards, and the last one is a whole injected condition.
const std::string kQuotedMaintainer = "O'Brien \"Bob\" <bob@example.org>";
// Read as a LIKE pattern, the "O'Brien %" part would match both this name and the quoted one
// above, so a search that finds just one package proves that the text was compared literally.
const std::string kWildcardMaintainer = "O'Brien % _";
// Pasted between two quotes this becomes name = 'x' OR 1=1 OR name != 'x', which holds for all
// rows. Bound as a value it is a name that nobody has, so the expected result is an empty list.
const std::string kInjection = "x' OR 1=1 OR name != 'x";

// Keeps the order of the results, so comparing the returned vector with an expected one checks the
// order of a list as well as its members.
std::vector<std::string> identifiersOf(const Results<ZPRPackage>& results)
{
    std::vector<std::string> identifiers;
    for (const auto& package : results)
        identifiers.push_back(package.identifier);
    return identifiers;
}

// One store of packages that every list of the screens draws from; the rows are added in the
// order of their names, so the store's order (by row) is the order of this list.
class NamedQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default store has to be set here because ZPRPackages is not handed one. The packages
        // member is constructed before SetUp runs, so its methods must look the store up when they
        // are called, not when the object is made.
        store = test::openDatabaseStore(folder.file("db.sqlite"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);

        // The plain case: installed, marked updated, not held and compatible. It is the one row
        // that belongs in updatedPackages().
        auto tweak = make("com.a.tweak", "Alpha", "Jane <jane@example.org>");
        tweak.category = "Tweaks";
        tweak.subcategory = "Interface";
        tweak.sourceLocation = kOne;
        tweak.tweakCompatibleStatus = 0;
        tweak.isInstalled = true;
        tweak.isUpdated = true;
        tweak.isHeld = false;
        tweak.updatedDateStr = "2024-05-02";
        tweak.isPaidThroughSileo = true;

        auto broken = make("com.b.broken", "Beta", "Jane <jane@example.org>");
        broken.category = "Tweaks";
        broken.subcategory = "Interface";
        broken.sourceLocation = kOne;
        // Status 1 is what the calls with a last argument of false leave out. Status 0, status 2
        // and a status that was not set all stay in: allPackages(false) drops this row and keeps
        // the other five.
        broken.tweakCompatibleStatus = 1;
        broken.isInstalled = true;
        broken.isUpdated = true;
        // Being held takes the package out of updatedPackages() but leaves it in
        // installedPackagesMarkedUpdated(), which is how the tests tell the two lists apart.
        broken.isHeld = true;
        broken.updatedDateStr = "2024-05-02";
        broken.isInTheQueue = true;

        // The cedilla tests folding of diacritics, since a search for "charm" must find this name.
        // The date is one day before that of the first two rows, so the list for a day has
        // something to leave out.
        auto theme = make("com.c.theme", "Çharm", kQuotedMaintainer);
        theme.category = "Themes";
        theme.sourceLocation = kTwo;
        theme.tweakCompatibleStatus = 2;
        theme.updatedDateStr = "2024-05-01";
        theme.isInWishlist = true;
        theme.isPaidThroughSileo = true;
        theme.isPaidThroughCydia = true;

        auto percent = make("com.d.percent", "100% Free", kWildcardMaintainer);
        percent.category = "Tweaks";
        percent.subcategory = "System";
        percent.sourceLocation = kTwo;
        percent.isInTheQueue = true;
        percent.isUpdated = true; // not installed: nothing to update

        // A pseudo-package is installed and has a category and a maintainer, so
        // installedPackages() and the category and maintainer lists return it.
        // listedInstalledPackages() and searchPackages() must filter it out by themselves.
        auto pseudo = make("cy+cpu.arm64", "cy+cpu.arm64", "Jane <jane@example.org>");
        pseudo.isInstalled = true;
        pseudo.category = "Tweaks";

        // The category is a bare percent sign. If the category were matched as a pattern, asking
        // for it would return the rows of other categories too.
        auto upper = make("e.upper", "Echo", "Someone");
        upper.category = "%";

        // One transaction for one package, in this order, gives the rows the order that the
        // expected lists rely on. write() returns an error or nothing, so false means success.
        for (const auto* package : { &tweak, &broken, &theme, &percent, &pseudo, &upper })
            ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add(*package); }));
    }
    // Drops the global reference before the fixture's own members are destroyed, so that the next
    // test does not start with this test's store as the default.
    void TearDown() override { ObjectStore::setDefaultStore(nullptr); }

    // Fields that are not set here keep the defaults of ZPRPackage, so the rows above spell out
    // just what distinguishes them.
    static ZPRPackage make(std::string identifier, std::string name, std::string maintainer)
    {
        ZPRPackage package;
        package.identifier = std::move(identifier);
        package.name = std::move(name);
        package.maintainer = std::move(maintainer);
        return package;
    }

    static constexpr const char* kOne = "https://one.example.org/";
    static constexpr const char* kTwo = "https://two.example.org/";
    // Members are destroyed in reverse order: declared first, the folder outlives the store whose
    // database file lies in it.
    test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    ZPRPackages packages;
};

TEST_F(NamedQueries, EachListHoldsItsPackagesInTheStoresOrder)
{
    using Search = ZPRPackages::SearchMatch;
    // Queries take a const ZPRPackages, so the lists have to be callable without changing the
    // object. As an example of how a row follows from the fixture, "updates" expects com.a.tweak
    // alone: com.b.broken is held, com.d.percent is marked updated but not installed, and the
    // pseudo-package carries no mark.
    const struct {
        // The search rows show a two-step rule: names are tried first, maintainers when no name
        // matches. "e" anywhere is in Beta, 100% Free and Echo, so Alpha stays out although its
        // maintainer contains an e. "jane" begins no name and therefore falls back to the
        // maintainers. "_" occurs in no name either and finds com.d.percent through its
        // maintainer.
        const char* name;
        std::function<Results<ZPRPackage>(const ZPRPackages&)> query;
        std::vector<std::string> expected;
    } rows[] = {
        { "every package", [](auto& p) { return p.allPackages(true); },
            { "com.a.tweak", "com.b.broken", "com.c.theme", "com.d.percent", "cy+cpu.arm64", "e.upper" } },
        { "every package that may work", [](auto& p) { return p.allPackages(false); },
            { "com.a.tweak", "com.c.theme", "com.d.percent", "cy+cpu.arm64", "e.upper" } },
        { "category", [](auto& p) { return p.packagesInCategory("Tweaks", true); },
            { "com.a.tweak", "com.b.broken", "com.d.percent", "cy+cpu.arm64" } },
        { "category, compatible", [](auto& p) { return p.packagesInCategory("Tweaks", false); }, { "com.a.tweak", "com.d.percent", "cy+cpu.arm64" } },
        { "category named by a wildcard", [](auto& p) { return p.packagesInCategory("%", true); }, { "e.upper" } },
        { "category in another letter case", [](auto& p) { return p.packagesInCategory("tweaks", true); }, {} },
        { "subcategory", [](auto& p) { return p.packagesInSubcategory("Tweaks", "Interface", true); }, { "com.a.tweak", "com.b.broken" } },
        { "subcategory, compatible", [](auto& p) { return p.packagesInSubcategory("Tweaks", "Interface", false); }, { "com.a.tweak" } },
        { "subcategory of another category", [](auto& p) { return p.packagesInSubcategory("Themes", "Interface", true); }, {} },
        { "source", [](auto& p) { return p.packagesInSource(kOne, true); }, { "com.a.tweak", "com.b.broken" } },
        { "source, compatible", [](auto& p) { return p.packagesInSource(kOne, false); }, { "com.a.tweak" } },
        { "source's category", [](auto& p) { return p.packagesInSourceCategory(kTwo, "Tweaks", true); }, { "com.d.percent" } },
        { "source's other category", [](auto& p) { return p.packagesInSourceCategory(kTwo, "Themes", false); }, { "com.c.theme" } },
        { "maintainer", [](auto& p) { return p.packagesByMaintainer("Jane <jane@example.org>", true); },
            { "com.a.tweak", "com.b.broken", "cy+cpu.arm64" } },
        { "maintainer, compatible", [](auto& p) { return p.packagesByMaintainer("Jane <jane@example.org>", false); },
            { "com.a.tweak", "cy+cpu.arm64" } },
        { "maintainer's others", [](auto& p) { return p.packagesByMaintainer("Jane <jane@example.org>", true, std::string("com.a.tweak")); },
            { "com.b.broken", "cy+cpu.arm64" } },
        { "maintainer's others, compatible",
            [](auto& p) { return p.packagesByMaintainer("Jane <jane@example.org>", false, std::string("com.a.tweak")); }, { "cy+cpu.arm64" } },
        { "maintainer with quotes", [](auto& p) { return p.packagesByMaintainer(kQuotedMaintainer, true); }, { "com.c.theme" } },
        { "maintainer with wildcards", [](auto& p) { return p.packagesByMaintainer(kWildcardMaintainer, true); }, { "com.d.percent" } },
        { "a wildcard is no maintainer", [](auto& p) { return p.packagesByMaintainer("O'Brien %", true); }, {} },
        { "an injected condition is a name", [](auto& p) { return p.packagesByMaintainer(kInjection, true); }, {} },
        { "maintainer in another letter case", [](auto& p) { return p.packagesByMaintainer("jane <jane@example.org>", true); }, {} },
        { "day", [](auto& p) { return p.packagesUpdatedOn("2024-05-02", true); }, { "com.a.tweak", "com.b.broken" } },
        { "day, compatible", [](auto& p) { return p.packagesUpdatedOn("2024-05-02", false); }, { "com.a.tweak" } },
        { "installed", [](auto& p) { return p.installedPackages(); }, { "com.a.tweak", "com.b.broken", "cy+cpu.arm64" } },
        { "installed, as listed", [](auto& p) { return p.listedInstalledPackages(); }, { "com.a.tweak", "com.b.broken" } },
        { "updates", [](auto& p) { return p.updatedPackages(); }, { "com.a.tweak" } },
        { "installed and marked updated", [](auto& p) { return p.installedPackagesMarkedUpdated(); }, { "com.a.tweak", "com.b.broken" } },
        { "queue", [](auto& p) { return p.queuedPackages(); }, { "com.b.broken", "com.d.percent" } },
        { "wishlist", [](auto& p) { return p.wishlistedPackages(); }, { "com.c.theme" } },
        { "bought through the Cydia Store", [](auto& p) { return p.packagesPaidThroughCydia(); }, { "com.c.theme" } },
        { "bought through any source", [](auto& p) { return p.packagesPaidThroughSileo(); }, { "com.a.tweak", "com.c.theme" } },
        { "bought through one source", [](auto& p) { return p.packagesPaidThroughSileo(std::string(kTwo)); }, { "com.c.theme" } },
        { "bought through a source with nothing bought", [](auto& p) { return p.packagesPaidThroughSileo(std::string("https://none/")); }, {} },
        { "name prefix", [](auto& p) { return p.searchPackages("al", Search::Prefix, true); }, { "com.a.tweak" } },
        { "inside a name is no prefix", [](auto& p) { return p.searchPackages("pha", Search::Prefix, true); }, {} },
        { "inside a name", [](auto& p) { return p.searchPackages("PHA", Search::Anywhere, true); }, { "com.a.tweak" } },
        { "without diacritics", [](auto& p) { return p.searchPackages("charm", Search::Prefix, true); }, { "com.c.theme" } },
        { "maintainers when no name matches", [](auto& p) { return p.searchPackages("jane", Search::Prefix, true); },
            { "com.a.tweak", "com.b.broken" } },
        { "maintainers when no name matches, compatible", [](auto& p) { return p.searchPackages("jane", Search::Prefix, false); },
            { "com.a.tweak" } },
        { "names win over maintainers", [](auto& p) { return p.searchPackages("e", Search::Anywhere, true); },
            { "com.b.broken", "com.d.percent", "e.upper" } },
        { "a percent sign matches itself", [](auto& p) { return p.searchPackages("%", Search::Anywhere, true); }, { "com.d.percent" } },
        { "an underscore matches itself", [](auto& p) { return p.searchPackages("_", Search::Anywhere, true); }, { "com.d.percent" } },
        { "a quote matches itself", [](auto& p) { return p.searchPackages("o'brien \"bob", Search::Prefix, true); }, { "com.c.theme" } },
        { "an injected condition matches nothing", [](auto& p) { return p.searchPackages(kInjection, Search::Anywhere, true); }, {} },
        { "pseudo-packages are never found", [](auto& p) { return p.searchPackages("cy+", Search::Prefix, true); }, {} },
    };
    // The name of the row goes into the message because all rows share this one expectation;
    // EXPECT lets the later rows run after a failure.
    for (const auto& row : rows)
        EXPECT_EQ(identifiersOf(row.query(packages)), row.expected) << row.name;
}

TEST_F(NamedQueries, ListsFollowTheStore)
{
    // The screens keep these results and are told of changes: they are live, not copies.
    auto queue = packages.queuedPackages();
    // The result was taken before this write and is read after it. A copied list would still hold
    // two packages; the live one gains e.upper at its place in store order.
    packages.setPackage("e.upper", true, std::nullopt, ZPQueueOperationNone);
    EXPECT_EQ(identifiersOf(queue), (std::vector<std::string> { "com.b.broken", "com.d.percent", "e.upper" }));
}

TEST_F(NamedQueries, QueueingUpdatesMarksOnlyTheUpdatesThatCount)
{
    // Before the call the queue holds com.b.broken and com.d.percent. Both are marked updated, yet
    // neither counts as an update, so the one addition must be com.a.tweak, with the upgrade
    // operation set on it.
    packages.queueUpdatedPackages();
    EXPECT_EQ(identifiersOf(packages.queuedPackages()), (std::vector<std::string> { "com.a.tweak", "com.b.broken", "com.d.percent" }));
    EXPECT_EQ(packages.packageWithIdentifier("com.a.tweak")->queueOperation, ZPQueueOperationUpgrade);
}

TEST_F(NamedQueries, IdentifierInAnyLetterCase)
{
    // The match covers the whole identifier and ignores case: "com.a" is the start of a stored
    // identifier and still finds nothing, and the percent sign is no wildcard here either.
    const struct {
        const char* given;
        std::optional<std::string> found;
    } rows[] = {
        { "e.upper", "e.upper" },
        { "E.UPPER", "e.upper" },
        { "Com.A.Tweak", "com.a.tweak" },
        { "com.a", std::nullopt },
        { "%", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& row : rows) {
        // The result is turned into an optional identifier so that "not found" and "found the
        // wrong one" are compared in the same expression.
        const auto package = packages.packageWithIdentifierIgnoringCase(row.given);
        EXPECT_EQ(package ? std::optional(package->identifier) : std::nullopt, row.found) << row.given;
    }
}

TEST_F(NamedQueries, SingleChangesWriteTheirPropertyOnly)
{
    using Write = std::function<std::optional<ZPError>(ZPRPackages&)>;
    // The rows run one after another on the same store and build on each other: the second rating
    // replaces 4 by 2, and the two wishlist rows swap which package is on the list.
    const struct {
        const char* name;
        Write write;
        const char* identifier;
        const char* property;
        Value expected;
    } rows[] = {
        { "rating", [](auto& p) { return p.setRating("com.c.theme", 4); }, "com.c.theme", "myRating", Value(std::int64_t(4)) },
        { "rating again", [](auto& p) { return p.setRating("com.c.theme", 2); }, "com.c.theme", "myRating", Value(std::int64_t(2)) },
        { "wishlisted", [](auto& p) { return p.setWishlisted("com.a.tweak", true); }, "com.a.tweak", "isInWishlist", Value(true) },
        { "off the wishlist", [](auto& p) { return p.setWishlisted("com.c.theme", false); }, "com.c.theme", "isInWishlist", Value(false) },
        { "bought through a source", [](auto& p) { return p.setPaidThroughSileo("com.d.percent"); }, "com.d.percent", "isPaidThroughSileo",
            Value(true) },
    };
    for (const auto& row : rows) {
        // The expected state is taken anew before each write, because earlier rows have already
        // changed the store. One property is then patched in, and the full dictionaries of all
        // packages are compared, so a write that touches another field or another package is
        // noticed.
        std::map<std::string, Dictionary> expected;
        for (const auto& package : packages.allPackages(true))
            expected[package.identifier] = package.toDictionary();
        ASSERT_TRUE(expected.count(row.identifier)) << row.name;
        expected[row.identifier][row.property] = row.expected;

        EXPECT_FALSE(row.write(packages)) << row.name;

        std::map<std::string, Dictionary> after;
        for (const auto& package : packages.allPackages(true))
            after[package.identifier] = package.toDictionary();
        // Looking up an identifier with after[...] inserts an empty dictionary when there is none,
        // so the sizes have to be compared before the loop does its look-ups.
        EXPECT_EQ(after.size(), expected.size()) << row.name << ": no package added or removed";
        for (const auto& [identifier, values] : expected)
            EXPECT_TRUE(after[identifier] == values) << row.name << ": " << identifier;
    }
    // The sum of the two wishlist rows: com.a.tweak was put on the list and com.c.theme taken off.
    EXPECT_EQ(identifiersOf(packages.wishlistedPackages()), std::vector<std::string> { "com.a.tweak" });
}

TEST_F(NamedQueries, ScreenshotsAndTheirFiles)
{
    // The addresses are in descending order on purpose: sorting them on the way into the store
    // would change the list and fail the test.
    const std::vector<std::string> addresses { "https://shots.example.org/2.png", "https://shots.example.org/1.png" };
    const std::vector<std::string> paths { "/cache/com.c.theme-1.png", "/cache/com.c.theme-2.png" };
    ASSERT_FALSE(packages.setScreenshots("com.c.theme", addresses, paths));
    auto theme = packages.packageWithIdentifier("com.c.theme");
    EXPECT_EQ(theme->screenshots, addresses) << "kept in the order given";
    EXPECT_EQ(theme->screenshotsLocalPaths, paths);

    ASSERT_FALSE(packages.clearScreenshotsLocalPaths("com.c.theme"));
    // The package is fetched again after each write, so the expectations look at what was stored
    // and not at the object read earlier.
    theme = packages.packageWithIdentifier("com.c.theme");
    EXPECT_EQ(theme->screenshots, addresses) << "the addresses stay for the next download";
    EXPECT_TRUE(theme->screenshotsLocalPaths.empty());

    // The paths were cleared just above and are set once more, because otherwise it could not be
    // seen that clearScreenshots() leaves them alone.
    ASSERT_FALSE(packages.setScreenshots("com.c.theme", addresses, paths));
    ASSERT_FALSE(packages.clearScreenshots("com.c.theme"));
    theme = packages.packageWithIdentifier("com.c.theme");
    EXPECT_TRUE(theme->screenshots.empty());
    EXPECT_EQ(theme->screenshotsLocalPaths, paths);
}

TEST_F(NamedQueries, ChangesOfAPackageThatIsNotStoredFailAndAddNothing)
{
    // These calls return an optional error, so true means that the change was refused. The reads
    // at the end confirm that no row was created and that the wishlist and purchase lists are
    // those of the fixture.
    const std::string missing = "com.missing";
    EXPECT_TRUE(packages.setRating(missing, 5));
    EXPECT_TRUE(packages.setWishlisted(missing, true));
    EXPECT_TRUE(packages.setScreenshots(missing, { "https://a/" }, { "/a" }));
    EXPECT_TRUE(packages.clearScreenshotsLocalPaths(missing));
    EXPECT_TRUE(packages.clearScreenshots(missing));
    // A purchase may name a package the sources no longer list: nothing to mark, nothing wrong.
    EXPECT_FALSE(packages.setPaidThroughSileo(missing));
    EXPECT_FALSE(packages.packageWithIdentifier(missing));
    EXPECT_EQ(packages.allPackages(true).count(), 6u);
    EXPECT_EQ(identifiersOf(packages.wishlistedPackages()), std::vector<std::string> { "com.c.theme" });
    EXPECT_EQ(identifiersOf(packages.packagesPaidThroughSileo()), (std::vector<std::string> { "com.a.tweak", "com.c.theme" }));
}

TEST_F(NamedQueries, CydiaStorePurchasesReplaceTheOldOnes)
{
    // Signing in: exactly the stored ones of the account's list are marked, the earlier mark goes.
    ASSERT_FALSE(packages.setPaidThroughCydia({ "com.d.percent", "com.missing", "com.a.tweak", "com.a.tweak" }));
    EXPECT_EQ(identifiersOf(packages.packagesPaidThroughCydia()), (std::vector<std::string> { "com.a.tweak", "com.d.percent" }));
    EXPECT_FALSE(packages.packageWithIdentifier("com.missing"));

    // Signing out clears every mark.
    ASSERT_FALSE(packages.clearPaidThroughCydia());
    EXPECT_TRUE(packages.packagesPaidThroughCydia().empty());
    EXPECT_FALSE(packages.clearPaidThroughCydia()) << "clearing nothing is no failure";
}

TEST(NamedQueriesWithoutStore, ListsAreEmptyAndChangesFail)
{
    // Set explicitly so that the test does not depend on what ran before it. Reads answer with
    // empty results and writes with an error. That includes setPaidThroughSileo(), which reports
    // success for an unknown package as long as there is a store.
    ObjectStore::setDefaultStore(nullptr);
    ZPRPackages packages;
    EXPECT_TRUE(packages.allPackages(true).empty());
    EXPECT_TRUE(packages.packagesByMaintainer("Jane", true).empty());
    EXPECT_TRUE(packages.searchPackages("a", ZPRPackages::SearchMatch::Anywhere, true).empty());
    EXPECT_FALSE(packages.packageWithIdentifierIgnoringCase("a"));
    EXPECT_TRUE(packages.setRating("a", 3));
    EXPECT_TRUE(packages.setWishlisted("a", true));
    EXPECT_TRUE(packages.setPaidThroughSileo("a"));
    EXPECT_TRUE(packages.setPaidThroughCydia({ "a" }));
}

} // namespace
} // namespace tessaline
