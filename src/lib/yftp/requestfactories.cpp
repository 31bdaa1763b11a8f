/*
 * Gives each kind of request a plain function that names the task type and passes its arguments,
 * in the order received, to the makeTask template. The functions themselves check nothing and keep
 * no state, so a null pointer or an empty path goes on as given. A new argument for a task has to
 * be added both to the function's signature and to its makeTask call.
 */
#include "requestfactories.h"

namespace Yftp {

GetTask *makeGetTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<GetTask>(uri, networkAccess, params);
}

PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<PostTask>(uri, networkAccess, params);
}

// The type of the third argument picks the overload: a QStringHash selects the one above, a
// QByteArray this one. The body and its content type are both QByteArray, so the compiler does not
// notice when a caller swaps them.
PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QByteArray &data,
                       const QByteArray &contentType, const QStringHash &params)
{
    return makeTask<PostTask>(uri, networkAccess, data, contentType, params);
}

StreamTask *makeStreamTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<StreamTask>(uri, networkAccess, params);
}

// The controller taken here is a DownloadRateController, a different type from the RateController
// that paces uploads, so the two cannot stand in for each other.
DownloadTask *makeDownloadTask(const QString &remotePath, const FileMetaData &metadata,
                               YNetworkAccessManager *networkAccess, DownloadRateController *rateController, int flags)
{
    return makeTask<DownloadTask>(remotePath, metadata, networkAccess, rateController, flags);
}

CreateDeviceTask *makeCreateDeviceTask(const ServerPath &root, YNetworkAccessManager *networkAccess)
{
    return makeTask<CreateDeviceTask>(root, networkAccess);
}

CreateMountpointTask *makeCreateMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess)
{
    return makeTask<CreateMountpointTask>(root, networkAccess);
}

DeleteMountpointTask *makeDeleteMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess)
{
    return makeTask<DeleteMountpointTask>(root, networkAccess);
}

RestoreMountpointTask *makeRestoreMountpointTask(const ServerPath &root, YNetworkAccessManager *networkAccess)
{
    return makeTask<RestoreMountpointTask>(root, networkAccess);
}

CreateFolderTask *makeCreateFolderTask(const ServerPath &root, const QString &localFolder,
                                       YNetworkAccessManager *networkAccess)
{
    return makeTask<CreateFolderTask>(root, localFolder, networkAccess);
}

DeleteDirTask *makeDeleteDirTask(const ServerPath &root, const QString &localFolder, YNetworkAccessManager *networkAccess)
{
    return makeTask<DeleteDirTask>(root, localFolder, networkAccess);
}

DeleteFileTask *makeDeleteFileTask(const ServerPath &root, const FileMetaData &file, YNetworkAccessManager *networkAccess)
{
    return makeTask<DeleteFileTask>(root, file, networkAccess);
}

// Source and target have the same type, so their order is the caller's duty: swapped arguments
// still compile. The folder flag is likewise taken as given and not compared with the source path.
MoveTask *makeMoveTask(const ServerPath &root, const QString &source, const QString &target, bool folder,
                       YNetworkAccessManager *networkAccess)
{
    return makeTask<MoveTask>(root, source, target, folder, networkAccess);
}

CphashTask *makeCphashTask(const ServerPath &root, const FileMetaData &file, std::shared_ptr<CphashRequestData> data,
                           YNetworkAccessManager *networkAccess)
{
    // The move passes on this function's own reference, which is not used again here. A caller
    // that kept a copy of the pointer still refers to the same CphashRequestData object, so
    // changes made through that copy are not private to it.
    return makeTask<CphashTask>(root, file, std::move(data), networkAccess);
}

ModeListTask *makeModeListTask(const ServerPath &root, const QString &localPath, YNetworkAccessManager *networkAccess)
{
    return makeTask<ModeListTask>(root, localPath, networkAccess);
}

IncompleteFilesTask *makeIncompleteFilesTask(const ServerPath &root, const QString &localPath,
                                             YNetworkAccessManager *networkAccess)
{
    return makeTask<IncompleteFilesTask>(root, localPath, networkAccess);
}

GetMaintananceTaskTask *makeGetMaintananceTaskTask(YNetworkAccessManager *networkAccess)
{
    return makeTask<GetMaintananceTaskTask>(networkAccess);
}

GetReuploadListTask *makeGetReuploadListTask(YNetworkAccessManager *networkAccess)
{
    return makeTask<GetReuploadListTask>(networkAccess);
}

} // namespace Yftp
