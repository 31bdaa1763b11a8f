/*
 * Decides whether a path is worth asking about and carries the question to the link thread and
 * back. A connector wraps each question in a shared request, appends it to its own queue and wakes
 * the link. A blocking query then sleeps on the request's condition, while an asynchronous one
 * returns and gets its answer as a call posted through its AnswerTarget. No question gets out
 * before init has made the queue. The create functions pass the host rule first, because building
 * an overlay already starts the link.
 */
#include "overlays.h"

#include "areamap.h"
#include "connectionstate.h"
#include "extlog.h"
#include "extutil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

#include <mutex>

namespace shellext {

namespace {

const char *connectorName(int type)
{
    switch (type) {
    case UpdatedOverlay: return "UpdatedOverlay";
    case WorkingOverlay: return "WorkingOverlay";
    case ErrorOverlay: return "ErrorOverlay";
    case ExcludedOverlay: return "Excluded";
    case 5: return "ContextMenu";
    default: return "INVALID";
    }
}

// The asker waits a little longer than the link's own bound, so that the
// link, which notes the path for a redraw, normally ends the question.
constexpr int AskerSlackMs = 50;

} // namespace

// The whole name has to match, in any case: "Desktop.INI" is skipped, "desktop.ini.bak" is not.
bool is_skipped_name(const QString &fileName)
{
    return fileName.compare(QLatin1String(".yelvocloud"), Qt::CaseInsensitive) == 0
           || fileName.compare(QLatin1String(".yelvocloudsyncstate"), Qt::CaseInsensitive) == 0
           || fileName.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0;
}

YConnector::YConnector(OverlayState type, QObject *parent) : QObject(parent), m_type(type)
{
}

YConnector::~YConnector()
{
    // From here on the link can post nothing more to this object; revoke waits for a post that is
    // under way.
    if (m_target)
        m_target->revoke();
    if (m_queue) {
        // drain holds the link's list of queues while it works, so once removeQueue returns the
        // link no longer touches this queue and it may be deleted below.
        if (YVentilator *link = YVentilator::existing())
            link->removeQueue(m_queue);
        // Questions still queued end as the link would end them without a client.
        QMutexLocker lock(&m_queue->mutex);
        for (const RequestPtr &r : qAsConst(m_queue->requests)) {
            QMutexLocker requestLock(&r->mutex);
            r->done = true;
            r->condition.wakeAll();
        }
        // The mutex is a member of the queue, so it has to be released before the queue goes.
        lock.unlock();
        delete m_queue;
    }
}

void YConnector::init()
{
    // A second run would register another queue with the link and lose the pointer to the first.
    if (m_initDone)
        return;
    m_initDone = true;
    m_queue = new YQueue;
    m_target = std::make_shared<AnswerTarget>(this);
    YVentilator *link = YVentilator::instance();
    link->addQueue(m_queue);
    EXTLOG() << "Added" << static_cast<void *>(m_queue) << connectorName(m_type);
    connect(link, &YVentilator::client_connected, this, &YConnector::client_connected);
    connect(link, &YVentilator::client_disconnected, this, &YConnector::client_disconnected);
}

void YConnector::client_connected()
{
    m_connected = true;
}

void YConnector::client_disconnected()
{
    m_connected = false;
}

// The tests run in order and the first match decides. A path in both a sync and a backup area is
// asked about as sync. Paths inside an excluded folder are refused, but the excluded root itself
// is asked about, so it can carry its own mark.
YConnector::Route YConnector::route(const QString &path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return NotAsked;
    if (is_skipped_name(file_name_of(path)))
        return NotAsked;
    if (!YConnectionState::instance()->isConnected())
        return NotAsked;
    const YAreaMap *map = YAreaMap::instance();
    if (map->is_system_folder(path) || map->is_inside_excluded(path))
        return NotAsked;
    if (map->is_in_sync(path))
        return AskedSync;
    if (map->is_in_backup(path) || map->is_excluded_root(path))
        return AskedBackup;
    return NotAsked;
}

RequestPtr YConnector::request(const QString &path, Route route) const
{
    auto r = std::make_shared<YTcpRequest>();
    r->connectorType = m_type;
    r->sync = route == AskedSync;
    r->path = path;
    return r;
}

// Blocks the calling thread until the link answers or the deadline passes. A cached state needs no
// request: with Working cached, the Working connector returns true and the other connectors false.
bool YConnector::query(const QString &path)
{
    const Route r = route(path);
    if (r == NotAsked || !m_queue)
        return false;
    YVentilator *link = YVentilator::instance();
    OverlayState cached = NoOverlay;
    if (link->cachedAnswer(path, &cached))
        return cached == m_type;
    const RequestPtr req = request(path, r);
    // Taken before the request becomes visible to the link: finish needs this lock as well, so it
    // cannot complete the request until the wait below lets go of it.
    QMutexLocker lock(&req->mutex);
    {
        QMutexLocker queueLock(&m_queue->mutex);
        m_queue->requests.append(req);
    }
    link->wake();
    // `done` is tested under the request's lock before every wait: a
    // completion that came first is seen, and none comes between the test
    // and the wait.
    const QDeadlineTimer deadline(question_wait_ms() + AskerSlackMs);
    // The deadline is a fixed point in time, so a spurious wake-up does not lengthen the wait.
    // With a link bound of 200 ms the asker stays at most about 250 ms.
    while (!req->done) {
        if (!req->condition.wait(&req->mutex, deadline))
            break;
    }
    // Setting done here makes a later finish return false, which tells complete_request that this
    // asker has gone and may need a redraw.
    if (!req->done) {
        req->done = true;
        req->abandoned = true;
        return false;
    }
    return req->member;
}

bool YConnector::queryAsync(const QString &path, Answer answer)
{
    const Route r = route(path);
    if (r == NotAsked || !m_queue || !answer)
        return false;
    const RequestPtr req = request(path, r);
    // Target and answer must be in place before the request is queued, since the link may take it
    // at once from its own thread.
    req->target = m_target;
    req->answer = std::move(answer);
    {
        QMutexLocker queueLock(&m_queue->mutex);
        m_queue->requests.append(req);
    }
    YVentilator::instance()->wake();
    return true;
}

bool prepare_extension()
{
    // Tested on every call and ahead of the once-block, so a refused process gets false each time
    // and installs nothing.
    if (!is_allowed_host())
        return false;
    static std::once_flag once;
    std::call_once(once, [] {
        install_log_handler();
        EXTLOG() << "loaded by binary" << host_executable_path();
        if (!QCoreApplication::instance()) {
            // A GTK file manager: Qt's GLib event dispatcher runs the posted
            // events of this thread in the host's own main loop.
            static int argc = 1;
            // QCoreApplication keeps referring to argc and argv for its whole life, hence the
            // static storage.
            static char name[] = "overlayshim";
            static char *argv[] = {name, nullptr};
            new QCoreApplication(argc, argv); // lives as long as the process
            EXTLOG() << "Loading application";
        }
    });
    return true;
}

namespace {

template<typename T>
std::unique_ptr<YShellOverlay> create()
{
    // Has to come before new T: the overlay's constructor runs the connector's init, which starts
    // the link thread.
    if (!prepare_extension())
        return nullptr;
    return std::unique_ptr<YShellOverlay>(new T);
}

} // namespace

std::unique_ptr<YShellOverlay> create_updated_overlay()
{
    return create<YShellOverlayUpdated>();
}

std::unique_ptr<YShellOverlay> create_working_overlay()
{
    return create<YShellOverlayWorking>();
}

std::unique_ptr<YShellOverlay> create_error_overlay()
{
    return create<YShellOverlayError>();
}

std::unique_ptr<YShellOverlay> create_excluded_overlay()
{
    return create<YShellOverlayUtil>();
}

} // namespace shellext
