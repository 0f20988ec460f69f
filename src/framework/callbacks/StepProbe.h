#pragma once
// A point in background work where a test can run something of its own, typically to hold the
// work at a gate while it checks that the window keeps answering. Nothing runs by default.

#include <functional>
#include <mutex>
#include <utility>

namespace tessaline {

class StepProbe {
public:
    void set(std::function<void()> probe)
    {
        std::lock_guard lock(m_mutex);
        m_probe = std::move(probe);
    }

    // Runs the probe, if one is set, without holding the lock: a probe may wait a long time.
    void run() const
    {
        std::function<void()> probe;
        {
            std::lock_guard lock(m_mutex);
            probe = m_probe;
        }
        if (probe)
            probe();
    }

private:
    mutable std::mutex m_mutex;
    std::function<void()> m_probe;
};

} // namespace tessaline
