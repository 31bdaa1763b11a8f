#include "errorhub.h"

#include <QMutex>
#include <QMutexLocker>

#include <log4cxx/logger.h>

namespace {

// Guards the creation of the hub and every report; made before main runs.
QBasicMutex g_hubMutex;

const log4cxx::LoggerPtr &hub_logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("ERRHUB");
    return logger;
}

} // namespace

Errorhub::Errorhub() = default;

std::shared_ptr<Errorhub> Errorhub::instance()
{
    static std::shared_ptr<Errorhub> hub;
    QMutexLocker locker(&g_hubMutex);
    if (!hub)
        hub = std::make_shared<Errorhub>();
    return hub;
}

bool Errorhub::report(Error error, QString context)
{
    bool watched = false;
    {
        QMutexLocker locker(&g_hubMutex);
        const int count = ++m_counts[error.code()];
        m_queue.append(Pending{error, context, count == 1});
        watched = m_watched.contains(error.code());
        if (m_delivering)
            return watched; // the delivering thread takes it in turn
        m_delivering = true;
    }
    // Signals go out without the mutex, so that a slot may report again.
    for (;;) {
        Pending next;
        {
            QMutexLocker locker(&g_hubMutex);
            if (m_queue.isEmpty()) {
                m_delivering = false;
                break;
            }
            next = m_queue.takeFirst();
        }
        if (next.first)
            emit new_error(next.error, next.context);
        else
            emit repeat_error(next.error, next.context);
    }
    return watched;
}

int Errorhub::count(int code) const
{
    QMutexLocker locker(&g_hubMutex);
    return m_counts.value(code);
}

void Errorhub::errorhub_log(const QString &message, const QByteArray &context)
{
    const QString line = QStringLiteral("%1 [%2]").arg(message, QString::fromUtf8(context));
    LOG4CXX_WARN(hub_logger(), line.toStdString());
}
