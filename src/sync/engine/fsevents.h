#pragma once

// The intake of local changes of the sync root as the engine sees it until
// the change watching of the sync folder is built: it accepts a folder to
// watch and delivers nothing.

#include "error.h"

#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>

// One released local change (made by the local change intake).
class Event;

namespace YSync {

class FSEvents
{
public:
    using Callback = std::function<void(std::shared_ptr<Event>)>;

    FSEvents() = default;

    Error watch(const QString &root, Callback callback);
    void stop();
    bool isWatching() const { return m_watching; }

private:
    QString m_root;
    Callback m_callback;
    bool m_watching = false;
};

} // namespace YSync

Q_DECLARE_METATYPE(std::shared_ptr<Event>)
