#include "debian/VersionCompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_APT_PKG
#include <apt-pkg/debversion.h>
#endif

using namespace tessaline;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

struct OrderCase {
    const char* left;
    const char* right;
    int expected; // sign of compareVersion(left, right)
};

const OrderCase kOrderCases[] = {
    {"1.0~rc1", "1.0", -1},
    {"1.0", "1.0a", -1},
    {"1.0a", "1.0+", -1},
    {"1.0", "1.0.1", -1},
    {"1.0~~", "1.0~", -1},
    {"1.0~", "1.0", -1},
    {"0:1.2", "1.2", 0},
    {"00:1.2", "1.2", 0},
    {"1:0.1", "9.9", 1},
    {"2:1", "10:0", -1},
    {"1.2-0", "1.2", 0},
    {"1.2-1", "1.2", 1},
    {"1.2-a", "1.2-1", 1},
    {"1.0", "1", 1},
    {"0", "", 1},
    {"10", "9", 1},
    {"1.010", "1.10", 0},
    {"001", "1", 0},
    {"", "", 0},
    {"1.2.3-4-5", "1.2.3-4-4", 1},  // the revision is after the last "-"
    {"1.2.3-4-5", "1.2.4-1", -1},
    {"12345678901234567890123", "12345678901234567890122", 1}, // no overflow on long digit runs
    {"1.0\xC3\xA9", "1.0z", 1},   // bytes of 128 and more weigh after letters
    {"1.0\xC3\xA9", "1.0+", -1},  // and before punctuation
    {"1.0+b1", "1.0-1", 1},
    {"7.0", "13.0", -1},
    {"1:2.30-1", "1:2.4-1", 1},
    // A shared beginning that ends inside a number: the number is still compared whole.
    {"1.19", "1.110", -1},
    {"1.001", "1.01", 0},
    {"1.09", "1.010", -1},
    {"1.00", "1.0", 0},
    {"2.36-9", "2.36-9+deb12u4", -1},
    {"1.0-1", "1.0-10", -1},
    {"1.0~rc10", "1.0~rc9", 1},
    // One side ends where the other goes on with zeros and a "~": APT skips the zeros before
    // it looks at the "~", so the shorter one is the greater.
    {"1.0.", "1.0.0~", 1},
    {"1.0+-1", "1.0+0~-1", 1},
    {"2.0-a.-1", "2.0-a.0~-1", 1},
    // An upstream part that is empty ends the walk before the other side's zeros are skipped.
    {"0", "-1210", 1},
    {"0~1", "-.91b+", 1},
};

TEST(VersionCompare, OrdersTheEdgeCases)
{
    for (const OrderCase& row : kOrderCases) {
        SCOPED_TRACE(std::string("\"") + row.left + "\" vs \"" + row.right + "\"");
        EXPECT_EQ(sign(VersionCompare::compareVersion(row.left, row.right)), row.expected);
        EXPECT_EQ(sign(VersionCompare::compareVersion(row.right, row.left)), -row.expected);
    }
}

// Most unrelated versions differ at the numbers they start with, or at the numbers after one
// shared digit and separator; those are settled from the first bytes alone. The rows cover that
// short way and the pairs it must leave to the full walk: leading zeros, numbers past 64 bits,
// "~", epochs, empty revisions, a "-" as the separator, letters against other bytes.
const OrderCase kLeadingNumberCases[] = {
    {"0.1", "1.0", -1},
    {"01.0", "1.0", 0},
    {"09", "1", 1},
    {"0", "1", -1},
    {"0.0.1", "0.1", -1},
    {"00", "0", 0},
    {"9", "10", -1},
    {"1.9", "1.10", -1},
    {"1.10", "2.1", -1},
    {"1.05", "1.5", 0},
    {"1.5", "1.06", -1},
    {"1.0", "1.00", 0},
    {"5", "40", -1},
    {"0.9", "00.9", 0},
    {"1.2.3", "1.12", -1},
    {"1", "123456789012345678901234567890", -1},
    {"2.5", "2.123456789012345678901234", -1},
    {"123456789012345678901234567891", "123456789012345678901234567890", 1},
    {"0000000000000000000000000000001", "1", 0},
    {"1~", "2", -1},
    {"1~", "1", -1},
    {"1.0~1", "1.1", -1},
    {"1~2", "1~10", -1},
    {"1.~2", "1.2", -1},
    {"1-2", "1-10", -1},
    {"1-", "1", -1},
    {"1-", "1-0", -1},
    {"2-", "10", -1},
    {"1.2", "1-3", 1},
    {"1:1.0", "2.0", 1},
    {"0:2", "1", 1},
    {"9", "0:10", -1},
    {"1.0", "1:0", -1},
    {"a1", "1a", 1},
    {"1.a", "1.+", -1},
    {"1.a", "1.A", 1},
    {"1+", "1.", -1},
    {"1.z", "1.~", 1},
};

TEST(VersionCompare, OrdersPairsThatDifferAtTheirFirstNumbers)
{
    for (const OrderCase& row : kLeadingNumberCases) {
        SCOPED_TRACE(std::string("\"") + row.left + "\" vs \"" + row.right + "\"");
        EXPECT_EQ(sign(VersionCompare::compareVersion(row.left, row.right)), row.expected);
        EXPECT_EQ(sign(VersionCompare::compareVersion(row.right, row.left)), -row.expected);
#ifdef HAVE_APT_PKG
        EXPECT_EQ(sign(debVS.CmpVersion(row.left, row.right)), row.expected);
#endif
    }
}

// A default view has no data pointer at all: it must compare as the empty version.
TEST(VersionCompare, ViewsWithoutDataCompareAsEmpty)
{
    EXPECT_EQ(VersionCompare::compareVersion(std::string_view(), std::string_view()), 0);
    EXPECT_LT(VersionCompare::compareVersion(std::string_view(), "1:0"), 0);
    EXPECT_GT(VersionCompare::compareVersion("1:0", std::string_view()), 0);
    EXPECT_EQ(VersionCompare::compareVersion(std::string_view(), ""), 0);
}

TEST(VersionCompare, OperatorsFollowTheComparison)
{
    struct Row {
        const char* left;
        const char* right;
        int op;
        bool expected;
    };
    const Row rows[] = {
        {"1.0", "1.0", VersionCompareEqual, true},
        {"1.0", "1.1", VersionCompareEqual, false},
        {"1.1", "1.0", VersionCompareGreaterThan, true},
        {"1.0", "1.0", VersionCompareGreaterThan, false},
        {"1.0", "1.0", VersionCompareGreaterThanOrEqual, true},
        {"0.9", "1.0", VersionCompareGreaterThanOrEqual, false},
        {"0.9", "1.0", VersionCompareLessThan, true},
        {"1.0", "1.0", VersionCompareLessThan, false},
        {"1.0", "1.0", VersionCompareLessThanOrEqual, true},
        {"1.1", "1.0", VersionCompareLessThanOrEqual, false},
        {"", "garbage::--", VersionCompareAlwaysTrue, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.left) + " op " + std::to_string(row.op) + " " + row.right);
        EXPECT_EQ(VersionCompare::compareTo(row.left, row.right, row.op), row.expected);
    }
    EXPECT_TRUE(VersionCompare::greaterThan("2", "1"));
    EXPECT_TRUE(VersionCompare::lessThan("1", "2"));
    EXPECT_TRUE(VersionCompare::equalTo("1.01", "1.1"));
    EXPECT_TRUE(VersionCompare::equalToOrGreaterThan("1", "1"));
    EXPECT_TRUE(VersionCompare::equalToOrLessThan("1", "1"));
    EXPECT_TRUE(VersionCompare::isGreaterThan("1:0", "9"));
    EXPECT_TRUE(VersionCompare::isLessThan("1.0~rc1", "1.0"));
    EXPECT_TRUE(VersionCompare::isEqualTo("0:1", "1"));
    EXPECT_FALSE(VersionCompare::isEqualOrGreaterThan("1", "1.0"));
    EXPECT_FALSE(VersionCompare::isEqualOrLessThan("1.0", "1"));
}

TEST(VersionCompare, UnknownOperatorAnswersNoAndLogs)
{
    for (int op : {7, -1, 6}) {
        testing::internal::CaptureStderr();
        bool answer = VersionCompare::compareTo("1.0", "1.0", op);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(answer) << op;
        EXPECT_NE(log.find("invalid compare_op '" + std::to_string(op) + "'"), std::string::npos) << log;
        EXPECT_NE(log.find("(*** Tessaline 5 ***)"), std::string::npos) << log;
    }
}

// Version strings as the machine's package lists and dpkg database hold them.
std::vector<std::string> versionsOnThisMachine()
{
    std::vector<std::string> versions;
    auto collect = [&](FILE* stream) {
        char line[4096];
        while (std::fgets(line, sizeof line, stream)) {
            std::string text(line);
            if (text.rfind("Version: ", 0) != 0)
                continue;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            versions.push_back(text.substr(9));
        }
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/var/lib/apt/lists", error)) {
        std::string path = entry.path().string();
        if (path.size() < 13 || path.compare(path.size() - 13, 13, "_Packages.lz4") != 0)
            continue;
        std::string command = "lz4 -dc '" + path + "' 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            collect(pipe);
            pclose(pipe);
        }
    }
    if (FILE* status = std::fopen("/var/lib/dpkg/status", "r")) {
        collect(status);
        std::fclose(status);
    }
    return versions;
}

// Random strings over the characters that matter to the ordering, shaped like versions.
std::string syntheticVersion(std::mt19937& random)
{
    static const char alphabet[] = "0000111239.....++~~abzAZ-";
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::string upstream;
    int count = length(random);
    for (int i = 0; i < count; ++i)
        upstream += alphabet[pick(random)];
    // A "-" leading the upstream part is outside the grammar and orders differently in APT.
    while (!upstream.empty() && upstream.front() == '-')
        upstream.erase(upstream.begin());
    if (upstream.empty())
        upstream = "0";
    std::string version = upstream;
    if (random() % 4 == 0)
        version = std::to_string(random() % 3) + ":" + version;
    return version;
}

TEST(VersionCompare, AgreesWithAptOnRandomPairs)
{
#ifndef HAVE_APT_PKG
    GTEST_SKIP() << "libapt-pkg is not available to compare with";
#else
    std::vector<std::string> versions = versionsOnThisMachine();
    std::mt19937 random(20261212);
    for (int i = 0; i < 2000; ++i)
        versions.push_back(syntheticVersion(random));
    ASSERT_GE(versions.size(), 2000u);
    std::uniform_int_distribution<std::size_t> pick(0, versions.size() - 1);
    int disagreements = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string& a = versions[pick(random)];
        // Half the pairs are neighbours in the list: close versions of one package.
        std::size_t index = pick(random);
        const std::string& b = i % 2 ? versions[pick(random)] : versions[std::min(index + 1, versions.size() - 1)];
        int ours = sign(VersionCompare::compareVersion(a, b));
        int apt = sign(debVS.CmpVersion(a, b));
        if (ours != apt && ++disagreements <= 10)
            ADD_FAILURE() << "\"" << a << "\" vs \"" << b << "\": ours " << ours << ", APT " << apt;
    }
    EXPECT_EQ(disagreements, 0);
#endif
}

TEST(VersionCompare, IsAntisymmetricAndReflexive)
{
    std::mt19937 random(7);
    for (int i = 0; i < 5000; ++i) {
        std::string a = syntheticVersion(random);
        std::string b = syntheticVersion(random);
        ASSERT_EQ(VersionCompare::compareVersion(a, a), 0) << a;
        ASSERT_EQ(sign(VersionCompare::compareVersion(a, b)), -sign(VersionCompare::compareVersion(b, a))) << a << " " << b;
    }
}

} // namespace
