#pragma once

#include "error.h"

#include <QAbstractItemDelegate>
#include <QStyledItemDelegate>

class DownloadModel;
class Mountpoint;
class MountpointModel;
class QListView;
class UploadModel;

// Paints a backed-up folder as a two-line card: icon, name, the count line,
// the state and, while it uploads, how far it got.
class ywFolderDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    ywFolderDelegate(QListView *view, MountpointModel *model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The card's texts (rich text), for a folder and the account's lock error.
    static QString countLine(const Mountpoint &mp);
    static QString statusLine(const Mountpoint &mp, const Error &lockError);
    static QString progressLine(const Mountpoint &mp, const Error &lockError);

private:
    QListView *m_view;
    MountpointModel *m_model;
};

// A progress bar in the progress column of the upload table while a file
// is checksummed or sent.
class ywUploadItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    ywUploadItemDelegate(UploadModel *model, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The bar's value for a progress fraction: truncated, within 0..100.
    static int percent(double fraction);

private:
    UploadModel *m_model;
};

// A progress bar in the progress column of the download table for the
// downloads that run.
class ywDownloadItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    ywDownloadItemDelegate(DownloadModel *model, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    DownloadModel *m_model;
};
