/*
 * Starts and stops the upload engine and carries calls and results between its thread and the
 * callers' threads. One engine record holds the thread, uploader and observer, and its lock guards
 * these pointers, not the work done by the objects. Calls reach the uploader as queued calls, so
 * they return before anything has happened. An uploadstub notes the id of each request it submits,
 * listens to the uploader's finished signal and passes on the reports whose ids it knows.
 * initialize() has to come before make_stub().
 */
#include "yupl.h"

#include "logging.h"
#include "servicethread.h"
#include "uploader.h"
#include "uploadobserver.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

namespace yupl {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UR");
    return l;
}

struct engine
{
    QMutex lock;
    ServiceThread *thread = nullptr;
    std::shared_ptr<yupl::uploader> uploader;
    std::shared_ptr<uploadobserver> observer;
    std::shared_ptr<yfs::FileSystem> fs;
};

engine &state()
{
    static engine e;
    return e;
}

constexpr int ShutdownWaitMs = 100;

} // namespace

// Qt finds queued argument types by their name as written, so some types are registered both with
// and without the namespace.
void register_engine_meta_types()
{
    register_meta_types();
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<upload_id_t>("yupl::upload_id_t");
    qRegisterMetaType<tag_t>("yupl::tag_t");
    qRegisterMetaType<std::vector<upload_id_t>>("std::vector<yupl::upload_id_t>");
    qRegisterMetaType<std::vector<upload_id_t>>("std::vector<upload_id_t>");
    qRegisterMetaType<std::shared_ptr<error_handler>>("std::shared_ptr<yupl::error_handler>");
    qRegisterMetaType<std::shared_ptr<error_handler>>("std::shared_ptr<error_handler>");
}

// Success means that the start is queued, not that the uploader is ready. The lock is held until
// then, so a call that gets this uploader through current_uploader() is queued behind its
// "initialize". Each start makes a new uploader and observer, and a stub keeps the uploader it was
// made with, so stubs have to be made anew after a restart.
Error initialize(QString database_prefix, QString allocate_url)
{
    engine &e = state();
    QMutexLocker guard(&e.lock);
    if (e.thread && e.thread->isRunning())
        return Error(Error::AlreadyStarted, QString());
    register_engine_meta_types();
    if (!e.thread)
        e.thread = new ServiceThread(QStringLiteral("upload"));
    e.thread->start(QThread::InheritPriority);

    // The observer comes first because the uploader takes it in its constructor.
    e.observer = std::make_shared<uploadobserver>();
    e.observer->moveToThread(e.thread);
    uploadobserver::set_global(e.observer);

    e.uploader = std::make_shared<yupl::uploader>(std::move(database_prefix), std::move(allocate_url), e.observer,
                                                  e.fs ? e.fs : yfs::real());
    // The move has to come before the queued call, so that "initialize" runs on the upload thread.
    e.uploader->moveToThread(e.thread);
    QMetaObject::invokeMethod(e.uploader.get(), "initialize", Qt::QueuedConnection);
    return Error();
}

void register_error_handler(std::shared_ptr<error_handler> handler)
{
    const auto u = current_uploader();
    // Before initialize() the handler is dropped without notice, not kept for a later start;
    // update_config() treats its settings the same way.
    if (!u)
        return;
    QMetaObject::invokeMethod(u.get(), "register_error_handler", Qt::QueuedConnection,
                              Q_ARG(std::shared_ptr<yupl::error_handler>, std::move(handler)));
}

void update_config(config cfg)
{
    const auto u = current_uploader();
    if (!u)
        return;
    QMetaObject::invokeMethod(u.get(), "update_config", Qt::QueuedConnection, Q_ARG(yupl::config, std::move(cfg)));
}

void shutdown()
{
    engine &e = state();
    // The lock is held during the wait below. Code that runs on the upload thread while stopping
    // must not call functions here that take it, such as current_uploader(), or the wait runs out.
    QMutexLocker guard(&e.lock);
    if (!e.thread || !e.thread->isRunning())
        return;
    // Running transfers and queued requests are dropped without reports; the
    // stores are recreated at the next start. The uploader lets go of its
    // timers, network and stores on its own thread, then ends the thread's
    // loop. A thread that does not end in time is left to the end of the process.
    if (e.uploader) {
        // The copy held by the lambda keeps the uploader alive until its stop() has run.
        std::shared_ptr<yupl::uploader> u = e.uploader;
        QMetaObject::invokeMethod(
            u.get(),
            [u] {
                u->stop();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        e.thread->wait(ShutdownWaitMs);
    }
    // A thread that still runs has already had its 100 ms in the wait above, so it gets 0 more.
    if (!e.thread->stop(e.thread->isRunning() ? 0 : ShutdownWaitMs, ServiceThread::Leak)) {
        YLOG_WARN(logger(), "upload thread did not end within %1ms", ShutdownWaitMs);
        // Forgetting the thread lets a later initialize() make a new one; otherwise it would find
        // this one running and answer AlreadyStarted.
        e.thread = nullptr;
    }
}

bool is_running()
{
    engine &e = state();
    QMutexLocker guard(&e.lock);
    return e.thread && e.thread->isRunning();
}

// A running uploader keeps the file system it was given, so a change counts from the next
// initialize(). Null brings back yfs::real().
void set_file_system(std::shared_ptr<yfs::FileSystem> fs)
{
    engine &e = state();
    QMutexLocker guard(&e.lock);
    e.fs = std::move(fs);
}

std::shared_ptr<uploader> current_uploader()
{
    engine &e = state();
    QMutexLocker guard(&e.lock);
    return e.uploader;
}

std::shared_ptr<uploadobserver> current_observer()
{
    engine &e = state();
    QMutexLocker guard(&e.lock);
    return e.observer;
}

std::shared_ptr<uploadstub> make_stub()
{
    const auto u = current_uploader();
    if (!u)
        return nullptr;
    return std::make_shared<uploadstub>(u);
}

uploadstub::uploadstub(std::shared_ptr<yupl::uploader> engine) : m_uploader(std::move(engine))
{
    register_engine_meta_types();
    // The signal comes from the upload thread while the stub lives on its maker's thread, so Qt
    // queues the delivery and pending is touched on the stub's thread only.
    connections.push_back(connect(m_uploader.get(), &yupl::uploader::finished, this, &uploadstub::finished_internal));
}

// Ends the reports but aborts nothing: requests already handed over stay with the engine.
uploadstub::~uploadstub()
{
    for (const auto &c : connections)
        disconnect(c);
}

upload_id_t uploadstub::submit(std::shared_ptr<uploaddata> data,
                               void (uploader::*operation)(std::shared_ptr<uploadrequest>))
{
    auto req = std::make_shared<uploadrequest>(data);
    // Noted before the hand-over, because finished_internal() knows the stub's own requests by
    // this entry.
    pending.insert(req->id);
    if (!data || data->localpath.isEmpty() || data->remotepath.isEmpty()) {
        // The refusal is queued too, so the caller has the id before the report about it arrives.
        QMetaObject::invokeMethod(
            this, "finished", Qt::QueuedConnection, Q_ARG(std::shared_ptr<yupl::uploadrequest>, req),
            Q_ARG(Error, Error(Error::InvalidRequest,
                               QStringLiteral("yupl::uploaddata is invalid. probably created with an invalid root object"))));
        return req->id;
    }
    // The request goes over in the call's own copy, made here before the
    // hand-over. A copy Qt makes of a queued argument is made inside the
    // hand-over, where the sanitizer run's thread checker cannot see it
    // ordered before the engine's read of it.
    yupl::uploader *engine = m_uploader.get();
    // The uploader is also the context object: Qt discards the queued call if it is destroyed
    // first, so the plain pointer is not used after its end.
    QMetaObject::invokeMethod(
        engine, [engine, operation, req] { (engine->*operation)(req); }, Qt::QueuedConnection);
    return req->id;
}

upload_id_t uploadstub::post(std::shared_ptr<uploaddata> data)
{
    return submit(std::move(data), &uploader::post);
}

upload_id_t uploadstub::start(std::shared_ptr<uploaddata> data)
{
    return submit(std::move(data), &uploader::start);
}

// The id stays in pending, since its entry is removed when the report arrives. The type named in
// Q_ARG chooses between this overload and the one for a list.
void uploadstub::abort(upload_id_t id)
{
    QMetaObject::invokeMethod(m_uploader.get(), "abort", Qt::QueuedConnection, Q_ARG(upload_id_t, id));
}

void uploadstub::abort(std::vector<upload_id_t> ids)
{
    QMetaObject::invokeMethod(m_uploader.get(), "abort", Qt::QueuedConnection,
                              Q_ARG(std::vector<upload_id_t>, std::move(ids)));
}

void uploadstub::aborttag(tag_t tag)
{
    QMetaObject::invokeMethod(m_uploader.get(), "aborttag", Qt::QueuedConnection, Q_ARG(tag_t, tag));
}

void uploadstub::finished_internal(std::shared_ptr<uploadrequest> req, Error err)
{
    // The erase runs even with report_all set, so pending keeps shrinking. A second report for the
    // same id finds no entry and is passed on only with report_all.
    const bool mine = req && pending.erase(req->id) > 0;
    if (mine || report_all)
        emit finished(req, err);
}

} // namespace yupl
