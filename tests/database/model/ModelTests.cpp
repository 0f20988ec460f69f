/*
 * Checks the model classes twice over: first by themselves (derived values such as the free flag,
 * icon path and file location, and the schemas' keys and defaults), then by writing objects to a
 * store in a temporary folder and reading them back. The round trips rest on visitProperties,
 * which hands a callback the name and typed member of an object's properties, so the helpers here
 * can fill and compare objects without listing their fields. A write returns a value that is false
 * on success and true on failure, hence the ASSERT_FALSE around store writes. Tests share no
 * state, since those that need a store open their own.
 */
#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSearchHistory.h"
#include "database/model/ZPRSource.h"
#include "support/TemporaryFolder.h"
#include "support/DatabaseStore.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessaline {
namespace {

// An object whose every property has a value: texts are `prefix` and the property's name, flags
// `flag`, numbers and dates follow the name's length, lists the name followed by each of
// `elements`.
template<typename Object>
Object withEveryProperty(const std::string& prefix, const std::vector<std::string>& elements, bool flag = true)
{
    // The callback takes its member by reference, so assigning to it fills this object. The type
    // of the member picks the branch at compile time, and a member of a type not listed keeps the
    // value it was constructed with. That is why callers set object lists such as
    // availableVersions by hand.
    Object object;
    Object::visitProperties(object, [&](const char* name, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        // With prefix "text of " the property name becomes "text of name". An integer takes the
        // length of its own name, so tweakCompatibleStatus becomes 21, or -21 when the flag is
        // false; the length is cast to a signed type before it is multiplied so that the negative
        // value is right.
        if constexpr (std::is_same_v<Member, std::optional<std::string>> || std::is_same_v<Member, std::string>)
            member = prefix + name;
        else if constexpr (std::is_same_v<Member, std::optional<bool>>)
            member = flag;
        else if constexpr (std::is_same_v<Member, std::optional<std::int64_t>>)
            member = std::int64_t(std::string(name).size()) * (flag ? 1 : -1);
        else if constexpr (std::is_same_v<Member, std::optional<Date>>)
            member = Date { 1700000000.5 + std::string(name).size() * (flag ? 1 : -1) };
        else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
            // Drops anything the constructor put in, so the list holds exactly the given elements.
            // An empty element stays empty instead of gaining the property's name, which lets
            // callers check that empty entries keep their place in a list.
            member.clear();
            for (const auto& element : elements)
                member.push_back(element.empty() ? element : std::string(name) + " " + element);
        }
    });
    return object;
}

// Shorthand for the package case with the flag left at true.
ZPRPackage packageWithEveryProperty(const std::string& prefix, const std::vector<std::string>& elements)
{
    return withEveryProperty<ZPRPackage>(prefix, elements);
}

// The names of the properties of `stored` that differ from those of `written`.
template<typename Object>
std::vector<std::string> differingProperties(const Object& written, const Object& stored)
{
    std::vector<std::string> differing;
    // Pairs properties by visiting the second object once for each property of the first, and
    // matching on the name. The type test has to be `if constexpr`: the inner callback is
    // instantiated for pairs of unlike types too, and those need not have an operator== between
    // them.
    Object::visitProperties(written, [&](const char* name, const auto& member) {
        Object::visitProperties(stored, [&](const char* storedName, const auto& other) {
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::decay_t<decltype(other)>>) {
                if (std::string(name) == storedName && !(member == other))
                    differing.push_back(name);
            }
        });
    });
    return differing;
}

// Turns the list of names into one text, so that a failed comparison with "" prints which
// properties differ. The names "a" and "b" give "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// An absent price, an empty one, "0", "0.00" and the word "free" in any of the tried letter cases
// count as free. The match is on the text and not on its numeric value: "0.0" is not free, and
// neither is " free" with its leading space.
TEST(ZPRPackageModel, IsFree)
{
    const struct {
        std::optional<std::string> price;
        bool free;
    } rows[] = {
        { std::nullopt, true }, { "", true }, { "0", true }, { "0.00", true }, { "free", true }, { "FREE", true }, { "Free", true },
        { "0.0", false }, { "Paid", false }, { "1.99", false }, { "$0.99", false }, { " free", false },
    };
    for (const auto& row : rows) {
        ZPRPackage package;
        package.price = row.price;
        EXPECT_EQ(package.isFree(), row.free) << row.price.value_or("<absent>");
    }
}

TEST(ZPRPackageModel, IconPathIsTheDigestOfTheIconAddressInTheIconCache)
{
    ZPRPackage package;
    package.iconURL = "https://repo.one/icon.png";
    // md5("https://repo.one/icon.png")
    EXPECT_EQ(package.iconPath("/root/var/mobile/Library/Application Support/Tessaline"),
        "/root/var/mobile/Library/Application Support/Tessaline/IconCache/437ce2bf6ca12bb2eedf59633dee8931.png");
    // A package with no icon address still gets a path, so callers cannot tell from the path alone
    // whether there is an icon.
    ZPRPackage noIcon;
    EXPECT_EQ(noIcon.iconPath("/x"), "/x/IconCache/d41d8cd98f00b204e9800998ecf8427e.png") << "the digest of an empty text";
}

TEST(ZPRPackageVersionModel, CreationAndDescription)
{
    // The expected fileLocation also says whether a version is created at all: std::nullopt there
    // means that the factory must return nothing, which happens when the location, file name or
    // version is absent. Otherwise exactly one slash joins location and file name, whichever side
    // brings it. A leading "./" is kept, a space becomes %20, and a percent sign is itself
    // escaped, so "%2B" turns into "%252B".
    const struct {
        std::optional<std::string> location, fileName, version;
        std::optional<std::string> fileLocation;
    } rows[] = {
        { "https://repo.one/", "debs/a_1.0_iphoneos-arm.deb", "1.0", "https://repo.one/debs/a_1.0_iphoneos-arm.deb" },
        { "https://repo.one", "debs/a.deb", "1.0", "https://repo.one/debs/a.deb" },
        { "https://repo.one/", "/debs/a.deb", "1.0", "https://repo.one/debs/a.deb" },
        { "https://repo.one/", "./debs/my tweak.deb", "1.0", "https://repo.one/./debs/my%20tweak.deb" },
        { "https://repo.one/", "pool/a_1.0%2B1.deb", "1.0", "https://repo.one/pool/a_1.0%252B1.deb" },
        { "https://repo.one/", std::nullopt, "1.0", std::nullopt },
        { std::nullopt, "a.deb", "1.0", std::nullopt },
        { "https://repo.one/", "a.deb", std::nullopt, std::nullopt },
    };
    for (const auto& row : rows) {
        auto version = ZPRPackageVersion::packageVersionWithSourceLocation(row.location, row.fileName, row.version);
        ASSERT_EQ(version.has_value(), row.fileLocation.has_value()) << row.fileName.value_or("<nil>");
        if (version) {
            EXPECT_EQ(version->fileLocation, row.fileLocation);
            EXPECT_EQ(version->source, row.location);
            EXPECT_EQ(version->version, row.version);
        }
    }
    auto version = ZPRPackageVersion::packageVersionWithSourceLocation("https://r/", "a.deb", "2.0");
    // The text has a comma after the version but none between the source and fileLocation parts.
    EXPECT_EQ(version->description(), "version: 2.0, source: https://r/ fileLocation: https://r/a.deb");
}

TEST(ZPRSourceModel, NewSourceIsNamedByItsLocation)
{
    auto source = ZPRSource::newSourceWithLocation("https://repo.one/");
    EXPECT_EQ(source.location, "https://repo.one/");
    EXPECT_EQ(source.name, "https://repo.one/");
    // Description and totalPackages start as a single space, not as empty or absent text.
    EXPECT_EQ(source.Description, " ");
    EXPECT_EQ(source.totalPackages, " ");
    EXPECT_EQ(source.isUsingInfoJson, false);
    ASSERT_TRUE(source.addingDate);
    // The date is held as text. Only its form is checked, and regex_match requires the whole text
    // to fit, so a trailing zone or fraction would fail.
    EXPECT_TRUE(std::regex_match(*source.addingDate, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << *source.addingDate;
    // A new source has row id 0; objects read from a store have a positive one, as the package
    // round trip below checks.
    EXPECT_EQ(source.rowId, 0);
}

TEST(DatabaseSchemaModel, KeysRequiredPropertiesAndDefaults)
{
    EXPECT_EQ(ZPRSource::schema().primaryKey, "location");
    EXPECT_EQ(ZPRPackage::schema().primaryKey, "identifier");
    // An empty primaryKey means that the class has none, so its objects cannot be told apart by a
    // key.
    for (const auto* schema : { &ZPRPackageVersion::schema(), &ZPRDeveloper::schema(), &ZPRSearchHistory::schema() })
        EXPECT_TRUE(schema->primaryKey.empty()) << schema->name;
    // A default of Value() means that the schema gives none. isInstalled and isHeld default to
    // false, while isUpdated, though also optional, has no default and so stays distinguishable
    // from false.
    const struct {
        const ClassSchema& schema;
        const char* property;
        bool optional;
        Value defaultValue;
    } rows[] = {
        { ZPRSource::schema(), "location", false, Value() },
        { ZPRSource::schema(), "hasEndpoint", true, Value() },
        { ZPRPackage::schema(), "identifier", false, Value() },
        { ZPRPackage::schema(), "isInstalled", true, Value(false) },
        { ZPRPackage::schema(), "isHeld", true, Value(false) },
        { ZPRPackage::schema(), "isUpdated", true, Value() },
        { ZPRPackage::schema(), "tweakCompatibleStatus", true, Value() },
        { ZPRPackage::schema(), "dpkgState", true, Value() },
        { ZPRDeveloper::schema(), "name", false, Value() },
        { ZPRDeveloper::schema(), "isFollowed", false, Value() },
        { ZPRDeveloper::schema(), "packagesCount", false, Value() },
        { ZPRSearchHistory::schema(), "date", false, Value() },
        { ZPRSearchHistory::schema(), "search", false, Value() },
    };
    for (const auto& row : rows) {
        const auto* property = row.schema.property(row.property);
        // Stops the test on an unknown property name before the pointer is dereferenced below.
        ASSERT_TRUE(property) << row.schema.name << "." << row.property;
        EXPECT_EQ(property->optional, row.optional) << row.schema.name << "." << row.property;
        EXPECT_EQ(property->defaultValue, row.defaultValue) << row.schema.name << "." << row.property;
    }
}

// Whatever properties the classes have, each comes back from the store as it was written: true
// and false flags, positive and negative numbers, texts, dates and lists; and written again
// over a stored object, each takes its new value.
TEST(DatabaseModel, EachPropertyOfAPackageAndASourceComesBackAsWritten)
{
    // Declared before the store handle, so it is destroyed after it.
    test::TemporaryFolder folder;
    auto store = test::openDatabaseStore(folder.file("default.store"));
    ASSERT_TRUE(store);
    // Both rounds write to the same store under the same keys: the first inserts and the second
    // updates. The texts change from "first ..." to "second ..." and the flags and integers flip
    // too, so a property that the update skipped would show its old value.
    for (const bool flag : { true, false }) {
        SCOPED_TRACE(flag ? "flags set" : "flags cleared");
        const std::string prefix = flag ? "first " : "second ";
        // The filled-in identifier would contain the prefix and differ between rounds, so it is
        // replaced with a fixed one; the source's location is fixed below for the same reason.
        auto package = withEveryProperty<ZPRPackage>(prefix, { prefix + "a", "", prefix + "b" }, flag);
        package.identifier = "com.example.every";
        package.availableVersions = { *ZPRPackageVersion::packageVersionWithSourceLocation("https://a/", prefix + "a.deb", prefix) };
        auto source = withEveryProperty<ZPRSource>(prefix, {}, flag);
        source.location = "https://every.example/";
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            t.addOrUpdate(package);
            t.addOrUpdate(source);
        }));

        auto storedPackage = store->objectForPrimaryKey<ZPRPackage>(Value(package.identifier));
        ASSERT_TRUE(storedPackage);
        EXPECT_EQ(joined(differingProperties(package, *storedPackage)), "") << "these package properties changed in the store";
        ASSERT_EQ(storedPackage->availableVersions.size(), 1u);
        EXPECT_EQ(storedPackage->availableVersions[0].fileLocation, package.availableVersions[0].fileLocation);
        auto storedSource = store->objectForPrimaryKey<ZPRSource>(Value(source.location));
        ASSERT_TRUE(storedSource);
        EXPECT_EQ(joined(differingProperties(source, *storedSource)), "") << "these source properties changed in the store";
    }
    // Still one of each after two writes, which shows that the second round updated the stored
    // objects instead of adding more.
    EXPECT_EQ(store->objects<ZPRPackage>().count(), 1u);
    EXPECT_EQ(store->objects<ZPRSource>().count(), 1u);
}

TEST(DatabaseModel, EveryPropertySurvivesTheStore)
{
    test::TemporaryFolder folder;
    auto store = test::openDatabaseStore(folder.file("default.store"));
    ASSERT_TRUE(store);

    // Every property gets a value that differs from its default.
    ZPRPackage package = packageWithEveryProperty("text of ", { "2", "1", "" });
    package.availableVersions = { *ZPRPackageVersion::packageVersionWithSourceLocation("https://b/", "b.deb", "2"),
        *ZPRPackageVersion::packageVersionWithSourceLocation("https://a/", "a.deb", "1") };
    // Only two fields are changed here, so the source also covers properties left absent:
    // hasErrors must come back as std::nullopt and not as false.
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a/");
    // 1234.25 has an exact binary form, so the equality check below needs no tolerance.
    source.lastrefresh = Date { 1234.25 };
    source.seeOriginalDepictions = false;
    ZPRSearchHistory search;
    search.date = Date { 99 };
    search.search = "tweak";
    ZPRDeveloper developer;
    developer.name = "dev";
    developer.packagesCount = 3;

    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.addOrUpdate(package);
        t.addOrUpdate(source);
        t.add(search);
        t.add(developer);
    }));

    auto storedPackage = store->objectForPrimaryKey<ZPRPackage>(Value(package.identifier));
    ASSERT_TRUE(storedPackage);
    ZPRPackage::visitProperties(package, [&](const char* name, const auto& member) {
        ZPRPackage::visitProperties(*storedPackage, [&](const char* storedName, const auto& stored) {
            // Members are compared only with their own type, as in differingProperties. The
            // package's list elements "2", "1", "" are deliberately unsorted, so a store that
            // reordered them would fail here.
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::decay_t<decltype(stored)>>) {
                if (std::string(name) == storedName) {
                    EXPECT_TRUE(member == stored) << name;
                }
            }
        });
    });
    EXPECT_GT(storedPackage->rowId, 0);

    auto storedSource = store->objectForPrimaryKey<ZPRSource>(Value("https://a/"));
    ASSERT_TRUE(storedSource);
    EXPECT_EQ(storedSource->lastrefresh, source.lastrefresh);
    EXPECT_EQ(storedSource->seeOriginalDepictions, false);
    EXPECT_EQ(storedSource->hasErrors, std::nullopt);
    EXPECT_EQ(storedSource->addingDate, source.addingDate);

    auto storedSearch = store->objects<ZPRSearchHistory>().first();
    ASSERT_TRUE(storedSearch);
    EXPECT_EQ(storedSearch->date, search.date);
    auto storedDeveloper = store->objects<ZPRDeveloper>("name = 'dev'").first();
    ASSERT_TRUE(storedDeveloper);
    EXPECT_EQ(storedDeveloper->packagesCount, 3);
    EXPECT_FALSE(storedDeveloper->isFollowed);

    // Changing an object read from the store and writing it back keeps one object.
    storedDeveloper->isFollowed = true;
    // ZPRDeveloper has no primary key, so the object written must be the one read from the store,
    // not the `developer` built above. The count of 1 shows that the update found its row without
    // a key.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(*storedDeveloper); }));
    EXPECT_EQ(store->objects<ZPRDeveloper>().count(), 1u);
    EXPECT_TRUE(store->objects<ZPRDeveloper>()[0].isFollowed);
}

TEST(DatabaseModel, RemovingASourcesVersionsTakesThemOutOfThePackages)
{
    test::TemporaryFolder folder;
    auto store = test::openDatabaseStore(folder.file("default.store"));
    ASSERT_TRUE(store);
    ZPRPackage package;
    package.identifier = "a";
    // The source address doubles as the version text, giving three versions of which the first and
    // last share a source.
    for (const char* source : { "https://one/", "https://two/", "https://one/" })
        package.availableVersions.push_back(*ZPRPackageVersion::packageVersionWithSourceLocation(source, "a.deb", source));
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove(store->objects<ZPRPackageVersion>("source = %@", { Value("https://one/") })); }));
    auto stored = store->objectForPrimaryKey<ZPRPackage>(Value("a"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->availableVersions.size(), 1u);
    EXPECT_EQ(stored->availableVersions[0].source, "https://two/");

    // Re-writing the package replaces its versions rather than piling them up.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(*stored); t.addOrUpdate(*stored); }));
    // The count covers all stored versions, not just those listed by the package, so it would also
    // reveal old versions left behind by either of the two rewrites.
    EXPECT_EQ(store->objects<ZPRPackageVersion>().count(), 1u);
}

// The typed path of bulk writes stores exactly what the dictionary path stores, defaults of
// absent values, packed lists, object lists and the narrow search rows included, and is refused
// as add() is.
TEST(DatabaseModel, FieldWritesStoreWhatDictionaryWritesStore)
{
    test::TemporaryFolder folder;
    auto viaValues = test::openDatabaseStore(folder.file("values.store"));
    auto viaFields = test::openDatabaseStore(folder.file("fields.store"));
    ASSERT_TRUE(viaValues && viaFields);

    // The accented letter exercises text folding in the searches below, and the list elements
    // cover a short, an empty and a 300-character text.
    ZPRPackage full = packageWithEveryProperty("Text of \u00c9 ", { "2", "", std::string(300, 'x') });
    full.availableVersions = { *ZPRPackageVersion::packageVersionWithSourceLocation("https://b/", "b.deb", "2"),
        *ZPRPackageVersion::packageVersionWithSourceLocation("https://a/", "a.deb", "1") };
    ZPRPackage bare; // every optional value absent: the schema's defaults are stored
    ZPRPackage::visitProperties(bare, [&](const char*, auto& member) {
        // Picks out the members that can be emptied by whether they have a reset() function;
        // others keep their constructed value. The identifier is set after this loop so that the
        // loop cannot clear it.
        if constexpr (requires { member.reset(); })
            member.reset();
    });
    bare.identifier = "bare";
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a/");
    source.lastrefresh = Date { 1234.25 };
    ZPRDeveloper developer;
    developer.name = "dev";
    developer.packagesCount = 3;

    ASSERT_FALSE(viaValues->write([&](WriteTransaction& t) {
        t.add(full);
        t.add(bare);
        t.add(source);
        t.add(developer);
    }));
    // Inserts in the same order as the other store, because the objects are compared by position
    // below.
    ASSERT_FALSE(viaFields->write([&](WriteTransaction& t) {
        std::int64_t row = 0;
        EXPECT_FALSE(t.insertFields(full, &row));
        // Must be checked before the next insert, which would move lastRowId() on. The package
        // brings two version objects with it, and the id must still be the package's own.
        EXPECT_EQ(row, t.lastRowId());
        EXPECT_FALSE(t.insertFields(bare));
        EXPECT_FALSE(t.insertFields(source));
        EXPECT_FALSE(t.insertFields(developer));
    }));

    for (const char* className : { ZPRPackage::className(), "ZPRPackageVersion", ZPRSource::className(), ZPRDeveloper::className() }) {
        const auto expected = viaValues->objects(className);
        const auto stored = viaFields->objects(className);
        // Stops the test if the counts differ, so the loop below does not index past the shorter
        // result.
        ASSERT_EQ(stored.count(), expected.count()) << className;
        for (std::size_t i = 0; i < expected.count(); ++i)
            EXPECT_TRUE(stored.at(i)->values == expected.at(i)->values) << className << " object " << i;
    }
    // Found by searches that read the narrow rows (folded text, mirrored values).
    for (const auto& store : { viaValues, viaFields }) {
        // [cd] ignores case and accents, so "text of e name" finds the stored "Text of É name".
        // The bare package has no name and does not match, which leaves one result.
        EXPECT_EQ(store->objects<ZPRPackage>("name CONTAINS[cd] %@", { Value("text of e name") }).count(), 1u);
        // 21 is the length of the name tweakCompatibleStatus, the value that the fill helper
        // stored.
        EXPECT_EQ(store->objects<ZPRPackage>("name CONTAINS[cd] %@ AND tweakCompatibleStatus = 21", { Value("TEXT OF") }).count(), 1u);
    }

    // A primary key already stored is refused, and nothing of the write is kept.
    ZPRPackage other;
    other.identifier = "other";
    // The callback returns nothing and carries on after the refused insert, yet the write as a
    // whole must report failure. The first insert is accepted at the time and then undone, leaving
    // the two packages stored earlier.
    auto failure = viaFields->write([&](WriteTransaction& t) {
        EXPECT_FALSE(t.insertFields(other));
        EXPECT_TRUE(t.insertFields(bare));
    });
    ASSERT_TRUE(failure);
    EXPECT_FALSE(viaFields->objectForPrimaryKey<ZPRPackage>(Value("other")));
    EXPECT_EQ(viaFields->objects<ZPRPackage>().count(), 2u);
}

} // namespace
} // namespace tessaline
