/*
 * Shows the report window and passes signals between it and the upload task. The window moves
 * through stages driven by its main button: an optional crash question, the offer to send, the
 * upload, and the finished state with its timed close. Files are known by path until an upload is
 * announced with an id, after which progress and completion go by id. The container builds the
 * window, forwards upload signals to it and turns its closing signal into either an abort request
 * or a completion.
 */
#include "crashuploadwidget.h"
#include "ui_crashuploadwidget.h"

#include "clock.h"
#include "count.h"
#include "filecounttext.h"
#include "logging.h"
#include "whitelabel.h"

#include <QCloseEvent>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("CRWC");
    return l;
}

} // namespace

CrashUploadWidget::CrashUploadWidget(bool crash, const Crashreporter::FullReport &report, const QString &productName,
                                     QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::CrashUploadWidget)
    , m_product(productName)
    , m_crash(crash)
    , m_report(report)
{
    ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(tr("Send application logs"));
    setFixedSize(500, 200);
    ui->progressBar->hide();
    m_closeTimer = new QTimer(this);
    m_closeTimer->setSingleShot(true);
    connect(m_closeTimer, &QTimer::timeout, this, &CrashUploadWidget::timeout_end);

    // Keyed by path, so a path listed twice is kept and counted once; the totals are therefore
    // taken from the hash, not from the report.
    for (const Crashreporter::ReportFile &file : report.files) {
        Upload upload;
        upload.total = file.size;
        upload.file = file;
        m_files.insert(file.path, upload);
    }
    Count all;
    for (const Upload &u : qAsConst(m_files)) {
        all.files += 1;
        all.bytes += u.total;
    }
    ui->progresLabel->setText(file_count_text(all));
    if (m_crash)
        showCrashPage();
    else
        showLogsPage();
}

CrashUploadWidget::~CrashUploadWidget() = default;

bool CrashUploadWidget::isClosing() const
{
    return m_closeTimer->isActive();
}

void CrashUploadWidget::showCrashPage()
{
    ui->progress_widget_inner->hide();
    ui->title_label->setText(
        tr("%1 has detected a crash. Do you want to send a crash report to the developers?").arg(m_product));
    ui->dobutton->setText(tr("Send"));
    ui->cancelbutton->setText(tr("Cancel"));
}

void CrashUploadWidget::showLogsPage()
{
    ui->progress_widget_inner->show();
    // Set before the title, which quotes the button's text.
    ui->dobutton->setText(tr("Upload"));
    ui->title_label->setText(tr("Send application logs and debug information to %1\n\nPress '%2' to send")
                                 .arg(m_product, ui->dobutton->text()));
    ui->cancelbutton->setText(tr("Cancel"));
}

// The window can end through a button, the close event or the timer; whichever comes first decides
// the outcome, and later ones only hide the window.
void CrashUploadWidget::end(bool aborted)
{
    hide();
    if (m_ended)
        return;
    m_ended = true;
    emit closed_by_user(aborted);
}

// With a crash, the first click leads to the logs page and the second starts the upload; without
// one, the first click starts it.
void CrashUploadWidget::on_dobutton_clicked()
{
    if (m_closeTimer->isActive())
        m_closeTimer->stop();
    if (m_crash) {
        m_crash = false;
        showLogsPage();
    } else if (!m_uploading) {
        m_uploading = true;
        ui->title_label->setText(tr("We are currently uploading the files relevant to this crash. You can close "
                                    "this dialog without aborting the uploads"));
        ui->dobutton->setText(tr("Hide"));
        ui->cancelbutton->setText(tr("Abort"));
        emit start_uploading(m_report);
    } else if (m_done) {
        end(false);
    } else {
        // Hiding does not end the window: uploads go on being counted, and the close timer reports
        // the end once they are complete.
        hide();
    }
}

void CrashUploadWidget::on_cancelbutton_clicked()
{
    end(true);
}

// Closing counts as done, not as an abort, even while files are going up.
void CrashUploadWidget::closeEvent(QCloseEvent *event)
{
    event->accept();
    end(false);
}

void CrashUploadWidget::timeout_end()
{
    end(false);
}

void CrashUploadWidget::uploadStarted(int id, qint64 size, const QString &path)
{
    auto it = m_files.find(path);
    if (it == m_files.end())
        return;
    m_ids.insert(id, path);
    it->id = id;
    it->total = size;
}

void CrashUploadWidget::uploadProgress(int id, qint64 completed, qint64)
{
    if (!m_ids.contains(id))
        return;
    auto it = m_files.find(m_ids.value(id));
    // A lower figure than the last one is dropped, so a file's progress does not run backwards.
    if (it == m_files.end() || completed < it->done)
        return;
    it->done = completed;
    updateLabel();
}

void CrashUploadWidget::uploadCompleted(int id)
{
    if (!m_ids.contains(id))
        return;
    const QString path = m_ids.value(id);
    // Keyed by id, so a repeated signal for one upload is not counted twice; m_done keeps it from
    // restarting the timer.
    m_completed.insert(id, path);
    auto it = m_files.find(path);
    if (it != m_files.end())
        it->done = it->total;
    updateLabel();
    if (m_completed.size() >= m_files.size() && !m_done) {
        ui->cancelbutton->setEnabled(false);
        ui->dobutton->setText(tr("Close"));
        m_done = true;
        yclock::start(m_closeTimer, CloseAfterMs);
    }
}

// Counts files by completion but bytes by progress. With files of 100, 300 and 200 bytes, the
// first complete and the second at 50, it shows 2 files and 600 - 150 = 450 bytes.
void CrashUploadWidget::updateLabel()
{
    const int remaining = m_files.size() - m_completed.size();
    if (remaining < 1) {
        ui->progresLabel->setText(tr("All done"));
        return;
    }
    qint64 total = 0;
    qint64 done = 0;
    for (const Upload &u : qAsConst(m_files)) {
        total += u.total;
        if (u.id >= 0)
            done += u.done;
    }
    ui->progresLabel->setText(file_count_text(Count(remaining, total - done)));
}

// The container.

CrashWidgetContainer::CrashWidgetContainer(const Crashreporter::FullReport &report, bool crash)
    : m_report(report)
    , m_crash(crash)
{
}

CrashWidgetContainer::~CrashWidgetContainer()
{
    delete m_window.data();
}

void CrashWidgetContainer::start()
{
    // Built here and not in the constructor, because widgets must be created on the GUI thread and
    // the container is moved there first.
    if (!m_window) {
        m_window = new CrashUploadWidget(m_crash, m_report, WhiteLabel::instance()->productName(), nullptr);
        connect(m_window, &CrashUploadWidget::closed_by_user, this, &CrashWidgetContainer::window_closed);
        connect(m_window, &CrashUploadWidget::start_uploading, this, &CrashWidgetContainer::do_upload);
    }
    m_window->show();
    YLOG_TRACE(logger(), "Showing chrash reporter");
}

void CrashWidgetContainer::window_closed(bool abort)
{
    m_aborted = abort;
    if (abort) {
        YLOG_TRACE(logger(), "Window closed. Aborting");
        QMetaObject::invokeMethod(this, "abort_please", Qt::QueuedConnection);
    } else {
        YLOG_TRACE(logger(), "Window closed. Done");
        emit completed(Error());
    }
}

void CrashWidgetContainer::started_upload(int id, qint64 size, QString path)
{
    if (m_window && !m_aborted)
        m_window->uploadStarted(id, size, path);
}

void CrashWidgetContainer::progress_upload(int id, qint64 completed, qint64 total)
{
    if (m_window && !m_aborted)
        m_window->uploadProgress(id, completed, total);
}

void CrashWidgetContainer::completed_upload(int id)
{
    if (m_window && !m_aborted)
        m_window->uploadCompleted(id);
}

void CrashWidgetContainer::report_finished(Error)
{
}
