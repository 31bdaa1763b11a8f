#include "remotetransformer.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"
#include "transformindex.h"
#include "yftpstub.h"

#include <QMutexLocker>
#include <QTimer>
#include <QXmlStreamReader>

#include <QThread>

#include <algorithm>
#include <atomic>

namespace transforms {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("REMT");
    return l;
}

std::atomic<qint64> g_sequence{1};

// Whether an entry answer names an entry that is there (not deleted).
bool presentEntry(const QByteArray &body)
{
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement)
            return xml.attributes().value(QLatin1String("deleted")) != QLatin1String("true");
    }
    return false;
}

} // namespace

std::shared_ptr<remotetransformer> remotetransformer::instance()
{
    static const std::shared_ptr<remotetransformer> the(new remotetransformer);
    return the;
}

remotetransformer::remotetransformer()
    : m_stub(Yftp::stub::isRunning() ? Yftp::stub::create() : nullptr)
    , m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] {
        yclock::setInterval(m_timer, PushIntervalMs);
        push();
    });
}

remotetransformer::~remotetransformer() = default;

void remotetransformer::add(const transform_ptr &t, std::function<void(Error)> callback)
{
    enqueue(t, std::move(callback), 0, 0);
}

void remotetransformer::enqueue(const transform_ptr &t, std::function<void(Error)> callback, int attempts,
                                int conflicts)
{
    if (!t)
        return;
    {
        QMutexLocker lock(&m_mutex);
        const QString source = t->source();
        transform_ptr matched;
        int state = index::Unknown;
        for (const auto &queued : m_queue) {
            if ((state = index::stateOf(source, queued->transform))) {
                matched = queued->transform;
                break;
            }
        }
        // A folder's rename takes the place of queued renames below it.
        if (state == index::SourceBelowPath) {
            m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                         [&](const std::shared_ptr<todo> &q) { return q->transform == matched; }),
                          m_queue.end());
        }
        YLOG_TRACE(logger(), "Added remote transform : %1", Log::escaped(t->describe()));
        auto item = std::make_shared<todo>();
        item->transform = t;
        item->callback = std::move(callback);
        item->sequence = g_sequence.fetch_add(1);
        item->attempts = attempts;
        item->conflicts = conflicts;
        m_queue.push_back(item);
    }
    armTimer();
}

void remotetransformer::armTimer()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { armTimer(); }, Qt::QueuedConnection);
        return;
    }
    // Started once and never stopped; started again only when the process
    // clock changed its pace meanwhile (a test clock).
    if (!m_timer->isActive() || m_timer->interval() != yclock::realMs(PushIntervalMs))
        yclock::start(m_timer, PushIntervalMs);
}

std::vector<std::shared_ptr<remotetransformer::todo>> remotetransformer::queued() const
{
    QMutexLocker lock(&m_mutex);
    return m_queue;
}

bool remotetransformer::isTimerActive() const
{
    return m_timer->isActive();
}

void remotetransformer::push()
{
    std::vector<std::shared_ptr<todo>> batch;
    {
        QMutexLocker lock(&m_mutex);
        batch.swap(m_queue);
    }
    if (batch.empty())
        return;
    if (!m_stub && Yftp::stub::isRunning())
        m_stub = Yftp::stub::create();
    std::weak_ptr<remotetransformer> self = instance();
    for (const auto &item : batch) {
        const transform_ptr t = item->transform;
        if (!m_stub) {
            finished(item, QByteArray(), Error(Error::NotAvailiable, QStringLiteral("The file service is not running")));
            continue;
        }
        if (!t->isSound()) {
            // The last word before the request: never a move out of the
            // folder the name lies in.
            YLOG_WARN(logger(), "Not sending a rename that leaves its folder: %1", Log::escaped(t->describe()));
            if (item->callback)
                item->callback(Error(Error::InvalidRequest, QStringLiteral("No repaired name in the same folder")));
            continue;
        }
        const QString field = t->isFolder() ? QStringLiteral("mvDir") : QStringLiteral("mv");
        m_stub->post_and_process(
            t->source(),
            [self, item](QByteArray body, Error err) {
                if (auto me = self.lock())
                    me->finished(item, body, err);
            },
            {{field, t->target()}});
    }
}

void remotetransformer::finished(const std::shared_ptr<todo> &item, const QByteArray &, const Error &err)
{
    ++item->attempts;
    const transform_ptr t = item->transform;
    const QString description = Log::escaped(t->describe());
    if (!err.isError()) {
        YLOG_DEBUG(logger(), "Resolved remote path fail: %1", description);
        if (item->callback)
            item->callback(err);
        return;
    }
    YLOG_DEBUG(logger(), "Failed to resolve remote path fail: %1", description);
    const QString message = err.message();
    if (message.contains(QLatin1String("Constraint violation"))) {
        const QString target = t->target();
        const int slash = target.lastIndexOf(QLatin1Char('/'));
        const QString name = target.mid(slash + 1);
        const QString next = next_conflict_name(name);
        if (item->conflicts >= MaxConflictNames || next == name) {
            YLOG_WARN(logger(), "Giving up transform after %1 conflict names : %2", item->conflicts, description);
            if (item->callback)
                item->callback(err);
            return;
        }
        t->setTarget(target.left(slash + 1) + next);
        YLOG_DEBUG(logger(), "Attempting conflict name resolution");
        enqueue(t, item->callback, 0, item->conflicts + 1);
        return;
    }
    if (message.contains(QLatin1String("Does not exist"))) {
        missing(item, err);
        return;
    }
    YLOG_DEBUG(logger(), "Unhandled error for transform : %1 : %2", message, description);
    if (item->callback)
        item->callback(err);
}

void remotetransformer::missing(const std::shared_ptr<todo> &item, const Error &err)
{
    const transform_ptr t = item->transform;
    const auto retryOrGiveUp = [this, item, t, err] {
        if (item->attempts > MaxMissingAttempts - 1) {
            YLOG_WARN(logger(), "Giving up transform after %1 attempts : %2", item->attempts,
                      Log::escaped(t->describe()));
        } else {
            enqueue(t, item->callback, item->attempts, item->conflicts);
        }
        if (item->callback)
            item->callback(err);
    };
    if (!m_stub) {
        retryOrGiveUp();
        return;
    }
    // The source is gone: when the target is there, the rename was done
    // (by an earlier request whose answer was lost, or by another device).
    std::weak_ptr<remotetransformer> self = instance();
    m_stub->get_and_process(t->target(), [self, item, retryOrGiveUp](QByteArray body, Error targetErr) {
        auto me = self.lock();
        if (!me)
            return;
        if (!targetErr.isError() && presentEntry(body)) {
            YLOG_DEBUG(logger(), "Resolved remote path fail: %1 (the target is there)",
                       Log::escaped(item->transform->describe()));
            if (item->callback)
                item->callback(Error());
            return;
        }
        retryOrGiveUp();
    });
}

void push_remote(const transform_ptr &t, std::function<void(Error)> callback)
{
    remotetransformer::instance()->add(t, std::move(callback));
}

transform_ptr remote_repair(const QString &remotePath, bool isFolder)
{
    const transform_ptr t = detect(remotePath);
    if (!t || t->action() == NoAction)
        return nullptr;
    t->setFolder(isFolder);
    return t;
}

} // namespace transforms
