/*
 * These tests feed small control texts, source lists and date strings to the parsing helpers and
 * compare the exact results. They follow the data from whole text to stanzas, from stanzas to the
 * newest one per package, and from single fields to contacts, dependency items and firmware
 * bounds. File-based cases write their input to a temporary folder first, in binary mode so that
 * line ends and bytes stay as given. The relative-time tests depend on the process time zone,
 * which a scope object sets and restores.
 */
#include "database/parsing/ZPParsingUtility.h"
#include "database/parsing/ZPStringExtensions.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

using namespace tessaline;

namespace {

// Returns a marker for a missing field, so a comparison can tell it from a field that is present
// but empty.
std::string field(const Dictionary& stanza, const std::string& name)
{
    auto found = stanza.find(name);
    return found == stanza.end() ? std::string("<absent>") : found->second.stringValue();
}

TEST(StringParser, SplitsControlDataIntoStanzas)
{
    // Covers a contact with and without an address, a value that contains a colon, a continuation
    // line, and a last line without a line end.
    const std::string control = "Package: com.example.tweak\n"
                                "Version: 1.0\n"
                                "Maintainer: Jane Doe <jane@example.com>\n"
                                "Author: Solo\n"
                                "Description: a: b\n"
                                " More: text\n"
                                "Depends: firmware (>= 7.0)";
    // The same text is parsed with both line endings and must give the same fields, with no
    // carriage return left in them.
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        std::string text;
        for (char c : control + "\n\nPackage: second\n") {
            if (crlf && c == '\n')
                text += '\r';
            text += c;
        }
        auto stanzas = ZPParsingUtility::arrayFromPackagesFromString(text);
        ASSERT_EQ(stanzas.size(), 2u);
        EXPECT_EQ(field(stanzas[0], "Package"), "com.example.tweak");
        // The address is cut off at the angle bracket, and the space before it remains part of the
        // name.
        EXPECT_EQ(field(stanzas[0], "Maintainer"), "Jane Doe ");
        EXPECT_EQ(field(stanzas[0], "MaintainerEmail"), "jane@example.com");
        EXPECT_EQ(field(stanzas[0], "Author"), "Solo");
        EXPECT_EQ(field(stanzas[0], "AuthorEmail"), "<absent>");
        // Only the first colon separates name from value, and an indented line continues the value
        // even if it contains a colon itself.
        EXPECT_EQ(field(stanzas[0], "Description"), "a: b\n More: text");
        EXPECT_EQ(field(stanzas[0], "Depends"), "firmware (>= 7.0)");
        EXPECT_EQ(field(stanzas[0], "rawPackage").find("Package: com.example.tweak"), 0u);
        EXPECT_EQ(field(stanzas[1], "Package"), "second");
    }
    EXPECT_TRUE(ZPParsingUtility::arrayFromPackagesFromString("").empty());
    // Every blank-line separated piece is a stanza, even an empty one.
    auto pieces = ZPParsingUtility::arrayFromPackagesFromString("Package: a\n\n\n\nPackage: b");
    // Four line ends form two separators with nothing between them, so the middle piece is a
    // stanza that holds just its empty raw text.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], (Dictionary {{"rawPackage", Value("")}}));
}

TEST(StringParser, KeepsTheNewestStanzaPerPackage)
{
    // For "a", 1.0-1 beats 1.0, and the later equal version does not replace it. "A" is a separate
    // package, as names keep their case here. The stanzas with a missing or empty name are
    // dropped. For "b", the epoch in 1:0.1 outranks 9.9.
    const std::string text = "Package: a\nVersion: 1.0\nTag: first\n\n"
                             "Package: a\nVersion: 1.0-1\nTag: second\n\n"
                             "Package: a\nVersion: 1.0-1\nTag: equal keeps earlier\n\n"
                             "Package: A\nVersion: 0.1\n\n"
                             "Version: 9\n\n"
                             "Package: \nVersion: 9\n\n"
                             "Package: b\nVersion: 1:0.1\n\n"
                             "Package: b\nVersion: 9.9\n";
    auto latest = ZPParsingUtility::arrayOfLatestFromPackagesFromString(text);
    ASSERT_EQ(latest.size(), 3u);
    std::map<std::string, std::string> tags;
    for (const Dictionary& stanza : latest)
        tags[field(stanza, "Package")] = field(stanza, "Version") + " " + field(stanza, "Tag");
    EXPECT_EQ(tags["a"], "1.0-1 second");
    EXPECT_EQ(tags["A"], "0.1 <absent>");
    EXPECT_EQ(tags["b"], "1:0.1 <absent>");
    EXPECT_TRUE(ZPParsingUtility::latestVersionsOfPackagesFromArray({}).empty());
}

TEST(ControlFields, ContactsAndItems)
{
    std::string name = "unset", email = "unset";
    ZPParsingUtility::setContactFromField("Jane Doe <jane@example.com>", &name, &email);
    EXPECT_EQ(name, "Jane Doe ");
    EXPECT_EQ(email, "jane@example.com");
    // A field without an address must leave the caller's e-mail as it was, not clear it.
    email = "kept";
    ZPParsingUtility::setContactFromField("Just A Name", &name, &email);
    EXPECT_EQ(name, "Just A Name");
    EXPECT_EQ(email, "kept");

    // Characters are removed at the ends of an item only: "libfoo (<< 1.0)" loses its last
    // parenthesis but keeps the inner one. The repeated "bar" merges in the set, and the blank
    // items become a single empty string.
    auto items = ZPParsingUtility::arrayOfItemsFromControlField(
        ZPParsingUtility::componentsOfControlField("libfoo (<< 1.0), bar, bar,, (baz) , "));
    EXPECT_EQ(items, (std::set<std::string> {"libfoo (<< 1.0", "bar", "baz", ""}));
    EXPECT_EQ(ZPParsingUtility::charactersToRemoveFromArrayStrings(), "><=() ");
}

TEST(ControlFields, DependenciesAndTheFirmwareRange)
{
    struct Row {
        const char* depends;
        const char* device;
        bool showsIncompatible;
        bool incompatible;
        const char* minimum; // "" for none
        const char* maximum;
    };
    // The upper bound is inclusive even when written as "<<": 13.0 passes against 13.0, while 13.1
    // does not. 6.1 fails the lower bound of 7.0 unless incompatible packages are shown. With an
    // alternative after the bar the minimum is still reported, but the package is not
    // incompatible.
    const Row rows[] = {
        {"firmware (>= 7.0), mobilesubstrate, firmware (<< 13.0)", "13.0", false, false, "7.0", "13.0"},
        {"firmware (>= 7.0), mobilesubstrate, firmware (<< 13.0)", "13.1", false, true, "7.0", "13.0"},
        {"firmware (>= 7.0), mobilesubstrate, firmware (<< 13.0)", "6.1", false, true, "7.0", "13.0"},
        {"firmware (>= 7.0), mobilesubstrate, firmware (<< 13.0)", "6.1", true, false, "7.0", "13.0"},
        {"firmware (>= 7.0) | firmware-sbin", "6.1", false, false, "7.0", ""},
        {"firmware, firmware-sbin", "6.1", false, false, "", ""},
        {"firmware (<= 12.4)", "12.4", false, false, "", "12.4"},
        {"firmware (>= 14.0)", "14.0.1", false, false, "14.0", ""},
        // A package with "firmware" in its name does not bound the system version.
        {"linux-firmware (>= 20.0)", "14.0", false, false, "", ""},
        {"firmware (>= 7.0", "6.0", false, false, "", ""}, // no closing parenthesis: no bound
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.depends) + " on " + row.device);
        // Starts as the opposite of the expected answer, so a call that never sets the flag fails
        // the check.
        bool incompatible = !row.incompatible;
        std::optional<std::string> minimum, maximum;
        ZPParsingUtility::arrayOfDependenciesFromControlField(ZPParsingUtility::componentsOfControlField(row.depends),
            row.showsIncompatible, row.device, &incompatible, &minimum, &maximum);
        EXPECT_EQ(incompatible, row.incompatible && !row.showsIncompatible);
        EXPECT_EQ(minimum.value_or(""), row.minimum);
        EXPECT_EQ(maximum.value_or(""), row.maximum);
    }
    // The output pointers may be null when only the display list is wanted. A plain firmware item
    // is left out, but one with an alternative stays, with the bar shown as OR. Spaces inside an
    // item and the line break before the last one are removed.
    auto display = ZPParsingUtility::arrayOfDependenciesFromControlField(
        ZPParsingUtility::componentsOfControlField("firmware (>= 7.0) | firmware-sbin, firmware, mobilesubstrate (>= 0.9),\n preferenceloader"),
        false, "13.0", nullptr, nullptr, nullptr);
    EXPECT_EQ(display, (std::set<std::string> {"firmware(>=7.0) OR firmware-sbin", "mobilesubstrate(>=0.9)", "preferenceloader"}));
}

TEST(ControlFields, SourceListUrls)
{
    test::TemporaryFolder folder;
    std::ofstream(folder.file("sources.list"), std::ios::binary)
        << "deb https://repo.example.com/ ./\n"
           "deb http://apt.example.org ./\r\n"
           "URIs: https://sileo.example.net/\n"
           "deb a.b ./\n"                  // "a.b/" is too short to be a location
           "# deb https://commented.example.com/ ./\n"
           "deb-src https://source.example.com/ ./\n"
           "deb https://repo.example.com/ ./\n";
    // Of seven lines three locations remain: the repeated one merges, the comment and the deb-src
    // line are skipped, and the too short one is refused. The second location gains its final
    // slash and loses the carriage return.
    EXPECT_EQ(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("sources.list")),
        (std::set<std::string> {"https://repo.example.com/", "http://apt.example.org/", "https://sileo.example.net/"}));
    EXPECT_TRUE(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("missing.list")).empty());
}

TEST(ControlFields, SourceListUrlsSkipOptionsAndRefuseWhatIsNoLocation)
{
    test::TemporaryFolder folder;
    std::ofstream(folder.file("options.list"), std::ios::binary)
        << "deb [trusted=yes] https://trusted.example.com/ ./\n"
           "deb [arch=iphoneos-arm signed-by=/k.gpg] https://two-options.example.com ./\n"
           "deb [trusted=yes]\n"                      // options and no location
           "deb  \thttps://blanks.example.com/ ./\n"
           "deb repo.example.com/debian/ ./\n"        // no scheme
           "URIs: https://first.example.com/ https://second.example.com/\n";
    // Bracketed options are skipped even when they contain a space, and one URIs line can give
    // several locations. The line with options alone and the one without a scheme give nothing.
    EXPECT_EQ(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("options.list")),
        (std::set<std::string> {"https://trusted.example.com/", "https://two-options.example.com/", "https://blanks.example.com/",
            "https://first.example.com/"}));

    // Not regular files, or too large to be a list: nothing, and no wait.
    ASSERT_EQ(::mkfifo(folder.file("fifo.list").c_str(), 0600), 0);
    EXPECT_TRUE(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("fifo.list")).empty());
    std::filesystem::create_directory(folder.file("folder.list"));
    EXPECT_TRUE(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("folder.list")).empty());
    {
        // The inner block closes the stream, so the whole file is written before it is read.
        std::ofstream huge(folder.file("huge.list"), std::ios::binary);
        // A valid entry comes first, so an empty result shows that the file was refused for its
        // size and not for lack of a location.
        huge << "deb https://huge.example.com/ ./\n";
        huge << std::string(5 * 1024 * 1024, '#');
    }
    EXPECT_TRUE(ZPParsingUtility::sourceURLsFromSourceListAtPath(folder.file("huge.list")).empty());
}

TEST(ControlFields, ReadsControlFilesInTheirEncoding)
{
    test::TemporaryFolder folder;
    // The byte E9 followed by a space is not valid UTF-8, so the reader must fall back to the
    // Windows encoding. The result is UTF-8 again, where the same letter takes the two bytes C3
    // A9.
    std::ofstream(folder.file("Release-latin"), std::ios::binary) << "Origin: Caf\xE9 Repo\n";
    // Starts with an encoding that neither file should report, so the first check fails if it is
    // not set.
    TextEncoding used = TextEncoding::ASCII;
    EXPECT_EQ(ZPParsingUtility::bestGuessStringForControlFileAtPath(folder.file("Release-latin"), &used), "Origin: Caf\xC3\xA9 Repo\n");
    EXPECT_EQ(used, TextEncoding::WindowsCP1252);
    std::ofstream(folder.file("Release-utf8"), std::ios::binary) << "Origin: Caf\xC3\xA9 Repo\n";
    EXPECT_EQ(ZPParsingUtility::bestGuessStringForControlFileAtPath(folder.file("Release-utf8"), &used), "Origin: Caf\xC3\xA9 Repo\n");
    EXPECT_EQ(used, TextEncoding::UTF8);
    EXPECT_EQ(ZPParsingUtility::bestGuessStringForControlFileAtPath(folder.file("missing"), &used), std::nullopt);
}

TEST(ControlFields, RefreshDateFormatterIsShared)
{
    // Compares addresses, not values: both calls must return the same object.
    EXPECT_EQ(&ZPParsingUtility::refreshDateFormatter(), &ZPParsingUtility::refreshDateFormatter());
    EXPECT_EQ(ZPParsingUtility::refreshDateFormatter().dateFormat(), "yyyy-MM-dd HH:mm");
}

// Sets the process time zone for one test and puts the old one back.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone)
    {
        // The old value is copied before setenv runs, as the pointer from getenv may not stay
        // valid after the change.
        if (const char* old = std::getenv("TZ"))
            m_saved = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone at once; the destructor does the same after
        // restoring.
        tzset();
    }
    ~TimeZoneScope()
    {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when the variable was not set at all, in which case the destructor removes it instead
    // of setting an empty zone.
    std::optional<std::string> m_saved;
};

TEST(StringExtensions, TimeSince)
{
    // The date text is read in the system time zone; in Berlin it is an hour earlier in UTC.
    TimeZoneScope berlin("Europe/Berlin");
    // The final Z is not honoured: 01:00 in Berlin is 00:00 UTC, which is 1767225600. The
    // difference is 90 seconds, and one and a half minutes round up to 2.
    EXPECT_EQ(ZPStringExtensions::timeSince("2026-01-01T01:00:00Z", Date {1767225600 + 90}), "2 minutes ago");
}

TEST(StringExtensions, TimeSinceTexts)
{
    // In UTC the local reading of the text equals the constant below, so the offsets in the table
    // are the exact differences.
    TimeZoneScope utc("UTC");
    const Date then {1767225600}; // 2026-01-01T00:00:00Z
    struct Row {
        double seconds;
        const char* text;
    };
    // The unit is chosen from the unrounded seconds and the number is rounded afterwards. So 3599
    // stays in minutes and gives 60 minutes, 3600 gives 1 hour, and 86399 gives 24 hours instead
    // of 1 day. Halves round up, as 5400 seconds show, and only the number 1 takes the singular.
    const Row rows[] = {
        {0, "0 seconds ago"}, {1, "1 second ago"}, {59, "59 seconds ago"}, {60, "1 minute ago"}, {90, "2 minutes ago"},
        {120, "2 minutes ago"}, {3599, "60 minutes ago"}, {3600, "1 hour ago"}, {5400, "2 hours ago"}, {7200, "2 hours ago"},
        {86399, "24 hours ago"}, {86400, "1 day ago"}, {129600, "2 days ago"}, {172800, "2 days ago"}, {864000, "10 days ago"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(ZPStringExtensions::timeSince("2026-01-01T00:00:00Z", Date {then.secondsSince1970 + row.seconds}), row.text);
    }
    // Text that is empty or not a date gives no value instead of a made-up time.
    EXPECT_EQ(ZPStringExtensions::timeSince("", then), std::nullopt);
    EXPECT_EQ(ZPStringExtensions::timeSince("yesterday", then), std::nullopt);
}

TEST(StringExtensions, DependencyDescription)
{
    struct Row {
        const char* text;
        ZPDependencyDescription expected;
    };
    // The parts are identifier, comparison with version, and location. The space before "EQ" is
    // skipped and the comparison becomes lower case. When nothing follows the bar the text is not
    // split, so the bar stays in the identifier.
    const Row rows[] = {
        {"com.example.a|>= 1.2|https://repo.example.com/", {"com.example.a", "1.2", ">=", "https://repo.example.com/"}},
        {"com.example.a| EQ 2.0", {"com.example.a", "2.0", "eq", ""}},
        {"com.example.a", {"com.example.a", "", "", ""}},
        {"com.example.a|", {"com.example.a|", "", "", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ZPStringExtensions::dependencyDescription(row.text), row.expected);
    }
    // The arguments come as identifier, version, comparison, location, the same order as the
    // fields in the rows above.
    EXPECT_EQ(ZPDependencyDescription::dependencyDescriptionWithIdentifier("a", "1", "=", "u"),
        (ZPDependencyDescription {"a", "1", "=", "u"}));
}

} // namespace
