/*
 * Gives callers requests that are already running, so that construction and start cannot be
 * separated or forgotten. Each factory names a concrete task type and passes on what its
 * constructor needs: an address with parameters, or a ServerPath with the local path or file
 * record to act on. The network manager goes along to every request, and the results are read from
 * the returned task once it has finished.
 */
#pragma once

#include "cphashtask.h"
#include "downloadtask.h"
#include "generictasks.h"
#include "listtasks.h"
#include "servertasks.h"

#include <utility>

// One factory per request kind. Each constructs the request without parent on
// the calling thread, starts it, and returns it to the caller, who owns it.
// A request that fails to start keeps the start error and still reports
// finished(id) through the event loop, so a connection made right after the
// call receives it.
namespace Yftp {

// Task can be a class whose constructor takes the QObject parent as its last parameter, because
// the null parent is appended after the forwarded arguments.
template <typename Task, typename... Args>
Task *makeTask(Args &&...args)
{
    Task *task = new Task(std::forward<Args>(args)..., nullptr);
    task->startAndReport();
    return task;
}

GetTask *makeGetTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});
PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});
PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QByteArray &data,
                       const QByteArray &contentType, const QStringHash &params = {});
StreamTask *makeStreamTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});

DownloadTask *makeDownloadTask(const QString &remotePath, const FileMetaData &metadata,
                               YNetworkAccessManager *networkAccess, DownloadRateController *rateController, int flags);

// The form body takes client_id, device_type and display_name from root. The three-argument
// ServerPath constructor leaves them empty, so set them before the call.
CreateDeviceTask *makeCreateDeviceTask(const ServerPath &root, YNetworkAccessManager *networkAccess);
CreateMountpointTask *makeCreateMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess);
DeleteMountpointTask *makeDeleteMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess);
// Answers the "Needs restore" failure of CreateMountpointTask, which reports a mount point that
// exists but is marked deleted.
RestoreMountpointTask *makeRestoreMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess);
CreateFolderTask *makeCreateFolderTask(const ServerPath &root, const QString &localFolder,
                                       YNetworkAccessManager *networkAccess);
DeleteDirTask *makeDeleteDirTask(const ServerPath &root, const QString &localFolder,
                                 YNetworkAccessManager *networkAccess);
DeleteFileTask *makeDeleteFileTask(const ServerPath &root, const FileMetaData &file,
                                   YNetworkAccessManager *networkAccess);
// Both source and target are local paths under the root's folder; the task derives the server
// paths itself.
MoveTask *makeMoveTask(const ServerPath &root, const QString &source, const QString &target, bool folder,
                       YNetworkAccessManager *networkAccess);
CphashTask *makeCphashTask(const ServerPath &root, const FileMetaData &file, std::shared_ptr<CphashRequestData> data,
                           YNetworkAccessManager *networkAccess);

ModeListTask *makeModeListTask(const ServerPath &root, const QString &localPath, YNetworkAccessManager *networkAccess);
IncompleteFilesTask *makeIncompleteFilesTask(const ServerPath &root, const QString &localPath,
                                             YNetworkAccessManager *networkAccess);
GetMaintananceTaskTask *makeGetMaintananceTaskTask(YNetworkAccessManager *networkAccess);
GetReuploadListTask *makeGetReuploadListTask(YNetworkAccessManager *networkAccess);

} // namespace Yftp
