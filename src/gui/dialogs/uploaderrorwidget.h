#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

class UploadErrorModel;

namespace Ui {
class UploadErrorWidget;
}

// The files whose upload failed, with a Retry for all of them. The upload
// error manager retries on its own schedule as well; Retry asks it at once.
class UploadErrorWidget : public QWidget
{
    Q_OBJECT
public:
    // `mountpoint` is the backup folder the window was opened for (-1 for
    // all); the list shows the errors of every folder either way.
    UploadErrorWidget(int mountpoint, UploadErrorModel *model, QWidget *parent = nullptr);
    ~UploadErrorWidget() override;

    int mountpoint() const { return m_mountpoint; }

signals:
    void closed();

public slots:
    void on_retry_clicked();
    void timeout();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<Ui::UploadErrorWidget> m_ui;
    UploadErrorModel *m_model = nullptr;
    int m_mountpoint = -1;
    QTimer m_retryTimer;
};
