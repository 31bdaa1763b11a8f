/*
 * Sends the form POSTs that create, delete, restore and move items in the account's tree, and
 * judges the answers. A start() works out the path below the root, encodeRootPath turns it into
 * encoded segments, and the post helpers mark the task as sent before handing the request to
 * NetworkRequest. parseData then reads the record in the answer, and in most tasks sets an error
 * when the record contradicts what was asked. The delete tasks also clear certain errors in
 * handleError, where the target counts as gone. The sent mark together with isFinished() is what
 * refuses a second start.
 */
#include "servertasks.h"

#include "accountuser.h"
#include "requesturl.h"
#include "utils.h"
#include "yftpxml.h"

#include <QDebug>
#include <QXmlStreamReader>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YFTPR");
    return l;
}

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

// The first element of that name in the body, read with reader.
template <typename T>
T readFirst(const QByteArray &body, T (*read)(QXmlStreamReader &, Error *))
{
    QXmlStreamReader reader(body);
    return read(reader, nullptr);
}

// Clears an error of a delete answered 400 when the path holds a control
// character (the service cannot take such a name, so it cannot hold one).
bool excusedByControlChar(const QString &remotePath)
{
    // This only decides and logs; the handleError methods that call it clear the error.
    const int index = index_of_control_char(remotePath);
    if (index < 0)
        return false;
    LOG4CXX_INFO(logger(), QStringLiteral("Assuming delete ok based on illegal ascii in uri[%1] @ idx[%2]")
                               .arg(remotePath)
                               .arg(index)
                               .toStdString());
    return true;
}

} // namespace

QString fileRemotePath(const ServerPath &root, const FileMetaData &file)
{
    if (root.local_root.isEmpty()) {
        qDebug() << "remotePath without local root" << file.localPath << file.checksum;
        return root.remoteRoot() + nfc(file.localPath);
    }
    // The cut goes by length alone, so the record's path must lie under the local root. With
    // "/home/a" as root, 7 characters go and "/home/a/b.txt" leaves "/b.txt". With "C:/" only 2
    // go, so "C:/b.txt" also leaves "/b.txt" with its leading slash.
    int cut = nfc(root.local_root).size();
    if (root.local_root.size() == 3 && root.local_root.endsWith(QLatin1String(":/")))
        --cut;
    return root.remoteRoot() + nfc(file.localPath.mid(cut));
}

// Undoes the prefix that toRemotePath and fileRemotePath add, because encodeRootPath puts the root
// in front again in encoded form. With the root "/PC/Docs", "/PC/Docs/a" gives "/a". A path
// without that prefix comes back whole.
QString belowRoot(const ServerPath &root, const QString &remotePath)
{
    const QString top = root.remoteRoot();
    return remotePath.startsWith(top) ? remotePath.mid(top.size()) : remotePath;
}

// The path is built from user, device, mount point and rest, in that order, and the first part
// that is refused ends the work with an empty result. Callers therefore test the result for
// emptiness and take the reason from error.
QByteArray encodeRootPath(const ServerPath &root, const QString &below, Error *error)
{
    QByteArray path = encodeUserPath(QString(), error);
    if (path.isEmpty())
        return QByteArray();
    Error refused;
    const QByteArray device = encodePathSegment(root.device, &refused);
    if (device.isEmpty()) {
        if (error)
            *error = refused;
        return QByteArray();
    }
    path += '/' + device;
    if (!root.mountpoint.isEmpty()) {
        // The mount point as the root's server path names it ("C:/" -> "C:").
        const QString mount = root.remoteRoot().mid(root.device.size() + 2);
        const QByteArray segment = encodePathSegment(mount, &refused);
        if (segment.isEmpty()) {
            if (error)
                *error = refused;
            return QByteArray();
        }
        path += '/' + segment;
    }
    // A lone "/" means the root itself, so the address gets no trailing slash.
    if (!below.isEmpty() && below != QLatin1String("/")) {
        const QByteArray rest = encodeServicePath(below, &refused);
        if (rest.isEmpty()) {
            if (error)
                *error = refused;
            return QByteArray();
        }
        path += rest;
    }
    return path;
}

// ---------------------------------------------------------------------------

ServerTask::ServerTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(std::move(root), networkAccess, parent), m_user(signedInUserName())
{
    setMaxBodySize(MaxAnswerSize);
}

Error ServerTask::postTo(const QByteArray &encodedPath, const QStringHash &query, const QByteArray &body)
{
    // No root device is passed, so the device header carries the default device name even when the
    // root names another device. Each send gets a fresh X-ID.
    return postRequest(buildRequest(buildUrlEncoded(encodedPath, query, true)), body);
}

Error ServerTask::postRequest(const QNetworkRequest &request, const QByteArray &body)
{
    // Set only once a request is really handed over. A task whose path was refused by the encoding
    // never gets here, so it does not count as in flight and can be started again.
    m_sent = true;
    return postForm(request, body);
}

Error ServerTask::postBelow(const QString &below, const QStringHash &query, const QByteArray &body)
{
    Error error;
    const QByteArray path = encodeRootPath(root(), below, &error);
    if (path.isEmpty())
        return error;
    return postTo(path, query, body);
}

// With local root "/home/a/Docs" and server root "/PC/Docs", "/home/a/Docs/x" becomes "/PC/Docs/x"
// and then "/x"; the local root itself gives an empty string, which postBelow takes as the root.
QString ServerTask::belowRootOf(const QString &localPath) const
{
    return belowRoot(root(), root().toRemotePath(localPath));
}

void ServerTask::resetForRetry()
{
    NetworkRequest::resetForRetry();
    // Without this, a start() for the next attempt would be refused with AlreadyStarted, as the
    // task is not finished between attempts.
    m_sent = false;
}

// --- mount points and devices ------------------------------------------------

MountpointTask::MountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent, QString verb,
                               bool wantDeleted, QString mismatch)
    : ServerTask(std::move(root), networkAccess, parent),
      m_verb(std::move(verb)),
      m_wantDeleted(wantDeleted),
      m_mismatch(std::move(mismatch))
{
}

QString MountpointTask::description() const
{
    return QStringLiteral("%1 mountpoint /%2/%3/%4").arg(m_verb, userName(), root().device, root().mountpoint);
}

void MountpointTask::parseData(const QByteArray &data)
{
    m_mountpoint = readFirst<Mountpoint>(data, readMountpoint);
    // An answer that arrives is not yet a success; the deleted flag of the record decides. For
    // example, creating a mount point that the server still holds as deleted returns its record
    // with the flag set, and the task fails with Incomplete.
    if (m_mountpoint.deleted != m_wantDeleted)
        setError(Error(Error::Incomplete, m_mismatch));
}

CreateMountpointTask::CreateMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent)
    : MountpointTask(std::move(root), networkAccess, parent, QStringLiteral("Creating"), false,
                     QStringLiteral("The mountpoint is deleted. Needs restore"))
{
    setTimeout(20);
}

Error CreateMountpointTask::start()
{
    if (inFlight())
        return setError(Error::AlreadyStarted);
    // All mount point requests post to the same path and differ only in the query: none creates,
    // "dl" deletes and "rs" restores.
    return postBelow(QString(), {});
}

CreateDeviceTask::CreateDeviceTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent)
    : ServerTask(std::move(root), networkAccess, parent)
{
}

QString CreateDeviceTask::description() const
{
    return QStringLiteral("Create/Link device %1").arg(root().device);
}

Error CreateDeviceTask::start()
{
    if (inFlight())
        return setError(Error::AlreadyStarted);
    // Works on a copy without the mount point so that the path ends at the device: a root with
    // device "PC" and mount point "Docs" still posts to the user's "PC". The task's own root stays
    // unchanged.
    ServerPath deviceOnly = root();
    deviceOnly.mountpoint.clear();
    Error error;
    const QByteArray path = encodeRootPath(deviceOnly, QString(), &error);
    if (path.isEmpty())
        return error;
    const FormItems form{{QStringLiteral("cid"), root().client_id},
                         {QStringLiteral("type"), root().device_type},
                         {QStringLiteral("display_name"), root().display_name}};
    return postTo(path, {}, encodeFormBody(form));
}

void CreateDeviceTask::parseData(const QByteArray &data)
{
    m_device = readFirst<Device>(data, readDevice);
}

DeleteMountpointTask::DeleteMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent)
    : MountpointTask(std::move(root), networkAccess, parent, QStringLiteral("Deleting"), true,
                     QStringLiteral("Mountpoint was not deleted"))
{
}

Error DeleteMountpointTask::start()
{
    // The refusal goes to the caller only; the error state of the request already running is left
    // alone.
    if (inFlight())
        return Error(Error::AlreadyStarted, QString());
    return postBelow(QString(), {{QStringLiteral("dl"), QStringLiteral("true")}});
}

void DeleteMountpointTask::handleError()
{
    // A mount point that does not exist is what the delete wanted, so repeating a delete succeeds.
    // No record is read here, so mountpoint() says nothing about the deleted item in this case.
    if (error().code() == Error::DoesNotExist)
        setError(Error());
}

RestoreMountpointTask::RestoreMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent)
    : MountpointTask(std::move(root), networkAccess, parent, QStringLiteral("Restoring"), false,
                     QStringLiteral("The mountpoint is still deleted. Needs restore"))
{
}

Error RestoreMountpointTask::start()
{
    if (inFlight())
        return setError(Error::AlreadyStarted);
    return postBelow(QString(), {{QStringLiteral("rs"), QStringLiteral("true")}});
}

// --- files and folders --------------------------------------------------------

DeleteFileTask::DeleteFileTask(ServerPath root, FileMetaData file, YNetworkAccessManager *networkAccess,
                               QObject *parent)
    : ServerTask(std::move(root), networkAccess, parent), m_file(std::move(file))
{
}

QString DeleteFileTask::description() const
{
    return QStringLiteral("DeleteFile %1").arg(fileRemotePath(root(), m_file));
}

Error DeleteFileTask::start()
{
    // The full server path is built first and its root then stripped, since postBelow adds the
    // root itself. A file "/home/a/b.txt" under the local root "/home/a" is thus sent as "/b.txt"
    // below the root.
    return postBelow(belowRoot(root(), fileRemotePath(root(), m_file)),
                     {{QStringLiteral("dl"), QStringLiteral("true")}});
}

void DeleteFileTask::parseData(const QByteArray &data)
{
    m_result = readFirst<File>(data, readFile);
    if (!m_result.deleted)
        setError(Error(Error::Incomplete, QStringLiteral("File was not deleted")));
}

// A 404 means the file is already gone. A 400 is forgiven only when the path holds a control
// character; with other statuses the error stays and the task fails.
void DeleteFileTask::handleError()
{
    if (httpStatus() == 404)
        setError(Error());
    else if (httpStatus() == 400 && excusedByControlChar(fileRemotePath(root(), m_file)))
        setError(Error());
}

FolderTask::FolderTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess, QObject *parent)
    : ServerTask(std::move(root), networkAccess, parent), m_local(std::move(localFolder))
{
}

void FolderTask::readFolderAnswer(const QByteArray &data, bool wantDeleted, const QString &mismatch)
{
    m_result = readFirst<Folder>(data, readFolder);
    if (m_result.deleted != wantDeleted)
        setError(Error(Error::Incomplete, mismatch));
}

DeleteDirTask::DeleteDirTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess,
                             QObject *parent)
    : FolderTask(std::move(root), std::move(localFolder), networkAccess, parent)
{
}

QString DeleteDirTask::description() const
{
    return QStringLiteral("DeleteDir %1").arg(root().remoteRoot());
}

Error DeleteDirTask::start()
{
    if (inFlight())
        return Error(Error::AlreadyStarted, QString());
    return postBelow(belowRootOf(m_local), {{QStringLiteral("dlDir"), QStringLiteral("true")}});
}

void DeleteDirTask::parseData(const QByteArray &data)
{
    // An empty body is accepted as success, and folder() then keeps its default record. A body
    // that is present must show the folder as deleted.
    if (!data.isEmpty())
        readFolderAnswer(data, true, QStringLiteral("Folder was not deleted"));
}

// Uses the same rules for 404 and 400 as the file delete, and clears a 500 as well. A task that
// ends without error therefore does not prove that the server removed the folder.
void DeleteDirTask::handleError()
{
    const int status = httpStatus();
    if (status == 404) {
        setError(Error());
    } else if (status == 400 && excusedByControlChar(root().toRemotePath(m_local))) {
        setError(Error());
    } else if (status == 500) {
        // Logged before the error is cleared, because its message is gone afterwards.
        LOG4CXX_WARN(logger(), QStringLiteral("unable to reason about delete error => Assuming success [%1]")
                                   .arg(error().message())
                                   .toStdString());
        setError(Error());
    }
}

CreateFolderTask::CreateFolderTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess,
                                   QObject *parent)
    : FolderTask(std::move(root), std::move(localFolder), networkAccess, parent)
{
}

QString CreateFolderTask::description() const
{
    return QStringLiteral("CreateDir %1").arg(root().remoteRoot());
}

Error CreateFolderTask::start()
{
    if (inFlight())
        return setError(Error::AlreadyStarted);
    return postBelow(belowRootOf(m_local), {{QStringLiteral("mkDir"), QStringLiteral("true")}});
}

void CreateFolderTask::parseData(const QByteArray &data)
{
    // A record still marked deleted fails the task, even though the server answered the request.
    readFolderAnswer(data, false, QStringLiteral("Folder is deleted"));
}

MoveTask::MoveTask(ServerPath root, QString source, QString target, bool folder, YNetworkAccessManager *networkAccess,
                   QObject *parent)
    : ServerTask(std::move(root), networkAccess, parent),
      m_source(std::move(source)),
      m_target(std::move(target)),
      m_folder(folder)
{
    // Built once here, so description() and the check in parseData use the same text. The member
    // function is called as this->root() because the parameter of the same name hides it and has
    // already been moved from.
    const QString user = QLatin1Char('/') + userName();
    m_sourceFull = user + this->root().toRemotePath(m_source);
    m_targetFull = user + this->root().toRemotePath(m_target);
}

QString MoveTask::description() const
{
    return QStringLiteral("Move %1 > %2").arg(m_sourceFull, m_targetFull);
}

Error MoveTask::start()
{
    if (inFlight())
        return Error(Error::AlreadyStarted, QString());
    // The source becomes the encoded path of the request. The target is encoded only to test it,
    // and that result is dropped.
    Error error;
    const QByteArray path = encodeRootPath(root(), belowRootOf(m_source), &error);
    if (path.isEmpty())
        return error;
    // The target travels as a query value; it must still be a path of the
    // account that climbs nowhere.
    if (encodeRootPath(root(), belowRootOf(m_target), &error).isEmpty())
        return error;
    // The target goes in unencoded and with the user in front, for example mv=/u/PC/Docs/b;
    // buildUrlEncoded escapes the value when it adds the query.
    return postTo(path, {{m_folder ? QStringLiteral("mvDir") : QStringLiteral("mv"), m_targetFull}});
}

// The record's path is the parent folder, so path "/u/PC/Docs" and name "b" join to
// "/u/PC/Docs/b". The comparison is exact: an answer that differs in case or Unicode form fails
// with InvalidState, although the server may have carried out the move.
void MoveTask::parseData(const QByteArray &data)
{
    QString returned;
    if (m_folder) {
        const Folder folder = readFirst<Folder>(data, readFolder);
        returned = folder.path + QLatin1Char('/') + folder.name;
    } else {
        const File file = readFirst<File>(data, readFile);
        returned = file.path + QLatin1Char('/') + file.name;
    }
    if (returned != m_targetFull) {
        setError(Error(Error::InvalidState, QStringLiteral("The returned %1-path %2 is not the expected path %3")
                                                .arg(m_folder ? QStringLiteral("folder") : QStringLiteral("file"),
                                                     returned, m_targetFull)));
    }
}

} // namespace Yftp
