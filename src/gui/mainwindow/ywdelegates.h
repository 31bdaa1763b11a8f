#pragma once

#include "error.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemDelegate>
#include <QItemDelegate>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>

class DownloadModel;
class Mountpoint;
class MountpointModel;
class QListView;
class QSignalMapper;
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

// The rows of the restore table, 40 pixels high.
class ywTableViewDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    using QItemDelegate::QItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The Share or Unshare button of a file in the restore table; it says the
// other word once the file's state changes, and follows the language.
class YPushButtonAttr : public QPushButton
{
    Q_OBJECT

public:
    YPushButtonAttr(bool shared, QWidget *parent = nullptr);

    bool isShared() const { return m_shared; }
    void setShared(bool shared);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyText();

    bool m_shared = false;
};

// Puts a Share/Unshare button into the shared column of each file row of the
// restore table (not for folders nor for deleted files); a click reports
// the row.
class YSharedFileDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    static constexpr int SharedColumn = 3;

    explicit YSharedFileDelegate(QObject *parent = nullptr);

    // The table's proxy over the browser's tree; no buttons until it is set.
    void setProxyModel(ywModelFilterProxy *proxy);
    ywModelFilterProxy *proxyModel() const { return m_proxy; }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;

signals:
    void shareLinkClicked(int row);

private:
    QSignalMapper *m_mapper;
    QPointer<ywModelFilterProxy> m_proxy;
};
