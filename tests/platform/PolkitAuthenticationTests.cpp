// Owner authentication through polkit, against a stand-in pkcheck that answers as the session's
// agent would.

#include "platform/PolkitAuthentication.h"
#include "support/FakePkcheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <unistd.h>

using namespace tessaline;

namespace {

class Polkit : public ::testing::Test {
protected:
    // The evaluator and the reason are shared by the whole process, so both are cleared or the
    // next test would find this one's authentication still installed.
    void TearDown() override
    {
        OwnerAuthentication::setEvaluator(nullptr);
        OwnerAuthentication::setUnavailableReason({});
    }
    // A session in which asking is possible; a test switches off the part it wants missing.
    PolkitAuthentication::Session session(const std::string& path)
    {
        PolkitAuthentication::Session result;
        result.searchPath = path;
        result.systemBus = true;
        result.desktopSession = true;
        return result;
    }
    test::FakePkcheck agent;
};

} // namespace

TEST_F(Polkit, TheAgentsAnswerDecidesAndPkcheckGetsOnlyItsArguments)
{
    struct Row {
        int status;
        OwnerAuthenticationResult expected;
        bool reason;
    };
    // Exit status 0 grants, 1 and 3 refuse. With 2 and 127 the question was never put, which is a
    // different result from a refusal and comes with a reason in words.
    const Row rows[] = {
        { 0, OwnerAuthenticationResult::Succeeded, false },
        { 1, OwnerAuthenticationResult::Failed, false },
        { 3, OwnerAuthenticationResult::Failed, false }, // the question was dismissed
        { 2, OwnerAuthenticationResult::CannotEvaluate, true }, // no agent to ask
        { 127, OwnerAuthenticationResult::CannotEvaluate, true },
    };
    const auto pkcheck = PolkitAuthentication::pkcheckPath(agent.folder());
    ASSERT_TRUE(pkcheck);
    for (const Row& row : rows) {
        agent.answer(row.status);
        std::string why;
        EXPECT_EQ(PolkitAuthentication::evaluate(*pkcheck, ::getpid(), 10, why), row.expected) << row.status;
        EXPECT_EQ(!why.empty(), row.reason) << row.status;
        // Comparing the whole list also catches an argument too many.
        EXPECT_EQ(agent.arguments(), (std::vector<std::string> { "--action-id", PolkitAuthentication::kActionID, "--process",
                                         std::to_string(::getpid()), "--allow-user-interaction" }))
            << row.status;
    }
    // An agent's question left open past the limit is no permission, and pkcheck does not linger.
    agent.answer(0, 30);
    std::string why;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(PolkitAuthentication::evaluate(*pkcheck, ::getpid(), 0.5, why), OwnerAuthenticationResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Polkit, OnlyAnAbsoluteSearchFolderCanHoldPkcheck)
{
    // The relative entry is passed over and the search goes on to the next one. In the check after
    // it, the empty entry and "." are passed over as well, so the current folder is not searched.
    EXPECT_EQ(PolkitAuthentication::pkcheckPath("relative:" + agent.folder()), agent.folder() + "/pkcheck");
    EXPECT_FALSE(PolkitAuthentication::pkcheckPath("relative::."));
    EXPECT_FALSE(PolkitAuthentication::pkcheckPath(""));
}

TEST_F(Polkit, InstalledOnlyWhereAnAgentCanAskAndSaysWhyNot)
{
    struct Row {
        const char* name;
        bool pkcheck, systemBus, desktop;
        bool installed;
    };
    // One condition is taken away at a time, so each failing row shows that its own condition is
    // needed.
    for (const Row& row : { Row { "everything", true, true, true, true }, Row { "no pkcheck", false, true, true, false },
             Row { "no polkit service", true, false, true, false }, Row { "no desktop session", true, true, false, false } }) {
        auto where = session(row.pkcheck ? agent.folder() : "/nonexistent");
        where.systemBus = row.systemBus;
        where.desktopSession = row.desktop;
        EXPECT_EQ(PolkitAuthentication::install(where), row.installed) << row.name;
        EXPECT_EQ(OwnerAuthentication::canEvaluatePolicy(), row.installed) << row.name;
        EXPECT_FALSE(OwnerAuthentication::unavailableReason().empty()) << row.name;
        if (!row.installed) {
            std::promise<OwnerAuthenticationResult> answered;
            // Even with nothing installed the callback must be called, or get() below would wait
            // for ever. The promise may be captured by reference because the test does not leave
            // this block before the answer.
            OwnerAuthentication::evaluatePolicy("reason", [&](OwnerAuthenticationResult result) { answered.set_value(result); });
            EXPECT_EQ(answered.get_future().get(), OwnerAuthenticationResult::CannotEvaluate) << row.name;
        }
    }

    // Installed, the stand-in agent answers yes, then no, then that no agent runs.
    ASSERT_TRUE(PolkitAuthentication::install(session(agent.folder())));
    for (const auto& [status, expected] : { std::pair { 0, OwnerAuthenticationResult::Succeeded }, std::pair { 1, OwnerAuthenticationResult::Failed },
             std::pair { 2, OwnerAuthenticationResult::CannotEvaluate } }) {
        agent.answer(status);
        // Shared with the callback, since the wait below can give up after 10 seconds and end the
        // test while an answer is still on its way.
        auto answered = std::make_shared<std::promise<OwnerAuthenticationResult>>();
        auto future = answered->get_future();
        OwnerAuthentication::evaluatePolicy("reason", [answered](OwnerAuthenticationResult result) { answered->set_value(result); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << status;
        EXPECT_EQ(future.get(), expected) << status;
    }
    // Asked right after status 2, the answer that stands for no agent running.
    EXPECT_EQ(OwnerAuthentication::unavailableReason(), "No polkit authentication agent is running in this session.");
}
