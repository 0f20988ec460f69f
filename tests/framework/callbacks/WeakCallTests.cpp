// Callbacks holding their object weakly: nothing runs once the object is gone, the arguments
// arrive as given, and the object stays alive while its callback runs even when the last
// other owner lets go meanwhile.

#include "framework/callbacks/WeakCall.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

struct Base : std::enable_shared_from_this<Base> {
    virtual ~Base() = default;
};

// Shares ownership through its base, as screens do through the view controller.
struct Recorder : Base {
    explicit Recorder(bool* destroyed = nullptr) : destroyed(destroyed) { }
    ~Recorder() override
    {
        if (destroyed)
            *destroyed = true;
    }
    void ping() { calls.push_back("ping"); }
    void take(const std::string& text, int number) { calls.push_back(text + ":" + std::to_string(number)); }
    void keep(std::unique_ptr<int> value) { calls.push_back("kept " + std::to_string(*value)); }
    // Lets go of the last other owner from inside the call, then reads its own state.
    void dropOwnerThenRecord()
    {
        owner.reset();
        calls.push_back(*destroyed ? "destroyed during the call" : "alive during the call");
    }

    bool* destroyed = nullptr;
    std::vector<std::string> calls;
    std::shared_ptr<Base> owner;
};

} // namespace

TEST(WeakCall, DoesNothingOnceTheObjectIsGoneWhateverItsTargetForm)
{
    struct Case {
        const char* name;
        std::function<std::function<void()>(const std::shared_ptr<Recorder>&)> make;
    };
    const std::vector<Case> cases {
        { "this", [](const std::shared_ptr<Recorder>& object) { return std::function<void()>(weakCall(object.get(), &Recorder::ping)); } },
        { "shared_ptr", [](const std::shared_ptr<Recorder>& object) { return std::function<void()>(weakCall(object, &Recorder::ping)); } },
        { "weak_ptr", [](const std::shared_ptr<Recorder>& object) { return std::function<void()>(weakCall(std::weak_ptr<Recorder>(object), &Recorder::ping)); } },
        { "weakly", [](const std::shared_ptr<Recorder>& object) {
             return std::function<void()>(weakly(object.get(), [](Recorder& recorder) { recorder.ping(); }));
         } },
    };
    for (const auto& each : cases) {
        bool destroyed = false;
        std::shared_ptr<Base> owner = std::make_shared<Recorder>(&destroyed);
        auto recorder = std::static_pointer_cast<Recorder>(owner);
        auto callback = each.make(recorder);
        callback();
        EXPECT_EQ(recorder->calls, std::vector<std::string> { "ping" }) << each.name;
        recorder.reset();
        owner.reset();
        EXPECT_TRUE(destroyed) << each.name << ": the callback kept its object alive";
        callback(); // must neither crash nor touch freed memory (the sanitizer build watches)
    }
}

TEST(WeakCall, AnObjectNotYetSharedIsNeverCalled)
{
    Recorder onStack;
    auto callback = weakCall(&onStack, &Recorder::ping);
    callback();
    EXPECT_TRUE(onStack.calls.empty());
}

TEST(WeakCall, ForwardsTheArgumentsOrDropsTheSenderAMethodDoesNotTake)
{
    auto recorder = std::make_shared<Recorder>();
    std::function<void(const std::string&, int)> take = weakCall(recorder, &Recorder::take);
    take("seven", 7);
    // A handler taking nothing, given what a notification or a timer passes.
    std::function<void(const std::string&)> notified = weakCall(recorder, &Recorder::ping);
    notified("sender");
    // Move-only arguments move through.
    auto keep = weakCall(recorder, &Recorder::keep);
    keep(std::make_unique<int>(3));
    std::function<void(int, int)> sum = weakly(recorder, [](Recorder& object, int left, int right) {
        object.calls.push_back("sum " + std::to_string(left + right));
    });
    sum(2, 5);
    EXPECT_EQ(recorder->calls, (std::vector<std::string> { "seven:7", "ping", "kept 3", "sum 7" }));
}

TEST(WeakCall, TheObjectLivesWhileItsCallRuns)
{
    bool destroyed = false;
    auto recorder = std::make_shared<Recorder>(&destroyed);
    std::weak_ptr<Recorder> watch = recorder;
    recorder->owner = recorder;
    auto callback = weakCall(recorder.get(), &Recorder::dropOwnerThenRecord);
    recorder.reset();
    ASSERT_FALSE(destroyed);
    callback(); // writes to itself after letting go: the sanitizer build catches a freed object
    EXPECT_TRUE(destroyed) << "released once the call returned";
    // What the body saw of its object while it ran.
    bool secondDestroyed = false;
    auto second = std::make_shared<Recorder>(&secondDestroyed);
    second->owner = second;
    std::vector<std::string> seen;
    auto body = weakly(second.get(), [&seen](Recorder& object) {
        object.owner.reset();
        seen.push_back(*object.destroyed ? "destroyed during the call" : "alive during the call");
    });
    second.reset();
    body();
    EXPECT_EQ(seen, std::vector<std::string> { "alive during the call" });
    EXPECT_TRUE(secondDestroyed);
}

TEST(WeakCall, AMutableBodyKeepsWhatItOwnsBetweenCalls)
{
    auto recorder = std::make_shared<Recorder>();
    auto counted = weakly(recorder, [count = 0](Recorder& object) mutable { object.calls.push_back(std::to_string(++count)); });
    counted();
    counted();
    EXPECT_EQ(recorder->calls, (std::vector<std::string> { "1", "2" }));
}
