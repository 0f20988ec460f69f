#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace tessaline {

void DispatchQueue::sync(Block block)
{
    std::promise<void> done;
    auto future = done.get_future();
    async([&] {
        block();
        done.set_value();
    });
    future.wait();
}

// MARK: - Main queue

void MainQueue::async(Block block)
{
    {
        std::lock_guard lock(m_mutex);
        m_ready.push_back(std::move(block));
    }
    wake();
}

void MainQueue::asyncAfter(double seconds, Block block)
{
    using namespace std::chrono;
    const auto when = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, seconds)));
    {
        std::lock_guard lock(m_mutex);
        Delayed delayed { when, m_sequence++, std::move(block) };
        auto position = std::upper_bound(m_delayed.begin(), m_delayed.end(), delayed, [](const Delayed& a, const Delayed& b) {
            return a.when < b.when || (a.when == b.when && a.sequence < b.sequence);
        });
        m_delayed.insert(position, std::move(delayed));
    }
    wake();
}

void MainQueue::sync(Block block)
{
    if (Dispatch::isMainThread()) {
        block();
        return;
    }
    DispatchQueue::sync(std::move(block));
}

void MainQueue::setWakeupHandler(Block handler)
{
    {
        std::lock_guard lock(m_mutex);
        m_wakeup = std::move(handler);
    }
    wake();
}

void MainQueue::wake()
{
    Block handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_wakeup;
    }
    m_condition.notify_all();
    if (handler)
        handler();
}

bool MainQueue::takeNext(Block& block)
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Delayed work that has come due runs after what was queued before it came due, so move it
    // to the ready list in deadline order.
    while (!m_delayed.empty() && m_delayed.front().when <= now) {
        m_ready.push_back(std::move(m_delayed.front().block));
        m_delayed.pop_front();
    }
    if (m_ready.empty())
        return false;
    block = std::move(m_ready.front());
    m_ready.pop_front();
    return true;
}

void MainQueue::drain()
{
    Block block;
    while (takeNext(block)) {
        block();
        block = nullptr;
    }
}

std::optional<std::chrono::steady_clock::time_point> MainQueue::nextDeadline() const
{
    std::lock_guard lock(m_mutex);
    if (!m_ready.empty())
        return std::chrono::steady_clock::now();
    if (m_delayed.empty())
        return std::nullopt;
    return m_delayed.front().when;
}

bool MainQueue::hasPendingWork() const
{
    std::lock_guard lock(m_mutex);
    return !m_ready.empty() || !m_delayed.empty();
}

bool MainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeoutSeconds));
    for (;;) {
        if (done && done())
            return true;
        Block block;
        if (takeNext(block)) {
            block();
            continue;
        }
        const auto now = steady_clock::now();
        if (now >= end)
            return done ? done() : false;
        std::unique_lock lock(m_mutex);
        auto wakeAt = end;
        if (!m_delayed.empty())
            wakeAt = std::min(wakeAt, m_delayed.front().when);
        // Short waits keep a `done` that changes on another thread responsive.
        wakeAt = std::min(wakeAt, now + milliseconds(done ? 5 : 50));
        if (m_ready.empty())
            m_condition.wait_until(lock, wakeAt);
    }
}

void MainQueue::runFor(double seconds)
{
    runUntil(nullptr, seconds);
}

// MARK: - Global queues

namespace {

std::thread::id& mainThreadId()
{
    static std::thread::id id = std::this_thread::get_id();
    return id;
}
// Take the id of the thread that runs static initialisers: the program's main thread.
[[maybe_unused]] const std::thread::id initialMainThread = mainThreadId();

// An elastic pool: a new worker is started whenever work arrives and no worker is idle, so a
// block that waits for another never starves it. Idle workers leave after a while.
class ThreadPool final : public DispatchQueue {
public:
    void async(Block block) override
    {
        std::unique_lock lock(m_mutex);
        m_work.push_back(std::move(block));
        // Idle workers that were already woken have not taken their block yet: compare the
        // queued work with the idle workers, not just whether one is idle.
        if (m_work.size() > static_cast<size_t>(m_idle) && m_threads < kMaximumThreads) {
            ++m_threads;
            std::thread([this] { work(); }).detach();
        } else {
            m_condition.notify_one();
        }
    }

    // A child forked without exec keeps only the thread that forked: none of the parent's
    // workers is there to take a block. The pools are held still across the fork, and the
    // child's start empty, so its first block starts a worker of its own.
    static void followForks(ThreadPool* pools, int count)
    {
        s_pools = pools;
        s_count = count;
        pthread_atfork(
            [] {
                for (int i = 0; i < s_count; ++i)
                    s_pools[i].m_mutex.lock();
            },
            [] {
                for (int i = 0; i < s_count; ++i)
                    s_pools[i].m_mutex.unlock();
            },
            [] {
                for (int i = 0; i < s_count; ++i) {
                    ThreadPool& pool = s_pools[i];
                    pool.m_threads = 0;
                    pool.m_idle = 0;
                    // Waiters of the parent's are not in this process.
                    new (&pool.m_condition) std::condition_variable;
                    pool.m_mutex.unlock();
                }
            });
    }

    void asyncAfter(double seconds, Block block) override
    {
        // A timer thread keeps the pool free of sleeping workers.
        std::thread([this, seconds, block = std::move(block)]() mutable {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
            async(std::move(block));
        }).detach();
    }

private:
    static constexpr int kMaximumThreads = 64;

    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_work.empty()) {
                ++m_idle;
                const bool woke = m_condition.wait_for(lock, std::chrono::seconds(10), [this] { return !m_work.empty(); });
                --m_idle;
                if (!woke) {
                    --m_threads;
                    return;
                }
            }
            Block block = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            block();
            block = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Block> m_work;
    int m_threads = 0;
    int m_idle = 0;
    static inline ThreadPool* s_pools = nullptr;
    static inline int s_count = 0;
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : m_label(std::move(label)) { }

    void async(Block block) override
    {
        bool start = false;
        {
            std::lock_guard lock(m_mutex);
            m_work.push_back(std::move(block));
            if (!m_running) {
                m_running = true;
                start = true;
            }
        }
        if (start) {
            auto self = shared_from_this();
            Dispatch::global().async([self] { self->runAll(); });
        }
    }

    void asyncAfter(double seconds, Block block) override
    {
        std::weak_ptr<SerialQueue> weak = shared_from_this();
        Dispatch::global().asyncAfter(seconds, [weak, block = std::move(block)]() mutable {
            if (auto self = weak.lock())
                self->async(std::move(block));
        });
    }

private:
    void runAll()
    {
        for (;;) {
            Block block;
            {
                std::lock_guard lock(m_mutex);
                if (m_work.empty()) {
                    m_running = false;
                    return;
                }
                block = std::move(m_work.front());
                m_work.pop_front();
            }
            block();
        }
    }

    std::string m_label;
    std::mutex m_mutex;
    std::deque<Block> m_work;
    bool m_running = false;
};

} // namespace

namespace Dispatch {

MainQueue& main()
{
    static MainQueue* queue = new MainQueue; // never destroyed: workers may post while the process exits
    return *queue;
}

DispatchQueue& global(DispatchPriority priority)
{
    static ThreadPool* pools = [] {
        auto* made = new ThreadPool[4];
        ThreadPool::followForks(made, 4);
        return made;
    }();
    return pools[static_cast<int>(priority)];
}

std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label)
{
    return std::make_shared<SerialQueue>(std::move(label));
}

bool isMainThread()
{
    return std::this_thread::get_id() == mainThreadId();
}

void setMainThread()
{
    mainThreadId() = std::this_thread::get_id();
}

} // namespace Dispatch

// MARK: - Timer

Timer::Timer(double interval, bool repeats, std::function<void(Timer&)> action)
    : m_interval(interval)
    , m_repeats(repeats)
    , m_action(std::move(action))
    , m_valid(std::make_shared<std::atomic<bool>>(true))
{
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, std::function<void(Timer&)> action)
{
    std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(action)));
    timer->arm();
    return timer;
}

void Timer::arm()
{
    // The queued block keeps the timer alive until it fires, as the run loop retains its timers.
    auto self = shared_from_this();
    Dispatch::main().asyncAfter(m_interval, [self] {
        if (!self->isValid())
            return;
        if (!self->m_repeats)
            self->m_valid->store(false);
        self->m_action(*self);
        if (self->m_repeats && self->isValid())
            self->arm();
    });
}

void Timer::invalidate()
{
    m_valid->store(false);
}

bool Timer::isValid() const
{
    return m_valid->load();
}

// MARK: - Thread helpers

void performOnMainThread(Block block)
{
    if (Dispatch::isMainThread())
        block();
    else
        Dispatch::main().async(std::move(block));
}

void performOnBackgroundThread(Block block)
{
    Dispatch::global(DispatchPriority::Background).async(std::move(block));
}

void performOnDefaultThread(Block block)
{
    Dispatch::global(DispatchPriority::Default).async(std::move(block));
}

void performAfterWithBlock(double seconds, Block block)
{
    Dispatch::main().asyncAfter(seconds, std::move(block));
}

} // namespace tessaline
