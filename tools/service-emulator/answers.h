#pragma once

#include "bodystream.h"
#include "store.h"

#include <QMultiHash>

#include <QByteArray>
#include <QString>

#include <functional>

// The XML documents of the file service, written from the emulator's state.
namespace yemu::xml {

// "yyyy-MM-dd-'T'HH:mm:ss'Z'" of seconds since 1970, in UTC.
QString dateText(qint64 secs);
// The same as Qt::ISODate writes it ("yyyy-MM-ddTHH:mm:ssZ").
QString isoText(qint64 secs);

QByteArray error(int code, const QString &message, const QString &reason, const QString &xId,
                 const QString &cause = QString());
QByteArray user(const Account &account, qint64 usage, const QVector<Node> &devices,
                const QVector<QVector<Node>> &mountpoints);
QByteArray device(const Node &device, const QVector<Node> &mountpoints);
QByteArray mountpoint(const Node &mountpoint, qint64 size);
// A mount point with its direct children (the listing of a backed-up folder).
QByteArray mountpoint(const Node &mountpoint, qint64 size, const QVector<Node> &children);
// The answer of a search: the files found, each with its current revision.
QByteArray searchResults(const QString &query, const QVector<Node> &files);
// The mime type the service gives a file, by its name's extension.
QString mimeType(const QString &name);
// A file with its current revision, and every revision when withRevisions is set.
QByteArray file(const Node &file, bool withRevisions);
// A folder with its direct children.
QByteArray folder(const Node &folder, const QVector<Node> &children);

// How a path is shown to the one who asked: a member sees a share's entries
// in the member's own sync area.
using PathView = std::function<QString(const QString &path)>;
// The answer of one entry of any kind (with its children or revisions), its paths as view shows them.
// placed: entries shown among a folder's children as they are (a member's shares placed in it).
QByteArray entry(Store &store, const Node &node, bool withRevisions, const PathView &view = PathView(),
                 const QVector<Node> &placed = QVector<Node>());

// Shares that a listing takes in where they sit in the listed tree: each is
// the owner's shared folder, listed below the folder of the member's whose
// path is the key.
using Grafts = QMultiHash<QString, Node>;

// The recursive "list" answer of a folder or mount point, written to out as
// it is read from the store; false when out refused a piece. files and
// folders receive the totals it holds (counted as they are written).
bool modeList(Store &store, const Node &root, const Grafts &grafts, const BodyOut &out, int *files, int *folders);
// The totals the "list" answer of root will hold, counted in the store
// before it is written (they go out ahead of the answer).
void modeListTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders);
// The compact streamed listing, written as modeList is. Below the sync device
// its paths are relative to "/<user>/Yelvo" ("/Sync/..."), elsewhere they are whole.
bool modeListStream(Store &store, const Node &root, const Grafts &grafts, const BodyOut &out, int *files,
                    int *folders);
void modeListStreamTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders);
// Every file below a mount point with its current revision, deleted ones
// included, written to out as it is read.
bool mountPointFiles(Store &store, const QString &mountpoint, const BodyOut &out);
// The changelog of a folder: its path, then every file below it with its
// current revision (deleted ones and those below a deleted folder marked
// "deleted"), written to out as it is read; files receives the count.
// With trashOnly, only files in the Trash (deleted, below a deleted folder,
// or all of them when rootInTrash) are listed, each marked "deleted"; view
// shows every path as the one who asked sees it.
bool changelog(Store &store, const Node &root, const BodyOut &out, int *files, const PathView &view = PathView(),
               bool trashOnly = false, bool rootInTrash = false);
// Files whose upload has not completed.
QByteArray incompleteFiles(const QVector<Upload> &uploads);

QByteArray webToken(const QString &user, const QString &token);
QByteArray sharedFolder(const Share &share, const QString &operationType = QString(),
                        const QString &operation = QString());
QByteArray sharedFolders(const QVector<Share> &shares);
QByteArray shareStarted(const Share &share, const QString &host, const QString &webUrl);

} // namespace yemu::xml
