/*
 * Exercises the file helpers, the property list and JSON readers and writers, and the conversions
 * of Value, using files in temporary folders and literal text or bytes. Reading and parsing hand
 * back an optional that is empty on refusal, while the writing calls return an error that is empty
 * on success, so a write that must work is checked with ASSERT_FALSE. The bounded read test points
 * the shared DeviceRoot at its own folder and must set it back to "/" at its end.
 */
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

using namespace tessaline;

TEST(FileSystem, AtomicWriteReplacesTheFileAndLeavesNoTemporaryBehind)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("file.txt");
    // The result is an error, empty on success, so false means written. The second write must
    // succeed over the existing file.
    ASSERT_FALSE(FileSystem::writeAtomically(path, "first"));
    ASSERT_FALSE(FileSystem::writeAtomically(path, "second"));
    EXPECT_EQ(FileSystem::readFile(path), "second");
    // The listing has to be exactly this one name, so a temporary file left by either write would
    // show up here.
    EXPECT_EQ(FileSystem::contentsOfDirectory(folder.path().string()), std::vector<std::string> { "file.txt" });
    // A folder that does not exist is an error, not a crash.
    EXPECT_TRUE(FileSystem::writeAtomically(folder.file("missing/file.txt"), "x"));
    // The failed write must not have made the missing folder on its way.
    EXPECT_FALSE(FileSystem::readFile(folder.file("missing/file.txt")));
}

// A bounded read stops at its limit in the read itself, on the host and inside the device root, and
// never waits on a FIFO a package left where a file was expected.
TEST(FileSystem, BoundedReadStopsAtItsLimitAndReadsOnlyRegularFiles)
{
    test::TemporaryFolder folder;
    DeviceRoot::setRoot(folder.file("root"));
    ASSERT_TRUE(FileSystem::createDirectories(folder.file("root/icons")));
    ASSERT_TRUE(FileSystem::createDirectories(folder.file("host")));
    // The rows run twice: on a plain host path, and on the path DeviceRoot gives for "/icons",
    // which lies in the root/icons folder made above.
    for (const std::string& path : { folder.file("host"), DeviceRoot::path("/icons") }) {
        ASSERT_FALSE(FileSystem::writeAtomically(path + "/ten", "0123456789"));
        ASSERT_FALSE(FileSystem::writeAtomically(path + "/big", std::string(200000, 'x')));
        ASSERT_EQ(::mkfifo((path + "/fifo").c_str(), 0600), 0);
        // The error is the errno expected when nothing is read, and goes unchecked when the read
        // succeeds. The limit is inclusive: ten bytes pass with a limit of 10 and fail with EFBIG
        // at 9, with no shortened text handed back. The empty name leaves the path of the folder
        // itself, hence EISDIR.
        struct Row { const char* name; std::size_t limit; bool read; int error; };
        const Row rows[] = {
            { "ten", 10, true, 0 },
            { "ten", 9, false, EFBIG },
            { "big", 150000, false, EFBIG },
            { "big", 200000, true, 0 },
            { "fifo", 100, false, EINVAL },
            { "missing", 100, false, ENOENT },
            { "", 100, false, EISDIR },
        };
        for (const auto& row : rows) {
            // Cleared so that an errno left by an earlier row cannot satisfy this one.
            errno = 0;
            const auto bytes = FileSystem::readFile(path + "/" + row.name, row.limit);
            EXPECT_EQ(bytes.has_value(), row.read) << path << "/" << row.name << " limit " << row.limit;
            if (bytes) {
                EXPECT_LE(bytes->size(), row.limit);
            } else {
                EXPECT_EQ(errno, row.error) << path << "/" << row.name;
            }
        }
    }
    // The root is shared by the whole process, so a test run later would otherwise look inside a
    // folder that is gone.
    DeviceRoot::setRoot("/");
}

TEST(FileSystem, PathComponents)
{
    struct Row { const char* path; const char* last; const char* parent; const char* extension; };
    // A trailing slash does not count as an empty last component: "/var/tmp/" gives "tmp" and
    // "/var". A file at the top has the parent "/", a bare name has none. The extension is what
    // follows the last dot, except that a leading dot, as in ".hidden", starts a name and not an
    // extension.
    const Row rows[] = {
        { "/var/lib/dpkg/status", "status", "/var/lib/dpkg", "" },
        { "/var/tmp/", "tmp", "/var", "" },
        { "/a.deb", "a.deb", "/", "deb" },
        { "name.tar.gz", "name.tar.gz", "", "gz" },
        { ".hidden", ".hidden", "", "" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FileSystem::lastPathComponent(row.path), row.last) << row.path;
        EXPECT_EQ(FileSystem::deletingLastPathComponent(row.path), row.parent) << row.path;
        EXPECT_EQ(FileSystem::pathExtension(row.path), row.extension) << row.path;
    }
    // Joining leaves exactly one slash between the parts, whether both sides bring one or neither
    // does.
    EXPECT_EQ(FileSystem::joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(FileSystem::joinPath("/a", "b"), "/a/b");
}

TEST(FileSystem, CreatesNestedFoldersAndReportsDates)
{
    test::TemporaryFolder folder;
    const auto nested = folder.file("a/b/c");
    ASSERT_TRUE(FileSystem::createDirectories(nested));
    EXPECT_TRUE(FileSystem::isDirectory(nested));
    ASSERT_FALSE(FileSystem::writeAtomically(nested + "/f", "x"));
    EXPECT_TRUE(FileSystem::modificationDate(nested + "/f"));
    EXPECT_TRUE(FileSystem::creationDate(nested + "/f"));
    // Removes from the top of the tree, so the check after it shows that the folders below and the
    // file in them went too.
    EXPECT_TRUE(FileSystem::removeAll(folder.file("a")));
    EXPECT_FALSE(FileSystem::exists(nested));
}

TEST(PropertyList, XMLRoundTripKeepsEveryKindOfValue)
{
    test::TemporaryFolder folder;
    // The string holds characters that XML must escape and letters beyond ASCII, and the data
    // holds bytes that cannot stand in XML text as they are.
    const Value original(Dictionary {
        { "bool", true },
        { "int", 42 },
        { "real", 2.5 },
        { "string", "Grüße & <tags>" },
        { "data", Value::Data { 0, 1, 2, 255 } },
        { "date", Date { 1600000000.0 } },
        { "array", Array { 1, "two", false } },
        { "nested", Dictionary { { "key", "value" } } },
    });
    ASSERT_FALSE(PropertyList::writeFile(folder.file("p.plist"), original));
    const auto read = PropertyList::readFile(folder.file("p.plist"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, original);
    EXPECT_NE(PropertyList::toXML(original).find("<?xml"), std::string::npos);
}

TEST(PropertyList, DatesPastWhatAListHoldsAreWrittenAtItsEnds)
{
    // Whole seconds since 2001 in 32 bits; the fraction never carries a date past either end.
    const double reference = 978307200.0;
    // The ends are 978307200 + 2147483647 = 3125790847 and 978307200 - 2147483648 = -1169176448.
    // The third row lies half a second before the lower end and must land on it, not wrap round. A
    // date that is not a number is written as the reference itself, zero seconds from 2001.
    const struct {
        double seconds;
        double written;
    } rows[] = {
        { 1e300, reference + INT32_MAX },
        { -1e300, reference + INT32_MIN },
        { reference + INT32_MIN - 0.5, reference + INT32_MIN },
        { std::nan(""), reference },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        // Goes through the written XML and back, so the row checks the date a reader of the list
        // would get.
        const auto read = PropertyList::parse(PropertyList::toXML(Value(Dictionary { { "date", Date { row.seconds } } })));
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)["date"], Value(Date { row.written }));
    }
}

TEST(PropertyList, ReadsBinaryPropertyLists)
{
    plist_t dictionary = plist_new_dict();
    // The dictionary takes ownership of the items put into it, so freeing the dictionary below
    // frees them as well.
    plist_dict_set_item(dictionary, "ShowBetaPackages", plist_new_bool(1));
    plist_dict_set_item(dictionary, "NewsCount", plist_new_uint(3));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dictionary, &bytes, &length);
    const auto read = PropertyList::parse(std::string_view(bytes, length));
    // The buffer and the tree are freed before the checks, so the parsed value must hold its own
    // copies and not point into the bytes.
    std::free(bytes);
    plist_free(dictionary);
    ASSERT_TRUE(read);
    EXPECT_TRUE((*read)["ShowBetaPackages"].boolValue());
    EXPECT_EQ((*read)["NewsCount"].integerValue(), 3);
}

TEST(PropertyList, ReadsStringsWithAZeroByteInsideUpToIt)
{
    // A binary list (as a hostile device profile could be) of {"Name": "ab\0cdé", "k\0ey": ["x\0yé", "plain"]}: strings
    // with a character beyond ASCII are stored as UTF-16, where a zero character is as good as any other.
    const std::string_view bytes("\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x54\x4e\x61\x6d\x65\x54\x6b"
                                 "\x00\x65\x79\x66\x00\x61\x00\x62\x00\x00\x00\x63\x00\x64\x00\xe9\xa2\x05\x06\x64"
                                 "\x00\x78\x00\x00\x00\x79\x00\xe9\x55\x70\x6c\x61\x69\x6e\x08\x0d\x12\x17\x24\x27"
                                 "\x30\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00"
                                 "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x36",
        93);
    // The view was given its length because the bytes contain zeros: made from the pointer alone
    // it would end at the first one. Anyone changing the literal has to change the length with it.
    const auto read = PropertyList::parse(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Value(Dictionary { { "Name", "ab" }, { "k", Array { "x", "plain" } } }));

    // The same with the zero character in a UTF-16 key: {"k\0eyé": "v"}.
    const std::string_view key("\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x65\x00\x6b\x00\x00\x00\x65\x00\x79"
                               "\x00\xe9\x51\x76\x08\x0b\x16\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00"
                               "\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x18",
        59);
    const auto readKey = PropertyList::parse(key);
    ASSERT_TRUE(readKey);
    EXPECT_EQ(*readKey, Value(Dictionary { { "k", "v" } }));
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList)
{
    // In turn: nothing at all, plain text, XML cut off inside a dictionary, and the start of a
    // binary list without the rest.
    for (const char* text : { "", "not a plist", "<?xml version=\"1.0\"?><plist><dict><key>a</key>", "bplist00\x01" })
        EXPECT_FALSE(PropertyList::parse(text)) << text;
}

TEST(Json, ParsesAndSerialises)
{
    // The last number is 2^64 - 1, too large for a signed 64-bit integer, so it is expected as a
    // real and not as a wrapped negative number.
    const auto value = Json::parse(R"({"status":"ok","count":3,"ratio":0.5,"list":[true,null,"x"],"big":18446744073709551615})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["status"].stringValue(), "ok");
    EXPECT_EQ((*value)["count"].integerValue(), 3);
    EXPECT_DOUBLE_EQ((*value)["ratio"].doubleValue(), 0.5);
    ASSERT_TRUE((*value)["list"].array());
    EXPECT_TRUE((*value)["list"].array()->at(1).isNull());
    EXPECT_TRUE((*value)["big"].isReal());
    EXPECT_EQ(Json::serialize(Value(Dictionary { { "a", 1 }, { "b", "x" } })), R"({"a":1,"b":"x"})");
}

TEST(Json, RefusesBrokenAndAbsurdlyDeepDocuments)
{
    EXPECT_FALSE(Json::parse("{\"a\":"));
    EXPECT_FALSE(Json::parse(""));
    EXPECT_FALSE(Json::parse(std::string(100000, '[') + std::string(100000, ']')));
    // Together with the last check this brackets the depth allowed: 500 levels parse and 513 do
    // not.
    EXPECT_FALSE(Json::parse(std::string(513, '[') + std::string(513, ']')));
    // Brackets inside strings (escaped quotes included) are text, not nesting; a document as
    // deep as allowed still parses.
    const std::string brackets = std::string(1000, '[') + "\\\"" + std::string(1000, '{');
    // The escaped quote sits between the two runs of brackets. A depth count that took it for the
    // end of the string would count the 1000 braces after it as nesting and refuse the document.
    auto text = Json::parse(R"({"t":")" + brackets + R"("})");
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["t"].stringValue(), std::string(1000, '[') + "\"" + std::string(1000, '{'));
    EXPECT_TRUE(Json::parse(std::string(500, '[') + std::string(500, ']')));
}

TEST(Value, ReadsNumbersAndStringsAsThePhoneDoes)
{
    struct Row { Value value; bool b; long long i; };
    // The two conversions are independent: "YES" is true yet 0 as an integer. Leading spaces are
    // skipped and digits count up to the first other character, so "  12abc" gives 12. A real
    // loses its fraction, 2.9 giving 2.
    const Row rows[] = {
        { Value(), false, 0 },
        { Value("YES"), true, 0 },
        { Value("true"), true, 0 },
        { Value("no"), false, 0 },
        { Value("  12abc"), true, 12 },
        { Value("0"), false, 0 },
        { Value(2.9), true, 2 },
        { Value(true), true, 1 },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].value.boolValue(), rows[i].b) << "row " << i;
        EXPECT_EQ(rows[i].value.integerValue(), rows[i].i) << "row " << i;
    }
}
