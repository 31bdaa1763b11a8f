/*
 * Two sources feed one list of lines: an appender attached to the log4cxx root logger, and a Qt
 * message handler that finds its target through a global pointer. Construction hooks up both and
 * destruction undoes both. Threads that write and tests that query meet at the lock in Private.
 */
#include "capturedlog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

struct CapturedLog::Private
{
    QMutex lock;
    QStringList lines;
    log4cxx::LevelPtr previousLevel;
    log4cxx::AppenderPtr appender;
    QtMessageHandler previousHandler = nullptr;

    void add(const QString &line)
    {
        QMutexLocker guard(&lock);
        lines.append(line);
    }
};

namespace {

// Qt's handler is a plain function without a context argument, so it reaches its target through
// this pointer, guarded by activeLock. There is room for one target, so captures must not overlap.
CapturedLog::Private *activeCapture = nullptr;
QMutex activeLock;

class CaptureAppender : public log4cxx::AppenderSkeleton
{
public:
    explicit CaptureAppender(std::weak_ptr<CapturedLog::Private> target) : m_target(std::move(target)) {}

    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override
    {
        // The pointer is weak because Private itself owns the appender, and a strong one would
        // make a cycle.
        if (const auto target = m_target.lock()) {
            const std::string level = event->getLevel()->toString();
            const std::string logger = event->getLoggerName();
            const std::string message = event->getRenderedMessage();
            target->add(QStringLiteral("%1 %2 %3")
                            .arg(QString::fromStdString(level), QString::fromStdString(logger),
                                 QString::fromStdString(message)));
        }
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

private:
    std::weak_ptr<CapturedLog::Private> m_target;
};

void captureQtMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The order follows the numeric values of QtMsgType, in which QtInfoMsg is 4 and so comes
    // last.
    static const char *const names[] = {"DEBUG", "WARN", "CRITICAL", "FATAL", "INFO"};
    // Held through add(), so that the destructor cannot free the Private while a line is being
    // appended.
    QMutexLocker guard(&activeLock);
    if (activeCapture)
        activeCapture->add(QStringLiteral("%1 qt %2").arg(QLatin1String(names[type < 5 ? type : 0]), message));
}

} // namespace

CapturedLog::CapturedLog() : d(std::make_shared<Private>())
{
    auto root = log4cxx::Logger::getRootLogger();
    d->previousLevel = root->getLevel();
    root->setLevel(log4cxx::Level::getTrace());
    d->appender = std::make_shared<CaptureAppender>(d);
    root->addAppender(d->appender);
    QMutexLocker guard(&activeLock);
    activeCapture = d.get();
    d->previousHandler = qInstallMessageHandler(captureQtMessage);
}

CapturedLog::~CapturedLog()
{
    {
        // Waits for a handler call in progress; one that gets the lock later finds a null pointer
        // and drops its message.
        QMutexLocker guard(&activeLock);
        qInstallMessageHandler(d->previousHandler);
        activeCapture = nullptr;
    }
    auto root = log4cxx::Logger::getRootLogger();
    root->removeAppender(d->appender);
    root->setLevel(d->previousLevel);
}

QStringList CapturedLog::lines() const
{
    QMutexLocker guard(&d->lock);
    return d->lines;
}

bool CapturedLog::contains(const QString &text) const
{
    return count(text) > 0;
}

int CapturedLog::count(const QString &text) const
{
    QMutexLocker guard(&d->lock);
    int n = 0;
    for (const QString &line : std::as_const(d->lines))
        n += line.contains(text) ? 1 : 0;
    return n;
}

void CapturedLog::clear()
{
    QMutexLocker guard(&d->lock);
    d->lines.clear();
}
