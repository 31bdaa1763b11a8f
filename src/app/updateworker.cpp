/*
 * Checks an update channel, downloads its Windows installer and script, and finally starts the
 * script and quits the application. A check ends in done(), a download in downloadCompleted(), and
 * start_update() reports only failures, since success ends the run. Each download goes through a
 * randomly named part file that gets its final name only after its size and MD5 match. The
 * transfers share a set of counters, and the download is over when the files and bytes dealt with
 * equal the totals. The files are verified once more just before the script is run.
 */
#include "updateworker.h"

#include "clock.h"
#include "fileio.h"
#include "logging.h"
#include "updatecheck.h"
#include "ynetworkaccessmanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UW");
    return l;
}

// A transfer that makes no progress for this long is given up (a limit on real work).
constexpr qint64 TransferIdleMs = 60000;

} // namespace

// One file on its way from the server to the temporary folder. It lives on the heap and is owned
// by m_transfers, while the reply's signal handlers hold a plain pointer to it. An open file here
// means that the part file is still unfinished.
struct UpdateWorker::Transfer
{
    Yftp::ChannelFile entry;
    QString finalPath;
    QString partPath;
    std::unique_ptr<yfs::File> file;
    // Fed chunk by chunk as the data arrives, so the finished file need not be read again to be
    // verified.
    QCryptographicHash hash{QCryptographicHash::Md5};
    qint64 received = 0;
    bool failed = false;
    QPointer<QNetworkReply> reply;
};

UpdateWorker::UpdateWorker(const QString &channelKey, const QString &channel, const QString &tempDir,
                           const QByteArray &userAgent, const ClientVersion &current, const QString &serverBase,
                           QObject *parent)
    : QObject(parent)
    , m_channelKey(channelKey)
    , m_channel(channel)
    , m_tempDir(tempDir)
    , m_userAgent(userAgent)
    , m_current(current)
    , m_serverBase(serverBase)
    , m_fs(yfs::real())
    , m_starter([](const QString &program, const QStringList &arguments, const QString &folder) {
        // Started detached because the script has to go on running after this application has
        // quit.
        return QProcess::startDetached(program, arguments, folder);
    })
    , m_quitter([] { QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection); })
{
}

UpdateWorker::~UpdateWorker()
{
    for (auto &t : m_transfers) {
        if (t->reply) {
            // abort() emits finished(), which would run transferFinished() and could clear
            // m_transfers in the middle of this loop, so the signals are cut first.
            t->reply->disconnect(this);
            t->reply->abort();
            delete t->reply;
        }
        // transferFinished() resets the file, so one that is still set belongs to a broken-off
        // download and its part file is removed.
        if (t->file) {
            t->file->close();
            m_fs->remove(t->partPath);
        }
    }
    // Deleted last, because the manager is the parent of its replies and would otherwise take them
    // away first.
    delete m_networkAccess;
}

void UpdateWorker::setFileSystem(std::shared_ptr<yfs::FileSystem> fs)
{
    // Passing null goes back to the real file system, so m_fs is never left null by this call.
    m_fs = fs ? std::move(fs) : yfs::real();
}

bool UpdateWorker::isComplete(const Yftp::Channel &c)
{
    if (c.version.isEmpty())
        return false;
    for (const Yftp::ChannelFile *f : {&c.winInstaller, &c.winScript, &c.macInstaller, &c.macScript}) {
        // An MD5 in hexadecimal has 32 characters. Only the length is tested here; wrong
        // characters show up later as a mismatch.
        if (f->size == 0 || f->md5.size() != 32)
            return false;
    }
    return true;
}

// The names come from the channel document and are appended to the temporary folder's path, so
// they must not lead out of it. "../run.sh" fails on its slash and ".." is refused by name, while
// "setup.sh" passes.
bool UpdateWorker::isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

bool UpdateWorker::fileMatches(yfs::FileSystem &fs, const QString &path, qint64 size, const QString &md5)
{
    const yfs::FileStat st = fs.stat(path);
    // The size from stat() settles most mismatches without reading the file, and without a log
    // line.
    if (!st.exists || !st.isFile || st.size != size)
        return false;
    Error e;
    auto file = fs.open(path, yfs::Read, &e);
    if (!file) {
        YLOG_WARN(logger(), "Unable to open %1 for reading: %2", path, e.message());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    // The file is hashed in pieces, so its size does not matter for memory: 150000 bytes take
    // reads of 65536, 65536 and 18928 bytes when each read is full.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 n = file->read(buffer.data(), buffer.size(), &e);
        if (n < 0) {
            YLOG_WARN(logger(), "Unable to read %1: %2", path, e.message());
            return false;
        }
        if (n == 0)
            break;
        total += n;
        hash.addData(buffer.constData(), int(n));
    }
    file->close();
    const QString computed = QString::fromLatin1(hash.result().toHex());
    // The bytes really read are compared with the size again, because the file can change between
    // stat() and the last read. The digest may be written in upper or lower case.
    if (total != size || computed.compare(md5, Qt::CaseInsensitive) != 0) {
        YLOG_WARN(logger(), "Diff %1 != %2 >> %3", md5, computed, path);
        return false;
    }
    return true;
}

void UpdateWorker::ensureNetworkAccess()
{
    // finished() only sets this flag, and the old manager is replaced at the next use. By then the
    // request that reported the trouble has been handed to deleteLater().
    if (m_renewNetworkAccess) {
        delete m_networkAccess;
        m_networkAccess = nullptr;
        m_renewNetworkAccess = false;
    }
    if (!m_networkAccess)
        m_networkAccess = new YNetworkAccessManager();
}

// ----------------------------------------------------------------- check

void UpdateWorker::start_check()
{
    ensureNetworkAccess();
    // An empty channel name means "release", so key "abc" without a channel asks for
    // "abc/release".
    const QString path = m_channelKey + QLatin1Char('/') + (m_channel.isEmpty() ? QStringLiteral("release") : m_channel);
    auto *request = new Yftp::CheckUpdateTask(path, m_userAgent, m_networkAccess, nullptr, m_serverBase);
    request->setTimeout(15);
    connect(request, &Yftp::NetworkRequest::finished, this, &UpdateWorker::finished);
    const Error e = request->start();
    if (e.isError()) {
        // A check that cannot even start still answers, with an empty channel,
        // so that whoever waits for the first result goes on.
        YLOG_WARN(logger(), "Update check could not start: %1", e.message());
        // Disconnected first, so the failed request cannot lead to a second done() beside the one
        // queued below.
        request->disconnect(this);
        request->deleteLater();
        // Queued, so that a caller of start_check() gets control back before the answer arrives.
        QMetaObject::invokeMethod(this, [this] { emit done(Yftp::Channel()); }, Qt::QueuedConnection);
    }
}

void UpdateWorker::finished(int)
{
    // sender() is valid only while a signal is being delivered; a direct call to this slot finds
    // no request and does nothing.
    auto *request = qobject_cast<Yftp::CheckUpdateTask *>(sender());
    if (!request)
        return;
    request->disconnect(this);
    const Error e = request->error();
    const int status = request->httpStatus();
    // The object lives until control returns to the event loop, so reading request->channel
    // further down is still valid.
    request->deleteLater();
    if (e.message().contains(QLatin1String("Network access is disabled"), Qt::CaseInsensitive)
        && !YNetworkAccessManager::network_disabled() && m_renewals < MaxNetworkRenewals) {
        // Qt's manager fell into its disabled state: a fresh one, a little later.
        ++m_renewals;
        m_renewNetworkAccess = true;
        yclock::singleShot(1000, this, [this] { start_check(); });
        return;
    }
    // Any other outcome, success or failure, gives the next check its full number of renewals
    // again.
    m_renewals = 0;
    // A channel the update server does not have is no fault: nothing is offered.
    if (e.isError() && (status == 404 || e.code() == Error::DoesNotExist))
        YLOG_INFO(logger(), "No update channel %1/%2 on the update server", m_channelKey,
                  m_channel.isEmpty() ? QStringLiteral("release") : m_channel);
    else if (e.isError())
        YLOG_WARN(logger(), "Update check failed: %1", e.message());
    emit done(e.isError() ? Yftp::Channel() : request->channel);
}

// -------------------------------------------------------------- download

void UpdateWorker::start_download(Yftp::Channel channel)
{
    YLOG_TRACE(logger(), "Starting update download");
    if (m_downloading) {
        // One download at a time; the latest request follows the running one.
        m_pendingDownload = channel;
        return;
    }
    m_downloading = true;
    m_downloadChannel = channel;
    m_filesDone = m_filesTotal = m_errors = 0;
    m_bytesDone = m_bytesTotal = m_bytesFailed = 0;
    m_transfers.clear();

    const yfs::FileStat dir = m_fs->stat(m_tempDir);
    if (m_tempDir.isEmpty() || (!dir.isDir && m_fs->makePath(m_tempDir).isError())) {
        YLOG_WARN(logger(), "unable to create tmpdir: %1", m_tempDir);
        // Neither of the two files can be fetched, so both count as errors, and complete() reports
        // the failure at once.
        m_errors += 2;
        complete();
        return;
    }
    // Pieces that an earlier, interrupted run left behind.
    for (const QString &name : m_fs->list(m_tempDir)) {
        // This is the name pattern that beginTransfer() gives its part files. None of this
        // worker's own transfers is open at this point.
        if (name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".part")))
            m_fs->remove(m_tempDir + QLatin1Char('/') + name);
    }
    const Yftp::ChannelFile entries[] = {channel.winInstaller, channel.winScript};
    for (const Yftp::ChannelFile &entry : entries) {
        m_filesTotal += 1;
        m_bytesTotal += entry.size;
    }
    // beginTransfer() may settle an entry at once, when it is refused or already on disk. It only
    // counts it, and the single call after the loop then decides whether anything is left to wait
    // for.
    for (const Yftp::ChannelFile &entry : entries)
        beginTransfer(entry);
    progressOrComplete();
}

// Either counts the entry as done straight away or leaves a running transfer that
// transferFinished() will count. Each path must do exactly one of the two, or the totals are never
// met and the download does not end.
void UpdateWorker::beginTransfer(const Yftp::ChannelFile &entry)
{
    if (!isPlainFileName(entry.name) || entry.size <= 0 || entry.md5.size() != 32) {
        YLOG_WARN(logger(), "Refusing update file entry '%1'", entry.name);
        countDone(entry, true);
        return;
    }
    const QString path = m_tempDir + QLatin1Char('/') + entry.name;
    YLOG_TRACE(logger(), "Starting check of : %1", path);
    // A file left by an earlier download is used again when size and MD5 match, without a request
    // to the server.
    if (fileMatches(*m_fs, path, entry.size, entry.md5)) {
        YLOG_TRACE(logger(), "Exists and matched %1 >> %2", entry.md5, path);
        countDone(entry, false);
        return;
    }
    if (m_fs->stat(path).exists && m_fs->remove(path).isError())
        YLOG_WARN(logger(), "Unable to remove %1", path);

    const QUrl url(entry.url, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        YLOG_WARN(logger(), "No usable location for %1", entry.name);
        countDone(entry, true);
        return;
    }

    auto t = std::make_unique<Transfer>();
    t->entry = entry;
    t->finalPath = path;
    // A fresh file of ours alone; a half-written one never carries the final name.
    Error e;
    // Only a name that is already taken is worth another random try; any other error ends the
    // loop. The random number fills 16 hexadecimal digits, so 255 gives
    // ".setup.sh.00000000000000ff.part" for the entry "setup.sh".
    for (int attempt = 0; attempt < 8 && !t->file; ++attempt) {
        t->partPath = QStringLiteral("%1/.%2.%3.part").arg(m_tempDir, entry.name)
                          .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        t->file = m_fs->open(t->partPath, yfs::Write | yfs::Create | yfs::Exclusive | yfs::Private, &e);
        if (!t->file && e.code() != Error::AlreadyExists)
            break;
    }
    if (!t->file) {
        YLOG_WARN(logger(), "Unable to open %1 >> %2 [%3]", entry.md5, path, e.message());
        countDone(entry, true);
        return;
    }

    ensureNetworkAccess();
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_userAgent);
    request.setTransferTimeout(yclock::limitMs(TransferIdleMs));
    // Redirects are followed, but not from HTTPS down to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_networkAccess->get(request);
    t->reply = reply;
    // Moving the owning pointer into m_transfers does not move the Transfer itself, so the
    // handlers' pointer stays valid until the list is cleared.
    Transfer *raw = t.get();
    m_transfers.push_back(std::move(t));
    YLOG_TRACE(logger(), "Starting download of %1 >> %2", entry.md5, path);
    connect(reply, &QNetworkReply::readyRead, this, [this, raw] { readInto(*raw); });
    connect(reply, &QNetworkReply::finished, this, [this, raw] { transferFinished(raw); });
}

void UpdateWorker::readInto(Transfer &t)
{
    // After a failure the remaining data is ignored, including in the nested call that abort()
    // brings about.
    if (!t.reply || t.failed)
        return;
    const QByteArray bytes = t.reply->readAll();
    if (bytes.isEmpty())
        return;
    t.received += bytes.size();
    // The limit is checked before writing, so the part file does not outgrow the announced size:
    // with 100 bytes announced and 90 received, a chunk of 20 makes 110 and is dropped whole.
    if (t.received > t.entry.size) {
        YLOG_WARN(logger(), "Download of %1 is larger than announced", t.finalPath);
        // The flag has to be set before abort(), which emits finished() and so can run
        // transferFinished() before it returns. That call may end the download and free t, so t
        // must not be touched afterwards.
        t.failed = true;
        t.reply->abort();
        return;
    }
    t.hash.addData(bytes);
    const Error e = t.file->writeAll(bytes.constData(), bytes.size());
    if (e.isError()) {
        YLOG_WARN(logger(), "Unable to write %1: %2", t.partPath, e.message());
        t.failed = true;
        t.reply->abort();
    }
}

void UpdateWorker::transferFinished(Transfer *t)
{
    QNetworkReply *reply = t->reply;
    if (!reply)
        return;
    // Picks up bytes that arrived without a readyRead() of their own. It has to come before the
    // reply is cleared, since readInto() does nothing without one.
    readInto(*t);
    const bool replyError = reply->error() != QNetworkReply::NoError;
    if (replyError)
        YLOG_WARN(logger(), "Download of %1 failed: %2", t->entry.url, reply->errorString());
    reply->disconnect(this);
    reply->deleteLater();
    t->reply = nullptr;

    Error closeError = t->file->flush();
    const Error closed = t->file->close();
    // Both flush and close are carried out, and the first error of the two is kept, as buffered
    // data may fail to reach the disk only at this point.
    if (!closeError.isError())
        closeError = closed;
    t->file.reset();
    const QString digest = QString::fromLatin1(t->hash.result().toHex());
    YLOG_TRACE(logger(), "Finished download of %1 > %2", digest, t->finalPath);

    bool ok = !t->failed && !replyError && !closeError.isError();
    // A reply can end without a network error and still be short or altered, so both the byte
    // count and the digest must agree with the channel.
    if (ok && (t->received != t->entry.size || digest.compare(t->entry.md5, Qt::CaseInsensitive) != 0)) {
        YLOG_WARN(logger(), "Refusing %1: got %2 bytes md5 %3, expected %4 bytes md5 %5", t->finalPath,
                  t->received, digest, t->entry.size, t->entry.md5);
        ok = false;
    }
    if (ok) {
        // Only verified data reaches the final name; a failed move counts as a failed file.
        const Error e = m_fs->rename(t->partPath, t->finalPath, true);
        if (e.isError()) {
            YLOG_WARN(logger(), "Unable to move %1 to %2: %3", t->partPath, t->finalPath, e.message());
            ok = false;
        }
    }
    if (!ok)
        m_fs->remove(t->partPath);
    countDone(t->entry, !ok);
    // This may run complete(), which clears m_transfers and frees t, so nothing may use t after
    // it.
    progressOrComplete();
}

void UpdateWorker::countDone(const Yftp::ChannelFile &entry, bool failed)
{
    m_filesDone += 1;
    // A failed entry adds its full announced size too, so that the sums still meet. With files of
    // 100 and 20 bytes, a refused second file adds 20, and the total of 120 is reached once the
    // first is done.
    m_bytesDone += entry.size;
    if (failed) {
        m_errors += 1;
        m_bytesFailed += entry.size;
    }
}

void UpdateWorker::progressOrComplete()
{
    if (!m_downloading)
        return;
    if (m_filesDone == m_filesTotal && m_bytesDone == m_bytesTotal)
        complete();
    else
        emit downloadProgress(Count(m_filesDone, m_bytesDone), Count(m_filesTotal, m_bytesTotal));
}

void UpdateWorker::complete()
{
    Error result;
    if (m_errors >= 1)
        result = Error(Error::UnkownError, QStringLiteral("Unable to download all required files. %1 error").arg(m_errors));
    const Yftp::Channel channel = m_downloadChannel;
    // Cleared before the signal, so a receiver that calls start_download() from its handler starts
    // a new download instead of being put in the waiting place.
    m_downloading = false;
    m_transfers.clear();
    emit downloadCompleted(channel, result);
    if (m_pendingDownload) {
        const Yftp::Channel next = *m_pendingDownload;
        // Emptied before the restart: if the files are already on disk, start_download() gets back
        // to complete() before it returns and would find the same request again.
        m_pendingDownload.reset();
        start_download(next);
    }
}

// ---------------------------------------------------------------- install

void UpdateWorker::start_update(Yftp::Channel channel)
{
    YLOG_TRACE(logger(), "Starting update : %1", channel.describe());
    const QString installer = m_tempDir + QLatin1Char('/') + channel.winInstaller.name;
    const QString script = m_tempDir + QLatin1Char('/') + channel.winScript.name;
    // Only files that still are exactly what the channel listed are run.
    if (!isPlainFileName(channel.winInstaller.name) || !isPlainFileName(channel.winScript.name)
        || !fileMatches(*m_fs, installer, channel.winInstaller.size, channel.winInstaller.md5)
        || !fileMatches(*m_fs, script, channel.winScript.size, channel.winScript.md5)) {
        YLOG_WARN(logger(), "Update files no longer match the channel; not installing");
        emit updateFailed(Error(Error::DataChanged, QStringLiteral("The downloaded update files are damaged")));
        return;
    }
    // The script receives the installer's full path as its first argument and runs with the
    // temporary folder as its working directory.
    if (!m_starter(QStringLiteral("/bin/sh"), {script, installer}, m_tempDir)) {
        YLOG_WARN(logger(), "Unable to start the update script %1", script);
        emit updateFailed(Error(Error::CannotCreate, QStringLiteral("The update script could not be started")));
        return;
    }
    YLOG_INFO(logger(), "Update script started; quitting");
    // Reached only once the script has started. The default quitter queues the quit, so this
    // method returns before the application begins to shut down.
    m_quitter();
}
