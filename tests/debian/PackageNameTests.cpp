/*
 * Checks ZPPackageName's three predicates against tables of accepted and refused spellings, where
 * blanks and shell metacharacters make an otherwise plausible string fail as a whole.
 */
#include "debian/ZPPackageName.h"

#include <gtest/gtest.h>

using namespace tessaline;

TEST(PackageName, PackageIdentifiersFollowTheDebianGrammar)
{
    // Lower-case letters, digits, plus, minus and dot pass, but the first character must be a
    // letter or a digit: "0ad" is valid and "-lead" is not.
    struct Row {
        const char* identifier;
        bool valid;
    } rows[] = {
        { "a", true }, { "com.example.tweak", true }, { "libstdc++6", true }, { "0ad", true }, { "x-y.z+1", true },
        { "", false }, { "Upper", false }, { "-lead", false }, { ".lead", false }, { "a b", false }, { "x;touch /tmp/pwned", false },
        { "a$(id)", false }, { "a`id`", false }, { "a'b", false }, { "a\nb", false }, { "a_b", false }, { "a/b", false }, { "a=1", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPPackageName::isValidIdentifier(row.identifier), row.valid) << "identifier \"" << row.identifier << "\"";
}

TEST(PackageName, VersionsFollowTheDebianGrammar)
{
    // The first colon ends an epoch, which must be a number: "1:0:x" is epoch 1 with upstream
    // "0:x", while "1.0:1" fails because "1.0" is no epoch. The last hyphen starts the revision,
    // so "1.0-" fails on an empty revision and "-1" on an empty upstream part.
    struct Row {
        const char* version;
        bool valid;
    } rows[] = {
        { "1.0", true }, { "1:2.3-4", true }, { "2.0~beta1", true }, { "1.0+git20200101-1ubuntu1", true }, { "1.2-3-4", true },
        { "2:1.0:5-1", true }, { "v1.0", true },
        { "", false }, { ":1.0", false }, { "a:1.0", false }, { "1.0-", false }, { "1:0:x", true }, { "1.0:1", false },
        { "1.0 ;reboot", false }, { "1.0$(id)", false }, { "-1", false }, { "1.0-a_b", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPPackageName::isValidVersion(row.version), row.valid) << "version \"" << row.version << "\"";
}

TEST(PackageName, ArchitecturesFollowTheDebianGrammar)
{
    struct Row {
        const char* architecture;
        bool valid;
    } rows[] = {
        { "all", true }, { "iphoneos-arm", true }, { "iphoneos-arm64", true }, { "amd64", true },
        { "", false }, { "-arm", false }, { "Arm", false }, { "arm 64", false }, { "arm;id", false }, { "arm_64", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPPackageName::isValidArchitecture(row.architecture), row.valid) << "architecture \"" << row.architecture << "\"";
}
