#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "support/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tessaline;
using namespace std::chrono;

TEST(Dispatch, PerformOnMainThreadRunsAtOnceOnTheMainThread)
{
    ASSERT_TRUE(Dispatch::isMainThread());
    bool ran = false;
    performOnMainThread([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Dispatch, PerformOnMainThreadFromAWorkerGoesThroughTheMainQueue)
{
    std::atomic<bool> ranOnMain = false;
    std::atomic<bool> ranAtAll = false;
    performOnBackgroundThread([&] {
        EXPECT_FALSE(Dispatch::isMainThread());
        performOnMainThread([&] {
            ranOnMain = Dispatch::isMainThread();
            ranAtAll = true;
        });
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return ranAtAll.load(); }));
    EXPECT_TRUE(ranOnMain);
}

TEST(Dispatch, DelayedWorkRunsAfterItsDelayInDeadlineOrder)
{
    std::vector<int> order;
    const auto start = steady_clock::now();
    steady_clock::time_point firstAt;
    performAfterWithBlock(0.2, [&] { order.push_back(2); });
    performAfterWithBlock(0.1, [&] {
        firstAt = steady_clock::now();
        order.push_back(1);
    });
    Dispatch::main().async([&] { order.push_back(0); });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    EXPECT_GE(duration<double>(firstAt - start).count(), 0.1);
}

TEST(Dispatch, GlobalQueuesDoNotStarveBlocksThatWaitForEachOther)
{
    // More mutually waiting blocks than cores: an elastic pool must still finish them.
    constexpr int count = 32;
    std::atomic<int> arrived = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < count; ++i) {
        performOnDefaultThread([&] {
            ++arrived;
            while (arrived < count)
                std::this_thread::sleep_for(milliseconds(1));
            ++finished;
        });
    }
    EXPECT_TRUE(test::runMainLoopUntil([&] { return finished == count; }));
}

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime)
{
    auto queue = Dispatch::makeSerialQueue("test");
    std::vector<int> order;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    for (int i = 0; i < 50; ++i) {
        queue->async([&, i] {
            if (++inside > 1)
                overlapped = true;
            order.push_back(i);
            --inside;
        });
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(Dispatch, InvalidatedTimerNeverFiresAndRepeatingTimerRepeats)
{
    int oneShot = 0;
    int repeating = 0;
    auto cancelled = Timer::scheduledTimer(0.05, false, [&](Timer&) { ++oneShot; });
    cancelled->invalidate();
    Timer::scheduledTimer(0.02, true, [&](Timer& timer) {
        if (++repeating == 3)
            timer.invalidate();
    });
    test::runMainLoopFor(0.3);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(repeating, 3);
}

TEST(NotificationCenter, PostOnMainAndWaitHasDeliveredWhenItReturns)
{
    NotificationCenter center;
    std::atomic<bool> delivered = false;
    std::atomic<bool> deliveredOnMain = false;
    center.addObserver("Done", [&](const Notification& notification) {
        deliveredOnMain = Dispatch::isMainThread();
        delivered = notification.userInfo.at("value").integerValue() == 7;
    });
    std::atomic<bool> seenAfterReturn = false;
    std::atomic<bool> workerDone = false;
    performOnBackgroundThread([&] {
        center.postOnMainAndWait({ "Done", {}, { { "value", 7 } } });
        seenAfterReturn = delivered.load();
        workerDone = true;
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return workerDone.load(); }));
    EXPECT_TRUE(seenAfterReturn);
    EXPECT_TRUE(deliveredOnMain);
}

TEST(NotificationCenter, ObserversAreMatchedByNameAndRemovedByOwnerOrToken)
{
    NotificationCenter center;
    int owner = 0;
    std::vector<std::string> seen;
    center.addObserver("A", &owner, [&](const Notification&) { seen.push_back("owner A"); });
    center.addObserver("B", &owner, [&](const Notification&) { seen.push_back("owner B"); });
    auto token = center.addObserver("A", [&](const Notification&) { seen.push_back("token A"); });
    center.addObserver("", [&](const Notification& n) { seen.push_back("any " + n.name); });

    center.post("A");
    EXPECT_EQ(seen, (std::vector<std::string> { "owner A", "token A", "any A" }));
    seen.clear();
    center.removeObserver(&owner, "A");
    center.removeObserver(token);
    center.post("A");
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string> { "any A", "owner B", "any B" }));
    seen.clear();
    center.removeObserver(&owner);
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string> { "any B" }));
}

TEST(NotificationCenter, AnObserverRemovedDuringAPostIsNotCalledAfterwards)
{
    NotificationCenter center;
    NotificationCenter::Token second = 0;
    bool secondCalled = false;
    center.addObserver("N", [&](const Notification&) { center.removeObserver(second); });
    second = center.addObserver("N", [&](const Notification&) { secondCalled = true; });
    center.post("N", std::string("object"));
    EXPECT_FALSE(secondCalled);
}

namespace {
class WaitingOperation final : public Operation {
public:
    WaitingOperation(std::atomic<int>& running, std::atomic<int>& peak) : m_running(running), m_peak(peak) { }
    bool isAsynchronous() const override { return true; }

protected:
    void main() override
    {
        const int now = ++m_running;
        int seen = m_peak.load();
        while (now > seen && !m_peak.compare_exchange_weak(seen, now)) { }
        // Finishes later on another thread, as a task waiting on a download does.
        performOnDefaultThread([this] {
            std::this_thread::sleep_for(milliseconds(20));
            --m_running;
            finish();
        });
    }

private:
    std::atomic<int>& m_running;
    std::atomic<int>& m_peak;
};
} // namespace

TEST(OperationQueue, RespectsItsConcurrencyLimitAndFindsOperationsByIdentifier)
{
    OperationQueue queue(3);
    std::atomic<int> running = 0, peak = 0;
    std::vector<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 10; ++i) {
        auto operation = std::make_shared<WaitingOperation>(running, peak);
        operation->setOperationIdentifier("op" + std::to_string(i));
        operations.push_back(operation);
        queue.addOperation(operation);
    }
    EXPECT_EQ(queue.operationWithIdentifier("op9"), operations[9]);
    EXPECT_EQ(queue.operationWithIdentifier("missing"), nullptr);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(queue.operationCount(), 0u);
    for (auto& operation : operations)
        EXPECT_TRUE(operation->isFinished());
}

TEST(OperationQueue, CancelledOperationFinishesWithoutRunning)
{
    OperationQueue queue(1);
    std::atomic<bool> release = false;
    queue.addOperationWithBlock([&] {
        while (!release)
            std::this_thread::sleep_for(milliseconds(1));
    });
    bool ran = false;
    auto second = std::make_shared<BlockOperation>([&] { ran = true; });
    bool completed = false;
    second->setCompletionBlock([&] { completed = true; });
    queue.addOperation(second);
    second->cancel();
    release = true;
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(second->isFinished());
}

namespace {
// Finishes as soon as it is cancelled, as an operation around a network task does.
class FinishesOnCancel final : public Operation {
public:
    bool isAsynchronous() const override { return true; }
    void cancel() override
    {
        Operation::cancel();
        finish();
    }

protected:
    void main() override { }
};
} // namespace

TEST(OperationQueue, AnOperationThatFinishedBeforeItsTurnDoesNotStallTheQueue)
{
    OperationQueue queue(2);
    for (int i = 0; i < 20; ++i) {
        auto operation = std::make_shared<FinishesOnCancel>();
        if (i % 2)
            operation->cancel(); // finished before it was even queued
        queue.addOperation(operation);
        if (i % 3 == 0)
            operation->cancel(); // finished while it may be starting
        else if (!operation->isCancelled())
            operation->cancel();
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(Dispatch, TwoBlocksQueuedTogetherRunAtOnceEvenWithOneIdleWorker)
{
    // Leave exactly one idle worker behind, then queue two blocks that each wait for the other.
    std::atomic<bool> warmed = false;
    performOnDefaultThread([&] { warmed = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return warmed.load(); }));
    std::this_thread::sleep_for(milliseconds(20));
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> arrived = 0;
        std::atomic<int> finished = 0;
        for (int i = 0; i < 2; ++i) {
            performOnDefaultThread([&] {
                ++arrived;
                const auto deadline = steady_clock::now() + seconds(5);
                while (arrived < 2 && steady_clock::now() < deadline)
                    std::this_thread::sleep_for(milliseconds(1));
                if (arrived == 2)
                    ++finished;
            });
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return finished == 2; })) << "round " << round;
        std::this_thread::sleep_for(milliseconds(5));
    }
}
