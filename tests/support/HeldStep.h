#pragma once
// A background step held at a gate. A class offers tests a probe its background thread runs at
// one step; the held step counts each arrival there and waits until the test lets it go (at most a
// minute, so a failed test never leaves a thread waiting). The gate is shared with that thread;
// when the holder ends it lets go and removes the probe, however the test ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace tessaline::test {

class HeldStep {
public:
    using ProbeSetter = std::function<void(std::function<void()>)>;

    explicit HeldStep(ProbeSetter setProbe)
        : m_gate(std::make_shared<Gate>())
        , m_setProbe(std::move(setProbe))
    {
        m_setProbe([gate = m_gate] {
            ++gate->reached;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!gate->released && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~HeldStep()
    {
        m_gate->released = true;
        m_setProbe(nullptr);
    }
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;

    // How many times a step has reached the gate.
    int reached() const { return m_gate->reached; }
    void release() { m_gate->released = true; }
    // Holds the next steps again, counting their arrivals from zero.
    void holdAgain()
    {
        m_gate->released = false;
        m_gate->reached = 0;
    }

private:
    struct Gate {
        std::atomic<int> reached = 0;
        std::atomic<bool> released = false;
    };
    std::shared_ptr<Gate> m_gate;
    ProbeSetter m_setProbe;
};

} // namespace tessaline::test
