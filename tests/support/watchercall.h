#pragma once

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testsupport {

// Calls a slot of the platform watcher on its thread and waits for it. The
// hand-over goes through std::mutex (not a blocking queued call), so that a
// race checker sees the call's arguments and results cross between threads.
template <typename... Args>
bool callWatcher(QObject *target, const char *slot, Args... args)
{
    struct Done
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
    };
    auto state = std::make_shared<Done>();
    QMetaObject::invokeMethod(
        target,
        [=]() {
            const bool ok = QMetaObject::invokeMethod(target, slot, Qt::DirectConnection, args...);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ok = ok;
            state->done = true;
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(state->mutex);
    // The arguments point into the caller's frame: never return before the call ran.
    if (!state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->done; }))
        qFatal("the platform watcher did not answer %s", slot);
    return state->ok;
}

} // namespace testsupport
