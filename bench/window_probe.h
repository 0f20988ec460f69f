#pragma once
// What the window benchmarks share: running the application's event loop until a condition
// holds, and a 10 ms timer on the main thread whose late ticks are the stalls a person feels.

#include "platform/Dispatch.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Runs the application's event loop until `done` answers true; false after the time-out.
inline bool runUntil(const std::function<bool()>& done, double seconds)
{
    const auto start = Clock::now();
    while (!done()) {
        if (msSince(start) > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        tessaline::Dispatch::main().drain();
    }
    return true;
}

// The 10 ms ticks: the longest time between two ticks beyond the 10 ms asked for.
class TickRecorder {
public:
    TickRecorder()
    {
        m_last = Clock::now();
        m_timer = tessaline::Timer::scheduledTimer(0.010, true, [this](tessaline::Timer&) {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, std::chrono::duration<double, std::milli>(now - m_last).count() - 10);
            m_last = now;
        });
    }
    ~TickRecorder() { m_timer->invalidate(); }
    TickRecorder(const TickRecorder&) = delete;
    TickRecorder& operator=(const TickRecorder&) = delete;
    double longestStallMs() const { return std::max(0.0, m_longest); }

private:
    std::shared_ptr<tessaline::Timer> m_timer;
    Clock::time_point m_last;
    double m_longest = 0;
};

} // namespace bench
