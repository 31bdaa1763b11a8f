#pragma once

#include "crashreport.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class QTimer;

namespace Ui {
class CrashUploadWidget;
}

// The small window of a diagnostics report: asks whether to send it (after a
// crash), then shows how many files are left while they go up, and closes
// itself five seconds after the last one arrived.
class CrashUploadWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int CloseAfterMs = 5000;

    CrashUploadWidget(bool crash, const Crashreporter::FullReport &report, const QString &productName,
                      QWidget *parent = nullptr);
    ~CrashUploadWidget() override;

    Ui::CrashUploadWidget *form() const { return ui.get(); }
    bool isUploading() const { return m_uploading; }
    bool isDone() const { return m_done; }
    bool isClosing() const;

    void uploadStarted(int id, qint64 size, const QString &path);
    void uploadProgress(int id, qint64 completed, qint64 total);
    void uploadCompleted(int id);

signals:
    void start_uploading(Crashreporter::FullReport report);
    void closed_by_user(bool aborted);

public slots:
    void timeout_end();
    void on_dobutton_clicked();
    void on_cancelbutton_clicked();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Upload
    {
        qint64 done = 0;
        qint64 total = 0;
        int id = -1;
        Crashreporter::ReportFile file;
    };

    void showCrashPage();
    void showLogsPage();
    void updateLabel();
    void end(bool aborted);

    std::unique_ptr<Ui::CrashUploadWidget> ui;
    QString m_product;
    bool m_crash = false;
    bool m_uploading = false;
    bool m_done = false;
    bool m_ended = false;
    Crashreporter::FullReport m_report;
    QTimer *m_closeTimer = nullptr;
    QHash<QString, Upload> m_files;
    QHash<int, QString> m_ids;
    QHash<int, QString> m_completed;
};

// Owns the report's window on the GUI thread, passes the reporter's progress
// to it and tells the task what the user chose.
class CrashWidgetContainer : public QObject
{
    Q_OBJECT

public:
    CrashWidgetContainer(const Crashreporter::FullReport &report, bool crash);
    ~CrashWidgetContainer() override;

    CrashUploadWidget *window() const { return m_window; }

signals:
    void do_upload(Crashreporter::FullReport report);
    void abort_please();
    void completed(Error err);

public slots:
    void start();
    void window_closed(bool abort);
    void started_upload(int id, qint64 size, QString path);
    void progress_upload(int id, qint64 completed, qint64 total);
    void completed_upload(int id);
    void report_finished(Error err);

private:
    Crashreporter::FullReport m_report;
    bool m_crash = false;
    bool m_aborted = false;
    QPointer<CrashUploadWidget> m_window;
};
