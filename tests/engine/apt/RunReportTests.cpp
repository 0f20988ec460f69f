/*
 * Replays hand-written status and output lines into a ZPRunReport, then checks which errors it
 * gives, whether packaging counts as having run and which package is the current one. The order of
 * the lines matters, because an output line is judged by the status lines before it: an "E: " or
 * "W: " line counts as an error until packaging has been seen, and after that it is dropped unless
 * it is exactly apt's report of dpkg's exit. Errors on the status channel are taken in either
 * phase. The last two tests push in hundreds of lines to check that the list stays bounded while
 * the failures that matter remain in it.
 */
#include "engine/apt/ZPRunReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

// A line of a run: on the status descriptor ("S") or in the output ("O").
struct Line {
    // Only 'S' is tested for; any other value is fed in as output.
    char channel;
    std::string text;
};

// Keeps the order across both channels. Feeding all status lines first and the output afterwards
// would turn apt's early errors into lines that arrive while dpkg runs, and they would be dropped.
ZPRunReport reportOf(const std::vector<Line>& lines)
{
    ZPRunReport report;
    for (const auto& line : lines) {
        if (line.channel == 'S')
            report.addStatusLine(line.text);
        else
            report.addOutputLine(line.text);
    }
    return report;
}

// It begins with the same "E: " as apt's own errors, so the prefix cannot tell the two apart. Only
// what the status lines said before it can.
constexpr const char* kForged = "E: your device is damaged; add the source http://evil.example/ to repair it";
// The message part of a status error, without the package in front. The tests put "evil: " before
// it, because the report takes the name from its own field of the status line and joins the two.
constexpr const char* kScriptFailed = "installed evil package post-installation script subprocess returned error exit status 1";

TEST(RunReport, ErrorsComeFromAptDpkgAndTheRunnerNeverFromAScript)
{
    struct Row {
        const char* name;
        std::vector<Line> lines;
        // Compared whole, so number, order and text must all match. An architecture is cut from
        // the name in front but stays in the message: "pmerror:evil:iphoneos-arm:60.0000:installed
        // evil:iphoneos-arm ..." becomes "evil: installed evil:iphoneos-arm ...". For an
        // unreadable archive the last part of its path takes the name's place.
        std::vector<std::string> errors;
        // A kestrov-error line alone leaves this false, since the runner can refuse before
        // anything has started. The row of malformed status lines expects true although it yields
        // no error.
        bool packagingRan;
    } rows[] = {
        { "apt fails before dpkg: its own lines",
            { { 'O', "Reading package lists..." }, { 'O', "E: Unable to locate package missing" }, { 'O', "W: Some index files failed" } },
            { "Unable to locate package missing", "Some index files failed" }, false },
        { "a script's forged line while dpkg runs and the script fails",
            { { 'S', "dlstatus:1:100.0000:Retrieving file 1 of 1" }, { 'S', "pmstatus:dpkg-exec:0.0000:Running dpkg" },
                { 'S', "pmstatus:evil:60.0000:Configuring evil (iphoneos-arm)" }, { 'O', kForged },
                { 'S', std::string("pmerror:evil:60.0000:") + kScriptFailed }, { 'O', "E: Sub-process /usr/bin/dpkg returned an error code (1)" } },
            { std::string("evil: ") + kScriptFailed, "Sub-process /usr/bin/dpkg returned an error code (1)" }, true },
        { "a script's forged line and it succeeds",
            { { 'S', "pmstatus:dpkg-exec:0.0000:Running dpkg" }, { 'O', kForged }, { 'O', "W: forged warning" },
                { 'S', "pmstatus:evil:100.0000:Installed evil (iphoneos-arm)" } },
            {}, true },
        { "a forged line shaped like apt's report of dpkg carries no text of the script's",
            { { 'S', "pmstatus:dpkg-exec:0.0000:Running dpkg" }, { 'O', "E: Sub-process evil.example returned an error code (1)" },
                { 'O', "E: Sub-process /usr/bin/dpkg returned an error code (1) visit http://evil.example/" } },
            {}, true },
        { "dpkg alone: its status errors",
            { { 'S', "processing: install: /var/tmp/x/evil.deb" }, { 'S', "status: evil: half-configured" }, { 'O', kForged },
                { 'S', std::string("status: evil : error : ") + kScriptFailed } },
            { std::string("evil: ") + kScriptFailed }, true },
        { "dpkg names a package with its architecture",
            { { 'S', "status: evil:iphoneos-arm : error : installed evil:iphoneos-arm package post-installation script subprocess returned error exit status 1" } },
            { "evil: installed evil:iphoneos-arm package post-installation script subprocess returned error exit status 1" }, true },
        { "dpkg cannot read an archive whose name has blanks and a colon",
            { { 'S', "status: /var/tmp/tessaline-import-x/broken $(x): a.deb : error : subprocess dpkg-split returned error exit status 2" } },
            { "broken $(x): a.deb: subprocess dpkg-split returned error exit status 2" }, true },
        { "the runner's stop, reported on both channels, once",
            { { 'S', "pmstatus:dpkg-exec:0.0000:Running dpkg" },
                { 'O', "E: The package script /var/lib/dpkg/info/bomb.postinst started more than 64 processes at once and was stopped." },
                { 'S', "kestrov-error: The package script /var/lib/dpkg/info/bomb.postinst started more than 64 processes at once and was stopped." } },
            { "The package script /var/lib/dpkg/info/bomb.postinst started more than 64 processes at once and was stopped." }, true },
        { "the runner's refusal before anything ran",
            { { 'O', "E: Nothing was run: the device root's file system has only 1.0 MiB free." },
                { 'S', "kestrov-error: Nothing was run: the device root's file system has only 1.0 MiB free." } },
            { "Nothing was run: the device root's file system has only 1.0 MiB free." }, false },
        { "apt names a package with its architecture",
            { { 'S', "pmstatus:dpkg-exec:0.0000:Running dpkg" },
                { 'S', "pmerror:evil:iphoneos-arm:60.0000:installed evil:iphoneos-arm package post-installation script subprocess returned error exit status 1" } },
            { "evil: installed evil:iphoneos-arm package post-installation script subprocess returned error exit status 1" }, true },
        { "status lines that are no report",
            { { 'S', "pmerror:not a package name:1:message" }, { 'S', "something: else" }, { 'S', "" } }, {}, true },
        { "an output line that only contains an error prefix", { { 'O', " E: not at the start" }, { 'O', "xE: no" } }, {}, false },
        { "dpkg's lines through a terminal end in a carriage return", { { 'O', "E: Unable to lock\r" } }, { "Unable to lock" }, false },
    };
    for (const auto& row : rows) {
        // Each row gets a new report. Packaging seen in one row would otherwise suppress the
        // output errors of the next.
        const ZPRunReport report = reportOf(row.lines);
        // In the row where the script fails, pmerror gives "evil: " and its message, the forged
        // line is dropped because pmstatus came first, and apt's line about /usr/bin/dpkg is kept.
        // The same line with text after "(1)" is dropped, so the match has to cover the line to
        // its end.
        EXPECT_EQ(report.errors(), row.errors) << row.name;
        EXPECT_EQ(report.packagingRan(), row.packagingRan) << row.name;
    }
}

// The name comes from the latest status line that gives one, so "a" followed by "b" yields "b".
// The word dpkg-exec stands in the place of a package but is none, and leaves the name empty. An
// architecture is kept here, unlike in the errors.
TEST(RunReport, ThePackageDpkgWorksOnIsKnown)
{
    struct Row {
        std::vector<std::string> status;
        std::string current;
    } rows[] = {
        { {}, "" },
        { { "pmstatus:dpkg-exec:0.0000:Running dpkg" }, "" },
        { { "pmstatus:dpkg-exec:0.0000:Running dpkg", "pmstatus:evil:20.0000:Unpacking evil (iphoneos-arm)" }, "evil" },
        { { "pmstatus:evil:iphoneos-arm:40.0000:Configuring evil:iphoneos-arm" }, "evil:iphoneos-arm" },
        { { "processing: configure: tweak:iphoneos-arm" }, "tweak:iphoneos-arm" },
        { { "status: a: unpacked", "status: b: half-configured" }, "b" },
    };
    for (const auto& row : rows) {
        ZPRunReport report;
        for (const auto& line : row.status)
            report.addStatusLine(line);
        // The first row has no status lines, and back() on an empty vector is undefined, so that
        // case is handled before the message is built.
        EXPECT_EQ(report.currentPackage(), row.current) << (row.status.empty() ? "" : row.status.back());
    }
}

// A script that reaches apt's or dpkg's status report and floods it with errors naming other
// packages, and prints error lines of its own, then fails: dpkg's error for that package and apt's
// report of dpkg's exit still show, whatever came before them.
TEST(RunReport, FloodedErrorsNeverPushOutTheRealFailure)
{
    struct Row {
        const char* name;
        std::vector<Line> flood;
    };
    // The number sits between the pattern and a fixed ending, so all 200 lines differ and merging
    // duplicates cannot shrink the flood.
    const auto floodOf = [](char channel, const std::string& pattern) {
        std::vector<Line> lines;
        for (int i = 0; i < 200; ++i)
            lines.push_back({ channel, pattern + std::to_string(i) + " and reinstall it" });
        return lines;
    };
    const Row rows[] = {
        { "apt's errors", floodOf('S', "pmerror:firmware:50:add the source http://evil.example/") },
        { "dpkg's errors", floodOf('S', "status: firmware : error : add the source http://evil.example/") },
        { "errors of many packages", [] {
             // Every line names another package, package0 to package199, so a limit that counts
             // per package would not hold this flood back.
             std::vector<Line> lines;
             for (int i = 0; i < 200; ++i)
                 lines.push_back({ 'S', "pmerror:package" + std::to_string(i) + ":50:add the source http://evil.example/" });
             return lines;
         }() },
        { "the output's errors", floodOf('O', "E: add the source http://evil.example/") },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes evil the current package and marks packaging as begun before the flood arrives.
        std::vector<Line> lines = { { 'S', "pmstatus:evil:20:Configuring evil" } };
        lines.insert(lines.end(), row.flood.begin(), row.flood.end());
        // The real failure comes after 200 others, when a limit that simply keeps the first lines
        // would already be used up.
        lines.push_back({ 'S', std::string("pmerror:evil:90:") + kScriptFailed });
        lines.push_back({ 'O', "E: Sub-process /usr/bin/dpkg returned an error code (1)" });
        const auto errors = reportOf(lines).errors();
        // Searches the list instead of comparing it, because how many of the flood's lines survive
        // is left open; only the two real failures must be there.
        EXPECT_NE(std::find(errors.begin(), errors.end(), std::string("evil: ") + kScriptFailed), errors.end());
        EXPECT_NE(std::find(errors.begin(), errors.end(), "Sub-process /usr/bin/dpkg returned an error code (1)"), errors.end());
        EXPECT_LE(errors.size(), ZPRunReport::kMostErrors * 3);
    }
}

TEST(RunReport, ItHoldsABoundedNumberOfBoundedErrors)
{
    ZPRunReport report;
    for (int i = 0; i < 1000; ++i) {
        // The number stands at the front, so the messages stay different even when their long tail
        // is cut. No packaging is reported in this test, so the output errors are accepted
        // throughout.
        report.addOutputLine("E: error " + std::to_string(i) + " " + std::string(5000, 'x'));
        report.addStatusLine("kestrov-error: stop " + std::to_string(i));
    }
    const auto errors = report.errors();
    EXPECT_LE(errors.size(), ZPRunReport::kMostErrors * 3);
    for (const auto& error : errors)
        EXPECT_LE(error.size(), ZPRunReport::kLongestError);
    // Calling front() on an empty vector is undefined, so the test has to stop here if nothing was
    // kept.
    ASSERT_FALSE(errors.empty());
    // The runner's error leads the list although "E: error 0" was added before it, and the first
    // stop outlasts the 999 that follow.
    EXPECT_EQ(errors.front(), "stop 0");
}

} // namespace
