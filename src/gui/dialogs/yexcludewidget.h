#pragma once

#include <QModelIndex>
#include <QWidget>

#include <memory>

class MountpointModel;
class YFileSystemModel;
class YFileSystemProxyModel;

namespace Ui {
class YExcludeWidget;
}

// The window in which the user ticks what to leave out of a backup folder:
// the local tree from that folder down, each entry with a box. Ticks stay
// pending until "Apply Changes" hands them to the backed-up folders' model,
// or "Cancel" drops them. Closing the window drops what is pending and
// deletes the window.
class YExcludeWidget : public QWidget
{
    Q_OBJECT

public:
    YExcludeWidget(const QString &path, MountpointModel *mountpoints, QWidget *parent = nullptr);
    ~YExcludeWidget() override;

    Ui::YExcludeWidget *form() const { return ui.get(); }
    YFileSystemModel *treeModel() const { return m_model; }
    YFileSystemProxyModel *sortModel() const { return m_proxy; }

signals:
    void commitExcludes();
    void cancelExcludes();

public slots:
    void modelchanged();
    void showOrHideBottomBar();
    void on_applyButton_clicked();
    void on_CancelButton_clicked();
    void on_levelUpButton_clicked();
    void doubleClicked(QModelIndex index);
    void updateCurrentPath(QModelIndex sourceIndex);

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void retranslate();

    std::unique_ptr<Ui::YExcludeWidget> ui;
    MountpointModel *m_mountpoints = nullptr;
    YFileSystemModel *m_model = nullptr;
    YFileSystemProxyModel *m_proxy = nullptr;
};
