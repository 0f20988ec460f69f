/*
 * Pins down the small data helpers with fixed inputs and expected outputs: MD5 digests,
 * hexadecimal in both directions, guessing, converting and repairing text encodings, and
 * formatting dates. Most tests are tables of rows run through one loop. Failures are expected as
 * an empty optional rather than an exception. The date tests run in a fixture that switches the
 * time zone of the whole process and puts it back afterwards.
 */
#include "framework/data/DateFormatter.h"
#include "framework/data/Hash.h"
#include "framework/data/Hex.h"
#include "framework/data/StringEncoding.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace tessaline;

namespace {

TEST(Hash, MD5IsLowerCaseHex)
{
    struct Row {
        std::string text;
        const char* digest;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"https://repo.example.com/", "84df936d37c00cf42bcafbc84b5d7a01"},
        // Text is hashed up to its first zero byte.
        {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Hash::MD5Hash(std::string_view(row.text)), row.digest);
    }
    // The same first three letters as the "abc" row, yet the digest differs because the zero and
    // the "d" count here.
    std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 0, 'd'};
    // Bytes are hashed whole, zeros included.
    EXPECT_EQ(Hash::MD5Hash(bytes), "8e108aa8729ef4b71516b96a146593bf");
}

TEST(Hash, FileHashReadsTheWholeFile)
{
    test::TemporaryFolder folder;
    std::string content(5000, 'x');
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(folder.file("blob")) << content;
    // The two digests can be compared because the content holds no zero byte, where hashing as
    // text would stop.
    EXPECT_EQ(Hash::fileHashAtPath(folder.file("blob")), Hash::MD5Hash(std::string_view(content)));
    EXPECT_EQ(Hash::fileHashAtPath(folder.file("missing")), std::nullopt);
}

// Strings are turned into hex by UTF-16 unit, with at least two digits each, while byte vectors
// give two digits per byte. So é becomes "e9" and not its UTF-8 bytes "c3a9".
TEST(Hex, FormsAndReadsHexadecimal)
{
    EXPECT_EQ(Hex::hexValueOfString("AB"), "4142");
    EXPECT_EQ(Hex::hexValueOfString("\xC3\xA9"), "e9");          // é is one UTF-16 unit
    EXPECT_EQ(Hex::hexValueOfString("\xE2\x82\xAC"), "20ac");    // € needs more than two digits
    EXPECT_EQ(Hex::hexValue(std::vector<std::uint8_t> {0x00, 0xFF}), "00ff");
    EXPECT_EQ(Hex::hexValue(std::vector<std::uint8_t> {}), "");
    EXPECT_EQ(Hex::hexStringWithData({0x0A, 0xB0}), "0ab0");
    EXPECT_EQ(Hex::dataWithHexString("00ff"), (std::vector<std::uint8_t> {0x00, 0xFF}));
    EXPECT_EQ(Hex::dataWithHexString("0A0b"), (std::vector<std::uint8_t> {0x0A, 0x0B}));
    // An empty string is valid and gives an empty vector, distinct from the nullopt of the
    // malformed strings below.
    EXPECT_EQ(Hex::dataWithHexString(""), std::vector<std::uint8_t> {});

    // The reason for a refusal goes only to stderr, so it is captured around both calls. In "00zz"
    // the pair "zz" has index 1 counted from zero, the number expected in the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Hex::dataWithHexString("abc"), std::nullopt);
    EXPECT_EQ(Hex::dataWithHexString("00zz"), std::nullopt);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Hex strings should have an even number of digits (abc)"), std::string::npos) << log;
    EXPECT_NE(log.find("String should be all hex digits: 00zz (bad digit around 1)"), std::string::npos) << log;
}

TEST(StringEncoding, GuessesTheEncodingOfControlText)
{
    struct Row {
        std::string bytes;
        const char* text;
        TextEncoding encoding;
    };
    // Bytes valid as UTF-8 are taken as such, and a lone 0xE9 makes the guess fall to
    // Windows-1252, where 0x80 is the euro sign. A byte order mark is dropped from the text;
    // without one, the position of the zero bytes reveals the UTF-16 order. Rows with zeros need
    // an explicit length, as a literal would end at the first one.
    const Row rows[] = {
        {"Origin: Repo\n", "Origin: Repo\n", TextEncoding::UTF8},
        {"Label: caf\xC3\xA9", "Label: caf\xC3\xA9", TextEncoding::UTF8},
        {"\xEF\xBB\xBFOrigin: x", "Origin: x", TextEncoding::UTF8},
        {"Label: caf\xE9 \x80", "Label: caf\xC3\xA9 \xE2\x82\xAC", TextEncoding::WindowsCP1252},
        {"Label: \x81\x8D", "Label: \xC2\x81\xC2\x8D", TextEncoding::ISOLatin1}, // undefined in Windows-1252
        {std::string("\xFF\xFEO\0k\0", 6), "Ok", TextEncoding::UTF16},
        {std::string("\0O\0r\0i\0g\0i\0n", 12), "Origin", TextEncoding::UTF16BigEndian},
        {std::string("O\0r\0i\0g\0i\0n\0", 12), "Origin", TextEncoding::UTF16LittleEndian},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // No row expects ASCII, so a call that failed to report its encoding would be noticed.
        TextEncoding used = TextEncoding::ASCII;
        auto text = StringEncoding::stringValue(reinterpret_cast<const std::uint8_t*>(rows[i].bytes.data()), rows[i].bytes.size(), &used);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, rows[i].text);
        EXPECT_EQ(used, rows[i].encoding);
    }
}

TEST(StringEncoding, EncodesBackAndRepairs)
{
    // Each encoding in the list can express é, so encoding and decoding must return the same text.
    for (TextEncoding encoding : {TextEncoding::UTF8, TextEncoding::WindowsCP1252, TextEncoding::MacOSRoman,
             TextEncoding::UTF16, TextEncoding::UTF16LittleEndian, TextEncoding::ISOLatin1}) {
        SCOPED_TRACE(int(encoding));
        std::string text = "Caf\xC3\xA9 Label";
        auto bytes = StringEncoding::encode(text, encoding);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(StringEncoding::decode(bytes->data(), bytes->size(), encoding), text);
    }
    // A character the target lacks makes the whole conversion fail; it is not replaced or dropped.
    EXPECT_EQ(StringEncoding::encode("\xE2\x82\xAC", TextEncoding::ISOLatin1), std::nullopt);
    EXPECT_EQ(StringEncoding::encode("\xE2\x82\xAC", TextEncoding::ASCII), std::nullopt);
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // D83D and lower ten bits 0x200 give DE00, written high byte first.
    EXPECT_EQ(StringEncoding::encode("\xF0\x9F\x98\x80", TextEncoding::UTF16BigEndian),
        (std::vector<std::uint8_t> {0xD8, 0x3D, 0xDE, 0x00}));

    struct Row {
        std::string bytes;
        bool valid;
        const char* repaired;
    };
    // Each invalid byte gets its own replacement character (EF BF BD): two for the overlong C0 AF,
    // three for the encoded surrogate. The space after the lone C3 is not part of the damage and
    // stays.
    const Row rows[] = {
        {"plain ascii text that is long enough for words", true, "plain ascii text that is long enough for words"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"bad \xC3 end", false, "bad \xEF\xBF\xBD end"},
        {"overlong \xC0\xAF", false, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", false, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(StringEncoding::isValidUTF8(row.bytes), row.valid);
        EXPECT_EQ(StringEncoding::repairedUTF8(row.bytes), row.repaired);
        EXPECT_TRUE(StringEncoding::isValidUTF8(StringEncoding::repairedUTF8(row.bytes)));
    }
}

class DateFormatterTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        // Copied into a string because setenv may invalidate the pointer from getenv. The empty
        // optional records that the variable was unset, which differs from being set to nothing.
        m_savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library read the changed variable again; TearDown needs the same call after
        // restoring it.
        tzset();
    }
    void TearDown() override
    {
        if (m_savedZone)
            setenv("TZ", m_savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> m_savedZone;
};

TEST_F(DateFormatterTest, FormatsAndParsesInTheSystemZone)
{
    // Without a zone argument the formatter follows the system zone: one hour ahead of UTC in the
    // Berlin winter, two in summer.
    DateFormatter refresh("yyyy-MM-dd HH:mm");
    Date winter {1767225600}; // 2026-01-01 00:00 UTC
    EXPECT_EQ(refresh.stringFromDate(winter), "2026-01-01 01:00");
    EXPECT_EQ(refresh.dateFromString("2026-01-01 01:00"), winter);
    Date summer {1782864000}; // 2026-07-01 00:00 UTC, daylight saving time in Berlin
    EXPECT_EQ(refresh.stringFromDate(summer), "2026-07-01 02:00");

    // The quoted T and Z are literal characters, so it is the UTC argument that sets the zone, not
    // the Z in the text.
    DateFormatter utc("yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormatter::TimeZone::UTC);
    EXPECT_EQ(utc.stringFromDate(winter), "2026-01-01T00:00:00Z");
    EXPECT_EQ(utc.dateFromString("2026-01-01T00:00:00Z"), winter);
    // Parsing must match the pattern from the first character to the last: a missing time, a month
    // 13, a missing Z, and extra characters at either end are all refused.
    for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00Zjunk", "x026-01-01T00:00:00Z"})
        EXPECT_EQ(utc.dateFromString(bad), std::nullopt) << bad;
}

} // namespace
