#pragma once
// A queue between threads that holds at most a fixed number of items: a producer that runs ahead
// waits for room, so what flows through is never held whole. close() ends it from either side:
// both sides wake, later pushes are dropped, and pops take what is left, then answer nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tessaline {

template<typename T> class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(capacity > 0 ? capacity : 1)
    {
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while the queue is full. False, and the item dropped, once the queue is closed
    // (before or during the wait).
    bool push(T item)
    {
        std::unique_lock lock(m_mutex);
        m_notFull.wait(lock, [&] { return m_items.size() < m_capacity || m_closed; });
        if (m_closed)
            return false;
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
        return true;
    }

    // Waits while the queue is empty and open; nothing once it is closed and drained.
    std::optional<T> pop()
    {
        std::unique_lock lock(m_mutex);
        m_notEmpty.wait(lock, [&] { return !m_items.empty() || m_closed; });
        return takeFront();
    }

    // Like pop, waiting at most `timeout`: Item (in `item`), TimedOut while still open and
    // empty, or Closed once closed and drained.
    enum class Wait { Item, TimedOut, Closed };
    template<typename Rep, typename Period> Wait popFor(T& item, std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_notEmpty.wait_for(lock, timeout, [&] { return !m_items.empty() || m_closed; }))
            return Wait::TimedOut;
        auto taken = takeFront();
        if (!taken)
            return Wait::Closed;
        item = std::move(*taken);
        return Wait::Item;
    }

    // Ends the queue for both sides; what is queued can still be popped. Closing twice is harmless.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_notEmpty.notify_all();
        m_notFull.notify_all();
    }

    // Closes the queue and drops what it holds: for a consumer that stops taking.
    void closeAndDiscard()
    {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_items);
            m_notEmpty.notify_all();
            m_notFull.notify_all();
        }
    }

    bool isClosed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    std::size_t capacity() const { return m_capacity; }

private:
    // With the lock held.
    std::optional<T> takeFront()
    {
        if (m_items.empty())
            return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        m_notFull.notify_one();
        return item;
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_notEmpty, m_notFull;
    std::deque<T> m_items;
    bool m_closed = false;
};

} // namespace tessaline
