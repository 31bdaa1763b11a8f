/*
 * Moves each request through checksumming, allocation and transfer, and reports its end once
 * through finish(). start() queues a file for its checksum, loop() feeds the checksummer, and the
 * result moves the request on to the upload queue, from which an uploadinstance takes it; post()
 * goes straight to the transfer. Failures before the transfer go to the error handlers, which may
 * claim a request and later return it for another try. A transfer failure ends the request, unless
 * it shows the service to be unavailable: then new uploads from the queue wait while a probe asks
 * again. The stages are tied together by request id and checksum, so a request that leaves a stage
 * must also leave its lists, or places stay taken.
 */
#include "uploader.h"

#include "checksummer.h"
#include "clock.h"
#include "logging.h"
#include "ratecontroller.h"
#include "uploadinstance.h"
#include "uploadobserver.h"
#include "yauth.h"
#include "ynetworkaccessmanager.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>

namespace yupl {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UR");
    return l;
}

// The same name can be spelt in two ways in Unicode: "é" is one code point in form C, but "e" plus
// a combining accent in form D. A file system that compares names exactly finds just one of them,
// so both are tried.
bool exists_in_either_form(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo::exists(path.normalized(QString::NormalizationForm_D));
}

QByteArray checksum_key(const std::shared_ptr<uploadrequest> &req)
{
    return req->checksum().toLatin1();
}

// Failures that say nothing about the file: the service could not be reached
// (refused, reset, unknown host), answered 5xx without an error of its own, or
// the account is locked. The upload waits for the service instead of failing.
bool waits_for_service(const uploadrequest &req, const Error &err)
{
    if (err.code() == Error::HostNotFound || err.isWriteLock() || err.isReadLock())
        return true;
    // For example, a 503 without a specific error waits; a 404 does not, and neither does a
    // failure without any answer, whose last_status is 0.
    return err.code() == Error::UnkownError && req.last_status >= 500 && req.last_status <= 599;
}

} // namespace

// The MD5 of zero bytes, shared by all empty files. upload_start() exempts it from the rule of one
// transfer per checksum.
const char *const uploader::EmptyChecksum = "d41d8cd98f00b204e9800998ecf8427e";

// Nothing runs before initialize(). The two waiting queues get different store names from the one
// prefix, and running has two places per upload slot, so that files can be allocated while others
// send. The observer may be null and is tested before each use.
uploader::uploader(QString database_prefix, QString allocate_url, std::shared_ptr<uploadobserver> observer,
                   std::shared_ptr<yfs::FileSystem> fs)
    : observer(std::move(observer)), checksum_wait(database_prefix + QStringLiteral("c"), MemoryHead), checksumming(1),
      upload_wait(database_prefix + QStringLiteral("u"), MemoryHead), running(2 * RateController::maxUploads()),
      allocate_url(std::move(allocate_url)), database_prefix(database_prefix), fs(fs ? std::move(fs) : yfs::real())
{
    register_meta_types();
    data_slots = RateController::maxUploads();
}

uploader::~uploader()
{
    stop();
}

void uploader::stop()
{
    if (loop_timer != -1) {
        killTimer(loop_timer);
        loop_timer = -1;
    }
    // Transfers and checksum jobs end without reports.
    const auto running_instances = instances;
    // The local copy keeps the transfers alive until each has been disconnected below.
    instances.clear();
    checksum_running.clear();
    checksum_waiting.clear();
    checksum_jobs.clear();
    checksum_paths.clear();
    checksum_activity.clear();
    checksummer.reset();
    token_store.reset();
    for (const auto &instance : running_instances)
        instance->disconnect();
    // The stores are closed here; the next start recreates them.
    checksum_wait = uploadqueue(database_prefix + QStringLiteral("c"), MemoryHead);
    upload_wait = uploadqueue(database_prefix + QStringLiteral("u"), MemoryHead);
    // With no jobs listed and an empty slot queue, a checksum result that still arrives from here
    // on is dropped by checksum_reported().
    checksumming = uploadqueue(1);
    running = uploadqueue(running.capacity());
    sending.clear();
    data_wait.clear();
    accept_checksum = nullptr;
    accept_upload = nullptr;
    held_for_service = false;
    if (probe)
        probe->disconnect();
    probe.reset();
    // nam doubles as the "started" mark: without it loop() and probe_service() return at once, and
    // initialize() may run again.
    nam.reset();
}

// Counts requests kept back because another transfer with the same checksum is under way; the
// transfers themselves are not included.
int uploader::held_back_count() const
{
    int n = 0;
    for (const auto &list : checksum_waiting)
        n += int(list.size());
    return n;
}

void uploader::initialize()
{
    if (nam)
        return;
    // Requests taken in before the start wait in memory; the stores are
    // recreated empty, so they move over.
    std::vector<std::shared_ptr<uploadrequest>> early;
    for (uploadqueue *q : {&checksum_wait, &upload_wait}) {
        while (q->has_items())
            early.push_back(q->take());
    }
    checksum_wait.create();
    upload_wait.create();
    // The queue is chosen anew from the request itself: one that already has a checksum goes on to
    // the upload queue, the others are checksummed first.
    for (const auto &req : early)
        push_or_finish(req->data->checksum.isEmpty() ? checksum_wait : upload_wait, req);
    nam = std::make_shared<YNetworkAccessManager>();
    // Each file is two small requests on kept-alive connections: without
    // this, each waits for a delayed acknowledgement or two.
    nam->setLowDelay(true);
    token_store = yauth::make_store();
    loop_timer = startTimer(yclock::realMs(LoopMs), Qt::CoarseTimer);
    checksummer = std::make_shared<Yftp::Checksummer>(fs);
    connect(checksummer.get(), &Yftp::Checksummer::progress, this, &uploader::checksum_progress);
    if (RateController *rc = RateController::instance()) {
        // A controller that reports no slots falls back to the general maximum, so uploads can
        // start.
        set_max_uploads(rc->uploadSlots() > 0 ? rc->uploadSlots() : RateController::maxUploads());
        connect(rc, &RateController::maxUploadsChanged, this, &uploader::set_max_uploads);
    }
    // Handlers are asked in the order of registration, so those registered before the start get
    // the first chance to claim a failure.
    register_error_handler(std::make_shared<delay_error_handler>());
    accept_checksum = [this](std::shared_ptr<uploadrequest> req) { return checksum(std::move(req)); };
    accept_upload = [this](std::shared_ptr<uploadrequest> req) { return upload_step(std::move(req)); };
    loop();
}

// With 3 uploads, three files may send and six may be running; 0 is raised to 1 and gives one and
// two. A lower limit stops no transfer that is already sending, it only delays the next ones. A
// higher one is used at once through send_allocated().
void uploader::set_max_uploads(int uploads)
{
    // Each place that sends bytes may have one more file allocated meanwhile.
    data_slots = qMax(1, uploads);
    running.set_capacity(2 * data_slots);
    send_allocated();
}

// The line holds ids, not pointers, so a transfer that has ended in the meantime is simply not
// found when its turn comes.
void uploader::data_gate(uploadinstance *instance)
{
    data_wait.push_back(instance->request()->id);
    send_allocated();
}

// Hands the free sending places to allocated files, first come first served. With 3 slots, one
// file sending and four waiting, two go ahead and two stay in line.
void uploader::send_allocated()
{
    while (int(sending.size()) < data_slots && !data_wait.empty()) {
        const upload_id_t id = data_wait.front();
        data_wait.pop_front();
        const auto instance = instances.value(id);
        // An entry whose transfer is gone or no longer holds an allocation is dropped without
        // using up a place.
        if (!instance || !instance->holds_allocation())
            continue;
        // The place is taken before the call, so that a transfer ending inside it finds its entry
        // to give back in transfer_completed().
        sending.insert(id);
        instance->send_held_data();
    }
}

void uploader::update_config(config c)
{
    cfg = std::move(c);
}

void uploader::decorate(QNetworkRequest &request) const
{
    // Base64 of the UTF-8 text lets a device name with any letters travel in an ASCII header.
    request.setRawHeader("X-Yfs-DeviceName-Base64", cfg.devicename.toUtf8().toBase64());
    request.setRawHeader("User-Agent", cfg.useragent.toLatin1());
}

void uploader::register_error_handler(std::shared_ptr<error_handler> handler)
{
    if (!handler)
        return;
    YLOG_TRACE(logger(), "registered [%1]", handler->name());
    handlers.push_back(std::move(handler));
}

// The opening entry of the books: one file and its bytes are added to the tag, and observed goes
// up by one. finish() makes the matching closing entry, so each request taken in must reach it
// once. Requests beyond ObservedLimit are counted but not shown on arrival.
void uploader::take_in(const std::shared_ptr<uploadrequest> &req)
{
    const auto &data = req->data;
    if (observer)
        observer->tag_add(data->tag, Count(1, data->size));
    ++observed;
    if (observed <= ObservedLimit && observer)
        observer->observe(data->localpath, Queued, data->size);
}

void uploader::start(std::shared_ptr<uploadrequest> req)
{
    if (!req || !req->data)
        return;
    take_in(req);
    if (exists_in_either_form(req->data->localpath)) {
        push_or_finish(checksum_wait, req);
        loop();
    } else {
        // A missing file goes to the handlers, not straight to finish(), so one of them may claim
        // it and try again later.
        run_error_handlers(req, Error(Error::DoesNotExist, QString()));
    }
}

// Passes by both waiting queues and the running queue, so their limits do not hold it back. The
// rule of one transfer per checksum and the data gate still apply, as upload_start() sets up both.
void uploader::post(std::shared_ptr<uploadrequest> req)
{
    if (!req || !req->data)
        return;
    take_in(req);
    upload_start(req);
}

// A queue that cannot take the request returns an error. Finishing it here keeps it from vanishing
// without a report.
void uploader::push_or_finish(uploadqueue &queue, const std::shared_ptr<uploadrequest> &req)
{
    const Error e = queue.push(req);
    if (e.isError())
        finish(req, e);
}

void uploader::finish_all(const std::vector<std::shared_ptr<uploadrequest>> &reqs, const Error &err)
{
    for (const auto &req : reqs)
        finish(req, err);
}

void uploader::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == loop_timer && loop_timer != -1)
        loop();
}

void uploader::write_status()
{
    YLOG_TRACE(logger(), "muploading: %1 muploadqueue: %2 mchecksumqueue: %3 mchecksumming: %4 muploadhash: %5",
               running.size(), upload_wait.size(), checksum_wait.size(), checksumming.size(), int(instances.size()));
    YLOG_TRACE(logger(), "checksumblock.doing: %1 .waiting: %2", int(checksum_running.size()),
               int(checksum_waiting.size()));
}

// The pump of the pipeline, called by the timer and whenever a stage frees a place. It first gives
// up silent checksum jobs, then takes back what the handlers release, then fills the checksum slot
// and last the running queue.
void uploader::loop()
{
    if (!nam)
        return;
    const qint64 now = yclock::nowSecs();
    if (now - last_status > StatusEverySecs) {
        write_status();
        last_status = now;
    }
    check_stalled_checksums();

    // Works on a copy of the list: the calls inside can emit finished(), and a receiver may
    // register another handler.
    for (const auto &handler : std::vector<std::shared_ptr<error_handler>>(handlers)) {
        for (const auto &done : handler->take_ready()) {
            if (!done || !done->request)
                continue;
            if (done->retry) {
                YLOG_INFO(logger(), "Handler [%1] completed ok for => %2", handler->name(),
                          done->request->data->localpath);
                // A retry starts over at the checksum, because the file may have changed while it
                // waited.
                push_or_finish(checksum_wait, done->request);
            } else {
                run_error_handlers(done->request, done->error);
            }
        }
    }

    // Limits how far checksumming runs ahead of the uploads. While the service is held, the upload
    // queue grows until this sum reaches ChecksumAhead, and then checksumming pauses too.
    if (checksumming.size() + running.size() + upload_wait.size() < ChecksumAhead) {
        for (const auto &req : transfer(checksum_wait, checksumming, accept_checksum)) {
            // A request handed back with an error, such as one whose stored row could not be read,
            // has left the queues and is ended here.
            if (req->error.isError())
                finish(req, req->error);
        }
    }
    // Checksums go on during a hold; only the start of new uploads from the queue is skipped.
    if (held_for_service)
        return;
    for (const auto &req : transfer(upload_wait, running, accept_upload)) {
        if (req->error.isError())
            finish(req, req->error);
    }
}

bool uploader::checksum(std::shared_ptr<uploadrequest> req)
{
    const auto &data = req->data;
    YLOG_TRACE(logger(), "Checksumming %2 %1", Log::escaped(data->localpath), int(req.use_count()));
    const QFileInfo info(req->file_path());
    if (!data->unchanged(info)) {
        const qint64 oldSize = data->size;
        // Corrects the tag's bytes but not its file count: a file grown from 100 to 150 bytes adds
        // 50. finish() later books the new size, so without this the tag's sums would not come out
        // even.
        if (observer)
            observer->tag_add(data->tag, Count(0, info.size() - oldSize));
        YLOG_DEBUG(logger(), "Updating fileinfo: %1 => %2", oldSize, info.size());
        req->update_fileinfo(info);
    }
    if (observer)
        observer->observe(data->localpath, Checksumming, data->size);
    // The callback may run after the uploader is gone; the QPointer is null then. The captured
    // copy keeps the request alive until the job reports.
    QPointer<uploader> self(this);
    auto keep = req;
    const int job = checksummer->checksum(req->file_path(), [self, keep](Yftp::ChecksumResult result) {
        if (self)
            self->checksum_reported(keep, result);
    });
    // Request ids and job ids are separate number ranges: checksum_jobs leads from request to job,
    // checksum_paths from job to path. The first activity stamp is set here, so a job that never
    // reports anything can still be found stalled.
    checksum_jobs.emplace_back(req->id, job);
    checksum_paths.emplace_back(job, data->localpath);
    checksum_activity.insert(job, yclock::steadyMs());
    return true;
}

// Each report renews the job's time stamp and so puts off check_stalled_checksums(). Reports for
// jobs no longer listed are ignored.
void uploader::checksum_progress(int id, qint64 progress, qint64 total)
{
    for (const auto &entry : checksum_paths) {
        if (entry.first == id) {
            checksum_activity.insert(id, yclock::steadyMs());
            if (observer)
                observer->update(entry.second, Checksumming, progress, total);
            return;
        }
    }
}

// Clears every trace of the request's jobs and then frees its slot. Callers do this before they
// run the handlers or loop(), so the next file can take the slot.
void uploader::release_checksum_slot(upload_id_t id)
{
    std::vector<int> jobs;
    for (auto it = checksum_jobs.begin(); it != checksum_jobs.end();) {
        if (it->first == id) {
            jobs.push_back(it->second);
            it = checksum_jobs.erase(it);
        } else {
            ++it;
        }
    }
    for (int job : jobs) {
        checksum_paths.erase(std::remove_if(checksum_paths.begin(), checksum_paths.end(),
                                            [job](const std::pair<int, QString> &p) { return p.first == job; }),
                             checksum_paths.end());
        checksum_activity.remove(job);
    }
    checksumming.take_id(id);
}

void uploader::checksum_reported(std::shared_ptr<uploadrequest> req, const Yftp::ChecksumResult &result)
{
    const bool listed = std::any_of(checksum_paths.begin(), checksum_paths.end(),
                                    [&result](const std::pair<int, QString> &p) { return p.first == result.id; });
    if (!listed) {
        YLOG_WARN(logger(), "Invalid checksum return [%1]", result.id);
        // A request that left the slot (its silent job was given up, or the
        // job reported twice) has had its answer, and one with another job
        // listed (a retry of a given-up job) gets it from that job. Only a
        // request left in the slot without a listed job is failed here, and
        // the slot freed.
        bool holdsSlot = false;
        checksumming.for_each([&](std::shared_ptr<uploadrequest> r) { holdsSlot |= (r->id == req->id); });
        const bool hasJob = std::any_of(checksum_jobs.begin(), checksum_jobs.end(),
                                        [&req](const std::pair<upload_id_t, int> &j) { return j.first == req->id; });
        if (!holdsSlot || hasJob)
            return;
        release_checksum_slot(req->id);
        run_error_handlers(req, Error(Error::NotAvailiable, QString()));
        loop();
        return;
    }
    release_checksum_slot(req->id);
    const auto &data = req->data;
    if (result.error.isError()) {
        YLOG_TRACE(logger(), "Checksummed %1 => %2", Log::escaped(data->localpath), result.error.message());
        run_error_handlers(req, result.error);
        loop();
        return;
    }
    YLOG_TRACE(logger(), "Checksummmed %1 => %2", Log::escaped(data->localpath), result.checksum);
    // Must be set before the push, as upload_start() uses it to find other transfers of the same
    // content.
    data->checksum = result.checksum;
    if (observer)
        observer->update(data->localpath, Checksummed, 0, data->size);
    push_or_finish(upload_wait, req);
    loop();
}

void uploader::check_stalled_checksums()
{
    const qint64 now = yclock::steadyMs();
    // The ids are collected first, because release_checksum_slot() removes entries from the list
    // that is being walked. A job without a time stamp counts as active just now.
    std::vector<upload_id_t> stalled;
    for (const auto &job : checksum_jobs) {
        const qint64 last = checksum_activity.value(job.second, now);
        if (now - last > ChecksumStallMs)
            stalled.push_back(job.first);
    }
    for (upload_id_t id : stalled) {
        // The request and its path are looked up before the release, which removes the entries
        // they are found by.
        std::shared_ptr<uploadrequest> req;
        checksumming.for_each([&](std::shared_ptr<uploadrequest> r) {
            if (r->id == id)
                req = r;
        });
        QString path;
        for (const auto &job : checksum_jobs) {
            if (job.first == id) {
                for (const auto &p : checksum_paths) {
                    if (p.first == job.second)
                        path = p.second;
                }
            }
        }
        YLOG_WARN(logger(), "Checksum of %1 reported nothing for %2s; giving up its slot", Log::escaped(path),
                  ChecksumStallMs / 1000);
        // Released before the cancel, so a late result of this job finds it unlisted and does not
        // answer the request a second time.
        release_checksum_slot(id);
        if (checksummer && req)
            checksummer->cancel(req->file_path());
        if (req)
            run_error_handlers(req, Error(Error::Timeout, QStringLiteral("Checksum did not finish")));
    }
}

bool uploader::upload_step(std::shared_ptr<uploadrequest> req)
{
    YLOG_TRACE(logger(), "Uploading %1 => %2 [%3]", req->id, Log::escaped(req->data->localpath), req->data->size);
    const bool started = upload_start(req);
    if (!started)
        YLOG_TRACE(logger(), "Did not start upload of [%1] => %2 due to checksum block", req->checksum(),
                   Log::escaped(req->data->localpath));
    return started;
}

// Lets one transfer per checksum run at a time. If A and B have the same content, A is entered in
// checksum_running and B is parked in checksum_waiting; when A ends, with or without success, B
// returns to the upload queue. False means parked, not failed.
bool uploader::upload_start(std::shared_ptr<uploadrequest> req)
{
    const QByteArray key = checksum_key(req);
    const bool empty = key == EmptyChecksum;
    if (!empty && checksum_running.contains(key)) {
        checksum_waiting[key].push_back(req);
        if (observer)
            observer->update(req->data->localpath, Waiting, 0, req->data->size);
        YLOG_TRACE(logger(), "Checksum block for %1 => %2", QString::fromLatin1(key), Log::escaped(req->data->localpath));
        return false;
    }
    if (!empty)
        checksum_running.insert(key, req);
    QPointer<uploader> self(this);
    auto instance = std::make_shared<uploadinstance>(
        req, nam, observer, token_store, [self](QNetworkRequest &r) { if (self) self->decorate(r); }, allocate_url);
    instance->set_data_gate([self](uploadinstance *i) {
        if (self)
            self->data_gate(i);
    });
    // Entered, with its gate set, before the start, since data_gate() and transfer_completed()
    // work through this map by id.
    instances.insert(req->id, instance);
    const qint64 startedMs = yclock::steadyMs();
    instance->start([self, startedMs](std::shared_ptr<uploadrequest> r, Error e) {
        if (self)
            self->transfer_completed(std::move(r), std::move(e), startedMs);
    });
    return true;
}

void uploader::transfer_completed(std::shared_ptr<uploadrequest> req, Error err, qint64 startedMs)
{
    // Traced, not printed: a write to the console for each file is felt at
    // hundreds of small files a second.
    YLOG_TRACE(logger(), "Upload of %1 ended in %2 ms", req->id, yclock::steadyMs() - startedMs);
    const QByteArray key = checksum_key(req);
    const auto holder = checksum_running.value(key);
    // Only the request that holds the checksum may release it; an empty file never entered one. Of
    // the requests put back, the first to start becomes the new holder and the rest are parked
    // again.
    if (holder && holder->id == req->id) {
        checksum_running.remove(key);
        const auto waiting = checksum_waiting.take(key);
        for (const auto &w : waiting) {
            YLOG_TRACE(logger(), "Adding back ready checksums: %1", Log::escaped(w->data->localpath));
            push_or_finish(upload_wait, w);
        }
    }
    // Removing an id that is not there is expected: a posted request was never put in running, and
    // a transfer that failed early never reached sending.
    running.take_id(req->id);
    sending.remove(req->id);
    data_wait.erase(std::remove(data_wait.begin(), data_wait.end(), req->id), data_wait.end());
    // A request may be held back MaxServiceHolds times; after that the same failure ends it, so it
    // cannot circle for ever.
    if (waits_for_service(*req, err) && req->service_holds < MaxServiceHolds)
        hold_for_service(req, err);
    else
        finish(req, err);
    // Its place goes to the next allocated file once its own end is reported.
    send_allocated();
    // Queued, not called directly, so that further uploads start after this completion has
    // returned.
    QMetaObject::invokeMethod(this, "loop", Qt::QueuedConnection);
    // The instance is inside its own completion: let it go from the event loop.
    auto instance = instances.take(req->id);
    if (instance)
        QTimer::singleShot(0, this, [instance]() {});
}

// The request goes back to the upload queue with its checksum and stays open in the tag's books.
// The first such failure starts the hold and its probe timer; later ones from transfers still
// running just join the queue.
void uploader::hold_for_service(const std::shared_ptr<uploadrequest> &req, const Error &err)
{
    ++req->service_holds;
    if (observer)
        observer->update(req->data->localpath, Waiting, 0, req->data->size);
    push_or_finish(upload_wait, req);
    if (held_for_service)
        return;
    held_for_service = true;
    probe_delay_ms = ProbeFirstMs;
    YLOG_WARN(logger(), "The service did not take %1 (%2): new uploads wait until it answers again",
              Log::escaped(req->data->localpath), err.message());
    QPointer<uploader> self(this);
    yclock::singleShot(probe_delay_ms, this, [self] { if (self) self->probe_service(); });
}

void uploader::probe_service()
{
    // The timer may fire after the hold has ended or after stop(), or while another probe is still
    // out.
    if (!held_for_service || probe || !nam)
        return;
    // The probe asks for the first waiting file and puts it last, so that a
    // failure that belongs to one file does not hold the others for ever.
    const auto candidate = upload_wait.take();
    // With nothing waiting there is no file to ask about, so the hold is lifted and the next
    // upload finds out for itself.
    if (!candidate) {
        resume_after_hold();
        return;
    }
    push_or_finish(upload_wait, candidate);
    QPointer<uploader> self(this);
    // The probe has no observer and is not entered in instances, so its result neither shows nor
    // ends the request, which stays in line for its real upload. It is told to allocate only.
    probe = std::make_shared<uploadinstance>(
        candidate, nam, nullptr, token_store, [self](QNetworkRequest &r) { if (self) self->decorate(r); },
        allocate_url);
    probe->set_allocate_only(true);
    probe->start([self](std::shared_ptr<uploadrequest> r, Error e) {
        if (self)
            self->probe_answered(r, e);
    });
}

void uploader::probe_answered(const std::shared_ptr<uploadrequest> &req, const Error &err)
{
    // The probe is inside its own completion: let it go from the event loop.
    const auto done = std::move(probe);
    probe.reset();
    QTimer::singleShot(0, this, [done]() {});
    if (!held_for_service)
        return;
    // Any other result ends the hold, even an error about the file itself, because it shows that
    // the service answers.
    if (waits_for_service(*req, err)) {
        // The wait doubles up to ProbeMaxMs: a delay of 1000 ms would be followed by 2000 and then
        // 4000.
        probe_delay_ms = qMin(probe_delay_ms * 2, ProbeMaxMs);
        YLOG_DEBUG(logger(), "The service is still unavailable (%1); next probe in %2 ms", err.message(),
                   probe_delay_ms);
        QPointer<uploader> self(this);
        yclock::singleShot(probe_delay_ms, this, [self] { if (self) self->probe_service(); });
        return;
    }
    YLOG_INFO(logger(), "The service answers again; uploads go on");
    resume_after_hold();
}

void uploader::resume_after_hold()
{
    held_for_service = false;
    loop();
}

// The single end of a request, which must have left its queues by now. It closes what take_in()
// opened: the tag counts the file as complete or takes it out again, and the observer drops the
// path.
void uploader::finish(std::shared_ptr<uploadrequest> req, Error err)
{
    const auto &data = req->data;
    if (observer) {
        if (!err.isError())
            observer->tag_complete(data->tag, Count(1, data->size));
        else
            observer->tag_remove(data->tag, Count(1, data->size));
        observer->remove(data->localpath);
    }
    if (err.isError() && err.code() != Error::Cancelled)
        YLOG_WARN(logger(), "Failed to upload: %1 => %2", Log::escaped(data->localpath), err.message());
    req->error = err;
    // Counted down before the signal, so a receiver that starts another upload from it meets the
    // right number.
    --observed;
    if (observed < 0) {
        YLOG_ERROR(logger(), "model.view invalid size %1", observed);
        observed = 0;
    }
    emit finished(req, err);
}

// The first handler that claims the failure keeps the request; no finished() is sent then, and
// loop() gets it back through take_ready(). attempts is raised first, so handlers see a count that
// includes this failure. Unclaimed, the request ends here.
void uploader::run_error_handlers(std::shared_ptr<uploadrequest> req, Error err)
{
    ++req->attempts;
    if (err.code() != Error::Cancelled)
        YLOG_WARN(logger(), "[checking error] [%1] => [%2]", err.message(), Log::escaped(req->data->localpath));
    for (const auto &handler : handlers) {
        const claim c = handler->handle(req, err);
        if (c.claimed) {
            if (observer)
                observer->update(req->data->localpath, c.action, 0, req->data->size);
            YLOG_TRACE(logger(), "Handler [%1] claimed [%2] => [%3]", handler->name(), Log::escaped(req->data->localpath),
                       err.message());
            return;
        }
    }
    finish(req, err);
}

// Looks through the stages in turn: checksum job, transfer, handlers, waiting queues. A running
// job or transfer is only told to stop and reports its end through its own callback, while
// requests found in a queue are finished here as cancelled.
void uploader::abort(upload_id_t id)
{
    bool done = false;
    for (const auto &job : checksum_jobs) {
        if (job.first != id)
            continue;
        for (const auto &p : checksum_paths) {
            if (p.first == job.second && checksummer) {
                std::shared_ptr<uploadrequest> req;
                checksumming.for_each([&](std::shared_ptr<uploadrequest> r) {
                    if (r->id == id)
                        req = r;
                });
                // The job was started with file_path(), which may differ from the local path, so
                // the cancel has to name the same file.
                checksummer->cancel(req ? req->file_path() : p.second);
            }
        }
        done = true;
        break;
    }
    if (!done) {
        if (auto instance = instances.value(id)) {
            instance->abort();
            done = true;
        }
    }
    if (!done) {
        for (const auto &handler : handlers) {
            if (handler->abort(id)) {
                YLOG_WARN(logger(), "[%2] cleared [%1]", id, handler->name());
                done = true;
                break;
            }
        }
    }
    if (!done) {
        finish_all(checksum_wait.take_id(id), Error(Error::Cancelled, QString()));
        finish_all(upload_wait.take_id(id), Error(Error::Cancelled, QString()));
    }
    finish_all(take_checksum_waiting([id](const uploadrequest &r) { return r.id == id; }),
               Error(Error::Cancelled, QString()));
}

// Takes the matching requests out and returns them, so the caller finishes them when the lists are
// consistent again. A checksum whose list becomes empty is dropped; the transfer holding that
// checksum is not affected.
std::vector<std::shared_ptr<uploadrequest>>
uploader::take_checksum_waiting(const std::function<bool(const uploadrequest &)> &match)
{
    std::vector<std::shared_ptr<uploadrequest>> taken;
    for (auto it = checksum_waiting.begin(); it != checksum_waiting.end();) {
        auto &list = it.value();
        for (auto r = list.begin(); r != list.end();) {
            if (match(**r)) {
                taken.push_back(*r);
                r = list.erase(r);
            } else {
                ++r;
            }
        }
        if (list.empty())
            it = checksum_waiting.erase(it);
        else
            ++it;
    }
    return taken;
}

void uploader::abort(std::vector<upload_id_t> ids)
{
    for (upload_id_t id : ids)
        abort(id);
}

void uploader::aborttag(tag_t t)
{
    int count = 0;
    // The parked requests go first: if a transfer aborted below held their checksum, its end would
    // put them back in the upload queue.
    const std::vector<std::shared_ptr<uploadrequest>> held =
        take_checksum_waiting([t](const uploadrequest &r) { return r.data->tag == t; });
    count += int(held.size());
    finish_all(held, Error(Error::Cancelled, QString()));

    for (const auto &handler : handlers) {
        const int n = handler->aborttag(t);
        if (n > 0)
            YLOG_WARN(logger(), "[%1] cleared [%3] for tag_t [%2]", handler->name(), t, n);
    }
    auto waiting = checksum_wait.take_tag(t);
    count += int(waiting.size());
    finish_all(waiting, Error(Error::Cancelled, QString()));
    waiting = upload_wait.take_tag(t);
    count += int(waiting.size());
    finish_all(waiting, Error(Error::Cancelled, QString()));

    // The cancelled job still holds the slot here; its entries are cleared when its result arrives
    // in checksum_reported().
    checksumming.for_each([&](std::shared_ptr<uploadrequest> r) {
        if (r->data->tag == t && checksummer) {
            checksummer->cancel(r->file_path());
            ++count;
        }
    });
    // Collected before any abort, because a transfer that ends is taken out of instances, which
    // would disturb the walk. The list also keeps each one alive during its abort().
    std::vector<std::shared_ptr<uploadinstance>> tagged;
    for (const auto &instance : instances) {
        if (instance->request()->data->tag == t)
            tagged.push_back(instance);
    }
    for (const auto &instance : tagged) {
        instance->abort();
        ++count;
    }
    if (count > 0)
        YLOG_WARN(logger(), "Aborted %1 by tag", count);
}

} // namespace yupl
