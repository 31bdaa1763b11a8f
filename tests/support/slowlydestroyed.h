#pragma once

#include <QThread>

#include <atomic>
#include <utility>

namespace testsupport {

// What a test sees of a SlowlyDestroyed object: that its destruction has
// begun, the test's leave to let it go on, and the requests to stop made
// while it was going.
struct DestructionGate
{
    std::atomic<bool> begun{false};
    std::atomic<bool> goOn{false};
    std::atomic<int> askedWhileGoing{0};
};

// A service thread (or a manager's worker) whose destruction, once begun,
// waits until the test lets it go on (bounded), and that counts the requests
// to stop made meanwhile: they would run its own requestStop() on an object
// its destructors are taking apart.
template <class Thread>
class SlowlyDestroyed : public Thread
{
public:
    template <typename... Args>
    explicit SlowlyDestroyed(DestructionGate *gate, Args &&...args) : Thread(std::forward<Args>(args)...), m_gate(gate)
    {
    }
    ~SlowlyDestroyed() override
    {
        m_going = true;
        m_gate->begun = true;
        for (int i = 0; i < 5000 && !m_gate->goOn; ++i)
            QThread::msleep(1);
    }

protected:
    void requestStop() override
    {
        if (m_going)
            ++m_gate->askedWhileGoing;
        Thread::requestStop();
    }

private:
    DestructionGate *m_gate;
    std::atomic<bool> m_going{false};
};

} // namespace testsupport
