#pragma once

#include <QItemDelegate>
#include <QSet>
#include <QWidget>

class DownloadQueueModel;
class QSignalMapper;

namespace Ui {
class DownloadQueueWidget;
}

// Puts one button into the action cell of each download queue: "Abort"
// while the queue runs (a text that says so while downloads are paused),
// "Clear" once it is complete.
class DownloadQueueWidgetButtonDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit DownloadQueueWidgetButtonDelegate(DownloadQueueModel *model);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

signals:
    void rowsChanged();

public slots:
    void abortClicked(int id);
    void clearClicked(int id);
    void rowsInserted(const QModelIndex &parent, int first, int last);
    void rowsRemoved(const QModelIndex &parent, int first, int last);

private:
    DownloadQueueModel *m_model;
    QSignalMapper *m_abortMapper;
    QSignalMapper *m_clearMapper;
};

// The list of the download jobs the person started, each with its progress
// and its Abort or Clear button. A top-level window that deletes itself
// when closed.
class DownloadQueueWidget : public QWidget
{
    Q_OBJECT

public:
    explicit DownloadQueueWidget(DownloadQueueModel *model, QWidget *parent = nullptr);
    ~DownloadQueueWidget() override;

    Ui::DownloadQueueWidget *form() const { return ui; }

signals:
    void closed();

public slots:
    void layoutchanged();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void retranslate();

    Ui::DownloadQueueWidget *ui;
    DownloadQueueModel *m_model;
    DownloadQueueWidgetButtonDelegate *m_delegate;
    QSet<int> m_rowsWithButton;
};
