#pragma once

#include "networkrequest.h"
#include "yftptypes.h"

namespace Yftp {

// The server path of a file record below the account root (without the user):
// the record's local path, as stored, loses as many leading characters as the
// root's local folder has in Form C (one fewer for a drive root "C:/"); the
// rest, in Form C, follows the root's server path. With an empty local root
// the whole local path follows it.
QString fileRemotePath(const ServerPath &root, const FileMetaData &file);

// "/" + user + "/" + device [+ "/" + mount point] + below, with every name
// encoded as one path segment; below is a server path under the root ("/a/b").
// Empty with *error set when a name cannot be a segment or nobody is signed in.
QByteArray encodeRootPath(const ServerPath &root, const QString &below, Error *error);

// The part of a server path below the root's server path ("" for the root itself).
QString belowRoot(const ServerPath &root, const QString &remotePath);

// Common ground of the requests that change the account's tree: a form POST
// of the root path plus one query, the refusal of a second start while the
// first is in flight, and a small cap on the answer.
class ServerTask : public NetworkRequest
{
    Q_OBJECT
public:
    ServerTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent);
    static constexpr qint64 MaxAnswerSize = 1024 * 1024;

protected:
    // Sends a form POST to the encoded path with the query and body.
    Error postTo(const QByteArray &encodedPath, const QStringHash &query, const QByteArray &body = QByteArray());
    Error postRequest(const QNetworkRequest &request, const QByteArray &body = QByteArray());
    // Sends the form POST to the server path below the root ("" for the root
    // itself); the encoding's refusal comes back unsent.
    Error postBelow(const QString &below, const QStringHash &query, const QByteArray &body = QByteArray());
    // The server path below the root of a local path under the root's folder.
    QString belowRootOf(const QString &localPath) const;
    bool inFlight() const { return m_sent && !isFinished(); }
    void resetForRetry() override;
    QString userName() const { return m_user; }

private:
    bool m_sent = false;
    QString m_user;
};

// Common ground of the requests on the root's mount point itself: the answer
// is the mount point's record, which has to show it deleted or not as the
// request wants; otherwise the request fails with the mismatch text.
class MountpointTask : public ServerTask
{
    Q_OBJECT
public:
    QString description() const override;
    Mountpoint mountpoint() const { return m_mountpoint; }

protected:
    MountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent, QString verb,
                   bool wantDeleted, QString mismatch);
    void parseData(const QByteArray &data) override;

private:
    Mountpoint m_mountpoint;
    QString m_verb;
    bool m_wantDeleted;
    QString m_mismatch;
};

class CreateMountpointTask : public MountpointTask
{
    Q_OBJECT
public:
    CreateMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    Error start() override;
};

class CreateDeviceTask : public ServerTask
{
    Q_OBJECT
public:
    CreateDeviceTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override;
    Error start() override;
    Device device() const { return m_device; }

protected:
    void parseData(const QByteArray &data) override;

private:
    Device m_device;
};

class DeleteMountpointTask : public MountpointTask
{
    Q_OBJECT
public:
    DeleteMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    Error start() override;

protected:
    void handleError() override;
};

class RestoreMountpointTask : public MountpointTask
{
    Q_OBJECT
public:
    RestoreMountpointTask(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    Error start() override;
};

class DeleteFileTask : public ServerTask
{
    Q_OBJECT
public:
    DeleteFileTask(ServerPath root, FileMetaData file, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override;
    Error start() override;
    File file() const { return m_result; }
    QString localPath() const override { return m_file.localPath; }

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;

private:
    FileMetaData m_file;
    File m_result;
};

// Common ground of the requests on one folder below the root, named by its
// local path and answered by the folder's record.
class FolderTask : public ServerTask
{
    Q_OBJECT
public:
    Folder folder() const { return m_result; }
    QString localPath() const override { return m_local; }

protected:
    FolderTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess, QObject *parent);
    // Reads the folder's record; the request fails with the text unless the
    // record shows the folder deleted or not as wanted.
    void readFolderAnswer(const QByteArray &data, bool wantDeleted, const QString &mismatch);

    QString m_local;

private:
    Folder m_result;
};

class DeleteDirTask : public FolderTask
{
    Q_OBJECT
public:
    DeleteDirTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override;
    Error start() override;

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;
};

class CreateFolderTask : public FolderTask
{
    Q_OBJECT
public:
    CreateFolderTask(ServerPath root, QString localFolder, YNetworkAccessManager *networkAccess,
                     QObject *parent = nullptr);
    QString description() const override;
    Error start() override;

protected:
    void parseData(const QByteArray &data) override;
    bool retry() override { return false; }
};

class MoveTask : public ServerTask
{
    Q_OBJECT
public:
    MoveTask(ServerPath root, QString source, QString target, bool folder, YNetworkAccessManager *networkAccess,
             QObject *parent = nullptr);
    QString description() const override;
    Error start() override;
    QString sourcePath() const { return m_sourceFull; }
    QString targetPath() const { return m_targetFull; }
    QString localPath() const override { return m_source; }

protected:
    void parseData(const QByteArray &data) override;
    bool retry() override { return false; }

private:
    QString m_source;
    QString m_target;
    bool m_folder;
    QString m_sourceFull; // "/" + user + server path
    QString m_targetFull;
};

} // namespace Yftp
