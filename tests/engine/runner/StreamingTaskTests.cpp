/*
 * Runs real commands through the streaming task and checks what its callback is handed, then
 * checks the bounded buffer for kept output by itself. While a command runs, the callback gets
 * chunks of whole lines together with the output kept so far; one last call brings an empty chunk
 * and the exit status. The tests read their captured results as soon as the starting call returns,
 * so they depend on it blocking until that last call. Time limits tell prompt delivery from
 * delivery at exit.
 */
#include "engine/apt/ZPStreamingTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace tessaline;

namespace {

struct Call {
    std::string chunk;
    std::string complete;
    bool finished;
    int status;
};

// A shell command line, run by bash with a small environment of its own.
ZPStreamingTask::Command shell(const std::string& line)
{
    return { { "/bin/bash", "-c", line }, { "PATH=/usr/bin:/bin", "LC_ALL=C" } };
}

std::vector<Call> run(const std::string& command)
{
    std::vector<Call> calls;
    ZPStreamingTask::streamingTaskForCommand(shell(command), [&](const std::string& chunk, const std::string& complete, bool finished, int status) {
        calls.push_back({ chunk, complete, finished, status });
    });
    return calls;
}

TEST(StreamingTask, OutputArrivesInWholeLinesAndEndsWithTheExitStatus)
{
    // Standard output and standard error end up in one text, and the last line break is dropped:
    // echo one and echo two give "one\ntwo". Death by a signal is reported as a shell does it, 128
    // plus the signal number, so kill -9 gives 137.
    struct Row {
        const char* name;
        const char* command;
        const char* complete; // the complete output of the final call
        int status;
    } rows[] = {
        { "two lines, status 3", "echo one; echo two >&2; exit 3", "one\ntwo", 3 },
        { "nothing written", "true", "", 0 },
        { "a line written in three pieces", "printf 'hel'; sleep 0.3; printf 'lo\\nwor'; sleep 0.3; printf 'ld\\n'", "hello\nworld", 0 },
        { "a single character", "printf a", "a", 0 },
        { "no final line break", "printf 'x\\ny'", "x\ny", 0 },
        { "blank lines are kept", "printf 'a\\n\\nb\\n'", "a\n\nb", 0 },
        { "UTF-8 and an invalid byte", "printf 'caf\\303\\251\\n\\377\\n'", "caf\xC3\xA9\n\xEF\xBF\xBD", 0 },
        { "killed by a signal", "kill -9 $$", "", 137 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto calls = run(row.command);
        ASSERT_FALSE(calls.empty());
        const Call& last = calls.back();
        EXPECT_TRUE(last.finished);
        EXPECT_EQ(last.chunk, "");
        EXPECT_EQ(last.complete, row.complete);
        EXPECT_EQ(last.status, row.status);
        // Every call before the last one hands on whole lines, never a piece of one.
        std::string joined;
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_FALSE(calls[i].finished);
            // The status means nothing until finished is true. Until then it is 1, so a caller
            // that ignores finished does not read success.
            EXPECT_EQ(calls[i].status, 1);
            // Tests the index, not whether joined is empty, so that a blank first line would still
            // get its line break.
            joined = i == 0 ? calls[i].chunk : joined + "\n" + calls[i].chunk;
            EXPECT_EQ(calls[i].complete, joined);
        }
        EXPECT_EQ(joined, row.complete);
    }
}

TEST(StreamingTask, ChunksArriveWhileTheCommandRuns)
{
    auto start = std::chrono::steady_clock::now();
    // Stays negative until the first chunk, so the checks below can tell a chunk that never came
    // from an early one.
    double firstChunkAfter = -1;
    ZPStreamingTask::streamingTaskForCommand(shell("echo early; sleep 1; echo late"), [&](const std::string&, const std::string&, bool finished, int) {
        if (!finished && firstChunkAfter < 0)
            firstChunkAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    ASSERT_GE(firstChunkAfter, 0);
    // The command sleeps a full second between its lines, so output held back until exit could not
    // arrive this early.
    EXPECT_LT(firstChunkAfter, 0.8);
}

TEST(StreamingTask, ABackgroundChildHoldingThePipeDoesNotHoldTheCaller)
{
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open for about 5 seconds after
    // bash exits. Waiting for end of file would therefore overrun the 3 second limit.
    auto calls = run("sleep 5 & echo started");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_EQ(calls.back().complete, "started");
}

TEST(StreamingTask, OneInstanceRunsOneCommandAtATime)
{
    ZPStreamingTask task;
    // Starts as true so the test also fails if the callback never gets to try the nested command.
    bool nestedAccepted = true;
    task.runStreamingCommand(shell("echo outer"), [&](const std::string&, const std::string&, bool finished, int) {
        if (!finished)
            nestedAccepted = task.runStreamingCommand(shell("echo inner"), nullptr);
    });
    EXPECT_FALSE(nestedAccepted);
    EXPECT_EQ(task.completeOutput(), "outer");
    EXPECT_EQ(task.task(), 0);
}

TEST(StreamingTask, TheProgramGetsOnlyItsArgumentsEnvironmentAndDescriptors)
{
    // The caller's own environment and open descriptors never reach the program.
    ::setenv("TESSALINE_STREAMING_SECRET", "secret-value", 1);
    const int leaked = ::open("/dev/null", O_RDONLY); // not closed on exec
    ASSERT_GE(leaked, 0);
    // With -0, env ends each variable with a NUL byte and writes no line break, so this also
    // checks that a NUL passes through and an unfinished line is delivered.
    ZPStreamingTask::Command command { { "/usr/bin/env", "-0" }, { "ONLY=this" } };
    std::string complete;
    ZPStreamingTask::streamingTaskForCommand(command, [&](const std::string&, const std::string& all, bool finished, int) {
        if (finished)
            complete = all;
    });
    EXPECT_EQ(complete, std::string("ONLY=this") + '\0');

    // An argument with quotes, blanks and "$(...)" arrives as it is: no shell reads it.
    auto arguments = ZPStreamingTask::streamingTaskForCommand({ { "/usr/bin/printf", "%s|", "a b", "$(touch /tmp/x)", "'q'" }, {} }, nullptr);
    EXPECT_EQ(arguments->completeOutput(), "a b|$(touch /tmp/x)|'q'|");

    // ls opens the directory on the lowest free descriptor, 3. The descriptor opened above is
    // still open in the caller; had it been inherited, a further number would be listed.
    auto descriptors = ZPStreamingTask::streamingTaskForCommand({ { "/bin/ls", "/proc/self/fd" }, {} }, nullptr);
    EXPECT_EQ(descriptors->completeOutput(), "0\n1\n2\n3") << "only standard input, output, error and ls's own listing";
    ::close(leaked);
    ::unsetenv("TESSALINE_STREAMING_SECRET");

    // A relative program path still gives a task that can be asked for its output, which is empty,
    // and not a null pointer.
    auto missing = ZPStreamingTask::streamingTaskForCommand({ { "relative/program" }, {} }, nullptr);
    EXPECT_EQ(missing->completeOutput(), "");
}

TEST(StreamingTask, StatusLinesArriveOnTheirOwnDescriptorApartFromTheOutput)
{
    std::vector<std::string> status;
    std::vector<std::string> seenBeforeOutput;
    ZPStreamingTask::Command command = shell("echo 'pmstatus:a:10:Unpacking a' >&7; echo 'E: printed'; printf 'pmerror:a:50:failed\\n' >&7;"
                                             " head -c 9000 /dev/zero | tr '\\0' x >&7; echo >&7; printf 'no line break' >&7");
    command.statusDescriptor = 7;
    // Both callbacks touch this vector without a lock, so they must be called one at a time.
    command.statusBlock = [&](const std::string& line) { status.push_back(line); };
    std::string complete;
    ZPStreamingTask::streamingTaskForCommand(command, [&](const std::string&, const std::string& all, bool finished, int) {
        if (!finished && seenBeforeOutput.empty())
            seenBeforeOutput = status;
        if (finished)
            complete = all;
    });
    EXPECT_EQ(complete, "E: printed");
    // Two short lines, the 9000 x's closed by the bare echo, and the last text, delivered although
    // it has no line break. The test stops here otherwise, as the indexes below need all four.
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status[0], "pmstatus:a:10:Unpacking a");
    EXPECT_EQ(status[1], "pmerror:a:50:failed");
    // A line past the bound is cut, never split into a second line.
    EXPECT_EQ(status[2], std::string(ZPStreamingTask::kLongestStatusLine, 'x'));
    EXPECT_EQ(status[3], "no line break");
    // What the status said before the output line was written is handed on first.
    ASSERT_FALSE(seenBeforeOutput.empty());
    EXPECT_EQ(seenBeforeOutput[0], "pmstatus:a:10:Unpacking a");
}

TEST(StreamingTask, KeptOutputIsBoundedAndALineWithoutEndComesInPieces)
{
    // 24 MiB of output: the complete output handed on stays within the bound, ends with the
    // last line, and every chunk is handed on.
    size_t largestComplete = 0;
    size_t chunkBytes = 0;
    std::string complete;
    // Each line is 63 characters plus a line break, 64 bytes, so head stops after exactly 393216
    // whole lines and "last" begins a line of its own.
    ZPStreamingTask::streamingTaskForCommand(shell("yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c 25165824; echo last"),
        [&](const std::string& chunk, const std::string& all, bool finished, int) {
            largestComplete = std::max(largestComplete, all.size());
            // Adds back the line break dropped from the end of each chunk; the final call's empty
            // chunk adds nothing.
            chunkBytes += chunk.size() + (chunk.empty() ? 0 : 1);
            if (finished)
                complete = all;
        });
    EXPECT_LE(largestComplete, ZPStreamingTask::kKeptOutputBytes);
    EXPECT_GE(chunkBytes, 25165824u);
    EXPECT_TRUE(complete.ends_with("\nlast")) << complete.substr(complete.size() - 100);
    EXPECT_TRUE(complete.starts_with("0123456789abcdef")) << "the kept output starts at a line";

    // A line that never ends is handed on in pieces of the longest line, not gathered whole.
    size_t longestChunk = 0;
    size_t total = 0;
    ZPStreamingTask::streamingTaskForCommand(shell("head -c 1000000 /dev/zero | tr '\\0' y"), [&](const std::string& chunk, const std::string&, bool, int) {
        longestChunk = std::max(longestChunk, chunk.size());
        total += chunk.size();
    });
    EXPECT_LE(longestChunk, ZPStreamingTask::kLongestLine);
    // No line breaks are added back here, because the pieces of one line have none between them,
    // so the sum must be exact.
    EXPECT_EQ(total, 1000000u);
}

TEST(OutputTail, KeepsTheLastBytesFromALineStart)
{
    // The kept text may be shorter than the bound. "line one", "line two" and "three" make 24
    // bytes with their breaks; the oldest line goes whole and 15 remain. Without a line break, two
    // pieces of 10 leave 12 bytes, while a single piece of 20 leaves the full 16.
    struct Row {
        const char* name;
        std::vector<std::string> appended;
        std::string kept;
        bool truncated;
    } rows[] = {
        { "within the bound", { "ab\n", "cd" }, "ab\ncd", false },
        { "exactly the bound", { "0123456789", "abcdef" }, "0123456789abcdef", false },
        { "past it, cut at a line", { "line one\n", "line two\n", "three\n" }, "line two\nthree\n", true },
        { "past it, no line break", { "0123456789", "abcdefghij" }, "89abcdefghij", true },
        { "one piece larger than the bound", { "0123456789abcdefghij" }, "456789abcdefghij", true },
    };
    for (const auto& row : rows) {
        ZPOutputTail tail(16);
        for (const auto& piece : row.appended)
            tail.append(piece);
        EXPECT_EQ(tail.text(), row.kept) << row.name;
        EXPECT_EQ(tail.truncated(), row.truncated) << row.name;
        EXPECT_LE(tail.text().size(), 16u) << row.name;
    }
}

} // namespace
