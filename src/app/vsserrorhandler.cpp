/*
 * Turns a failed open into a retry from a shadow copy. handle() puts the upload in the pending
 * table and queues a request; the wrapper runs it on its own thread, and the outcome comes back
 * through the callback to result(), which moves the upload to the ready list for take_ready(). The
 * upload id ties these steps together. An upload leaves the pending table by result(), abort() or
 * aborttag(), and whichever comes first decides whether a finished copy is used or deleted.
 */
#include "vsserrorhandler.h"

#include "logging.h"
#include "vssincludes.h"
#include "yupl.h"

#include <QFile>
#include <QFileInfo>

#include <sys/time.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("VssHandler");
    return l;
}

// The copy stands in for the file: it gets the file's modification time.
void keepModificationTime(const QString &copy, qint64 modified)
{
    // A file time of zero or less leaves the copy's own time alone.
    if (modified <= 0)
        return;
    struct timeval times[2];
    times[0].tv_sec = time_t(modified);
    times[0].tv_usec = 0;
    times[1] = times[0];
    utimes(QFile::encodeName(copy).constData(), times);
}

} // namespace

vss_err_wrapper::vss_err_wrapper(QObject *parent) : QObject(parent), m_client(std::make_shared<YVss::Client>())
{
    connect(m_client.get(), &YVss::Client::requestCompleted, this, &vss_err_wrapper::copyCompleted);
    watchUploads();
}

vss_err_wrapper::~vss_err_wrapper()
{
    for (const QString &copy : qAsConst(m_copies))
        YVss::vss_remove_copy(copy);
}

void vss_err_wrapper::watchUploads()
{
    // Called again before each copy because make_stub() may have given nothing at construction.
    // Once a stub is held this returns at once, so uploadFinished() is connected a single time.
    if (m_stub)
        return;
    m_stub = yupl::make_stub();
    if (!m_stub)
        return;
    m_stub->report_all = true;
    connect(m_stub.get(), &yupl::uploadstub::finished, this, &vss_err_wrapper::uploadFinished);
}

void vss_err_wrapper::requestCopy(QString path, int id)
{
    // startCopy is looked up by name at run time, so it must stay a slot and keep the name and
    // argument types written here.
    QMetaObject::invokeMethod(this, "startCopy", Qt::QueuedConnection, Q_ARG(QString, path), Q_ARG(int, id));
}

void vss_err_wrapper::startCopy(QString path, int id)
{
    watchUploads();
    const auto [err, copyId] = m_client->requestCopy(QFileInfo(path));
    Q_UNUSED(copyId)
    if (err.isError()) {
        YLOG_WARN(logger(), "No shadow copy of %1: %2", path, err.message());
        if (m_callback)
            m_callback(id, QString(), err);
        return;
    }
    // copyCompleted() looks this key up by the request's source, so both must spell the path the
    // same way.
    m_waiting[QFileInfo(path).absoluteFilePath().toStdString()] = id;
}

void vss_err_wrapper::copyCompleted(std::shared_ptr<YVss::CopyRequest> req)
{
    const auto it = m_waiting.find(req->source.toStdString());
    if (it == m_waiting.end()) {
        YVss::vss_remove_copy(req->result);
        return;
    }
    const int id = it->second;
    m_waiting.erase(it);
    const bool wanted = m_callback && m_callback(id, req->result, req->error);
    if (req->error.isError())
        return;
    // An upload aborted meanwhile makes the callback return false: after abort(7), id 7 is no
    // longer pending, so its copy is deleted here instead of being tracked.
    if (wanted)
        m_copies.insert(id, req->result);
    else
        YVss::vss_remove_copy(req->result);
}

void vss_err_wrapper::uploadFinished(std::shared_ptr<yupl::uploadrequest> req, Error)
{
    if (!req)
        return;
    const auto it = m_copies.find(req->id);
    if (it == m_copies.end())
        return;
    YLOG_DEBUG(logger(), "Removing the shadow copy of %1", req->data ? req->data->localpath : QString());
    YVss::vss_remove_copy(it.value());
    m_copies.erase(it);
}

vss_error_handler::vss_error_handler()
    : m_state(std::make_shared<State>())
    , m_wrapper(new vss_err_wrapper, [](vss_err_wrapper *w) { w->deleteLater(); })
{
    // The wrapper is deleted through its event loop and can outlive the handler. With the weak
    // pointer, a result that arrives after the state is gone returns false, and the wrapper
    // deletes that copy.
    std::weak_ptr<State> weak = m_state;
    m_wrapper->set_callback([weak](int id, QString path, Error err) {
        auto state = weak.lock();
        return state && result(state, id, path, err);
    });
}

vss_error_handler::~vss_error_handler() = default;

yupl::claim vss_error_handler::handle(std::shared_ptr<yupl::uploadrequest> req, Error err)
{
    yupl::claim c;
    if (!req || !req->data || err.code() != Error::NotOpen)
        return c;
    // An upload that already reads from a copy is not copied again.
    if (!req->path.isEmpty())
        return c;
    const QString &local = req->data->localpath;
    // The text after the last dot counts: "a.tar.xls" gives "xls", while a path with no dot gives
    // the whole path.
    const QString extension = local.section(QLatin1Char('.'), -1);
    if (!vss_is_included(extension))
        return c;
    {
        // Entered before the request is queued, so that even a quick result finds its upload.
        QMutexLocker guard(&m_state->lock);
        m_state->pending.insert(req->id, req);
    }
    m_wrapper->requestCopy(local, req->id);
    c.claimed = true;
    c.action = yupl::Waiting;
    return c;
}

bool vss_error_handler::result(const std::shared_ptr<State> &state, int id, const QString &path, const Error &err)
{
    QMutexLocker guard(&state->lock);
    auto req = state->pending.take(id);
    if (!req)
        return false;
    if (err.isError()) {
        state->ready.push_back(std::make_shared<yupl::handled_error>(req, err));
    } else {
        if (req->data)
            keepModificationTime(path, req->data->modified);
        // A set path also makes handle() decline this upload if the copy cannot be opened either.
        req->path = path;
        state->ready.push_back(std::make_shared<yupl::handled_error>(req));
    }
    return true;
}

std::vector<std::shared_ptr<yupl::handled_error>> vss_error_handler::take_ready()
{
    QMutexLocker guard(&m_state->lock);
    std::vector<std::shared_ptr<yupl::handled_error>> out;
    out.swap(m_state->ready);
    return out;
}

bool vss_error_handler::abort(upload_id_t id)
{
    QMutexLocker guard(&m_state->lock);
    auto req = m_state->pending.take(id);
    if (!req)
        return false;
    // The copy request itself is not stopped; when its result arrives, result() finds no entry and
    // returns false.
    m_state->ready.push_back(std::make_shared<yupl::handled_error>(req, Error(Error::Cancelled, QString())));
    return true;
}

int vss_error_handler::aborttag(tag_t tag)
{
    QMutexLocker guard(&m_state->lock);
    int count = 0;
    for (auto it = m_state->pending.begin(); it != m_state->pending.end();) {
        if (it.value()->data && it.value()->data->tag == tag) {
            m_state->ready.push_back(
                std::make_shared<yupl::handled_error>(it.value(), Error(Error::Cancelled, QString())));
            it = m_state->pending.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

int vss_error_handler::pending_count() const
{
    QMutexLocker guard(&m_state->lock);
    return m_state->pending.size();
}

std::shared_ptr<vss_error_handler> install_vss_error_handler()
{
    auto handler = std::make_shared<vss_error_handler>();
    yupl::register_error_handler(handler);
    return handler;
}
