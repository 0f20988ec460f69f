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
    // Lets go of the last other owner from inside the call, then tells whether it still lives.
    void dropOwnerThenRecord()
    {
        auto* out = seen;
        const bool* gone = destroyed;
        owner.reset();
        out->push_back(*gone ? "destroyed during the call" : "alive during the call");
    }

    bool* destroyed = nullptr;
    std::vector<std::string>* seen = nullptr;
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
    struct Case {
        const char* name;
        std::function<std::function<void()>(Recorder*)> make;
    };
    const std::vector<Case> cases {
        { "weakCall", [](Recorder* object) { return std::function<void()>(weakCall(object, &Recorder::dropOwnerThenRecord)); } },
        { "weakly", [](Recorder* object) {
             return std::function<void()>(weakly(object, [](Recorder& recorder) { recorder.dropOwnerThenRecord(); }));
         } },
    };
    for (const auto& each : cases) {
        bool destroyed = false;
        std::vector<std::string> seen;
        auto recorder = std::make_shared<Recorder>(&destroyed);
        recorder->seen = &seen;
        // The object owns itself until its call lets go: the call is then all that holds it.
        recorder->owner = recorder;
        auto callback = each.make(recorder.get());
        recorder.reset();
        ASSERT_FALSE(destroyed) << each.name;
        callback();
        EXPECT_EQ(seen, std::vector<std::string> { "alive during the call" }) << each.name;
        EXPECT_TRUE(destroyed) << each.name << ": released once the call returned";
    }
}

TEST(WeakCall, AMutableBodyKeepsWhatItOwnsBetweenCalls)
{
    auto recorder = std::make_shared<Recorder>();
    auto counted = weakly(recorder, [count = 0](Recorder& object) mutable { object.calls.push_back(std::to_string(++count)); });
    counted();
    counted();
    EXPECT_EQ(recorder->calls, (std::vector<std::string> { "1", "2" }));
}
