#pragma once

#include "confirmtasks.h"
#include "requestfactories.h"
#include "serverpath.h"
#include "sharetasks.h"

#include <QObject>

#include <memory>

class YNetworkAccessManager;

// The per-root maker of file-service requests. Each operation makes a
// request with a copy of the current root through its factory, which starts
// it, and hands it to the caller, who owns it and connects to finished(id).
// Requests made keep the root they were made with; updateRoot() changes the
// root of the requests made afterwards.
//
// A connection and its requests belong to the thread of their owner.
namespace Yftp {

class Connection : public QObject
{
    Q_OBJECT
public:
    Connection(YNetworkAccessManager *networkAccess, ServerPath root, QObject *parent = nullptr);
    ~Connection() override;

    ServerPath root() const { return m_root; }

    CreateMountpointTask *createMountpoint();
    DeleteMountpointTask *deleteMountpoint();
    RestoreMountpointTask *restoreMountpoint();
    CreateFolderTask *createFolder(const QString &localFolder);
    DeleteDirTask *deleteDir(const QString &localFolder);
    DeleteFileTask *deleteFile(const FileMetaData &file);
    MoveTask *move(const QString &source, const QString &target, bool folder);
    CphashTask *cphash(const FileMetaData &file, std::shared_ptr<CphashRequestData> data);
    ModeListTask *list(const QString &localPath);
    IncompleteFilesTask *incompleteFiles(const QString &localPath);
    listFolderSharesTask *listFolderShares();
    ClearShareRequest *clearShare(std::shared_ptr<RemoveShareRequestData> data);
    CreateSharedFolderTask *createSharedFolder(std::shared_ptr<CreateShareRequestData> data);

public slots:
    void updateRoot(ServerPath root);

private:
    YNetworkAccessManager *m_networkAccess = nullptr; // not owned
    ServerPath m_root;
};

} // namespace Yftp
