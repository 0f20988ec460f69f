#include "engine/apt/ZPStreamingTask.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tessaline;

namespace {

struct Call {
    std::string chunk;
    std::string complete;
    bool finished;
    int status;
};

std::vector<Call> run(const std::string& command)
{
    std::vector<Call> calls;
    ZPStreamingTask::streamingTaskForCommand(command, [&](const std::string& chunk, const std::string& complete, bool finished, int status) {
        calls.push_back({ chunk, complete, finished, status });
    });
    return calls;
}

TEST(StreamingTask, OutputArrivesInWholeLinesAndEndsWithTheExitStatus)
{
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
            EXPECT_EQ(calls[i].status, 1);
            joined = i == 0 ? calls[i].chunk : joined + "\n" + calls[i].chunk;
            EXPECT_EQ(calls[i].complete, joined);
        }
        EXPECT_EQ(joined, row.complete);
    }
}

TEST(StreamingTask, ChunksArriveWhileTheCommandRuns)
{
    auto start = std::chrono::steady_clock::now();
    double firstChunkAfter = -1;
    ZPStreamingTask::streamingTaskForCommand("echo early; sleep 1; echo late", [&](const std::string&, const std::string&, bool finished, int) {
        if (!finished && firstChunkAfter < 0)
            firstChunkAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    ASSERT_GE(firstChunkAfter, 0);
    EXPECT_LT(firstChunkAfter, 0.8);
}

TEST(StreamingTask, ABackgroundChildHoldingThePipeDoesNotHoldTheCaller)
{
    auto start = std::chrono::steady_clock::now();
    auto calls = run("sleep 5 & echo started");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_EQ(calls.back().complete, "started");
}

TEST(StreamingTask, OneInstanceRunsOneCommandAtATime)
{
    ZPStreamingTask task;
    bool nestedAccepted = true;
    task.runStreamingCommand("echo outer", [&](const std::string&, const std::string&, bool finished, int) {
        if (!finished)
            nestedAccepted = task.runStreamingCommand("echo inner", nullptr);
    });
    EXPECT_FALSE(nestedAccepted);
    EXPECT_EQ(task.completeOutput(), "outer");
    EXPECT_EQ(task.task(), 0);
}

} // namespace
