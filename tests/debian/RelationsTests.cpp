/*
 * Exercises relation fields such as Depends in two separate stages. Cutting splits a value at
 * commas into groups, a group at bars into alternatives, and an alternative into name,
 * architecture and range, and it accepts malformed text. Judging is left to isWellFormed, which
 * takes a whole value and refuses it if one part is malformed.
 */
#include "debian/ZPRelations.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessaline;

TEST(Relations, CutsAnAlternativeWithoutJudgingIt)
{
    struct Row {
        const char* text;
        const char* qualifiedName;
        const char* name;
        const char* architecture; // nullptr: none
        const char* range; // nullptr: none
        const char* rest;
    };
    // The rest begins at the first bracket and keeps whatever follows, so "b (= 1) x" yields the
    // range "= 1" and the rest "(= 1) x". An unclosed parenthesis gives no range but stays in the
    // rest. A bare colon gives an architecture that is present and empty, unlike none at all.
    const Row rows[] = {
        { "a", "a", "a", nullptr, nullptr, "" },
        { "a:any (>= 1.0)", "a:any", "a", "any", ">= 1.0", "(>= 1.0)" },
        { "firmware(<<14.0)", "firmware", "firmware", nullptr, "<<14.0", "(<<14.0)" },
        { "a (>= 1.0", "a", "a", nullptr, nullptr, "(>= 1.0" },
        { "a: [amd64]", "a:", "a", "", nullptr, "[amd64]" },
        { "b (= 1) x", "b", "b", nullptr, "= 1", "(= 1) x" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto alternative = ZPRelations::alternative(row.text);
        EXPECT_EQ(alternative.qualifiedName, row.qualifiedName);
        EXPECT_EQ(alternative.name, row.name);
        EXPECT_EQ(alternative.architecture.has_value(), row.architecture != nullptr);
        // A failed EXPECT does not stop the test, so both sides are checked before the optional is
        // dereferenced.
        if (row.architecture && alternative.architecture) {
            EXPECT_EQ(*alternative.architecture, row.architecture);
        }
        EXPECT_EQ(alternative.range.has_value(), row.range != nullptr);
        if (row.range && alternative.range) {
            EXPECT_EQ(*alternative.range, row.range);
        }
        EXPECT_EQ(alternative.rest, row.rest);
    }
    // The trailing comma yields a third, empty group; isWellFormed can refuse "a," only because
    // such a group is not dropped.
    EXPECT_EQ(ZPRelations::groups("a, b | c,").size(), 3u);
    EXPECT_EQ(ZPRelations::alternatives(" b | c").size(), 2u);
}

TEST(Relations, WellFormedIsWhatAptReads)
{
    struct Row {
        const char* value;
        bool wellFormed;
    };
    const Row rows[] = {
        { "a", true }, { "a (>= 1.0), c:any | d (<< 2), e", true }, { "A.b+c (= 1:2.0-1~b)", true }, { "b, c (>= 1)\r", true },
        { "a (>1)", true }, { "a ( >= 1.0 )", true },
        { "", false }, { "a,", false }, { "a, , b", false }, { "a |", false }, { "a (>= )", false }, { "a (=> 1.0)", false },
        { "a (>>= 1.0)", false }, { "a (>= 1.0", false }, { "a (>= 1.0) x", false }, { "a (>= 1.0))", false },
        { "a [amd64]", false }, { "a:Any", false }, { "a:", false }, { "`id`", false }, { "a;b", false }, { "a (>= 1.0;id)", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPRelations::isWellFormed(row.value), row.wellFormed) << "\"" << row.value << "\"";
    EXPECT_TRUE(ZPRelations::isRelationField("pre-depends"));
    EXPECT_TRUE(ZPRelations::isRelationField("Provides"));
    EXPECT_FALSE(ZPRelations::isRelationField("Package"));
    // Case is ignored but the name must match exactly, trailing blank included.
    EXPECT_FALSE(ZPRelations::isRelationField("Depends "));
}
