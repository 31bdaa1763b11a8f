/*
 * Fetches one file revision over HTTP into a local file and accepts it only when size and MD5
 * match. start() opens the target and either sends the request or, when a part is already there,
 * queues prepareDownload() to hash that part and ask for the rest. Chunks pass through addData()
 * to the writer and the hash; parseData() then gives the verdict, while handleError() deals with a
 * failed transfer. retry() and resetForRetry() lead back to start(). The writer works on m_file
 * through a plain pointer, so it has to end before the file closes.
 */
#include "downloadtask.h"

#include "accountuser.h"
#include "clock.h"
#include "filesystem.h"
#include "requesturl.h"
#include "servertasks.h"
#include "utils.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QThread>

#include <limits>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YFTPR");
    return l;
}

} // namespace

using downloadio::folderOf;
using downloadio::pause;

const QString DownloadTask::DownloadSuffix = QStringLiteral(".yelvoclouddownload");

QString DownloadFileMetadata::serverPath(const QString &user) const
{
    // Exactly one slash joins user and path: for user "u1" both "dev/a.txt" and "/dev/a.txt" give
    // "/u1/dev/a.txt".
    const QString below = remotePath.startsWith(QLatin1Char('/')) ? remotePath : QLatin1Char('/') + remotePath;
    return QLatin1Char('/') + user + below;
}

FileMetaData DownloadFileMetadata::toFileMetaData() const
{
    FileMetaData m;
    m.created = created;
    m.modified = modified;
    m.localPath = localPath + DownloadTask::DownloadSuffix;
    m.remotePath = remotePath;
    m.size = size;
    m.checksum = checksum;
    m.revision = revision;
    return m;
}

// The initializers of the paths and of m_root read m_meta, so m_meta has to stay declared before
// them in the class. Both local paths start out equal; they part only when start() switches to the
// short temporary name.
DownloadTask::DownloadTask(QString remotePath, FileMetaData metadata, YNetworkAccessManager *networkAccess,
                           DownloadRateController *rateController, int flags, QObject *parent)
    : NetworkRequest(ServerPath(), networkAccess, parent, RateControlled, rateController),
      m_fs(FileSystem::Backend()),
      m_meta(std::move(metadata)),
      m_localPath(m_meta.localPath),
      m_writePath(m_meta.localPath),
      m_remotePath(std::move(remotePath)),
      m_root(m_meta.confinedTo.isEmpty() ? folderOf(m_meta.localPath) : m_meta.confinedTo),
      m_flags(flags)
{
    // Large files are hashed on a thread of their own, alongside the transfer.
    m_hash.setThreaded(m_meta.size >= ThreadedSize);
    // Bounded buffering: a disk slower than the network holds the sender
    // back instead of the body piling up in memory.
    setReadBufferLimit(ReadBufferSize);
}

DownloadTask::~DownloadTask()
{
    closeFile();
}

QString DownloadTask::shortTemporaryName(const QString &finalPath)
{
    const QString name = finalPath.mid(finalPath.lastIndexOf(QLatin1Char('/')) + 1);
    // The name depends on the final name alone, so a later task for the same file finds the part
    // an earlier one left. It has 36 characters however long the final name is: a dot, 16 hex
    // digits and the 19 of the suffix.
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex().left(16);
    const QString folder = folderOf(finalPath);
    return (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + QLatin1Char('.') + QString::fromLatin1(digest)
           + DownloadSuffix;
}

QString DownloadTask::description() const
{
    return QStringLiteral("Download %1").arg(m_remotePath.isEmpty() ? fileRemotePath(root(), m_meta) : m_remotePath);
}

FileMetaData DownloadTask::fileMetadata() const
{
    FileMetaData m = m_meta;
    m.localPath = m_pathChanged ? m_localPath : m_writePath;
    return m;
}

void DownloadTask::closeFile()
{
    // The writer ends first: it writes what it holds (kept for a resume).
    m_writer.reset();
    if (m_file) {
        m_file->close();
        m_file.reset();
    }
}

// Clears or keeps what is at path, makes missing folders, checks the free space and opens the
// file, in that order. *existed is set only on success and tells start() whether there are bytes
// to hash first; on an error m_file stays null.
Error DownloadTask::openTarget(const QString &path, bool *existed)
{
    const yfs::FileStat st = m_fs->stat(path);
    bool exists = st.exists;
    if (exists && (m_flags & RemoveExisting)) {
        if (m_fs->removeBelow(m_root, path).isError()) {
            LOG4CXX_WARN(logger(), QStringLiteral("Unable to remove tmp obj before dl %1").arg(path).toStdString());
            return Error(Error::AlreadyExists, QString());
        }
        LOG4CXX_TRACE(logger(), QStringLiteral("Cleared previous version %1").arg(path).toStdString());
        exists = false;
    }
    const QString folder = folderOf(path);
    if (!exists && !folder.isEmpty() && (m_flags & FolderMustExist)) {
        const yfs::FileStat above = m_fs->stat(folder);
        if (!above.exists || !above.isDir || above.isLink) {
            LOG4CXX_WARN(logger(), QStringLiteral("The folder of %1 is gone; not made again").arg(path).toStdString());
            return Error(Error::RootDisappearedDownloadError, QStringLiteral("The folder %1 is gone").arg(folder));
        }
    }
    if (!exists && !folder.isEmpty() && !m_fs->stat(folder).exists) {
        // The folders missing on the way, noted so that a failed download
        // takes them away again (the folder may have been renamed meanwhile,
        // and the service may have nothing for this path any more).
        QStringList missing;
        // Walks up from the file's folder to the first one that exists. For "/r/a/b" with only
        // "/r" there, the list becomes "/r/a", "/r/a/b"; top first is the order
        // removeMadeFolders() relies on when it takes from the end.
        for (QString above = folder; above.contains(QLatin1Char('/')) && !m_fs->stat(above).exists;
             above = folderOf(above))
            missing.prepend(above);
        if (m_fs->makePathBelow(m_root, folder).isError())
            LOG4CXX_WARN(logger(), QStringLiteral("unable to create folder %1").arg(folder).toStdString());
        // A retry can come through here again, so a folder is listed once, and only if it is
        // really there after the attempt to make it.
        for (const QString &made : qAsConst(missing)) {
            if (!m_madeFolders.contains(made) && m_fs->stat(made).exists)
                m_madeFolders << made;
        }
    }
    // A file longer than the listed size cannot be the start of this revision. One of exactly that
    // size is kept: prepareDownload() then verifies it without any request.
    if (exists && st.size > m_meta.size) {
        if (m_fs->removeBelow(m_root, path).isError()) {
            LOG4CXX_WARN(logger(), QStringLiteral("Unable to remove invalid previous version of file : %1 > %2 for %3")
                                       .arg(st.size)
                                       .arg(m_meta.size)
                                       .arg(path)
                                       .toStdString());
        } else {
            LOG4CXX_TRACE(logger(), QStringLiteral("Cleared previous invalid version %1").arg(path).toStdString());
            exists = false;
        }
    }
    // What an earlier try left is resumed: only the rest takes more space.
    const qint64 free = m_fs->freeSpace(folder.isEmpty() ? path : folder);
    // For a file of 100 MiB with 40 MiB already there, 60 plus the margin of 10 gives 70 MiB. A
    // free space of -1 skips the check.
    const qint64 required = m_meta.size - (exists ? st.size : 0) + SpaceMargin;
    if (free != -1 && free < required) {
        LOG4CXX_WARN(logger(), QStringLiteral("Filesystem only has %1 left. Download [%2][%3] requires at least %4")
                                   .arg(format_size(free), path, path.section(QLatin1Char('/'), 0, 2),
                                        format_size(required))
                                   .toStdString());
        return Error(Error::NoSpaceOnDevice, QString());
    }
    Error opened;
    // Read access is needed besides write, because prepareDownload() hashes the existing part
    // through this same handle.
    m_file = m_fs->openBelow(m_root, path, yfs::Read | yfs::Write | yfs::Create, &opened);
    if (!m_file) {
        LOG4CXX_TRACE(logger(), QStringLiteral("Error creating file %1").arg(opened.message()).toStdString());
        if (opened.code() == Error::PermissionDenied && !opened.message().isEmpty())
            LOG4CXX_WARN(logger(), QStringLiteral("Refused to write %1: %2").arg(path, opened.message()).toStdString());
        // A null file without an error would look like success to start(), so a code is filled in.
        if (!opened.isError())
            opened = Error(Error::CannotCreate, QStringLiteral("Unable to open %1").arg(path));
        return opened;
    }
    *existed = exists;
    return Error();
}

Error DownloadTask::start()
{
    // m_sent is also set while prepareDownload() is only queued, so a second start() is refused in
    // that phase too. resetForRetry() clears it to let the task in again.
    if (m_sent && !isFinished())
        return Error(Error::AlreadyStarted, QString());
    bool existed = false;
    Error opened = openTarget(m_writePath, &existed);
    // The case is known only by the message text, since CannotCreate covers other failures as
    // well. m_pathChanged limits the switch to one time; on a retry m_writePath already holds the
    // short name.
    if (opened.code() == Error::CannotCreate && opened.message().contains(QLatin1String("File name too long"))
        && !m_pathChanged && m_writePath.endsWith(DownloadSuffix)) {
        // The final name leaves no room for the suffix. The download still goes
        // to a temporary file (a short name in the same folder), so that the
        // user's file of that name is replaced only by a verified download.
        LOG4CXX_TRACE(logger(), QStringLiteral("Error : %1").arg(opened.message()).toStdString());
        LOG4CXX_WARN(logger(), QStringLiteral("chopping dl-suffix due to filename too long error %1 %2")
                                   .arg(m_writePath.size())
                                   .arg(m_writePath.size() - DownloadSuffix.size())
                                   .toStdString());
        m_localPath = m_writePath.chopped(DownloadSuffix.size());
        m_meta.localPath = m_localPath;
        m_pathChanged = true;
        m_writePath = shortTemporaryName(m_localPath);
        opened = openTarget(m_writePath, &existed);
    }
    // Folders may have been made before the space check or the open failed; no file will come to
    // fill them.
    if (opened.isError())
        removeMadeFolders();
    // Callers see a small set of codes: refusal and lack of space keep theirs but lose the
    // message, which goes to the log, and whatever is not listed here becomes CannotCreate.
    switch (opened.code()) {
    case Error::NoError:
        break;
    case Error::PermissionDenied:
    case Error::NoSpaceOnDevice:
        LOG4CXX_TRACE(logger(), QStringLiteral("Unable to create file: %1 [%2]").arg(m_writePath, opened.message()).toStdString());
        return Error(opened.code(), QString());
    case Error::AlreadyExists:
    case Error::RootDisappearedDownloadError:
        return opened;
    default:
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to prepare tmp obj before dl %1 [%2]")
                                   .arg(m_writePath, opened.message())
                                   .toStdString());
        return Error(Error::CannotCreate, opened.message());
    }
    m_written = 0;
    if (existed) {
        m_sent = true;
        // Queued, so that start() returns before the hashing begins and before finish() can run.
        QMetaObject::invokeMethod(this, "prepareDownload", Qt::QueuedConnection);
        return Error();
    }
    return sendRequest(0);
}

// Feeds the part already on disk to the hash, because the MD5 covers the whole file while the
// reply will bring only the rest. m_written ends up as the offset to resume from. By now start()
// has returned, so errors are reported through setError() and finish().
void DownloadTask::prepareDownload()
{
    if (!m_file || isFinished())
        return;
    Error failed = m_file->seek(0);
    QByteArray block(65536, Qt::Uninitialized);
    // A read of 0 bytes is the end of the file; a negative count is a failure and gets an error if
    // the file gave none.
    while (!failed.isError()) {
        const qint64 n = m_file->read(block.data(), block.size(), &failed);
        if (n <= 0) {
            if (n < 0 && !failed.isError())
                failed = Error(Error::UnkownError, QStringLiteral("Unable to read %1").arg(m_writePath));
            break;
        }
        m_hash.add(block.left(int(n)));
        m_written += n;
        emit progress(m_written, m_meta.size);
        // Hashing a large part takes a while on this thread; handling events between blocks keeps
        // it responsive and lets an abort arrive, which is checked right after.
        QCoreApplication::processEvents();
        if (isAborted()) {
            LOG4CXX_WARN(logger(), "Aborted while preparing download");
            closeFile();
            setError(Error::Cancelled);
            finish();
            return;
        }
    }
    if (failed.isError()) {
        closeFile();
        setError(failed);
        finish();
        return;
    }
    if (m_written == m_meta.size) {
        // Complete already: only the verification is left.
        parseData(QByteArray());
        finish();
        return;
    }
    const Error sent = sendRequest(m_written);
    if (sent.isError()) {
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to start request @ %1 : %2").arg(m_written).arg(sent.message()).toStdString());
        closeFile();
        setError(sent);
        finish();
    }
}

Error DownloadTask::sendRequest(qint64 offset)
{
    // Kept beyond the request: parseData() uses it to tell a bad resumed file from a bad full one,
    // and addData() to work out how much space the rest takes.
    m_resumeOffset = offset;
    m_receivedThisReply = 0;
    const QStringHash query{{QStringLiteral("mode"), QStringLiteral("bin")},
                            {QStringLiteral("revision"), QString::number(m_meta.revision)}};
    Error refused;
    const QByteArray path = m_remotePath.isEmpty() ? encodeUserPath(fileRemotePath(root(), m_meta), &refused)
                                                   : encodeServicePath(m_remotePath, &refused);
    if (path.isEmpty())
        return refused;
    QNetworkRequest request = buildRequest(buildUrlEncoded(path, query, true));
    // The end of a byte range is inclusive: offset 1000 of a 5000 byte file asks for
    // "bytes=1000-4999". At offset 0 no Range is sent.
    if (offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-' + QByteArray::number(m_meta.size - 1));
        LOG4CXX_TRACE(logger(), QStringLiteral("resuming %1 @ %2").arg(m_remotePath).arg(offset).toStdString());
    }
    m_sent = true;
    return get(request);
}

void DownloadTask::addData(const QByteArray &chunk)
{
    // After a write failure the remaining chunks are dropped here, so neither the hash nor the
    // counts move on.
    if (chunk.isEmpty() || m_writeError.isError() || !m_file)
        return;
    // With 5000 bytes listed and 4000 written, a chunk of 1500 exceeds the 1000 left and is
    // refused whole.
    if (chunk.size() > m_meta.size - m_written) {
        // An answer longer than the listed size is never written past it: the
        // file fails, and what was written goes.
        LOG4CXX_WARN(logger(), QStringLiteral("The answer for %1 runs past the listed %2 bytes")
                                   .arg(m_writePath)
                                   .arg(m_meta.size)
                                   .toStdString());
        m_writeError = Error(Error::InvalidState, QStringLiteral("The answer is longer than the listed size of %1 bytes").arg(m_meta.size));
        m_tooLong = true;
        abort();
        return;
    }
    // Counts this reply alone, without the resumed part, since parseData() compares it with the
    // length the reply announces.
    m_receivedThisReply += chunk.size();
    // Made with the first chunk, so an empty body leaves m_writer null; the other methods test for
    // that.
    if (!m_writer) {
        // Large files are written on a thread of their own, so that the
        // network thread goes on receiving while the disk works.
        m_writer = std::make_unique<DownloadWriter>(m_file.get(), m_fs, m_meta.size - m_resumeOffset + SpaceMargin,
                                                    m_meta.size >= ThreadedSize);
        // The writer may work on a thread of its own. The queued call brings the failure to the
        // task's thread, and Qt drops it if the task is gone by then.
        m_writer->setFailureCallback([this] {
            QMetaObject::invokeMethod(this, [this] { writeFailed(); }, Qt::QueuedConnection);
        });
        // The body waits in the reply while the writer has no room; reading
        // goes on from here once it has.
        m_writer->setRoomCallback([this] { QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection); });
    }
    if (!m_writer->add(chunk)) {
        writeFailed();
        return;
    }
    // Counts bytes handed to the writer, which may not be on disk yet; parseData() therefore
    // finishes the writer before it judges the file.
    m_written += chunk.size();
    m_hash.add(chunk); // shared, not copied
    emit progress(m_written, m_meta.size);
}

qint64 DownloadTask::sinkRoom()
{
    // Without a writer there is no queue to fill, and the first chunk has to get through to create
    // one. After a failure the chunks are dropped anyway, so nothing should wait for room.
    if (!m_writer || m_writeError.isError())
        return std::numeric_limits<qint64>::max();
    return m_writer->room();
}

void DownloadTask::takeWriterError()
{
    // The first error wins: one already set, such as an answer that is too long, is not replaced
    // by a later one of the writer.
    if (!m_writeError.isError() && m_writer && m_writer->failed())
        m_writeError = m_writer->error();
}

void DownloadTask::writeFailed()
{
    if (m_writeError.isError() || !m_writer || !m_writer->failed())
        return; // handled already, or a writer of an earlier attempt
    // Taken before abort(), so that chunks still arriving are dropped and handleError() reports
    // the disk failure instead of the abort it caused.
    takeWriterError();
    abort();
}

// Makes up to six tries with a pause after each failed one, and counts a failed open as a failed
// try. parseData() ignores the result: a verified download stays good even if its time could not
// be set.
bool DownloadTask::setModified(const QString &path)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::unique_ptr<yfs::File> file = m_fs->openBelow(m_root, path, yfs::Read);
        if (file && !file->setModified(qint64(m_meta.modified)).isError())
            return true;
        file.reset();
        pause(10);
    }
    LOG4CXX_WARN(logger(), QStringLiteral("unable to set modified date to %1").arg(m_meta.modified).toStdString());
    return false;
}

void DownloadTask::removeWritten(const QString &why)
{
    // Discarded first, because closing the file would otherwise make the writer write out what it
    // still holds.
    if (m_writer)
        m_writer->discard();
    closeFile();
    // A failed removal matters only if the file is still there; one that is already gone counts as
    // removed. With KeepOnFailure the file is left alone.
    if (!(m_flags & KeepOnFailure) && m_fs->removeBelow(m_root, m_writePath).isError() && m_fs->stat(m_writePath).exists) {
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to remove file after invalid dl %1").arg(m_writePath).toStdString());
        return;
    }
    LOG4CXX_TRACE(logger(), QStringLiteral("Removed file after %1 %2 : %3").arg(why, m_writePath, error().message()).toStdString());
    removeMadeFolders();
}

void DownloadTask::removeMadeFolders()
{
    while (!m_madeFolders.isEmpty()) {
        // The list has the top folder first, so taking from the end removes "/r/a/b" before
        // "/r/a", which can be empty only after that.
        const QString folder = m_madeFolders.takeLast();
        const yfs::FileStat st = m_fs->stat(folder);
        if (!st.exists)
            continue;
        // Only an empty folder goes; never a link put in its place.
        if (!st.isDir || st.isLink || m_fs->remove(folder).isError()) {
            // Something else is in it now: it and the folders above stay.
            m_madeFolders.clear();
            return;
        }
        LOG4CXX_TRACE(logger(), QStringLiteral("Removed folder made for a failed download %1").arg(folder).toStdString());
    }
}

// Ends the writing and judges the file in a fixed order: write failure, short body, size,
// checksum, and only then the move to the final name. Also called with an empty body by
// prepareDownload() when the local file is already complete.
void DownloadTask::parseData(const QByteArray &body)
{
    addData(body);
    // Finishing can itself fail, so the writer's error is taken over after it. On an ordinary
    // write failure the file is closed but left in place; only an answer that is too long removes
    // it here.
    if (m_writer && !m_writeError.isError())
        m_writer->finish();
    takeWriterError();
    if (m_writeError.isError()) {
        setError(m_writeError);
        if (m_tooLong)
            removeWritten(QStringLiteral("too long"));
        closeFile();
        return;
    }
    emit progress(m_written, m_meta.size);
    // Closed before the rename and the setting of the time, which both go by path.
    closeFile();
    const QString md5 = QString::fromLatin1(m_hash.result().toHex());
    const bool sameMd5 = md5.compare(m_meta.checksum, Qt::CaseInsensitive) == 0;

    // A body that stopped before its announced end is never a good download,
    // whether or not the network layer noticed.
    if (QNetworkReply *reply = currentReply()) {
        // If a resumed reply announces 1000 bytes and 600 arrived, the download is Incomplete.
        // Without a length header announced is -1 and the size check further down has to find the
        // gap.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 announced = length.isValid() ? length.toLongLong() : -1;
        if ((announced >= 0 && m_receivedThisReply < announced) || reply->error() != QNetworkReply::NoError) {
            setError(Error(Error::Incomplete, QStringLiteral("The answer ended after %1 of %2 bytes [%3]")
                                                  .arg(m_receivedThisReply)
                                                  .arg(announced)
                                                  .arg(reply->errorString())));
            removeWritten(QStringLiteral("short body"));
            return;
        }
    }

    // When a resumed file has the right size but the wrong MD5, the fault may lie in the old part,
    // so it gets a code of its own that makes retry() begin from zero.
    if (m_written == m_meta.size) {
        if (!sameMd5 && m_resumeOffset != 0)
            setError(Error(Error::PartialTransferChecksumFail, QString()));
        else if (!sameMd5)
            setError(Error(Error::FullTransferChecksumFail, QStringLiteral("Checksum diff %1 != %2").arg(md5, m_meta.checksum)));
    } else {
        // A size other than the listed one is a failed download, whatever the
        // checksum says: the listing and the content disagree.
        LOG4CXX_WARN(logger(), QStringLiteral("Invalid download size actual: %1 != expected: %2 and checksum a: %3 %4 e: %5")
                                   .arg(m_written)
                                   .arg(m_meta.size)
                                   .arg(md5, sameMd5 ? QStringLiteral("==") : QStringLiteral("!="), m_meta.checksum)
                                   .toStdString());
        setError(Error(Error::InvalidState, QStringLiteral("Size diff %1 != %2").arg(m_written).arg(m_meta.size)));
    }

    if (!error().isError() && m_pathChanged) {
        // Verified: the short temporary file takes the final name.
        const Error moved = m_fs->renameBelow(m_root, m_writePath, m_localPath, true);
        if (moved.isError())
            setError(moved);
    }
    if (!error().isError()) {
        const QString target = m_pathChanged ? m_localPath : m_writePath;
        if (m_meta.modified != 0)
            setModified(target);
        return;
    }
    removeWritten(QStringLiteral("error1"));
}

void DownloadTask::handleError()
{
    // A write failure outranks the network error, which may only be the result of the abort() it
    // led to. For DoesNotExist the partial file goes, as there is nothing left to resume from;
    // after other transfer errors it is closed and stays for a later resume.
    takeWriterError();
    if (m_writeError.isError()) {
        setError(m_writeError);
        if (m_tooLong)
            removeWritten(QStringLiteral("too long"));
    } else if (error().code() == Error::DoesNotExist && m_fs->stat(m_writePath).exists) {
        closeFile();
        if (m_fs->removeBelow(m_root, m_writePath).isError()) {
            LOG4CXX_WARN(logger(), QStringLiteral("Unable to remove downloaded data after error %1 %2").arg(m_writePath, error().message()).toStdString());
        } else {
            LOG4CXX_TRACE(logger(), QStringLiteral("Removed file after error2 %1 : %2").arg(m_writePath, error().message()).toStdString());
            removeMadeFolders();
        }
    }
    if (error().isError())
        closeFile();
}

bool DownloadTask::retry()
{
    // Granted without asking the base class, yet it cannot repeat forever: RemoveExisting makes
    // the next try start at offset 0, where a mismatch is a FullTransferChecksumFail. The flag
    // stays set and also clears a file that KeepOnFailure left.
    if (error().code() == Error::PartialTransferChecksumFail) {
        m_flags |= RemoveExisting;
        return true;
    }
    return NetworkRequest::retry();
}

void DownloadTask::resetForRetry()
{
    NetworkRequest::resetForRetry();
    // The file closes before start() opens it again. Hash and count restart from nothing, because
    // prepareDownload() reads whatever part remains on disk once more.
    closeFile();
    m_hash.reset();
    m_written = 0;
    m_sent = false;
    const Error started = start();
    // If the new start is refused, no reply will come to end the task, so it is finished here with
    // that error.
    if (started.isError()) {
        LOG4CXX_WARN(logger(), "Error restarting...");
        setError(started);
        finish();
    }
}

} // namespace Yftp
