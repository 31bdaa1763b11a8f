#pragma once

#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QMenu>
#include <QPointer>
#include <QSize>
#include <QWidget>

class ImageLoader;
class QAction;
class QMenu;
class QTimer;
class YFullScreenImageViewer;
class treeItem;
class treeModel;
class ywFileDetailItemDelegate;
class ywModelFilterProxy;

namespace Ui {
class ywFileDetailDialog;
}

// The details of one stored file, laid over the main window: its name and
// folder, a large preview of an image with the previous and next image of
// the same folder, and its kept revisions, each with "Download" and
// "Share"/"Unshare". It asks its host for the revisions, the downloads and
// the share changes, and the process-wide image loader for the previews.
// Ends by hiding, emitting closedByUser and deleting itself later.
class ywFileDetailDialog : public QWidget
{
    Q_OBJECT

public:
    static constexpr int PreviewClass = 2;
    static constexpr int MaxLoadErrors = 5;
    static const QSize PreviewSize;
    static const QSize ImagePanel;
    static const QSize PlainPanel;
    // The backdrop kept above and below a panel that a low host makes smaller.
    static constexpr int HostMargin = 10;
    static constexpr int MinPreviewHeight = 80;

    ywFileDetailDialog(treeModel *model, const QModelIndex &index, treeItem *item, QSize hostSize,
                       QWidget *parent = nullptr);
    ~ywFileDetailDialog() override;

    Ui::ywFileDetailDialog *form() const { return ui; }
    QModelIndex currentIndex() const { return m_index; }
    treeItem *currentItem() const { return m_item; }
    ywModelFilterProxy *revisionProxy() const { return m_proxy; }
    int loadErrors() const { return m_retries; }
    bool isWaitingForPreview() const { return m_waiting; }
    bool isAnimating() const;
    QList<QAction *> menuActions() const { return m_menuActions; }
    QSize previewSize() const { return m_previewSize; }
    YFullScreenImageViewer *viewer() const;
    QMenu *contextMenu() const { return m_menu; }
    // The folder text of a server path ("user/a/b/name" gives "/a/b").
    static QString folderText(const QString &serverPath);

signals:
    void startDownloading(QModelIndex index);
    void startSharing(QModelIndex index, treeItem *item);
    void stopSharing(QModelIndex index, treeItem *item);
    void loadRevisions(QString path, QModelIndex index);
    void closedByUser();

public slots:
    void modelRefreshed(QModelIndex index);
    void gotWMImage(QString uri, QString md5);
    void downloadClicked(int row);
    void shareClicked(int row);
    void on_pushButton_clicked();
    void on_nextButton_clicked();
    void on_prevButton_clicked();
    void start_animation();
    void animation_slot();
    void stop_animation();
    void start_initial_animation();
    void initial_animation_slot();
    void stop_initial_animation();
    void isNextLoaded();
    void isPreviousLoaded();
    void errorLoadingImage(QString uri, QString md5, QString errorString);
    void doubleClickedImage();
    void contextMenuRequested(QPoint pos);
    void fullscreenclosedbyuser();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void loadRevisionImages(const QModelIndex &index);
    void showPreview();
    void showFileTypeIcon();
    void moveTo(const QModelIndex &index);
    void fetchAhead(bool forward);
    void finish();
    void setTexts();

    Ui::ywFileDetailDialog *ui = nullptr;
    QPointer<treeModel> m_model;
    QPointer<treeItem> m_item;
    QPersistentModelIndex m_index;
    ywModelFilterProxy *m_proxy = nullptr;
    ywFileDetailItemDelegate *m_delegate = nullptr;
    QPointer<ImageLoader> m_loader;
    int m_retries = 0;
    bool m_waiting = false; // a preview of the current image is asked for
    bool m_isImage = false;
    QSize m_previewSize = PreviewSize;
    QTimer *m_animation = nullptr;
    int m_animationBase = 0;
    QTimer *m_initialAnimation = nullptr;
    int m_initialAnimationBase = 0;
    QList<QAction *> m_menuActions;
    QPointer<QMenu> m_menu;
    QPointer<YFullScreenImageViewer> m_viewer;
    bool m_closing = false;
};
