#pragma once

#include <QListView>

// The backup folder list: takes folders dropped onto it.
class ywFolderView : public QListView
{
    Q_OBJECT

public:
    explicit ywFolderView(QWidget *parent = nullptr);

signals:
    void pathDropped(const QString &path);
    // A drop while the account may not take new files.
    void write_locked();
    void doubleClickedManually();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
