/*
 * Turns query text into predicates and checks three stages apart: parsing the text, evaluating the
 * result over dictionaries in memory, and compiling it against a class schema. Each test walks a
 * table of rows, so a new case is one more row. Parsing and compiling both return a variant that
 * holds either the result or a ZPError, and the tests ask which one it is before they read it. No
 * store file is opened here; the fixture lends its property helper.
 */
#include "StoreFixture.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Predicate, FormatsThatDoNotParseAreReportedWithTheirText)
{
    // In the %q row an argument is supplied, so a missing argument cannot be what makes it fail;
    // the specifier itself has to be refused.
    const struct {
        const char* format;
        std::vector<Value> arguments;
    } rows[] = {
        { "name = ", {} },
        { "name BEGINSWITH[x] 'a'", {} },
        { "name = %@", {} }, // too few arguments
        { "name = 'open", {} },
        { "(name = 'a'", {} },
        { "name = 'a' garbage", {} },
        { "name ~ 'a'", {} },
        { "= 'a'", {} },
        { "name = %q", { Value("a") } },
        { "AND name = 'a'", {} },
    };
    for (const auto& row : rows) {
        auto parsed = Predicate::parse(row.format, row.arguments);
        auto* error = std::get_if<ZPError>(&parsed);
        // Ends the test at the first row that parses, since the lines below read through the
        // pointer.
        ASSERT_NE(error, nullptr) << row.format;
        EXPECT_EQ(error->code, static_cast<long>(ObjectStoreError::InvalidPredicate)) << row.format;
        EXPECT_NE(error->localizedDescription.find(row.format), std::string::npos) << error->localizedDescription;
    }
}

// The object database's rules, which the application's queries rely on, over dictionaries.
TEST(Predicate, EvaluatesWithTheObjectDatabaseNullRules)
{
    const Dictionary missing { { "name", Value("Foo") } };
    const Dictionary one { { "name", Value("Çy+Bar") }, { "status", Value(1) }, { "flag", Value(true) } };
    const Dictionary zero { { "name", Value("résumé") }, { "status", Value(0) }, { "flag", Value(false) } };
    // An absent status compares unequal to 1, so != holds while = and < do not: absent is not read
    // as 0. NOT turns the finished result round, which is why NOT status = 1 holds for the object
    // without one. [c] ignores case alone, so RESUME misses résumé until [cd] ignores accents too.
    const struct {
        const char* format;
        std::vector<Value> arguments;
        bool missing, one, zero;
    } rows[] = {
        { "status != 1", {}, true, false, true },
        { "status = 0", {}, false, false, true },
        { "status == nil", {}, true, false, false },
        { "status != nil", {}, false, true, true },
        { "flag = %@", { Value(true) }, false, true, false },
        { "flag = 0", {}, false, false, true },
        { "status != %i", { Value(1) }, true, false, true },
        { "name BEGINSWITH[cd] 'cy+'", {}, false, true, false },
        { "NOT name BEGINSWITH[cd] 'cy+'", {}, true, false, true },
        { "name BEGINSWITH 'cy+'", {}, false, false, false },
        { "name CONTAINS[c] 'bar'", {}, false, true, false },
        { "name contains[cd] 'RESUME'", {}, false, false, true },
        { "name contains[c] 'RESUME'", {}, false, false, false },
        { "name ==[c] 'foo'", {}, true, false, false },
        { "NOT status = 1", {}, true, false, true },
        { "status = 1 || name = 'Foo'", {}, true, true, false },
        { "status = 1 && flag = 1", {}, false, true, false },
        { "status > 0", {}, false, true, false },
        { "status < 1", {}, false, false, true },
        { "(status = 0 OR status = 1) AND NOT (flag = 0)", {}, false, true, false },
        { "name ENDSWITH 'é'", {}, false, false, true },
        { "TRUEPREDICATE", {}, true, true, true },
    };
    for (const auto& row : rows) {
        auto parsed = Predicate::parse(row.format, row.arguments);
        // Reading the ZPError in the message would throw for a row that parsed, but the message is
        // built just when the assertion fails.
        ASSERT_TRUE(std::holds_alternative<Predicate>(parsed)) << row.format << ": " << std::get<ZPError>(parsed).localizedDescription;
        const auto& predicate = std::get<Predicate>(parsed);
        EXPECT_EQ(predicate.evaluate(missing), row.missing) << row.format << " (missing)";
        EXPECT_EQ(predicate.evaluate(one), row.one) << row.format << " (one)";
        EXPECT_EQ(predicate.evaluate(zero), row.zero) << row.format << " (zero)";
    }
}

TEST(Predicate, CompilingChecksPropertiesAgainstTheClass)
{
    using test::property;
    ClassSchema schema { "Item", "key", { property("key", PropertyType::String, false), property("Description", PropertyType::String), property("tags", PropertyType::StringList), property("rank", PropertyType::Int) } };
    const struct {
        const char* format;
        bool compiles;
    } rows[] = {
        { "key = 'a'", true },
        { "description = 'a'", true }, // the column is found whatever the case of its first letter
        { "nothing = 'a'", false },
        { "tags = 'a'", false },
        { "rank BEGINSWITH '1'", false },
        { "key CONTAINS 3", false },
    };
    for (const auto& row : rows) {
        auto parsed = Predicate::parse(row.format);
        ASSERT_TRUE(std::holds_alternative<Predicate>(parsed)) << row.format;
        // The parser knows no names or types, so each row parses, and an unknown property, a list
        // compared with a string or a string operator on an Int is refused at this step.
        auto compiled = std::get<Predicate>(parsed).compile(schema);
        EXPECT_EQ(std::holds_alternative<CompiledPredicate>(compiled), row.compiles) << row.format;
        if (auto* error = std::get_if<ZPError>(&compiled)) {
            // compile gets nothing but the schema, so the predicate has to carry its own text
            // along for the error to quote it.
            EXPECT_NE(error->localizedDescription.find(row.format), std::string::npos) << error->localizedDescription;
        }
    }
}

} // namespace
} // namespace tessaline
