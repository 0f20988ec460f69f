#pragma once
// What the window benchmarks share: running the application's event loop until a condition
// holds, a 10 ms timer on the main thread whose late ticks are the stalls a person feels, the
// median of the runs, and the loud end of a benchmark whose step could not be done.

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A step of the benchmark could not be done: no figure may stand for it.
[[noreturn]] inline void fail(const std::string& why)
{
    std::fprintf(stderr, "BENCHMARK FAILED: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

// The machine's load as the kernel counts it (1, 5 and 15 minutes), for the figures beside it.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

// Runs what the event loop has pending, the drawing of the frame included (a zero-length run of
// the application's loop returns before handling anything).
inline void drawFrame()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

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
