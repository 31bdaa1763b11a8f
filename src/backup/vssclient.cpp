/*
 * Runs shadow-copy requests one by one through a Requester that lives on its own thread. A request
 * moves from the waiting to the running list, gets a fresh folder and is posted to the requester;
 * a queued signal brings the resulting state back, the copy is checked, and finishRequest reports
 * it or puts it back to wait. The lists and the path index have no lock, so requestCopy must be
 * called on the client's own thread, which needs a running event loop for the queued calls.
 */
#include "vssclient.h"

#include "clock.h"
#include "logging.h"
#include "runtimedirs.h"
#include "drives.h"
#include "servicethread.h"
#include "utils.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace YVss {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("VssClient");
    return l;
}

const QLatin1String CopyFolderPrefix("vsscopy-");

} // namespace

QStringList vss_temp_candidates()
{
    QStringList out;
    const QString temp = platform::private_temp_dir();
    if (!temp.isEmpty())
        out.append(temp + QStringLiteral("/shadow"));
    for (const QFileInfo &drive : QDir::drives()) {
        const QString root = drive.absoluteFilePath();
        if (platform::driveKind(root) != platform::DriveKind::Fixed)
            continue;
        // The user id keeps the folders of several users apart on one drive. A root of "/" gives a
        // path starting with two slashes, which cleanPath reduces to one, so the duplicate test
        // below compares like with like.
        out.append(QDir::cleanPath(root + QStringLiteral("/.yelvo-shadow-%1").arg(geteuid())));
    }
    QStringList usable;
    for (const QString &c : out) {
        if (!usable.contains(c) && platform::ensure_private_dir(c))
            usable.append(c);
    }
    return usable;
}

QString vss_find_temp_location(qint64 size, const QStringList &candidates, yfs::FileSystem &fs)
{
    for (const QString &candidate : candidates) {
        // A negative answer counts as no space. The comparison is strict: a file of 100 bytes
        // needs at least 268435557 free bytes.
        const qint64 free = qMax<qint64>(0, fs.freeSpace(candidate));
        if (free > size + Client::SpareBytes)
            return candidate;
    }
    return QString();
}

QString vss_make_copy_folder(const QString &base)
{
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the same
    // buffer then holds the real name.
    QByteArray pattern = QFile::encodeName(base + QLatin1Char('/') + CopyFolderPrefix + QStringLiteral("XXXXXX"));
    if (!mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

Error vss_check_copy(const CopyRequest &req)
{
    // lstat does not follow a symbolic link, so a link fails the regular-file test below instead
    // of passing as its target.
    struct stat st;
    if (lstat(QFile::encodeName(req.result).constData(), &st) != 0)
        return Error(Error::DoesNotExist, QStringLiteral("The shadow copy is missing"));
    if (!S_ISREG(st.st_mode))
        return Error(Error::InvalidState, QStringLiteral("The shadow copy is not a regular file"));
    if (st.st_uid != geteuid())
        return Error(Error::InvalidState, QStringLiteral("The shadow copy belongs to another user"));
    if (qint64(st.st_size) != req.size)
        return Error(Error::InvalidState, QStringLiteral("The shadow copy has %1 bytes, expected %2")
                                              .arg(qint64(st.st_size))
                                              .arg(req.size));
    return Error();
}

void vss_remove_copy(const QString &result)
{
    if (result.isEmpty())
        return;
    const QFileInfo info(result);
    const QString folder = info.absolutePath();
    // Only a file directly inside a folder with the copy prefix is deleted, so a wrong path leaves
    // other files alone. rmdir removes only empty folders, so the file has to go first.
    if (!QFileInfo(folder).fileName().startsWith(CopyFolderPrefix))
        return;
    QFile::remove(result);
    QDir().rmdir(folder);
}

Client::Client(QObject *parent)
    : QObject(parent)
    , m_thread(new ServiceThread(QStringLiteral("vssrequester")))
    , m_requester(new Requester)
    , m_fs(yfs::real())
    , m_candidates(&vss_temp_candidates)
{
    // Queued calls copy their arguments by registered type, so registration comes before the first
    // call that crosses threads.
    register_meta_types();
    m_thread->start();
    m_requester->moveToThread(m_thread);
    connect(m_requester, &Requester::finished, this, &Client::finished, Qt::QueuedConnection);
}

Client::~Client()
{
    // Cancelling first lets a polling loop in the requester end, so that its thread can finish.
    // The requester is deleted only after that. Waiting requests own no folder, so only the
    // running one can leave a copy behind.
    m_requester->cancel();
    ServiceThread::finish(m_thread, 10000);
    m_thread = nullptr;
    delete m_requester;
    for (const auto &req : m_running)
        vss_remove_copy(req->result);
}

std::pair<Error, int> Client::requestCopy(const QFileInfo &file)
{
    const QString path = file.absoluteFilePath();
    // A path stays in the index through its retries as well, so a second request for it is refused
    // until the first has its final outcome.
    if (m_byPath.contains(path))
        return {Error(Error::AlreadyExists, QString()), 0};
    if (path.contains(QLatin1Char(Separator)))
        return {Error(Error::InvalidRequest, QStringLiteral("A path with \"?\" cannot be copied: %1").arg(path)), 0};
    YLOG_TRACE(logger(), "Added request %1", path);
    auto req = std::make_shared<CopyRequest>();
    // The counter starts at 1 and is raised before use, so the first id is 2; 0 is returned only
    // with an error.
    req->id = ++m_lastId;
    req->source = path;
    req->size = file.size();
    m_waiting.append(req);
    m_byPath.insert(path, req);
    processRequests();
    return {Error(), req->id};
}

void Client::processRequests()
{
    // The running list doubles as the busy flag, so new requests, finished ones and retry timers
    // may all call this freely; a call that comes too early does nothing.
    if (!m_running.isEmpty() || m_waiting.isEmpty())
        return;
    auto req = m_waiting.takeLast();
    m_running.append(req);
    YLOG_TRACE(logger(), "Getting volume with enough free space for : %1", req->source);
    const QString base = vss_find_temp_location(req->size, m_candidates ? m_candidates() : QStringList(), *m_fs);
    const QString folder = base.isEmpty() ? QString() : vss_make_copy_folder(base);
    if (folder.isEmpty()) {
        YLOG_ERROR(logger(), "Unable to locate suitable location for temporary storage of %1 (%2)", req->source,
                   format_size(req->size));
        // Posting the failure lets requestCopy return the id before requestCompleted can be
        // emitted for it. The request stays in the running list until then, and the failure counts
        // as an attempt.
        QMetaObject::invokeMethod(this, "finishRequest", Qt::QueuedConnection,
                                  Q_ARG(std::shared_ptr<YVss::CopyRequest>, req),
                                  Q_ARG(Error, Error(QStringLiteral("Out of space"))));
        return;
    }
    req->tempLocation = folder;
    // The helper is told only the folder, and the copy is expected there under the source's own
    // name: /data/a.pst becomes a.pst in the new folder.
    req->result = folder + QLatin1Char('/') + req->source.section(QLatin1Char('/'), -1);
    YLOG_TRACE(logger(), "Started req %1", req->description());
    QMetaObject::invokeMethod(m_requester, "startChecking", Qt::QueuedConnection,
                              Q_ARG(std::shared_ptr<YVss::CopyRequest>, req));
}

void Client::finished(std::shared_ptr<CopyRequest> req, int state)
{
    if (!req)
        return;
    Error err;
    if (state != Copied)
        err = Error(QStringLiteral("Vss copy error"));
    else
        err = vss_check_copy(*req);
    finishRequest(req, err);
}

void Client::finishRequest(std::shared_ptr<CopyRequest> req, Error err)
{
    if (!err.isError()) {
        m_waiting.removeAll(req);
        m_running.removeAll(req);
        YLOG_TRACE(logger(), "Finished OK req %1", req->description());
        // The request has already left both lists, so a directly connected slot that queues
        // another file starts it at once, and processRequests below then finds the queue busy.
        emit requestCompleted(req);
        m_byPath.remove(req->source);
        processRequests();
        return;
    }
    // Nothing of a failed attempt stays behind.
    vss_remove_copy(req->result);
    req->tempLocation.clear();
    req->result.clear();
    // Counting from 0, the first three failures raise attempts to 1, 2 and 3 and retry; the fourth
    // finds 3 < 3 false and gives up with attempts at 4.
    if (req->attempts < MaxFailures - 1) {
        ++req->attempts;
        YLOG_TRACE(logger(), "Finished FAIL req %1 %2", req->description(), err.message());
        m_running.removeAll(req);
        m_waiting.append(req);
        yclock::singleShot(RetryDelayMs, this, [this] { processRequests(); });
        return;
    }
    ++req->attempts;
    m_waiting.removeAll(req);
    m_running.removeAll(req);
    req->error = err;
    m_byPath.remove(req->source);
    emit requestCompleted(req);
    processRequests();
}

} // namespace YVss
