#pragma once
// Queues in the manner of the phone's dispatch library: the main queue (drained on the main
// thread by a plain loop in tools and tests, by Qt's event loop in the application), the global
// queues (elastic thread pools by priority), serial queues, and work after a delay.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

using Block = std::function<void()>;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(Block block) = 0;
    virtual void asyncAfter(double seconds, Block block) = 0;
    // Runs the block on this queue and waits for it. Calling it from the queue's own (serial)
    // thread would wait forever; the main queue runs the block at once in that case.
    virtual void sync(Block block);
};

class MainQueue final : public DispatchQueue {
public:
    void async(Block block) override;
    void asyncAfter(double seconds, Block block) override;
    void sync(Block block) override;

    // Runs every task that is due now, in order; tasks queued meanwhile run too.
    void drain();
    // The time of the earliest delayed task, if any.
    std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;
    bool hasPendingWork() const;

    // The plain loop: drain and wait for work, on the main thread.
    void runFor(double seconds);
    // Runs until `done` answers true (checked after every task) or the time-out passes; tells which.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

    // Called from any thread whenever work arrives; Qt's integration posts an event that drains.
    void setWakeupHandler(Block handler);

private:
    struct Delayed {
        std::chrono::steady_clock::time_point when;
        std::uint64_t sequence;
        Block block;
    };
    void wake();
    bool takeNext(Block& block);

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Block> m_ready;
    std::deque<Delayed> m_delayed; // kept sorted by (when, sequence)
    std::uint64_t m_sequence = 0;
    Block m_wakeup;
};

enum class DispatchPriority { High, Default, Low, Background };

namespace Dispatch {
MainQueue& main();
DispatchQueue& global(DispatchPriority priority = DispatchPriority::Default);
// A queue that runs one block at a time, in order, on the global pool's threads.
std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label);
bool isMainThread();
// Makes the calling thread the main thread (a program does this before anything else runs;
// by default the thread that loaded the program is the main thread).
void setMainThread();
} // namespace Dispatch

// A one-shot or repeating timer on the main queue that can be invalidated.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, std::function<void(Timer&)> action);
    void invalidate();
    bool isValid() const;
    double timeInterval() const { return m_interval; }

private:
    Timer(double interval, bool repeats, std::function<void(Timer&)> action);
    void arm();
    double m_interval;
    bool m_repeats;
    std::function<void(Timer&)> m_action;
    std::shared_ptr<std::atomic<bool>> m_valid;
};

// The four thread helpers used throughout the system.
void performOnMainThread(Block block);       // at once when already on the main thread
void performOnBackgroundThread(Block block); // global queue of background priority
void performOnDefaultThread(Block block);    // global queue of default priority
void performAfterWithBlock(double seconds, Block block); // main queue, after the delay

} // namespace tessaline
