/*
 * Makes the request tasks for one server root, pairing the stored root and network access with the
 * arguments of each call. The methods only build and return a task; none of them starts it here.
 * The share methods are the exception to the root: they pass on network access and, where needed,
 * request data.
 */
#include "connection.h"

#include <QtGlobal>

namespace Yftp {

Connection::Connection(YNetworkAccessManager *networkAccess, ServerPath root, QObject *parent)
    : QObject(parent), m_networkAccess(networkAccess), m_root(std::move(root))
{
    // Reads m_root because root has already been moved from. An empty device only causes a
    // warning; the object is still built and can be given a proper root through updateRoot().
    if (m_root.device.isEmpty())
        qWarning("Created empty connection %s %s %s", qUtf8Printable(m_root.device), qUtf8Printable(m_root.mountpoint),
                 qUtf8Printable(m_root.local_root));
}

Connection::~Connection() = default;

// Tasks requested after this call are built with the new root, since each method reads m_root at
// the moment it is called.
void Connection::updateRoot(ServerPath root)
{
    m_root = std::move(root);
}

CreateMountpointTask *Connection::createMountpoint()
{
    return makeCreateMountpointTask(m_root, m_networkAccess);
}

DeleteMountpointTask *Connection::deleteMountpoint()
{
    return makeDeleteMountpointTask(m_root, m_networkAccess);
}

RestoreMountpointTask *Connection::restoreMountpoint()
{
    return makeRestoreMountpointTask(m_root, m_networkAccess);
}

CreateFolderTask *Connection::createFolder(const QString &localFolder)
{
    return makeCreateFolderTask(m_root, localFolder, m_networkAccess);
}

DeleteDirTask *Connection::deleteDir(const QString &localFolder)
{
    return makeDeleteDirTask(m_root, localFolder, m_networkAccess);
}

DeleteFileTask *Connection::deleteFile(const FileMetaData &file)
{
    return makeDeleteFileTask(m_root, file, m_networkAccess);
}

MoveTask *Connection::move(const QString &source, const QString &target, bool folder)
{
    return makeMoveTask(m_root, source, target, folder, m_networkAccess);
}

// The caller's shared pointer is handed on to the task factory, not kept in the connection.
CphashTask *Connection::cphash(const FileMetaData &file, std::shared_ptr<CphashRequestData> data)
{
    return makeCphashTask(m_root, file, std::move(data), m_networkAccess);
}

ModeListTask *Connection::list(const QString &localPath)
{
    return makeModeListTask(m_root, localPath, m_networkAccess);
}

IncompleteFilesTask *Connection::incompleteFiles(const QString &localPath)
{
    return makeIncompleteFilesTask(m_root, localPath, m_networkAccess);
}

// Takes nothing from m_root, so updateRoot() makes no difference to it.
listFolderSharesTask *Connection::listFolderShares()
{
    return makeListFolderSharesTask(m_networkAccess);
}

ClearShareRequest *Connection::clearShare(std::shared_ptr<RemoveShareRequestData> data)
{
    return makeClearShareRequest(std::move(data), m_networkAccess);
}

CreateSharedFolderTask *Connection::createSharedFolder(std::shared_ptr<CreateShareRequestData> data)
{
    return makeCreateSharedFolderTask(std::move(data), m_networkAccess);
}

} // namespace Yftp
