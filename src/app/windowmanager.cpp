/*
 * Builds the main window, the about window and the patch error dialog when they are first needed,
 * and passes program state in and user actions out as signals. Closing the main window discards
 * it, so the next showMainWindow() builds and connects a new one. Calls meant for a main window
 * that does not exist are dropped, except the update title and text, which are kept and shown
 * again whenever the window is shown.
 */
#include "windowmanager.h"

#include "accountpoller.h"
#include "yautherror.h"
#include "logging.h"
#include "mountpointcreatedialog.h"
#include "yauthpatcherrordialog.h"
#include "ywaboutwindow.h"
#include "ywgui.h"
#include "ywsettings.h"
#include "yreset.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("WMN");
    return l;
}

} // namespace

WindowManager::WindowManager(UploadModel *uploads, UploadErrorModel *uploadErrors, MountpointModel *mountpoints,
                             DownloadModel *downloads, DownloadQueueModel *downloadQueues, transformmodel *transforms)
    : m_uploads(uploads)
    , m_uploadErrors(uploadErrors)
    , m_mountpoints(mountpoints)
    , m_downloads(downloads)
    , m_downloadQueues(downloadQueues)
    , m_transforms(transforms)
{
    // Connected once for the manager's lifetime; m_window is read when the signal arrives, so a
    // rebuilt window is served too.
    connect(YWSettings::instance(), &YWSettings::syncFolderLocationChanged, this, [this](QString path) {
        if (m_window)
            m_window->syncFolderLocationChange(path);
    });
}

WindowManager::~WindowManager()
{
    delete m_window.data();
    delete m_about.data();
    delete m_patchError.data();
}

ywGui *WindowManager::mainWindow() const
{
    return m_window.data();
}

YWAboutWindow *WindowManager::aboutWindow() const
{
    return m_about.data();
}

// Shrinks each side in steps of 100 until it fits or is at most 100. A 1200x900 window on a
// 1280x768 screen becomes 1200x700: the height goes 900, 800, 700, and the width already fits.
// Since only values above 100 are reduced, a positive size stays positive.
QSize WindowManager::fittedSize(QSize window, QSize screen)
{
    QSize out = window;
    while (out.height() > screen.height() && out.height() > 100)
        out.setHeight(out.height() - 100);
    while (out.width() > screen.width() && out.width() > 100)
        out.setWidth(out.width() - 100);
    return out;
}

void WindowManager::showMainWindow()
{
    YLOG_TRACE(logger(), "show main window");
    if (!m_window) {
        // The connections belong to this one window, so they are made only here; repeating them on
        // each show would deliver every signal several times.
        m_window = new ywGui(m_uploads, m_uploadErrors, m_mountpoints, m_downloads, m_downloadQueues, m_transforms);
        connect(m_window, &ywGui::paused_clicked, this, &WindowManager::paused_toggled);
        connect(m_window, &ywGui::clearDownloadsRequested, this, &WindowManager::clear_user_downloads_requested);
        connect(m_window, &ywGui::windowClosedByUser, this, &WindowManager::windowClosedByUser);
        connect(m_window, &ywGui::sync_toggled, this, &WindowManager::sync_toggled);
        connect(m_window, &ywGui::move_sync_to, this, &WindowManager::move_sync_to);
        connect(m_window, &ywGui::update_button_clicked, this, &WindowManager::update_button_clicked);
        connect(m_window, &ywGui::download_job_started, this, &WindowManager::download_job_started);
        connect(m_window, &ywGui::resetRequested, this, [] { resetYelvoEvent::doReset(); });
    }
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize fitted = fittedSize(m_window->size(), screen->geometry().size());
        if (fitted != m_window->size())
            m_window->resize(fitted);
    }
    if (m_window->windowState() == Qt::WindowMinimized)
        m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_window->showCapacityNotice();
    // An empty title means that no notice is set.
    if (!m_updateTitle.isEmpty())
        m_window->showUpdateRequired(m_updateTitle, m_updateText);
    if (YWSettings::instance()->isSetupCompleted()) {
        emit please_push_intercom();
        // The guarded pointer names this particular window, so a callback that runs after it was
        // closed and destroyed does nothing.
        QPointer<ywGui> window = m_window;
        accountinfo::onInfo([window] {
            if (window)
                window->setEmail(accountinfo::email());
        });
    }
}

void WindowManager::closeMainWindow()
{
    if (!m_window)
        return;
    ywGui *window = m_window;
    // Cleared before hide(), so that a call coming back in while the window hides sees no window
    // and returns.
    m_window = nullptr;
    if (!window->isHidden())
        window->hide();
    // Deletion waits for the event loop because this can run inside the window's own
    // windowClosedByUser signal.
    window->deleteLater();
}

void WindowManager::stop()
{
    YLOG_TRACE(logger(), "stop");
    closeMainWindow();
}

void WindowManager::windowClosedByUser()
{
    closeMainWindow();
}

void WindowManager::setUpdateRequired(const QString &title, const QString &text)
{
    // Only stored; an open window changes at the next showMainWindow(), or at once through
    // setNotice().
    m_updateTitle = title;
    m_updateText = text;
}

void WindowManager::setNotice(const QString &title, const QString &text)
{
    YLOG_INFO(logger(), "notice %1: %2", title, text);
    setUpdateRequired(title, text);
    if (m_window)
        m_window->showUpdateRequired(title, text);
}

void WindowManager::update_state(int major, int minor, int patch, int build, int forced)
{
    if (m_about)
        m_about->setAvailableVersion(major, minor, patch, build, forced != 0);
}

void WindowManager::setAboutVersion(const ClientVersion &version)
{
    m_version = version;
    if (m_about)
        m_about->setAvailableVersion(version.major, version.minor, version.patch, version.build, version.forced);
}

void WindowManager::setUpdateButton(bool enabled, const QString &text)
{
    // The button state is not stored here, so a window built later does not receive it from an
    // earlier call.
    if (m_window)
        m_window->setUpdateButton(enabled, text);
}

void WindowManager::move_sync_result(Error err)
{
    if (m_window)
        m_window->move_sync_result(err);
}

void WindowManager::sync_toggle_result(Error err)
{
    if (m_window)
        m_window->sync_toggle_result(err);
}

void WindowManager::showAbout(ClientVersion version, std::function<void()> updateFn)
{
    if (!m_about)
        m_about = new YWAboutWindow;
    m_about->setUpdateInfo(version, std::move(updateFn));
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

void WindowManager::yauth_patch_error(std::shared_ptr<yauth::error> error)
{
    if (m_patchError) {
        // An open dialog receives whatever comes, even a null or ok error; the test below only
        // keeps such a value from opening a new dialog.
        m_patchError->showError(error);
        return;
    }
    if (!error || error->ok())
        return;
    m_patchError = new YAuthPatchErrorDialog(error);
    connect(m_patchError, &YAuthPatchErrorDialog::patch_over, this, [this] {
        // The dialog is emitting patch_over at this point, so it must not be deleted directly.
        // Clearing the pointer lets the next error open a fresh dialog.
        if (m_patchError)
            m_patchError->deleteLater();
        m_patchError = nullptr;
    });
    m_patchError->show();
}

void WindowManager::mountpoint_new_name(QString path, QString defaultname, QString reason,
                                        std::function<void(QString, QString)> fn)
{
    // No pointer is kept, so several of these dialogs can be open together, and show() returns
    // without waiting for an answer.
    auto *dialog = new MountpointCreateDialog(path, defaultname, reason, std::move(fn));
    dialog->show();
}
