#pragma once

#include "count.h"

#include <QObject>

#include <functional>
#include <memory>

// What the mount point manager needs of the upload engine's progress
// observer: per-tag counts (tag = mount point id) through a callback and a
// signal when a tag's uploads have completed. An adapter over the upload
// engine's observer fills it; tests drive it by hand.
class UploadProgressObserver : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(int tag, Count completed, Count total)>;

    void set_callback(Callback callback) { m_callback = std::move(callback); }
    // Called by the adapter (on the thread that created the observer).
    void report(int tag, const Count &completed, const Count &total)
    {
        if (m_callback)
            m_callback(tag, completed, total);
    }

signals:
    void completed(int tag, Count completed);

private:
    Callback m_callback;
};

using UploadObserverFactory = std::function<std::shared_ptr<UploadProgressObserver>()>;
