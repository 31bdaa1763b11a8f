#pragma once

#include "store.h"

#include <QByteArray>
#include <QString>

// The XML documents of the file service, written from the emulator's state.
namespace yemu::xml {

// "yyyy-MM-dd-'T'HH:mm:ss'Z'" of seconds since 1970, in UTC.
QString dateText(qint64 secs);

QByteArray error(int code, const QString &message, const QString &reason, const QString &xId,
                 const QString &cause = QString());
QByteArray user(const Account &account, qint64 usage, const QVector<Node> &devices,
                const QVector<QVector<Node>> &mountpoints);
QByteArray device(const Node &device, const QVector<Node> &mountpoints);
QByteArray mountpoint(const Node &mountpoint, qint64 size);
// A file with its current revision, and every revision when withRevisions is set.
QByteArray file(const Node &file, bool withRevisions);
// A folder with its direct children.
QByteArray folder(const Node &folder, const QVector<Node> &children);

// The recursive "list" answer of a folder or mount point. files and folders
// receive the totals the answer holds.
QByteArray modeList(Store &store, const Node &root, int *files, int *folders);
// The compact streamed listing.
QByteArray modeListStream(Store &store, const Node &root, int *files, int *folders);
// Files whose upload has not completed.
QByteArray incompleteFiles(const QVector<Upload> &uploads);

QByteArray webToken(const QString &user, const QString &token);
QByteArray sharedFolder(const Share &share, const QString &operationType = QString(),
                        const QString &operation = QString());
QByteArray sharedFolders(const QVector<Share> &shares);
QByteArray shareStarted(const Share &share, const QString &host, const QString &webUrl);

} // namespace yemu::xml
