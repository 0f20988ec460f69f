/*
 * Checks how stanzas from repositories and from dpkg's status file become stored package records
 * and how the two sources are merged. A stanza goes through add() into one write transaction, a
 * status text is written to disk and read by a synchronisation run, and the tests then fetch the
 * record by its identifier and compare fields. Later tests point the process-wide device root at a
 * temporary folder, run real dpkg or plant unusual files there, and watch the log and the alerts.
 * Those tests also set the default store or the alert presenter, and put them back at their end
 * because other tests share them.
 */
#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "platform/DevicePackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "debian/ZPStanzaReader.h"
#include "platform/DeviceRoot.h"
#include "platform/UserPrompts.h"
#include "platform/FileSystem.h"
#include "support/TemporaryFolder.h"
#include "support/DatabaseStore.h"
#include "support/MainLoop.h"
#include "support/StatusFile.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {
namespace {

using test::checkStatusFileAndWait;

// Gives each test its own database, status file and folder of file lists below one temporary
// folder. The tests that do not use a device root hand these paths straight to the
// synchronisation.
class PackageRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = test::openDatabaseStore(folder.file("db.sqlite"));
        ASSERT_TRUE(store);
        // The file lists are written with ofstream, which does not create folders, so the folder
        // has to exist first.
        std::filesystem::create_directories(infoFolder());
    }

    // Stores one stanza as a refresh of the given source would. The system version is fixed at
    // 14.3, and the firmware ranges in the stanzas are chosen against it: "firmware (<< 12.0)"
    // rules the package out, "firmware (>= 12.0)" does not.
    void add(const Dictionary& stanza, const std::string& source, bool includeIncompatible = false, bool forStatus = false)
    {
        auto failure = store->write([&](WriteTransaction& transaction) {
            ZPPackageRecords::addOrUpdatePackageWithDescriptor(*store, transaction, stanza, includeIncompatible, source, forStatus, std::string("14.3"));
        });
        ASSERT_FALSE(failure);
    }

    // Identifiers are stored in lower case, so a stanza for "Com.Example.Tweak" has to be looked
    // up as "com.example.tweak".
    std::optional<ZPRPackage> package(const std::string& identifier) { return store->objectForPrimaryKey<ZPRPackage>(Value(identifier)); }

    std::string infoFolder() const { return folder.file("info"); }
    std::string statusPath() const { return folder.file("status"); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // following sync() reads it. An existing file is truncated and rewritten in place, not
    // replaced.
    void writeStatus(const std::string& text) { std::ofstream(statusPath(), std::ios::binary) << text; }
    void writeList(const std::string& identifier, const std::string& text) { std::ofstream(infoFolder() + "/" + identifier + ".list") << text; }
    // The optional date is what a newly installed package gets as its install date when no
    // readable file list supplies one.
    void sync(std::optional<Date> refreshDate = std::nullopt)
    {
        ASSERT_TRUE(ZPPackageRecords::synchroniseWithStatusFile(*store, statusPath(), infoFolder(), refreshDate));
    }

    // Declared before the store so that it is destroyed after it; the database file lies in this
    // folder.
    test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
};

// The trailing slash matters to the expected location of a download, which is this address
// followed directly by the stanza's Filename.
const char* kRepo = "https://repo.one/";
const char* kOtherRepo = "https://repo.two/";

TEST_F(PackageRecords, FieldMapping)
{
    // Field names are given in mixed case ("tag", "sileodepiction") because the mapping has to
    // find them regardless. Author and Maintainer are both present to show that Author wins.
    add({ { "Package", "Com.Example.Tweak" }, { "Version", "1.0" }, { "tag", "purpose::extension, cydia::commercial" },
            { "Essential", "YES" }, { "Author", "Ann Author <ann@example.org>" }, { "Maintainer", "Max <max@example.org>" },
            { "Filename", "debs/tweak.deb" }, { "Depends", "mobilesubstrate, firmware (>= 12.0)" },
            { "Conflicts", "old.tweak , (other)" }, { "sileodepiction", "https://d/s.json" }, { "Size", "1234" } },
        kRepo);
    auto p = package("com.example.tweak");
    ASSERT_TRUE(p);
    // The commercial tag, second in a list separated by commas, is what makes the package a paid
    // one.
    EXPECT_EQ(p->price, "Paid");
    EXPECT_EQ(p->isEssential, true);
    EXPECT_EQ(p->isUpdated, false) << "a package that is not installed has nothing to update, essential or not";
    EXPECT_EQ(p->maintainer, "Ann Author");
    EXPECT_EQ(p->contact, "ann@example.org");
    EXPECT_EQ(p->location, "https://repo.one/debs/tweak.deb");
    // Section and Name are absent from the stanza: the category falls back to a fixed word and the
    // name to the lower-case identifier.
    EXPECT_EQ(p->category, "Default");
    EXPECT_EQ(p->name, "com.example.tweak");
    EXPECT_EQ(p->size, "1234");
    EXPECT_EQ(p->iconURL, "http://cydia.saurik.com/icon@2x/com.example.tweak.png");
    EXPECT_EQ(p->sileoDepiction, "https://d/s.json");
    // Comes from the bare "mobilesubstrate" item among the dependencies. The second record below
    // has the same item with a version range and gets no action.
    EXPECT_EQ(p->postinstallaction, "respring");
    // Cut out of "firmware (>= 12.0)": a lower bound fills this field, while an upper bound such
    // as "<< 12.0" fills maxosversion.
    EXPECT_EQ(p->minosversion, "12.0");
    // The items are split at the comma, then blanks and parentheses at their ends are dropped:
    // "old.tweak " and " (other)" become "old.tweak" and "other".
    EXPECT_EQ(p->conflicts, (std::vector<std::string> { "old.tweak", "other" }));
    EXPECT_EQ(p->sourceLocation, kRepo);
    EXPECT_TRUE(p->initialDateStr && p->initialDateStr->size() == 16) << p->initialDateStr.value_or("");

    // The other side of the fallbacks: no Author or Maintainer gives "Generic" without a contact,
    // no commercial tag gives "Free", and a Section is taken over as the category.
    add({ { "Package", "plain" }, { "Version", "1" }, { "Depends", "mobilesubstrate (>= 0.9)" }, { "Section", "Tweaks" } }, kRepo);
    auto plain = package("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->maintainer, "Generic");
    EXPECT_FALSE(plain->contact);
    EXPECT_EQ(plain->price, "Free");
    EXPECT_EQ(plain->postinstallaction, "") << "a ranged substrate item is not the bare item";
    EXPECT_EQ(plain->category, "Tweaks");
    EXPECT_EQ(plain->size, "");
}

// Repositories write contacts as "Name <mail>": the name is stored without the blank before the
// bracket (or any other at its ends), from the control text of a local archive (the string
// parser, which splits the field itself and keeps the address under its own key) and from a
// Packages list (the streaming parser, whose field the record splits into name and address).
TEST_F(PackageRecords, ADevelopersNameIsStoredWithoutBlanksAroundIt)
{
    struct Case {
        const char* fields;
        const char* maintainer;
        const char* contact; // nullptr: none
    };
    // The cases cover a blank and a tab before the bracket, blanks around a name that has no
    // address, and Author taking precedence over Maintainer.
    const Case cases[] = {
        { "Maintainer: Audit Dev <audit@example.org>", "Audit Dev", "audit@example.org" },
        { "Author: Ann Author <ann@example.org>\nMaintainer: Max <max@example.org>", "Ann Author", "ann@example.org" },
        { "Maintainer: Tabbed Dev\t<tab@example.org>", "Tabbed Dev", "tab@example.org" },
        { "Maintainer:   Spaced Dev   ", "Spaced Dev", nullptr },
        { "Maintainer: Plain Dev", "Plain Dev", nullptr },
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // A new identifier for each case, and a different one for each parser, keeps the records
        // apart. With a shared identifier a later stanza would be merged into an existing record
        // and the test would see a mixture.
        const std::string text = "Package: names.one." + std::to_string(++number) + "\nVersion: 1.0\n" + c.fields + "\n";
        const auto stanzas = ZPParsingUtility::arrayFromPackagesFromString(text);
        ASSERT_FALSE(stanzas.empty());
        add(stanzas.front(), kRepo);
        auto fromControl = package("names.one." + std::to_string(number));
        ASSERT_TRUE(fromControl);
        // Just the name is checked on this path, since this parser has already moved the address
        // out of the field; the contact is checked for the streaming parser below.
        EXPECT_EQ(fromControl->maintainer, c.maintainer);

        const std::string list = folder.file("Packages-" + std::to_string(number));
        std::ofstream(list) << "Package: names.two." << number << "\nVersion: 1.0\n" << c.fields << "\n";
        // The callback stores the stanza as soon as it is handed over, which puts the record in
        // place before the look-up that follows.
        ZPParsingUtility::enumeratePackagesOfFileAtPath(list, [&](const Dictionary& stanza) { add(stanza, kRepo); });
        auto fromList = package("names.two." + std::to_string(number));
        ASSERT_TRUE(fromList);
        EXPECT_EQ(fromList->maintainer, c.maintainer);
        EXPECT_EQ(fromList->contact, c.contact ? std::optional<std::string>(c.contact) : std::nullopt);
    }
    // Every package of one developer is found by the name as the directory spells it.
    EXPECT_EQ(store->objects<ZPRPackage>("maintainer = %@", { Value("Audit Dev") }).count(), 2u);
}

TEST_F(PackageRecords, TheGreatestVersionWinsAndTheSourceStays)
{
    // Starts at 1.1 so that the following stanzas can be older (1.0, ignored entirely), newer
    // (1.2, taken over) and equal (1.2 again).
    add({ { "Package", "p" }, { "Version", "1.1" }, { "Name", "First" } }, kRepo);
    add({ { "Package", "p" }, { "Version", "1.0" }, { "Name", "Older" } }, kOtherRepo);
    EXPECT_EQ(package("p")->name, "First");
    EXPECT_EQ(package("p")->sourceLocation, kRepo);
    // The newer stanza comes from the second repository. Its name and version replace the stored
    // ones, but the record stays with the first source.
    add({ { "Package", "p" }, { "Version", "1.2" }, { "Name", "Newer" } }, kOtherRepo);
    auto p = package("p");
    EXPECT_EQ(p->name, "Newer");
    EXPECT_EQ(p->version, "1.2");
    EXPECT_EQ(p->sourceLocation, kRepo) << "only a dpkg-only record changes its source";
    EXPECT_EQ(p->hasNewVersion, true);
    // hasNewVersion describes the latest addition only: offering the stored version again sets it
    // back to false.
    add({ { "Package", "p" }, { "Version", "1.2" } }, kOtherRepo);
    EXPECT_EQ(package("p")->hasNewVersion, false);
    add({ { "Package", "" }, { "Version", "1" } }, kRepo);
    EXPECT_EQ(store->objects<ZPRPackage>().count(), 1u);
}

TEST_F(PackageRecords, IncompatiblePackagesAreSkippedUnlessAskedFor)
{
    // The range ends below 12.0 and the device is at 14.3. A source's stanza like this is skipped
    // without an error, so add() succeeds although no record appears.
    const Dictionary stanza { { "Package", "old" }, { "Version", "1" }, { "Depends", "firmware (<< 12.0)" } };
    add(stanza, kRepo);
    EXPECT_FALSE(package("old"));
    add(stanza, kRepo, /*includeIncompatible*/ true);
    ASSERT_TRUE(package("old"));
    EXPECT_EQ(package("old")->maxosversion, "12.0");
    const Dictionary other { { "Package", "old2" }, { "Version", "1" }, { "Depends", "firmware (<< 12.0)" } };
    // A stanza from dpkg describes something already on the device, so it is recorded even though
    // includeIncompatible is false.
    add(other, ZPPackageRecords::kDpkgSourceLocation, false, /*forStatus*/ true);
    EXPECT_TRUE(package("old2"));
}

TEST_F(PackageRecords, AnEmptyDpkgStatusShowsNoAvailableUpdates)
{
    // A fresh root: the source offers essential packages, dpkg knows none of them.
    writeStatus("");
    // Essential packages are used because that field must not turn a package that is merely
    // offered into an update. The first round creates the records, the second raises them from
    // 12.4 to 12.5.
    for (const char* identifier : { "base-files", "bash", "coreutils" })
        add({ { "Package", identifier }, { "Version", "12.4" }, { "Essential", "yes" } }, kRepo);
    sync();
    // A second refresh of the same source goes through the path for existing records.
    for (const char* identifier : { "base-files", "bash", "coreutils" })
        add({ { "Package", identifier }, { "Version", "12.5" }, { "Essential", "yes" } }, kRepo);
    sync();
    EXPECT_EQ(store->objects<ZPRPackage>("isUpdated = 1").count(), 0u);
    // A record left marked by an earlier version still counts as no update while not installed.
    ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
        transaction.update(ZPRPackage::className(), Value("bash"), Dictionary { { "isUpdated", true } });
    }));
    EXPECT_EQ(store->objects<ZPRPackage>(ZPRPackages::kUpdatesPredicate).count(), 0u);

    // Installed through dpkg at an older version, the same package is an update.
    writeStatus("Package: bash\nStatus: install ok installed\nVersion: 12.0\nEssential: yes\n");
    sync();
    add({ { "Package", "bash" }, { "Version", "12.6" }, { "Essential", "yes" } }, kRepo);
    EXPECT_EQ(store->objects<ZPRPackage>(ZPRPackages::kUpdatesPredicate).count(), 1u);
}

TEST_F(PackageRecords, DpkgRecordMovesToTheSourceThatOffersIt)
{
    // With no source offering it, the package is recorded under the pseudo source "DPKG". Such a
    // record is taken over by the first repository that offers the package, whereas a record that
    // already has a repository keeps it.
    writeStatus("Package: tool\nStatus: install ok installed\nVersion: 1.0\n");
    sync();
    ASSERT_EQ(package("tool")->sourceLocation, "DPKG");
    add({ { "Package", "tool" }, { "Version", "1.1" } }, kRepo);
    auto p = package("tool");
    EXPECT_EQ(p->sourceLocation, kRepo);
    // Remembers that the package was on the device before a source offered it.
    EXPECT_EQ(p->isInstalledUsingAnotherPM, true);
    EXPECT_EQ(p->isUpdated, true) << "1.1 is newer than the installed 1.0";
    EXPECT_EQ(p->hasNewVersion, true);
}

TEST_F(PackageRecords, StatusSynchronisationStates)
{
    // Nine stanzas, of which two may become records. Left out are the identifiers with the gsc.
    // and cy+ prefixes, firmware, the package tagged role::cydia, the stanzas without a Status or
    // a Package field, and the one of which only configuration files remain. Held.Tool uses
    // carriage returns before its line feeds, which must not end up in the values or hide the
    // empty line between stanzas.
    writeStatus("Package: gsc.wifi\nStatus: install ok installed\nVersion: 1\n\n"
                "Package: cy+os.ios\nStatus: install ok installed\nVersion: 14\n\n"
                "Package: firmware\nStatus: install ok installed\nVersion: 14\n\n"
                "Package: Profile\nStatus: install ok installed\nTag: role::cydia\nVersion: 1\n\n"
                "Package: NoStatus\nVersion: 1\n\n"
                "Status: install ok installed\nVersion: 1\n\n"
                "Package: Held.Tool\r\nStatus: hold ok installed\r\nVersion: 2.0\r\nTag: cydia::commercial\r\n\r\n"
                "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\n\n"
                "Package: half\nStatus: install ok unpacked\nVersion: 3\nEssential: yes\n");
    writeList("held.tool", "/usr/bin/held\n/usr/lib/held.dylib\n");
    // A folder in place of the file makes reading fail whatever the permissions of the user
    // running the test are. The package must still be recorded, with no files.
    std::filesystem::create_directories(infoFolder() + "/half.list"); // an unreadable file list
    const Date refresh { 1'700'000'000 };
    sync(refresh);

    EXPECT_EQ(store->objects<ZPRPackage>().count(), 2u);
    auto held = package("held.tool");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->isHeld, true);
    EXPECT_EQ(held->isInstalled, true);
    // The status file's spelling is kept for the name, although the identifier is stored in lower
    // case.
    EXPECT_EQ(held->name, "Held.Tool");
    EXPECT_EQ(held->price, "Paid");
    EXPECT_EQ(held->version, "2.0");
    // The text is split at line feeds, so the one at the end yields a last empty item: two paths
    // give three elements. The expected file lists in the other tests end the same way.
    EXPECT_EQ(held->installedFiles, (std::vector<std::string> { "/usr/bin/held", "/usr/lib/held.dylib", "" }));
    EXPECT_NE(held->installDate, refresh) << "the file list's date";
    auto half = package("half");
    ASSERT_TRUE(half);
    EXPECT_EQ(half->isEssential, true);
    // With no readable list to take a date from, the refresh date passed to the run is used.
    EXPECT_EQ(half->installDate, refresh);
    EXPECT_TRUE(half->installedFiles.empty());
    EXPECT_FALSE(package("gone"));
}

TEST_F(PackageRecords, DpkgsOwnStateIsKeptAndAHalfDonePackageNeedsRepair)
{
    // A Status value has three words: what is wanted, an error flag and the state. A package is
    // listed when the flag is "ok" and the state is neither config-files nor not-installed. Among
    // the listed ones, a state other than "installed" means that a repair is needed.
    const struct {
        const char* status;
        const char* state; // nullptr: not listed as installed
        bool needsRepair;
    } rows[] = {
        { "install ok installed", "installed", false },
        { "hold ok installed", "installed", false },
        { "install ok half-configured", "half-configured", true },
        { "install ok unpacked", "unpacked", true },
        { "install ok half-installed", "half-installed", true },
        { "install ok triggers-awaited", "triggers-awaited", true },
        { "install ok triggers-pending", "triggers-pending", true },
        { "install reinstreq half-configured", nullptr, false },
        { "deinstall ok config-files", nullptr, false },
        { "install ok not-installed", nullptr, false },
    };
    std::string status;
    // The row's index becomes the identifier, p0 to p9, which ties each stored record back to its
    // row in the loop below.
    for (size_t i = 0; i < std::size(rows); ++i)
        status += "Package: p" + std::to_string(i) + "\nStatus: " + rows[i].status + "\nVersion: 1.0\n\n";
    writeStatus(status);
    sync();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].status);
        auto stored = package("p" + std::to_string(i));
        // These rows must leave no record at all, since no source offers the packages either.
        if (!rows[i].state) {
            EXPECT_FALSE(stored);
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->isInstalled, true);
        EXPECT_EQ(stored->dpkgState, std::optional<std::string>(rows[i].state));
        EXPECT_EQ(stored->needsRepair(), rows[i].needsRepair);
    }

    // The state follows dpkg both ways, however little else of the stanza changes: a script that
    // fails on an upgrade leaves the same version half-configured, and a repair leaves it installed.
    for (const char* state : { "half-configured", "installed", "half-configured" }) {
        SCOPED_TRACE(state);
        writeStatus(std::string("Package: p0\nStatus: install ok ") + state + "\nVersion: 1.0\n\n");
        sync();
        ASSERT_TRUE(package("p0"));
        EXPECT_EQ(package("p0")->dpkgState, std::optional<std::string>(state));
        EXPECT_EQ(package("p0")->needsRepair(), std::string(state) != "installed");
    }

    // A source's record that dpkg forgets loses dpkg's state with its installed mark.
    add({ { "Package", "offered" }, { "Version", "2" } }, kRepo);
    writeStatus("Package: offered\nStatus: install ok half-configured\nVersion: 2\n\n");
    sync();
    EXPECT_TRUE(package("offered")->needsRepair());
    writeStatus("Package: p0\nStatus: install ok installed\nVersion: 1.0\n\n");
    sync();
    ASSERT_TRUE(package("offered"));
    EXPECT_EQ(package("offered")->isInstalled, false);
    EXPECT_EQ(package("offered")->dpkgState, std::nullopt);
    EXPECT_FALSE(package("offered")->needsRepair());
}

TEST_F(PackageRecords, StatusSynchronisationFollowsDpkg)
{
    // The source offers 1.1 and dpkg has 1.0. The record keeps the greater one as its version and
    // dpkg's as installedVersion, and the difference makes it an update.
    add({ { "Package", "tweak" }, { "Version", "1.1" } }, kRepo);
    writeStatus("Package: tweak\nStatus: install ok installed\nVersion: 1.0\n\n"
                "Package: only.dpkg\nStatus: install ok installed\nVersion: 5\n");
    const Date first { 1'600'000'000 };
    sync(first);
    auto tweak = package("tweak");
    EXPECT_EQ(tweak->isInstalled, true);
    EXPECT_EQ(tweak->isUpdated, true);
    EXPECT_EQ(tweak->version, "1.1");
    EXPECT_EQ(tweak->installedVersion, "1.0");
    EXPECT_EQ(tweak->sourceLocation, kRepo);
    EXPECT_EQ(tweak->installDate, first);

    // A later refresh date with the same status text. Had the run treated the package as newly
    // installed, the install date would have moved to this one.
    sync(Date { 1'650'000'000 });
    EXPECT_EQ(package("tweak")->installDate, first) << "an unchanged status keeps the install date";

    // Stored by an older run: removed on the next.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        ZPRPackage pseudo;
        pseudo.identifier = "cy+os.ios";
        t.add(pseudo);
    }));
    // dpkg now holds 1.2, which is newer than the 1.1 on offer, so the record's version rises to
    // 1.2 and the update mark goes. only.dpkg is no longer in the text; its record had no source
    // behind it and is removed.
    writeStatus("Package: tweak\nStatus: install ok installed\nVersion: 1.2\n");
    sync();
    tweak = package("tweak");
    EXPECT_EQ(tweak->version, "1.2");
    EXPECT_EQ(tweak->isUpdated, false);
    EXPECT_FALSE(package("only.dpkg")) << "dpkg forgot it and no source offers it";
    EXPECT_FALSE(package("cy+os.ios"));

    // tweak disappears from dpkg too, but its source keeps the record alive. Only the marks that
    // came from the installation are taken back.
    writeStatus("Package: other\nStatus: install ok installed\nVersion: 1\n");
    sync();
    tweak = package("tweak");
    ASSERT_TRUE(tweak) << "a source still offers it";
    EXPECT_EQ(tweak->isInstalled, false);
    EXPECT_EQ(tweak->isUpdated, false);
    EXPECT_EQ(tweak->isInstalledUsingAnotherPM, false);
}

TEST_F(PackageRecords, AChangedFileListIsReadAgain)
{
    // The status file stays as it is while the list grows from 5 to 10 bytes, so a run that looked
    // at the status alone would keep the old files.
    writeStatus("Package: a\nStatus: install ok installed\nVersion: 1\n");
    writeList("a", "/one\n");
    sync();
    EXPECT_EQ(package("a")->installedFiles, (std::vector<std::string> { "/one", "" }));
    writeList("a", "/one\n/two\n");
    sync();
    EXPECT_EQ(package("a")->installedFiles, (std::vector<std::string> { "/one", "/two", "" }));
}

TEST_F(PackageRecords, AFileListNamedWithItsArchitectureIsRead)
{
    // What dpkg writes for a package that may be installed for several architectures.
    writeStatus("Package: libc6\nStatus: install ok installed\nVersion: 2.36\nArchitecture: amd64\nMulti-Arch: same\n\n"
                "Package: tool\nStatus: install ok installed\nVersion: 1\nArchitecture: all\n\n");
    // There is no plain libc6.list, so the name with the architecture has to be tried. For tool
    // both forms exist with different contents, which shows which of the two is preferred.
    writeList("libc6:amd64", "/lib/x86_64-linux-gnu/libc.so.6\n");
    writeList("tool", "/usr/bin/tool\n");
    writeList("tool:all", "/not/this/one\n");
    sync();
    ASSERT_TRUE(package("libc6"));
    EXPECT_EQ(package("libc6")->installedFiles, (std::vector<std::string> { "/lib/x86_64-linux-gnu/libc.so.6", "" }));
    EXPECT_EQ(package("tool")->installedFiles, (std::vector<std::string> { "/usr/bin/tool", "" })) << "the plain name comes first";
}

TEST_F(PackageRecords, ASynchronisationThatFindsNothingChangedStillSeesEveryChange)
{
    // Once records and dpkg are in line, a run decides from the status file and the records'
    // change count alone. Each kind of change must still reach the records.
    writeStatus("Package: a\nStatus: install ok installed\nVersion: 1.0\n");
    writeList("a", "/one\n");
    sync();
    // The second run finds everything in line. The change count is taken after it, so a write by
    // the third run would show as a difference.
    sync();
    const auto changes = store->changeCount(ZPRPackage::className());
    sync();
    EXPECT_EQ(store->changeCount(ZPRPackage::className()), changes) << "nothing to write";

    // The status file rewritten in place at the same size, well within one tick of the clock.
    writeStatus("Package: a\nStatus: install ok installed\nVersion: 1.1\n");
    sync();
    EXPECT_EQ(package("a")->installedVersion, "1.1");
    // Brings records and file into line again, so that the next change is met by a run that could
    // otherwise take the short way. The same extra run stands before the change to isHeld below.
    sync();

    // A record changed by someone else (here: marked as not installed) is put right again.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update(ZPRPackage::className(), Value("a"), { { "isInstalled", Value(false) } }); }));
    sync();
    EXPECT_EQ(package("a")->isInstalled, true);

    // The same from a store opened anew, as at the next start of the application.
    sync();
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.update(ZPRPackage::className(), Value("a"), { { "isHeld", Value(true) } }); }));
    // The old store is let go before the same file is opened again. What the earlier run noted in
    // memory with that store cannot help now, so the record has to be corrected from what is on
    // disk.
    store.reset();
    store = test::openDatabaseStore(folder.file("db.sqlite"));
    ASSERT_TRUE(store);
    sync();
    EXPECT_EQ(package("a")->isHeld, false);

    // A package that dpkg gains, with its file list.
    writeList("b", "/two\n");
    writeStatus("Package: a\nStatus: install ok installed\nVersion: 1.1\n\nPackage: b\nStatus: install ok installed\nVersion: 2\n");
    sync();
    ASSERT_TRUE(package("b"));
    EXPECT_EQ(package("b")->installedFiles, (std::vector<std::string> { "/two", "" }));
}

// A start that finds the status file as the last run left it decides so from the file's bytes,
// not from its size and times alone, and never trusts a file it has not counted: a file
// rewritten in place at the same size with its time put back is read, and a forged one is still
// refused by the bounds.
TEST_F(PackageRecords, AStatusRewrittenAtTheSameSizeAndTimeIsReadOrRefusedAsAnyOther)
{
    std::vector<UserAlertRequest> alerts;
    // The presenter refers to the local vector, so it has to be removed before the test returns.
    UserPrompts::setPresenter({ nullptr, [&](const UserAlertRequest& request) { alerts.push_back(request); } });
    // More stanzas than the bound allows, each small; the real file is padded to the same size.
    std::string forged;
    // One stanza more than the limit of 100000. The text is about 5.7 million bytes, far below the
    // size limit of 64 MiB, so it is the count that refuses it.
    for (int index = 1; index <= 100001; ++index)
        forged += "Package: p" + std::to_string(index) + "\nStatus: install ok installed\nVersion: 1\n\n";
    // Pads the description so that the text has exactly as many bytes as the forged one. The 1
    // that is subtracted leaves room for the final line feed.
    auto real = [&](const std::string& version) {
        std::string text = "Package: real.one\nStatus: install ok installed\nVersion: " + version + "\nDescription: ";
        text += std::string(forged.size() - text.size() - 1, 'x') + "\n";
        return text;
    };
    // Changes the bytes and nothing else that is easily compared: the inode, the size and the
    // modification time are as before. The assertions at the end make sure that the test really
    // produces that situation.
    auto rewriteInPlace = [&](const std::string& text) {
        auto inode = [&] {
            struct stat info {};
            ::stat(statusPath().c_str(), &info);
            return info.st_ino;
        };
        const auto before = inode();
        const auto time = std::filesystem::last_write_time(statusPath());
        {
            // Opening for input and output does not truncate. The inner block closes the stream
            // before the time is put back; otherwise the flush on closing would set a new time.
            std::ofstream out(statusPath(), std::ios::binary | std::ios::in | std::ios::out);
            out.write(text.data(), std::streamsize(text.size()));
        }
        std::filesystem::last_write_time(statusPath(), time);
        ASSERT_EQ(inode(), before) << "rewritten in place";
        ASSERT_EQ(std::filesystem::file_size(statusPath()), forged.size());
    };
    writeStatus(real("1.0"));
    ASSERT_EQ(std::filesystem::file_size(statusPath()), forged.size());
    // Two runs, so that the rewrite below meets a run that has already found the file and the
    // records in line.
    sync();
    sync();
    ASSERT_EQ(package("real.one")->installedVersion, "1.0");

    rewriteInPlace(real("2.0"));
    sync();
    EXPECT_EQ(package("real.one")->installedVersion, "2.0") << "a change at the same size and time was missed";
    sync();

    rewriteInPlace(forged);
    // Run twice because a refused file must not be remembered as one that was read: the second run
    // has to refuse and log it again.
    for (int run = 0; run < 2; ++run) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ZPPackageRecords::synchroniseWithStatusFile(*store, statusPath(), infoFolder()));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("lists more than 100000 packages"), std::string::npos) << log;
    }
    EXPECT_TRUE(package("real.one")) << "the records follow the last status file read";
    EXPECT_FALSE(package("p1"));
    // Lets alerts that are still waiting for the main loop arrive while the vector exists, before
    // the presenter is removed.
    test::runMainLoopFor(0.05);
    UserPrompts::setPresenter({});
}

TEST_F(PackageRecords, MissingStatusFileChangesNothing)
{
    // A path with no file makes the run return false; it does not count as an empty list of
    // packages.
    EXPECT_FALSE(ZPPackageRecords::synchroniseWithStatusFile(*store, folder.file("none"), infoFolder()));
}

// Runs dpkg on a separate root and returns the value of std::system, which is 0 on success.
// Package scripts run without chroot, and a search path that lacks some of dpkg's programs is
// tolerated, so an ordinary test environment is enough. The root is put in single quotes and must
// not contain one itself.
int dpkg(const std::string& root, const std::string& arguments)
{
    const std::string command = "dpkg --root='" + root + "' --force-script-chrootless --force-bad-path " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

TEST_F(PackageRecords, DeviceRootFollowsRealDpkg)
{
    const std::string previousRoot = DeviceRoot::root();
    const std::string root = folder.file("device");
    // The root has to be set before seed(), which works on the current root. The default store is
    // set as well, because checkStatusFileAndWait() is given no store.
    DeviceRoot::setRoot(root);
    ASSERT_FALSE(DeviceRoot::seed());
    ObjectStore::setDefaultStore(store);

    // Builds a small real package, so that the status file and the file list come from dpkg itself
    // and not from text written by the test. The upper-case letters in its name check the
    // lower-case identifier once more.
    const std::string build = folder.file("build");
    std::filesystem::create_directories(build + "/DEBIAN");
    std::filesystem::create_directories(build + "/usr/share/sample");
    std::ofstream(build + "/DEBIAN/control") << "Package: Sample.Tool\nVersion: 1.0\nArchitecture: all\nMaintainer: Me <me@x.org>\nDescription: s\n";
    std::ofstream(build + "/usr/share/sample/a") << "hi\n";
    const std::string deb = folder.file("sample.deb");
    ASSERT_EQ(std::system(("dpkg-deb --root-owner-group -b '" + build + "' '" + deb + "' >/dev/null").c_str()), 0);

    // Not installed at any time, this record is there to show that synchronising after an
    // installation and a removal leaves a source's packages alone.
    add({ { "Package", "offered" }, { "Version", "2" } }, kRepo);
    ASSERT_EQ(dpkg(root, "-i '" + deb + "'"), 0);
    checkStatusFileAndWait();
    auto sample = package("sample.tool");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->sourceLocation, "DPKG");
    EXPECT_EQ(sample->maintainer, "Me");
    EXPECT_EQ(sample->contact, "me@x.org");
    // dpkg's list also names the folders of the package, so the test looks for the one file
    // instead of comparing the whole list.
    EXPECT_NE(std::find(sample->installedFiles.begin(), sample->installedFiles.end(), "/usr/share/sample/a"), sample->installedFiles.end());

    // Purging removes the configuration state too, so that no stanza with leftovers remains and
    // the record has to go.
    ASSERT_EQ(dpkg(root, "-P sample.tool"), 0);
    checkStatusFileAndWait();
    EXPECT_FALSE(package("sample.tool"));
    EXPECT_TRUE(package("offered"));

    ObjectStore::setDefaultStore(nullptr);
    DeviceRoot::setRoot(previousRoot);
}

TEST_F(PackageRecords, StatusFileLinkedToTheHostsRecordsNothing)
{
    const std::string previousRoot = DeviceRoot::root();
    const std::string root = folder.file("device");
    DeviceRoot::setRoot(root);
    ASSERT_FALSE(DeviceRoot::seed());
    const std::string hostStatus = folder.file("host-status");
    const std::string hostText = "Package: host.package\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n\n";
    std::ofstream(hostStatus) << hostText;
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    // Two ways to point out of the root: an absolute path, and one that climbs with more steps
    // than the folder is deep. Extra steps stop at the top of the file system, so both name the
    // same host file.
    for (const std::string& target : { hostStatus, "../../../../../../../../../.." + hostStatus }) {
        // A symbolic link cannot be created over an existing name. remove() takes away the link
        // itself and not the file it points to, so the host file survives the second round.
        std::filesystem::remove(status);
        std::filesystem::create_symlink(target, status);
        ZPPackageRecords::synchroniseWithStatusFile(*store, status, DeviceRoot::path(DeviceRoot::kDpkgInfo));
        EXPECT_FALSE(package("host.package")) << target;
    }
    // A link inside the root is the device's own business and is read.
    std::filesystem::remove(status);
    std::ofstream(root + "/var/lib/dpkg/status-real") << hostText;
    // An absolute target is resolved as the device would see it, from the device root. The same
    // kind of link is therefore accepted here, where the target exists below that root.
    std::filesystem::create_symlink("/var/lib/dpkg/status-real", status);
    EXPECT_TRUE(ZPPackageRecords::synchroniseWithStatusFile(*store, status, DeviceRoot::path(DeviceRoot::kDpkgInfo)));
    EXPECT_TRUE(package("host.package"));
    // The host file has to keep its text, which would show a write that went through the link.
    std::ifstream in(hostStatus);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), hostText);
    DeviceRoot::setRoot(previousRoot);
}

TEST_F(PackageRecords, NoStatusFileCompletesAtOnce)
{
    const std::string previousRoot = DeviceRoot::root();
    DeviceRoot::setRoot(folder.file("empty-device"));
    bool called = false;
    // The folder was never created, so there is no status file to read. The flag is a local
    // captured by reference and is checked with no wait in between, so the completion has to have
    // run inside the call.
    ZPPackageRecords::checkStatusFileWithCompletion([&] { called = true; });
    EXPECT_TRUE(called) << "on the caller's thread, before returning";
    DeviceRoot::setRoot(previousRoot);
}

// A package may leave a forged dpkg status in the device root. One far past what a device holds
// is refused before it is read whole or parsed: logged, shown once, the records kept as they
// were, and the store and the next status file work as before.
TEST_F(PackageRecords, AForgedGiantStatusIsRefusedAndTheRecordsStay)
{
    const std::string previousRoot = DeviceRoot::root();
    DeviceRoot::setRoot(folder.file("device"));
    ASSERT_FALSE(DeviceRoot::seed());
    ObjectStore::setDefaultStore(store);
    std::vector<UserAlertRequest> alerts;
    UserPrompts::setPresenter({ nullptr, [&](const UserAlertRequest& request) { alerts.push_back(request); } });
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    // Writes beside the status file and renames over it, so the name refers to a complete file at
    // any moment. A length other than 0 extends the file without writing data, which makes it long
    // at little cost.
    auto replaceStatus = [&](const std::function<void(std::ostream&)>& body, std::uint64_t length = 0) {
        const std::string next = status + "-new";
        {
            std::ofstream out(next, std::ios::binary | std::ios::trunc);
            body(out);
        }
        if (length)
            std::filesystem::resize_file(next, length); // the rest a hole
        std::filesystem::rename(next, status);
    };
    const std::string installed = "\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n";
    // A normal file is read first, so that there is a record that the refusals below must leave in
    // place.
    replaceStatus([&](std::ostream& out) { out << "Package: real.one" << installed; });
    checkStatusFileAndWait();
    ASSERT_TRUE(package("real.one"));

    struct Row {
        const char* name;
        std::function<void(std::ostream&)> body;
        std::uint64_t length;
        std::string reason;
    };
    // A million stanzas of 129 bytes, as a forger writes them; the file keeps the first
    // thousand and is as long as the million (a hole after them).
    auto forged = [&](std::ostream& out, int count) {
        char stanza[160];
        for (int index = 1; index <= count; ++index) {
            const int length = std::snprintf(stanza, sizeof stanza,
                "Package: forged.package.%07d\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\nDescription: forged %07d\n\n",
                index, index);
            out.write(stanza, length);
        }
    };
    // A million small stanzas fit under the size bound: the count refuses them.
    auto small = [&](std::ostream& out) {
        char stanza[80];
        for (int index = 1; index <= 1000000; ++index)
            out.write(stanza, std::snprintf(stanza, sizeof stanza, "Package: p%d\nStatus: install ok installed\nVersion: 1\n\n", index));
    };
    // The first row claims 129,000,000 bytes and is refused for its length; the reason in the log
    // gives both numbers. A length of 0 in the second row leaves the file as written.
    const Row rows[] = {
        { "a million packages in 129 MB", [&](std::ostream& out) { forged(out, 1000); }, 129000000, "holds 129000000 bytes, more than the 67108864" },
        { "a million small packages under 64 MiB", small, 0, "lists more than 100000 packages" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        replaceStatus(row.body, row.length);
        const auto size = std::filesystem::file_size(status);
        testing::internal::CaptureStderr();
        checkStatusFileAndWait();
        const std::string log = testing::internal::GetCapturedStderr();
        // Named by its device path: the user's own folders stay out of what is shown.
        EXPECT_NE(log.find(std::string("The dpkg status file is not read: The file ") + DeviceRoot::kDpkgStatus + " " + row.reason), std::string::npos) << log;
        // The position of the row equals the number of alerts shown by earlier rows, since each
        // row adds exactly one. The loop variable has to be a reference for this, because the
        // subtraction needs an address inside the array.
        const size_t shownBefore = size_t(&row - rows);
        // The alert arrives through the main loop, so the test runs the loop until one more has
        // come, for at most 60 seconds.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return alerts.size() > shownBefore; }, 60)) << "the refusal was not shown";
        EXPECT_EQ(alerts.back().title, "Installed packages not read");
        EXPECT_NE(alerts.back().message.find(row.reason), std::string::npos) << alerts.back().message;
        EXPECT_TRUE(package("real.one")) << "the records follow the last status file read";
        EXPECT_FALSE(package("forged.package.0000001"));
        EXPECT_FALSE(package("p1"));
        // Shown once; each new start of the synchronisation logs it again.
        EXPECT_FALSE(ZPPackageRecords::synchroniseWithStatusFile(*store, DeviceRoot::location(DeviceRoot::kDpkgStatus), DeviceRoot::location(DeviceRoot::kDpkgInfo)));
        test::runMainLoopFor(0.05);
        EXPECT_EQ(alerts.size(), shownBefore + 1);
        // The device's own packages are not written into it either, and the file is left as it is.
        if (row.length) {
            const auto error = DevicePackages::synchronize();
            ASSERT_TRUE(error);
            EXPECT_NE(error->localizedDescription.find("holds more than 67108864 bytes"), std::string::npos) << error->localizedDescription;
        }
        // Compared with the size taken before the run, so neither the synchronisation nor the
        // attempt to write the device's packages has cut or extended the file.
        EXPECT_EQ(std::filesystem::file_size(status), size);
    }

    // The store still opens, and a real status file is read again.
    EXPECT_TRUE(test::openDatabaseStore(folder.file("db.sqlite")));
    replaceStatus([&](std::ostream& out) { out << "Package: real.one" << installed << "\nPackage: other.two" << installed; });
    checkStatusFileAndWait();
    EXPECT_TRUE(package("real.one"));
    EXPECT_TRUE(package("other.two"));

    UserPrompts::setPresenter({});
    ObjectStore::setDefaultStore(nullptr);
    DeviceRoot::setRoot(previousRoot);
}

// A package may plant dpkg file lists in the device root that are no lists: 16 installed
// packages whose lists are hard links to one sparse file of 100 MiB. The start's
// synchronisation refuses them from their status alone (nothing of them is read or stored),
// names each package in the log, escaped, and reads the other packages' lists as before.
TEST_F(PackageRecords, FileListsLinkedToOneHugeSparseFileAreRefusedAndTheOthersRead)
{
    const std::string previousRoot = DeviceRoot::root();
    const std::string root = folder.file("device");
    DeviceRoot::setRoot(root);
    ASSERT_FALSE(DeviceRoot::seed());
    ObjectStore::setDefaultStore(store);
    const std::string info = root + DeviceRoot::kDpkgInfo;
    std::filesystem::create_directories(info);
    const std::string installed = "\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n\n";
    // Holds an escape character and is otherwise lower case, so the same string serves as the name
    // in the status file, as the file name of the list and as the key of the record.
    const std::string escapedName = "hostile.16\x1b[2j";
    auto hostileName = [&](int index) { return index == 16 ? escapedName : "hostile." + std::to_string(index); };

    // Before: every package with an honest list, the hostile ones among them.
    std::string status = "Package: honest.one" + installed + "Package: honest.two" + installed;
    // All 16 get an ordinary list first. Their records hold a path before the lists are exchanged,
    // so the empty lists expected later prove that old contents are dropped.
    for (int index = 1; index <= 16; ++index)
        status += "Package: " + hostileName(index) + installed;
    std::ofstream(root + DeviceRoot::kDpkgStatus, std::ios::binary) << status;
    std::ofstream(info + "/honest.one.list") << "/usr/bin/one\n";
    std::ofstream(info + "/honest.two.list") << "/usr/bin/two\n/usr/lib/two.so\n";
    for (int index = 1; index <= 16; ++index)
        std::ofstream(info + "/" + hostileName(index) + ".list") << "/usr/bin/before\n";
    checkStatusFileAndWait();
    ASSERT_TRUE(package("hostile.1"));
    ASSERT_EQ(package("hostile.1")->installedFiles, (std::vector<std::string> { "/usr/bin/before", "" }));

    // The attack: one file of 100 MiB, all of it a hole, under the 16 lists' names.
    const std::string sparse = root + "/var/tmp/huge";
    {
        // ftruncate sets the length to 104,857,600 bytes without writing any, so the file costs
        // next to no disk space.
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
        ::close(fd);
    }
    for (int index = 1; index <= 16; ++index) {
        const std::string list = info + "/" + hostileName(index) + ".list";
        // A hard link cannot be made over an existing name, so the ordinary list goes first.
        std::filesystem::remove(list);
        std::filesystem::create_hard_link(sparse, list);
    }
    // Appending a package changes the status file as well as the lists, and shows that a new
    // package is still picked up beside the refused ones.
    std::ofstream(root + DeviceRoot::kDpkgStatus, std::ios::binary | std::ios::app) << "Package: honest.three" << installed;
    std::ofstream(info + "/honest.three.list") << "/usr/bin/three\n";

    testing::internal::CaptureStderr();
    checkStatusFileAndWait();
    const std::string log = testing::internal::GetCapturedStderr();

    for (int index = 1; index <= 16; ++index) {
        auto hostile = package(hostileName(index));
        ASSERT_TRUE(hostile) << index;
        EXPECT_EQ(hostile->isInstalled, true) << index;
        // The package stays installed. Only its files are lost, as dpkg's status and the file list
        // are judged separately.
        EXPECT_TRUE(hostile->installedFiles.empty()) << index << ": a refused list leaves the record without files";
    }
    EXPECT_EQ(package("honest.one")->installedFiles, (std::vector<std::string> { "/usr/bin/one", "" }));
    EXPECT_EQ(package("honest.two")->installedFiles, (std::vector<std::string> { "/usr/bin/two", "/usr/lib/two.so", "" }));
    ASSERT_TRUE(package("honest.three"));
    EXPECT_EQ(package("honest.three")->installedFiles, (std::vector<std::string> { "/usr/bin/three", "" }));

    // 17 names are the 16 lists and the file they were linked from.
    EXPECT_NE(log.find("The file list of the package hostile.1 is not read: it is linked under 17 names"), std::string::npos) << log;
    EXPECT_NE(log.find("The file list of the package hostile.16\\x1b[2j is not read"), std::string::npos) << log;
    // The name contains the raw escape byte, and the log must show it as the four characters of
    // its hexadecimal form, so no terminal acts on it.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the package's name reaches the log escaped";

    // Nothing of the 1.6 GB the lists claim reached the store.
    std::uint64_t stored = std::filesystem::file_size(folder.file("db.sqlite"));
    // Recent writes may still be in SQLite's write-ahead log, so its size is added before the
    // comparison with 4 MiB.
    if (std::filesystem::exists(folder.file("db.sqlite-wal")))
        stored += std::filesystem::file_size(folder.file("db.sqlite-wal"));
    EXPECT_LT(stored, 4u << 20);

    ObjectStore::setDefaultStore(nullptr);
    DeviceRoot::setRoot(previousRoot);
}

// Every other way a planted list can be no list of a package's files: each is refused before
// or while it is read (never past its limits), the package keeps no files, the log says why,
// and the honest package beside it is read as before.
TEST_F(PackageRecords, PlantedFileListsThatAreNoListsAreRefused)
{
    const std::string previousRoot = DeviceRoot::root();
    const std::string root = folder.file("device");
    DeviceRoot::setRoot(root);
    ASSERT_FALSE(DeviceRoot::seed());
    ObjectStore::setDefaultStore(store);
    const std::string info = root + DeviceRoot::kDpkgInfo;
    std::filesystem::create_directories(info);
    const std::string victim = info + "/victim.list";
    // The target for the two kinds of link. It lies inside the device root, so it is the link that
    // has to be refused and not the place it leads to.
    std::ofstream(root + "/private") << "/a/private/line\n";

    auto linesOf = [](std::size_t count, const std::string& line) {
        std::string text;
        text.reserve(count * (line.size() + 1));
        for (std::size_t index = 0; index < count; ++index)
            text += line + "\n";
        return text;
    };
    auto write = [&](const std::string& text) { std::ofstream(victim, std::ios::binary) << text; };
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    // Each row breaks one rule and stays within the others where it matters. The sparse file has
    // 8,388,608 bytes, half the size limit. 330,000 lines of 53 bytes make 17,490,000, above
    // 16,777,216. 250,001 lines of 3 bytes are one line too many but just 750,003 bytes. The long
    // line has a slash and 4096 letters, one byte over the limit. A FIFO must be recognised before
    // it is opened for reading, which could wait for a writer.
    const Row rows[] = {
        { "a hard link to another file", [&] { std::filesystem::create_hard_link(root + "/private", victim); }, "it is linked under 2 names" },
        { "a link to another file", [&] { std::filesystem::create_symlink("/private", victim); }, "it is a link" },
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(victim.c_str(), 0644), 0); }, "it is not a regular file" },
        { "a sparse file under the size limit",
            [&] {
                write("/usr/bin/victim\n");
                // The first bytes are a valid list, so a check of the beginning alone would accept
                // the file; the hole after them is what gives it away.
                std::filesystem::resize_file(victim, 8 << 20);
            },
            "it is sparse (8388608 bytes long" },
        { "a file over the size limit", [&] { write(linesOf(330000, "/usr/share/victim/a-file-with-a-long-name-0123456789")); },
            "it holds 17490000 bytes, more than the 16777216 a list may hold" },
        { "too many lines", [&] { write(linesOf(250001, "/f")); }, "it holds more than 250000 lines" },
        { "a line longer than a path", [&] { write("/usr/bin/victim\n/" + std::string(4096, 'x') + "\n"); },
            "a line of it is longer than 4096 bytes" },
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++round;
        // The victim had an honest list first.
        std::filesystem::remove(victim);
        write("/usr/bin/victim\n");
        // The round serves as the version and is also part of the honest package's path, so a
        // record left over from the round before cannot pass for a fresh one.
        const std::string version = "\nStatus: install ok installed\nVersion: " + std::to_string(round) + "\nArchitecture: all\n\n";
        std::ofstream(root + DeviceRoot::kDpkgStatus, std::ios::binary) << "Package: victim" << version << "Package: honest" << version;
        std::ofstream(info + "/honest.list") << "/usr/bin/honest-" << round << "\n";
        checkStatusFileAndWait();
        ASSERT_TRUE(package("victim"));
        ASSERT_EQ(package("victim")->installedFiles, (std::vector<std::string> { "/usr/bin/victim", "" }));

        std::filesystem::remove(victim);
        row.plant();
        // The stanza for "next" is added so that the status file differs from the one just read.
        // Its record also shows that the run went on after the refused list.
        std::ofstream(root + DeviceRoot::kDpkgStatus, std::ios::binary) << "Package: victim" << version << "Package: honest" << version
                                                                           << "Package: next" << version;
        testing::internal::CaptureStderr();
        checkStatusFileAndWait();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("The file list of the package victim is not read: " + row.reason), std::string::npos) << log;
        ASSERT_TRUE(package("victim"));
        EXPECT_TRUE(package("victim")->installedFiles.empty());
        ASSERT_TRUE(package("next"));
        EXPECT_EQ(package("honest")->installedFiles, (std::vector<std::string> { "/usr/bin/honest-" + std::to_string(round), "" }));
    }
    // The private file has to be unchanged after all rounds, including the two that linked to it.
    std::ifstream in(root + "/private");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/a/private/line\n");

    ObjectStore::setDefaultStore(nullptr);
    DeviceRoot::setRoot(previousRoot);
}


// A refresh works its records out from stanzas read as views; every other reader hands the
// dictionary. Both give the same record, down to the dependency, item and contact fields cut
// from the field's text.
TEST(PackageRecordOfStanza, IsTheSameFromAViewAsFromTheDictionary)
{
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> dependencies, conflicts;
        std::optional<std::string> maintainer, contact, minimum, maximum;
        bool incompatible = false;
    };
    // The dependencies come out sorted and without repeats. In the first row "a |c (>= 1)" becomes
    // "a OR c(>=1)", the second a is dropped, and Pre-Depends is merged in. A bare firmware item
    // disappears while one with a range stays. Bytes that are not valid UTF-8 are replaced by
    // U+FFFD, which is the sequence EF BF BD in the expected text.
    const Row rows[] = {
        { "groups with blanks, line feeds, alternatives, repeats and firmware ranges",
            "Package: Dep.Test\nVersion: 2\nDepends: b, a |c (>= 1),\n a, firmware (>= 12.0), libfirmware-x\nPre-Depends: d, b\n"
            "Conflicts: z (<< 1), ,y\nMaintainer: A <a@x> B <b@y>\n",
            { "a", "a OR c(>=1)", "b", "d", "firmware(>=12.0)", "libfirmware-x" }, { "", "y", "z (<< 1" }, "A", "a@x B ", "12.0", std::nullopt },
        { "a firmware range that leaves the device out",
            "Package: old\nVersion: 1\nDepends: firmware (<< 13.0), firmware-sbin\nAuthor: Ann\nMaintainer: Max <m@x>\n",
            { "firmware(<<13.0)", "firmware-sbin" }, {}, "Ann", std::nullopt, std::nullopt, "13.0", true },
        { "firmware among alternatives and a bare firmware item",
            "Package: alt\nVersion: 1\nDepends: firmware, foo | firmware (>= 15.0)\nMaintainer: <only@mail>\n",
            { "foo OR firmware(>=15.0)" }, {}, "", "only@mail", "15.0", std::nullopt },
        { "no relations, no maintainer, an empty field and a trailing comma", "Package: p\nVersion: 1\nConflicts: x,\nDepends:\n",
            {}, { "x" }, "Generic", std::nullopt, std::nullopt, std::nullopt },
        { "invalid UTF-8 in a value", "Package: u\nVersion: 1\nMaintainer: J\xe9r\xf4me <j@x>\nDepends: a\xff\n",
            { "a\xEF\xBF\xBD" }, {}, "J\xEF\xBF\xBDr\xEF\xBF\xBDme", "j@x", std::nullopt, std::nullopt },
    };
    // Decides which rows are incompatible. "<< 13.0" leaves 14.3 out. "firmware (>= 15.0)" would
    // too, but in its row it is one of two alternatives, so the bound is recorded as the minimum
    // and the package still counts as compatible.
    const std::string device = "14.3";
    for (const auto& row : rows) {
        std::vector<Dictionary> dictionaries;
        ZPStanzaReader reader([&](Dictionary&& stanza) { dictionaries.push_back(std::move(stanza)); });
        reader.feed(row.text.data(), row.text.size());
        // None of the texts ends with an empty line, so finish() is needed to tell the reader that
        // the last stanza is complete.
        reader.finish();
        ASSERT_EQ(dictionaries.size(), 1u) << row.name;
        std::vector<ZPPackageRecords::StanzaRecord> viewed;
        // The record is made inside the callback, so the view is not needed after the call
        // returns; what is kept is the finished record.
        ZPStanzaViewReader views([&](const ZPStanzaView& stanza) { viewed.push_back(ZPPackageRecords::recordOfStanza(stanza, false, kRepo, device)); });
        views.feed(row.text.data(), row.text.size());
        views.finish();
        ASSERT_EQ(viewed.size(), 1u) << row.name;
        const auto fromDictionary = ZPPackageRecords::recordOfStanza(dictionaries[0], false, kRepo, device);
        const auto& fromView = viewed[0];
        EXPECT_EQ(fromView.identifier, fromDictionary.identifier) << row.name;
        EXPECT_EQ(fromView.version, fromDictionary.version) << row.name;
        EXPECT_EQ(fromView.incompatible, fromDictionary.incompatible) << row.name;
        EXPECT_EQ(fromView.essential, fromDictionary.essential) << row.name;
        // Comparing the dictionaries covers all fields that a record stores, including those the
        // table does not list.
        EXPECT_EQ(fromView.fields.toDictionary(), fromDictionary.fields.toDictionary()) << row.name;

        // Two equal records could still be wrong in the same way, so the cut fields are also
        // compared with values written out by hand. Checking one record is enough here, since the
        // lines above compare it with the other.
        const ZPRPackage& fields = fromView.fields;
        EXPECT_EQ(fields.dependencies, row.dependencies) << row.name;
        EXPECT_EQ(fields.conflicts, row.conflicts) << row.name;
        EXPECT_EQ(fields.maintainer, row.maintainer) << row.name;
        EXPECT_EQ(fields.contact, row.contact) << row.name;
        EXPECT_EQ(fields.minosversion, row.minimum) << row.name;
        EXPECT_EQ(fields.maxosversion, row.maximum) << row.name;
        EXPECT_EQ(fromView.incompatible, row.incompatible) << row.name;
    }
}

} // namespace
} // namespace tessaline
