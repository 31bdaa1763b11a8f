#pragma once

#include <QMainWindow>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QMenu>
#include <QPointer>

class ImageLoader;
class QAction;
class QMenu;
class QTimer;
class treeItem;
class treeModel;

namespace Ui {
class YFullScreenImageViewer;
}

// One stored image on a black full-screen window: the best picture the
// cache holds at once, the original when it has arrived. The arrow keys
// (and the context menu) step through the images of the same folder, whose
// pictures are fetched ahead; Escape, Ctrl+Return or a double click close
// it. Made without parent; deletes itself when closed.
class YFullScreenImageViewer : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int LargeClass = 2;
    static constexpr int OriginalClass = 3;

    YFullScreenImageViewer(const QModelIndex &index, treeModel *model, treeItem *item, QWidget *parent = nullptr);
    ~YFullScreenImageViewer() override;

    Ui::YFullScreenImageViewer *form() const { return ui; }
    QModelIndex currentIndex() const { return m_index; }
    treeItem *currentItem() const { return m_item; }
    // The size class of the picture shown: 2, 3, or 0 while none is.
    int shownClass() const { return m_shownClass; }
    bool isAnimating() const { return m_animation != nullptr; }
    QList<QAction *> menuActions() const { return m_menuActions; }
    QMenu *contextMenu() const { return m_menu; }

signals:
    void closedByUser();

public slots:
    void escapePressed();
    void loadImage();
    void loadOriginalImage();
    void originalImageLoaded(QString uri);
    void nextImageClicked();
    void prevImageClicked();
    void start_animation();
    void animate();
    void stop_animation();
    void contextMenuRequested(QPoint pos);

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void loadFailed(QString uri, QString md5, QString errorString);

private:
    void showPicture(int sizeClass);
    void step(bool forward);
    void fetchAhead(const QModelIndex &index);

    Ui::YFullScreenImageViewer *ui = nullptr;
    QPointer<treeModel> m_model;
    QPointer<treeItem> m_item;
    QPersistentModelIndex m_index;
    QPointer<ImageLoader> m_loader;
    QTimer *m_animation = nullptr;
    int m_animationBase = 0;
    int m_shownClass = 0;
    bool m_closing = false;
    QList<QAction *> m_menuActions;
    QPointer<QMenu> m_menu;
};
