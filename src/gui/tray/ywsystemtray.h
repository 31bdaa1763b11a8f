#pragma once

// The tray icon: the client's presence while its window is closed. It folds
// what the application knows about itself (set-up, connection, pause, start-up
// and maintenance, transfers, scanning, sync, the account, upload errors,
// name repairs and blocked sync operations) into one shown state: an icon
// (still or animated), a status line in its menu, a tooltip and the idle
// signal. Its menu opens the main window, the sync folder and the web site,
// shares a folder, pauses and resumes, and carries the service's help links.
//
// One per process (trayholder.h), on the GUI thread. Where no panel shows
// tray icons the object still keeps its state; only nothing is drawn.

#include "applicationstate.h"
#include "count.h"
#include "error.h"
#include "transformerrorwidget.h"
#include "trayrequesthandler.h"
#include "uploaderrorwidget.h"
#include "yelvolinks.h"
#include "ywsettings.h"

#include <QAction>
#include <QIcon>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QMenu;
class UploadErrorModel;
class custommenu;
class transformmodel;

namespace YSync {
struct BlockState;
}
namespace YTray {
class TrayNotificationManager;
}
namespace YNote {
class ynote;
}

class YWSystemTray : public QSystemTrayIcon
{
    Q_OBJECT

public:
    // The busy modes the application sets at its start-up, pause and
    // shutdown steps.
    enum BusyMode {
        Connecting = 0,
        Running = 1,
        Pausing = 2,
        PausedStart = 3,
        Resuming = 4,
        QuittingDisconnect = 5,
        Quitting = 6,
        NetworkDown = 7,
    };

    // The still icons; Animated while the frames turn.
    enum IconKind { NormalIcon, ErrorIcon, CompleteIcon, AttentionIcon, AnimatedIcon };

    // The menu items, for the panel's view and the tests.
    enum Item {
        ApplicationItem,
        SyncFolderItem,
        WebsiteItem,
        ShareItem,
        AccountLine,
        StatusLine,
        UploadLine,
        PauseItem,
        SettingsItem,
        HelpMenuItem,
        FacebookItem,
        FaqItem,
        ForumItem,
        SupportItem,
        BusinessItem,
        UpgradeItem,
        AboutItem,
        QuitItem,
        LogItem,
    };

    explicit YWSystemTray(QObject *parent = nullptr);
    ~YWSystemTray() override;

    void setBusyMode(int mode);
    int busyMode() const { return m_busyMode; }
    void setIdle(bool idle);
    void setComputerDeleted();
    YelvoLinks links() const;

    // What a panel would show.
    QString statusText() const;
    bool isStatusShown() const { return m_statusShown; }
    QString uploadText() const;
    bool isUploadShown() const { return m_uploadShown; }
    QString accountText() const;
    IconKind iconKind() const { return m_iconKind; }
    int frameIndex() const { return m_frame; }
    bool isAnimating() const { return m_animation.isActive(); }
    // The last value of the idle signal (false before the first).
    bool lastIdle() const { return m_lastIdle; }
    bool isTransferring() const { return m_uploading || m_downloading; }
    bool isScanning() const { return m_scanning; }
    bool isPaused() const { return m_paused; }
    bool isConnected() const { return m_connected; }
    // The last counts of blocked sync operations (empty at first).
    std::shared_ptr<YSync::BlockState> blockState() const { return m_blockState; }
    QMenu *menu() const;
    // The item; null for a help item that no link made yet.
    QAction *item(Item which) const;
    // Whether the item is in the shown menu (or in its help submenu).
    bool isInMenu(Item which) const;
    YTray::RequestHandler *requestHandler() { return &m_requests; }
    YTray::TrayNotificationManager *notificationManager() const { return m_notifications; }
    // The problem windows, once the status line made them.
    UploadErrorWidget *uploadErrorsWindow() const { return m_uploadErrors; }
    transformerrorwidget *syncErrorsWindow() const { return m_syncErrors; }
    // The icon's place on the screen in device pixels, as the account-warning
    // pop-up wants it; empty where the platform keeps it to itself (a
    // StatusNotifierItem, or no tray at all).
    QRect iconGeometry() const;
    // What the platform reports as the icon's geometry (logical pixels):
    // QSystemTrayIcon::geometry() unless a test stands in for a docked icon.
    void setPlatformGeometry(std::function<QRect()> geometry) { m_platformGeometry = std::move(geometry); }
    // The pictures of the icons and the animation frames.
    static QIcon stillIcon(IconKind kind);
    static QList<QIcon> animationFrames();
    static constexpr int FrameCount = 19;
    static constexpr int FrameMs = 100;
    // The interval of the links retry after an invalid answer.
    static constexpr int LinksRetryMs = 30000;

public slots:
    void ApplicationPaused();
    void ApplicationResumed();
    void NetConnected();
    void NetDisconnected();
    void setException(bool exception);
    void setException(bool exception, QString message);
    void GotCSIDError();
    void MountpointCountChanged(int count);
    void StartedSynching();
    void StoppedSynching();
    void StartedScanning();
    void StoppedScanning();
    void StartedUploading();
    void StoppedUploading();
    void StartedDownloading();
    void StoppedDownloading();
    void startedStartup();
    void startedMaintenance();
    void stoppedMaintenance();
    void SetupCompleted();
    void AccountInfoChanged(Yelvo::AccountInfo info);
    void BlockStateUpdated(std::shared_ptr<YSync::BlockState> state);
    void setErrorModel(UploadErrorModel *model);
    void setTransformModel(transformmodel *model);
    void startupModeChanged(StartupMode mode);
    void uploadProgress(Count completed, Count total, qint64 bps);
    void downloadProgress(Count completed, Count total, qint64 bps);
    void updateBytes(qint64 up, qint64 down);
    void pushBytes();
    void checkAndChange(QString text);
    void checkAndChange();
    void forceToolTipText();
    void workingAnimation();
    void changeLanguage(QString language);
    void TaskBarCreated();
    void NewTrayMessage(Yelvo::TrayMessage message);
    void showSystemTrayMessage(QString title, QString message, QString sender);
    void DisplayCommandError(Error error);
    void trayMessageClicked();
    void closeLogViewer();
    void onTrayContextMenuHide();
    void DebugShareDirChanged(QString newpath);

    // The menu (see the class comment).
    void openFaq();
    void openForum();
    void openSupportLink();
    void openCode();
    void openSyncFolder();
    void loginActionClicked();
    void openFacebook();
    void openUpgrade();
    void openUrl(QString url);
    void openUrl(QUrl url);
    void StartTrayRequest(QUrl url);
    void receiveLinks(YelvoLinks links);
    void quit_slot();
    void TrayShareTriggered();
    void openBusinessSettingsSlot();
    void pausedActionTriggered();
    void showLogViewer();
    void openOnDblClick(QSystemTrayIcon::ActivationReason reason);

signals:
    void requestLinks();
    void idle(bool idle);
    void paused();
    void GotViewSharesCommand();
    void GotShareCommand(QString localpath);
    void GotViewOnlineCommand(QStringList paths);
    void quit();
    void scan();
    void start();
    void stop();
    void testing();
    void prefWindowStart();
    void showAbout();
    void showMainGui();
    void startConfirming();
    // Files started (true) or ended (false) moving; the application keeps
    // the system awake meanwhile.
    void transferringChanged(bool transferring);
    // The status line shows a problem and leads to its window.
    void problemWindowShown(QWidget *window);

private:
    struct Items;

    void mode(IconKind icon, bool idleNow);
    void animate();
    void status(const QString &text);
    void setIconKind(IconKind kind);
    void emitIdle(bool idleNow);
    void rebuildToolTip();
    void applyBusyMode();
    void applyMenuTexts();
    void buildMenu();
    void insertSetupItems();
    void updateAccountItems();
    void updateAccountLine();
    void problemStatus();
    QString blockText() const;
    bool accountLocked() const;
    bool modelsHaveRows() const;
    void showProblemWindow(QWidget *window);
    void openDirect(const QString &what, const QString &address);
    void openPlain(const QUrl &url);
    void placeBefore(QAction *item, QAction *before);
    void removeFromMenu(QAction *item);
    bool menuHas(QAction *item) const;
    void hookPhotoShares();
    void pushTransferring();

    // Flags.
    bool m_setupCompleted = false;
    bool m_paused = false;
    bool m_connected = false;
    bool m_exception = false;
    bool m_computerDeleted = false;
    bool m_accountFull = false;
    bool m_initializing = true;
    bool m_starting = false;
    bool m_maintenance = false;
    bool m_synching = false;
    bool m_scanning = false;
    bool m_noBackupFolders = false;
    bool m_error = false;
    bool m_uploading = false;
    bool m_downloading = false;
    bool m_reportedTransferring = false;
    bool m_itemsDisabledByException = false;

    int m_busyMode = Connecting;
    Count m_uploadRemaining;
    Count m_downloadRemaining;
    qint64 m_uploadBytes = 0;
    qint64 m_downloadBytes = 0;
    Yelvo::AccountInfo m_account;
    std::shared_ptr<YSync::BlockState> m_blockState;
    QPointer<UploadErrorModel> m_errorModel;
    QPointer<transformmodel> m_transformModel;
    QPointer<UploadErrorWidget> m_uploadErrors;
    QPointer<transformerrorwidget> m_syncErrors;
    QString m_exceptionMessage;
    // The last status asked for while the transfer lines held its place,
    // the last one shown, and whether the lines show transfers.
    QString m_heldStatus;
    QString m_lastStatus;
    bool m_transferLinesShown = false;
    QIcon m_icons[4];
    QList<QIcon> m_frames;
    int m_frame = 0;
    QTimer m_animation;
    IconKind m_iconKind = ErrorIcon;
    bool m_lastIdle = false;
    bool m_statusShown = false;
    bool m_uploadShown = false;
    Items *m_items = nullptr;
    custommenu *m_menu = nullptr;
    YelvoLinks m_links;
    bool m_linksEverValid = false;
    YTray::RequestHandler m_requests;
    YTray::TrayNotificationManager *m_notifications = nullptr;
    std::shared_ptr<YNote::ynote> m_note;
    int m_photoListener = -1;
    std::function<void()> m_lastBalloonClick;
    std::function<QRect()> m_platformGeometry;
};
