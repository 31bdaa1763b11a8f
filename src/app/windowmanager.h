#pragma once

#include "appservices.h"
#include "clientversion.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class DownloadModel;
class DownloadQueueModel;
class MountpointModel;
class UploadErrorModel;
class UploadModel;
class YWAboutWindow;
class YAuthPatchErrorDialog;
class transformmodel;
class ywGui;

namespace yauth {
class error;
}

// Owns the main window and the small windows the application opens: builds
// the main window on the first show request, fits it to the screen, relays
// its requests to the application object and hands results to it while it
// exists. A closed main window is deleted; the next request builds anew.
class WindowManager : public appservices::WindowManager
{
    Q_OBJECT

public:
    WindowManager(UploadModel *uploads, UploadErrorModel *uploadErrors, MountpointModel *mountpoints,
                  DownloadModel *downloads, DownloadQueueModel *downloadQueues, transformmodel *transforms);
    ~WindowManager() override;

    ywGui *mainWindow() const;
    YWAboutWindow *aboutWindow() const;

    // The size a window of `window` gets on a screen of `screen`: 100 pixels
    // less in each direction that does not fit, as often as needed.
    static QSize fittedSize(QSize window, QSize screen);

    void setUpdateRequired(const QString &title, const QString &text);
    void update_state(int major, int minor, int patch, int build, int forced);
    void setUpdateButton(bool enabled, const QString &text) override;
    void setAboutVersion(const ClientVersion &version) override;
    void setNotice(const QString &title, const QString &text) override;
    void move_sync_result(Error err);
    void sync_toggle_result(Error err);

public slots:
    void showMainWindow() override;
    void stop() override;
    void showAbout(ClientVersion version, std::function<void()> updateFn);
    void yauth_patch_error(std::shared_ptr<yauth::error> error);
    void mountpoint_new_name(QString path, QString defaultname, QString reason,
                             std::function<void(QString, QString)> fn);

signals:
    void sync_toggled(bool enabled);
    void move_sync_to(QString newpath);
    void clear_user_downloads_requested();
    void show_crash_reporter(bool showQueryStage);

private slots:
    void windowClosedByUser();

private:
    void closeMainWindow();

    UploadModel *m_uploads;
    UploadErrorModel *m_uploadErrors;
    MountpointModel *m_mountpoints;
    DownloadModel *m_downloads;
    DownloadQueueModel *m_downloadQueues;
    transformmodel *m_transforms;

    QPointer<ywGui> m_window;
    QPointer<YWAboutWindow> m_about;
    QPointer<YAuthPatchErrorDialog> m_patchError;
    ClientVersion m_version;
    QString m_updateTitle;
    QString m_updateText;
};
