#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "engine/apt/ZPAPTManager.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

using List = std::vector<std::string>;

TEST(DryRunParse, SectionsFeedTheSixLists)
{
    struct Row {
        const char* name;
        const char* queue;
        const char* output;
        List downloads, depends, removes, upgrades, installs, incompatible;
    } rows[] = {
        { "no section", "a b-", "Reading package lists...\nE: nothing\n", { "a" }, {}, { "b" }, {}, {}, {} },
        { "a version in the queue", "a=1.0-1", "", { "a" }, {}, {}, {}, {}, {} },
        { "NEW over two indented lines", "a",
            "Building dependency tree...\nThe following NEW packages will be installed:\n  a b c\n  d e\n1 upgraded, 5 newly installed\n",
            { "a", "b", "c", "d", "e" }, {}, {}, {}, { "a", "b", "c", "d", "e" }, {} },
        { "additional, NEW, upgraded and removed", "a",
            "The following additional packages will be installed:\n  b\nThe following packages will be REMOVED:\n  old\n"
            "The following NEW packages will be installed:\n  b\nThe following packages will be upgraded:\n  a\n"
            "1 upgraded, 1 newly installed, 1 to remove and 0 not upgraded.\nDo you want to continue? [Y/n] N\nAbort.\n",
            { "a", "b" }, { "b" }, { "old" }, { "a" }, { "b" }, {} },
        { "unmet dependencies", "x",
            "The following packages have unmet dependencies:\n"
            " x : Depends: y (>= 2.0) but it is not going to be installed\n"
            " z : Depends: w but it is not installable\n"
            "     Depends: v but it is not installable\n"
            " y : Depends: q but it is not installable\n"
            "E: Unable to correct problems, you have held broken packages.\n",
            { "x", "y" }, {}, {}, {}, { "y" }, { "z" } },
        { "a heading at the very end", "a", "The following NEW packages will be installed:", { "a" }, {}, {}, {}, {}, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto tree = ZPAPTManager::dependsTreeFromOutput(row.queue, row.output);
        EXPECT_EQ(tree.downloads, row.downloads);
        EXPECT_EQ(tree.depends, row.depends);
        EXPECT_EQ(tree.removes, row.removes);
        EXPECT_EQ(tree.upgrades, row.upgrades);
        EXPECT_EQ(tree.installs, row.installs);
        EXPECT_EQ(tree.incompatible, row.incompatible);
    }
}

TEST(DryRunParse, ReasonsAndErrorsInAptsWords)
{
    const auto tree = ZPAPTManager::dependsTreeFromOutput("x z ghost",
        "The following packages have unmet dependencies:\n"
        " x : Depends: y (>= 2.0) but it is not going to be installed\n"
        " z : Depends: w but it is not installable\n"
        "     Depends: v but it is not installable\n"
        " y : Depends: q but it is not installable\n"
        "E: Unable to locate package ghost\n"
        "E: Unable to correct problems, you have held broken packages.\n"
        "E: Internal Error, ordering was unable to handle the media swap\n");
    EXPECT_EQ(tree.incompatible, (List { "z", "ghost" }));
    // Only the packages that stay unprocessable carry a reason; x's line named y, which installs.
    EXPECT_EQ(tree.reasons, (std::map<std::string, std::string> { { "z", "Depends: w but it is not installable\nDepends: v but it is not installable" },
                                { "ghost", "Unable to locate package ghost" } }));
    EXPECT_EQ(tree.errors, (List { "Unable to locate package ghost", "Unable to correct problems, you have held broken packages." }));

    const auto quiet = ZPAPTManager::dependsTreeFromOutput("a", "The following NEW packages will be installed:\n  a\n"
                                                                "E: Internal Error, ordering was unable to handle the media swap\n");
    EXPECT_TRUE(quiet.errors.empty()) << "the line every dry run ends with is no error of the queue";
    EXPECT_TRUE(quiet.incompatible.empty());
}

TEST(DryRunParse, EmptyQueueRunsNothingAndCallsNoBlock)
{
    bool called = false;
    auto tree = ZPAPTManager::unmetDependenciesForPackages("", [&](const APTDependsTree&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(tree.downloads.empty() && tree.removes.empty() && tree.depends.empty());
}

TEST(DryRunParse, NameMapCoversDownloadsAndRemoves)
{
    APTDependsTree tree;
    tree.downloads = { "a", "b" };
    tree.removes = { "c", "a" };
    ZPAPTManager::setPackageNamesForKeysUsingTree(tree, [](const std::string& identifier) -> std::optional<std::string> {
        if (identifier == "a")
            return "Package A";
        return std::nullopt;
    });
    EXPECT_EQ(ZPAPTManager::packageNamesForKeys(), (std::map<std::string, std::string> { { "a", "Package A" }, { "b", "b" }, { "c", "c" } }));
}

} // namespace


namespace {

TEST(DryRunParse, NameMapReadsTheDatabaseCaseInsensitively)
{
    test::TemporaryFolder folder;
    StoreConfiguration configuration;
    configuration.path = folder.file("default.realm");
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened)) << std::get<ZPError>(opened).localizedDescription;
    auto store = std::get<std::shared_ptr<ObjectStore>>(opened);
    ZPRPackage named;
    named.identifier = "com.example.tweak";
    named.name = "Example Tweak";
    ZPRPackage unnamed;
    unnamed.identifier = "com.example.bare";
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.add(named);
        t.add(unnamed);
    }));
    ObjectStore::setDefaultStore(store);

    APTDependsTree tree;
    tree.downloads = { "Com.Example.Tweak", "absent" };
    tree.removes = { "com.example.bare" };
    ZPAPTManager::setPackageNamesForKeysUsingTree(tree);
    ObjectStore::setDefaultStore(nullptr);
    EXPECT_EQ(ZPAPTManager::packageNamesForKeys(), (std::map<std::string, std::string> {
                                                       { "Com.Example.Tweak", "Example Tweak" }, { "absent", "absent" }, { "com.example.bare", "com.example.bare" } }));
}

} // namespace
