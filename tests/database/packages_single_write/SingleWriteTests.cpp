// The refresh writes a package record once, with its own values added before the write, where it
// used to write the stanza's record and then change it: both must leave the same record.
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRPackageVersion.h"
#include "database/packages/ZPPackageRecords.h"
#include "debian/VersionCompare.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaline {
namespace {

const char* kRepo = "https://repo.one/";
const char* kOtherRepo = "https://repo.two/";
const char* kDevice = "14.3";

// One starting state and one stanza, applied by both ways of writing.
struct Case {
    const char* name;
    std::function<void(WriteTransaction&)> setUp; // the record before the stanza, if any
    Dictionary stanza;
    // False when the stanza must leave the store as it was, because it is incompatible or a newer
    // version is already there.
    bool expectWritten;
};

// Builds an earlier record whose dates and stamp differ from those of the refresh, so a test can
// tell a kept value from a replaced one.
ZPRPackage stored(const std::string& identifier, const std::string& version, const std::string& source)
{
    ZPRPackage package;
    package.identifier = identifier;
    package.version = version;
    package.sourceLocation = source;
    package.updatedDate = Date { 1000 };
    package.updatedDateStr = "old stamp";
    package.initialDate = Date { 500 };
    package.dependencies = { "libc" };
    // The version entry is optional; when none can be made, the list simply stays empty.
    if (auto entry = ZPRPackageVersion::packageVersionWithSourceLocation(source, std::string("pool/") + identifier + ".deb", version))
        package.availableVersions.push_back(*entry);
    return package;
}

TEST(PackageSingleWrite, GivesTheRecordOfTheWriteAndTheChangeAfterIt)
{
    const Date refreshDate { 2000000 };
    const std::string refreshStamp = "2026-12-12 09:00";
    // Fills many fields at once so that the comparison covers them. The name "Tool" has a capital
    // on purpose, as records are stored under the lower-case identifier.
    const Dictionary full { { "Package", "Tool" }, { "Version", "1.1" }, { "Filename", "pool/tool.deb" }, { "Name", "The Tool" },
        { "Depends", "libc (>= 2), mobilesubstrate | libsub" }, { "Conflicts", "oldtool" }, { "Provides", "toolish" },
        { "Replaces", "oldtool (<< 1)" }, { "Maintainer", "Ann <ann@example.org>" }, { "Section", "Utilities" },
        { "Tag", "cydia::commercial" }, { "Essential", "yes" }, { "rawPackage", "Package: Tool\nVersion: 1.1\n" } };
    const Case cases[] = {
        { "a new package", nullptr, full, true },
        { "an older version of this source", [](WriteTransaction& t) { t.addOrUpdate(stored("tool", "1.0", kRepo)); }, full, true },
        { "the same version from another source",
            [](WriteTransaction& t) {
                // The version equals the stanza's and an update date is present, so the old date
                // must be kept. The stamp is removed below to check that a missing stamp stays
                // missing.
                auto package = stored("tool", "1.1", kOtherRepo);
                package.updatedDateStr = std::nullopt;
                t.addOrUpdate(package);
            },
            full, true },
        { "an installed package known from dpkg",
            [](WriteTransaction& t) {
                // Carries installation values that the stanza knows nothing of, so both ways must
                // treat them alike. Without an update date the refresh date is taken, whatever the
                // versions say.
                auto package = stored("tool", "1.0", ZPPackageRecords::kDpkgSourceLocation);
                package.isInstalled = true;
                package.installedVersion = "1.0";
                package.installedFiles = { "/usr/bin/tool", "/usr/share/tool" };
                package.updatedDate = std::nullopt;
                t.addOrUpdate(package);
            },
            full, true },
        { "a newer version already stored", [](WriteTransaction& t) { t.addOrUpdate(stored("tool", "2.0", kOtherRepo)); }, full, false },
        { "an incompatible package", nullptr, { { "Package", "old" }, { "Version", "1" }, { "Depends", "firmware (<< 12.0)" } }, false },
        { "a stanza without optional fields", nullptr, { { "Package", "bare" } }, true },
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // New stores for each case, so one row's record cannot serve as another's starting state.
        test::TemporaryFolder folder;
        auto twoWrites = test::openDatabaseStore(folder.file("two.sqlite"));
        auto oneWrite = test::openDatabaseStore(folder.file("one.sqlite"));
        ASSERT_TRUE(twoWrites && oneWrite);
        // The stores are queried by the key as stored, so "Tool" becomes "tool". The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        std::string identifier = row.stanza.at("Package").stringValue();
        for (auto& c : identifier)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // The stanza with only a package name has no version, which is treated as an empty string.
        const std::string stanzaVersion = row.stanza.count("Version") ? row.stanza.at("Version").stringValue() : std::string();
        if (row.setUp) {
            ASSERT_FALSE(twoWrites->write(row.setUp));
            ASSERT_FALSE(oneWrite->write(row.setUp));
        }
        // Read before either write. Both stores had the same set-up, so this one record describes
        // the starting state of both.
        const auto before = oneWrite->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        // The update date moves for a new record, for one without a date, and when the stored
        // version is lower: 1.0 against 1.1 moves it, 1.1 against 1.1 does not.
        const bool advances = !before || !before->updatedDate || VersionCompare::isLessThan(before->version.value_or(""), stanzaVersion);
        // Versions already listed are kept and the one from this source is added, so both ways
        // receive the same list.
        std::vector<ZPRPackageVersion> versions = before ? before->availableVersions : std::vector<ZPRPackageVersion> {};
        if (auto entry = ZPRPackageVersion::packageVersionWithSourceLocation(kRepo, std::string("pool/x.deb"), stanzaVersion))
            versions.push_back(*entry);

        // The stanza's write, then the refresh's change of the same record.
        ASSERT_FALSE(twoWrites->write([&](WriteTransaction& t) {
            ZPPackageRecords::addOrUpdatePackageWithDescriptor(*twoWrites, t, row.stanza, false, kRepo, false, std::string(kDevice));
            // For a refused stanza the second step is skipped too; changing the record here would
            // hide the refusal.
            if (!row.expectWritten)
                return;
            // A change by property name takes plain values, so the version entries are turned into
            // dictionaries first. The single write can assign the objects directly.
            Value::Array list;
            for (const auto& version : versions)
                list.emplace_back(version.toDictionary());
            Dictionary changes { { "sourceLocation", Value(kRepo) }, { "hasNewVersion", Value(before.has_value()) }, { "availableVersions", Value(list) } };
            if (!before) {
                changes["initialDate"] = Value(refreshDate);
                changes["initialDateStr"] = Value(refreshStamp);
            }
            if (advances) {
                changes["updatedDate"] = Value(refreshDate);
                changes["updatedDateStr"] = Value(refreshStamp);
            } else {
                // Reading through both optionals is allowed here: not advancing implies that a
                // record exists and that it has an update date.
                changes["updatedDate"] = Value(*before->updatedDate);
                changes["updatedDateStr"] = before->updatedDateStr ? Value(*before->updatedDateStr) : Value();
            }
            EXPECT_FALSE(t.update(ZPRPackage::className(), Value(identifier), changes));
        }));

        // One write with the same change made before it.
        bool written = false;
        ASSERT_FALSE(oneWrite->write([&](WriteTransaction& t) {
            // This overload receives the earlier record from the caller and lets the function
            // given last alter the new one before it is written. Its changes must mirror the
            // dictionary above field by field.
            written = ZPPackageRecords::addOrUpdatePackageWithDescriptor(t, row.stanza, false, kRepo, false, kDevice, before, [&](ZPRPackage& package) {
                package.sourceLocation = kRepo;
                package.hasNewVersion = before.has_value();
                package.availableVersions = versions;
                if (!before) {
                    package.initialDate = refreshDate;
                    package.initialDateStr = refreshStamp;
                }
                if (advances) {
                    package.updatedDate = refreshDate;
                    package.updatedDateStr = refreshStamp;
                }
            });
        }));
        EXPECT_EQ(written, row.expectWritten);

        const auto a = twoWrites->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        const auto b = oneWrite->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        // For the incompatible package neither store may hold a record, and the loop then goes on
        // to the next case.
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a)
            continue;
        const Dictionary left = a->toDictionary(), right = b->toDictionary();
        // Comparing by property names the one that differs. The size check after the loop catches
        // properties found only on the right.
        for (const auto& [key, value] : left) {
            auto other = right.find(key);
            EXPECT_TRUE(other != right.end() && other->second == value) << "property " << key;
        }
        EXPECT_EQ(left.size(), right.size());
        // A refused stanza leaves the newer record in place, so its own values are not expected
        // there.
        if (!row.expectWritten)
            continue;
        // Every property the stanza sets reaches the record, whatever the record held before.
        const Dictionary fromStanza = ZPPackageRecords::recordOfStanza(row.stanza, false, kRepo, kDevice).fields.toDictionary();
        const Dictionary blank = ZPRPackage().toDictionary();
        for (const auto& [key, value] : fromStanza) {
            auto unset = blank.find(key);
            // A value equal to that of an empty record cannot show that the stanza set it, so only
            // the other properties are required.
            if (unset != blank.end() && unset->second == value)
                continue;
            auto stored = right.find(key);
            EXPECT_TRUE(stored != right.end() && stored->second == value) << "stanza property " << key;
        }
    }
}

} // namespace
} // namespace tessaline
