/*
 * Checks that release text becomes a map of trimmed names and values.
 */
#include "debian/ZPReleaseFile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace tessaline;

TEST(ReleaseFile, ReadsNameValueLines)
{
    struct Row {
        const char* text;
        std::map<std::string, std::string> fields;
    };
    // A repeated name keeps its last value, only the first colon separates, and lines with no
    // colon or an empty value add no entry.
    const std::vector<Row> rows {
        { "Origin: A\nLabel: B\n", { { "Origin", "A" }, { "Label", "B" } } },
        { "  Origin: A  \r\nOrigin: C\r\n", { { "Origin", "C" } } },
        { "Description: one: two: three\nNoColon\nEmpty:\n", { { "Description", "one" } } },
        { "", {} },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPReleaseFile::fieldsFromText(row.text), row.fields) << row.text;
}
