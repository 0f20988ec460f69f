#include "platform/BoundedQueue.h"
#include "support/MainLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace tessaline;
using namespace std::chrono;

namespace {

// Waits (without sleeping a fixed time) until `condition` holds; false after the fail-safe.
template<typename Condition> bool waitFor(Condition condition)
{
    const auto deadline = steady_clock::now() + duration<double>(test::kFailSafeSeconds);
    while (!condition()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// Producers and consumers of several sizes: every item arrives once, each producer's in its own
// order, and the queue never holds more than its capacity.
TEST(BoundedQueue, EveryItemArrivesOnceInOrderWithinCapacity)
{
    struct Case {
        std::size_t capacity;
        int producers, consumers, itemsEach;
    };
    for (const Case& c : { Case { 1, 1, 1, 2000 }, Case { 4, 1, 1, 5000 }, Case { 3, 4, 2, 2000 }, Case { 16, 3, 3, 3000 } }) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.producers) + " producers, "
            + std::to_string(c.consumers) + " consumers");
        BoundedQueue<std::pair<int, int>> queue(c.capacity);
        std::atomic<std::size_t> largest { 0 };
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < c.itemsEach; ++i) {
                    EXPECT_TRUE(queue.push({ p, i }));
                    const std::size_t size = queue.size();
                    std::size_t seen = largest.load();
                    while (size > seen && !largest.compare_exchange_weak(seen, size)) { }
                }
            });
        std::vector<std::vector<std::pair<int, int>>> received(c.consumers);
        std::vector<std::thread> consumers;
        for (int k = 0; k < c.consumers; ++k)
            consumers.emplace_back([&, k] {
                while (auto item = queue.pop())
                    received[k].push_back(*item);
            });
        for (auto& producer : producers)
            producer.join();
        queue.close();
        for (auto& consumer : consumers)
            consumer.join();

        EXPECT_LE(largest.load(), c.capacity);
        std::vector<std::vector<int>> perProducer(c.producers);
        for (const auto& items : received) {
            // One consumer sees each producer's items in the order they were pushed.
            std::vector<int> last(c.producers, -1);
            for (const auto& [p, i] : items) {
                EXPECT_GT(i, last[p]);
                last[p] = i;
                perProducer[p].push_back(i);
            }
        }
        for (auto& items : perProducer) {
            std::sort(items.begin(), items.end());
            ASSERT_EQ(items.size(), std::size_t(c.itemsEach));
            for (int i = 0; i < c.itemsEach; ++i)
                EXPECT_EQ(items[i], i);
        }
    }
}

// A producer with no consumer fills the queue to its capacity and then waits; closing the queue
// wakes it, and the item it was pushing is dropped.
TEST(BoundedQueue, AFullQueueHoldsItsProducerUntilClosed)
{
    for (std::size_t capacity : { 1u, 2u, 7u }) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        BoundedQueue<int> queue(capacity);
        std::atomic<int> attempting { -1 };
        std::atomic<int> accepted { 0 };
        std::atomic<bool> lastRefused { false };
        std::thread producer([&] {
            for (int i = 0; i <= int(capacity); ++i) {
                attempting = i;
                if (queue.push(i))
                    ++accepted;
                else
                    lastRefused = i == int(capacity);
            }
        });
        ASSERT_TRUE(waitFor([&] { return attempting == int(capacity) && queue.size() == capacity; }));
        EXPECT_EQ(accepted.load(), int(capacity));
        queue.close();
        producer.join();
        EXPECT_EQ(accepted.load(), int(capacity));
        EXPECT_TRUE(lastRefused);
        // What was accepted is still there to take, then nothing.
        for (int i = 0; i < int(capacity); ++i)
            EXPECT_EQ(queue.pop(), i);
        EXPECT_EQ(queue.pop(), std::nullopt);
    }
}

// A consumer waiting on an empty queue, with either kind of pop, wakes when the queue is closed.
TEST(BoundedQueue, ClosingWakesAWaitingConsumer)
{
    BoundedQueue<int> queue(4);
    std::atomic<int> started { 0 }, ended { 0 };
    std::optional<int> popped = 1;
    BoundedQueue<int>::Wait waited = BoundedQueue<int>::Wait::Item;
    std::thread plain([&] {
        ++started;
        popped = queue.pop();
        ++ended;
    });
    std::thread timed([&] {
        int item = 0;
        ++started;
        // Ends on the close long before this wait would.
        waited = queue.popFor(item, hours(1));
        ++ended;
    });
    // Both are on their way into the wait; neither can leave it before the close.
    ASSERT_TRUE(waitFor([&] { return started == 2; }));
    EXPECT_EQ(ended.load(), 0);
    queue.close();
    plain.join();
    timed.join();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(popped, std::nullopt);
    EXPECT_EQ(waited, BoundedQueue<int>::Wait::Closed);
}

// After close: pushes are refused, what was queued drains in order, then pops answer nothing;
// closeAndDiscard drops what is queued; a timed pop on an open empty queue times out.
TEST(BoundedQueue, CloseDrainDiscardAndTimedPop)
{
    BoundedQueue<std::unique_ptr<int>> queue(3);
    std::unique_ptr<int> item;
    EXPECT_EQ(queue.popFor(item, milliseconds(1)), BoundedQueue<std::unique_ptr<int>>::Wait::TimedOut);
    EXPECT_FALSE(queue.isClosed());
    EXPECT_TRUE(queue.push(std::make_unique<int>(1)));
    EXPECT_TRUE(queue.push(std::make_unique<int>(2)));
    queue.close();
    queue.close();
    EXPECT_TRUE(queue.isClosed());
    EXPECT_FALSE(queue.push(std::make_unique<int>(3)));
    EXPECT_EQ(queue.popFor(item, milliseconds(1)), BoundedQueue<std::unique_ptr<int>>::Wait::Item);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 1);
    auto second = queue.pop();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, 2);
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_EQ(queue.popFor(item, milliseconds(1)), BoundedQueue<std::unique_ptr<int>>::Wait::Closed);

    BoundedQueue<int> discarded(2);
    EXPECT_TRUE(discarded.push(1));
    EXPECT_TRUE(discarded.push(2));
    discarded.closeAndDiscard();
    EXPECT_EQ(discarded.size(), 0u);
    EXPECT_EQ(discarded.pop(), std::nullopt);
    EXPECT_FALSE(discarded.push(3));
}

// A queue made with no room still passes items one at a time.
TEST(BoundedQueue, ZeroCapacityMeansOne)
{
    BoundedQueue<int> queue(0);
    EXPECT_EQ(queue.capacity(), 1u);
    std::thread consumer([&] {
        int sum = 0;
        while (auto item = queue.pop())
            sum += *item;
        EXPECT_EQ(sum, 55);
    });
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(queue.push(i));
    queue.close();
    consumer.join();
}
