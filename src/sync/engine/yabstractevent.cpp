/*
 * Ties an event to the published sync context at construction and passes the paths it works on to
 * that context's folder cache and path watcher. The event's own path set decides whether an added
 * path is new to the watcher. The path helpers derive their results from the context's settings
 * and return an empty string without them. Steps that need the context or one of its parts are
 * skipped when it is null.
 */
#include "yabstractevent.h"

#include "ysynccontext.h"
#include "foldercache.h"
#include "ysyncpathwatcher.h"
#include "yftpstub.h"

#include <QDebug>
#include <QMetaObject>

namespace YSync {

namespace {

// Touched on the sync engine's thread only.
int g_liveEvents = 0;
QHash<int, QString> g_registry;

} // namespace

YAbstractEvent::YAbstractEvent(const QString &name) : m_context(publishedContext())
{
    // Without a context or stub m_cancellable stays null, so code using it must check first.
    if (m_context && m_context->stub())
        m_cancellable = std::make_shared<Yftp::cancellable>(m_context->stub());
    m_eventNumber = g_liveEvents++;
    g_registry.insert(m_eventNumber, name);
}

YAbstractEvent::~YAbstractEvent()
{
    g_registry.remove(m_eventNumber);
    --g_liveEvents;
}

int YAbstractEvent::liveEvents()
{
    return g_liveEvents;
}

QHash<int, QString> YAbstractEvent::eventRegistry()
{
    return g_registry;
}

void YAbstractEvent::completeLater()
{
    // Qt drops the queued call if the event is destroyed before it is delivered.
    QMetaObject::invokeMethod(this, "eventCompleted", Qt::QueuedConnection);
}

void YAbstractEvent::addWorkingPath(const QString &path)
{
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    if (cache)
        cache->addWorkingFile(path);
    // Adding one path twice makes two cache calls but only one watcher call.
    if (m_workingPaths.contains(path)) {
        qDebug() << "DOUBLE INSERT OF WORKING FFS " << path;
        return;
    }
    m_workingPaths.insert(path);
    if (const auto watcher = m_context ? m_context->pathWatcher() : nullptr)
        watcher->addWorkingFile(path);
}

void YAbstractEvent::removeWorkingPath(const QString &path)
{
    if (const auto cache = m_context ? m_context->folderCache() : nullptr)
        cache->clearWorkingFile(path);
    // The paths form a set, so one removal undoes any number of additions.
    m_workingPaths.remove(path);
    if (const auto watcher = m_context ? m_context->pathWatcher() : nullptr)
        watcher->removeWorkingFile(path);
}

void YAbstractEvent::releaseWorkingPaths()
{
    const auto watcher = m_context ? m_context->pathWatcher() : nullptr;
    for (const QString &path : qAsConst(m_workingPaths)) {
        if (watcher)
            watcher->removeWorkingFile(path);
    }
    m_workingPaths.clear();
}

QString YAbstractEvent::localPathOf(const QString &remotePath) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return QString();
    // Cuts by length only, so the path must lie below the remote root. With local "/home/u/Sync"
    // and remote "/sync", "/sync/a/b.txt" becomes "/home/u/Sync//a/b.txt" before the collapse.
    QString out = settings->local + QLatin1Char('/') + remotePath.mid(settings->remote.size());
    // One pass turns "///" into "//", hence the loop.
    while (out.contains(QLatin1String("//")))
        out.replace(QLatin1String("//"), QLatin1String("/"));
    return out;
}

QString YAbstractEvent::remoteParentOf(const QString &remotePath) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return QString();
    const QStringList parts = remotePath.split(QLatin1Char('/'));
    // With root "/sync", "/sync/a/b.txt" gives end 8 and from 5, hence "/a/". The root itself
    // gives end 1 and so an empty string.
    const int end = remotePath.size() - parts.last().size();
    const int from = settings->remote.size();
    return end > from ? remotePath.mid(from, end - from) : QString();
}

} // namespace YSync
