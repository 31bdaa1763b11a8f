/*
 * Ties the pages of the main window together in one QWidget class whose method bodies are spread
 * over one source file per topic. The pages share the generated form, the borrowed models and the
 * private fields, so a field changed by one page is visible to the others. Data comes in through
 * the public slots, while the user's wishes go out as signals. Objects that can vanish on their
 * own, such as dialogs, menus and model rows, are held through QPointer or persistent indexes,
 * which have to be tested before use.
 */
#pragma once

#include "applicationstate.h"
#include "count.h"
#include "downloadtypes.h"
#include "error.h"
#include "ywlisting.h"
#include "ywsettings.h"

#include <QHash>
#include <QItemSelection>
#include <QList>
#include <QMetaObject>
#include <QPersistentModelIndex>
#include <QSet>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include "prompt.h"
#include "yscheduler.h"

#include <functional>
#include <memory>

// Forward declarations suffice because these types are used here only through pointers. Code that
// calls into them includes their headers itself.
class QAction;
class QCheckBox;
class QMenu;
class QSlider;
class QTimer;
class ProxyVerifier;
class StartupWindow;
class DownloadModel;
class DownloadQueueModel;
class MountpointModel;
class UploadErrorModel;
class UploadModel;
class YDialog;
class YWMainWButton;
class YWMainWButtonManager;
class transformmodel;
class treeItem;
class treeModel;
class ywModelFilterProxy;
class YBreadCrumb;
class searchButton;
class ywDownloadWizardContinue;
class DownloadQueueWidget;
class searchResultParser;
class QSignalMapper;
class QMenu;
class YSharedFileDialog;
class ywFileDetailDialog;

namespace Ui {
// The class generated from the form. It has the same name as the window but lives in its own
// namespace.
class ywGui;
}

namespace Yftp {
// May stay incomplete here: a shared_ptr records how to delete its object when it takes it over,
// not where the member is declared.
class stub;
}

// The client's main window: the Backup, Restore, Transfers and Settings
// pages behind a row of navigation buttons, the account line at the top and
// the upload and download footers at the bottom. The window manager owns it
// and builds a fresh one after the user closed the last.
class ywGui : public QWidget
{
    Q_OBJECT

public:
    // The values index the stacked widget, the navigation buttons and their captions alike.
    // Reordering them means changing the key list in buildNavigation() and the captions in
    // retranslate() too.
    enum Page { BackupPage = 0, RestorePage = 1, TransfersPage = 2, SettingsPage = 3 };

    // The window keeps the model pointers without owning them, and its destructor does not delete
    // them.
    ywGui(UploadModel *uploads, UploadErrorModel *uploadErrors, MountpointModel *mountpoints,
          DownloadModel *downloads, DownloadQueueModel *downloadQueues, transformmodel *transforms,
          QWidget *parent = nullptr);
    ~ywGui() override;

    // The window that is open, or null.
    static ywGui *current();

    // The form belongs to the window and is deleted with it, so callers must not keep the pointer
    // longer.
    Ui::ywGui *form() const { return ui; }
    QList<YWMainWButton *> navigationButtons() const { return m_navButtons; }
    QString email() const { return m_email; }
    bool isChildLocked() const { return m_childLocked; }

    // Only https and mailto addresses are opened; anything else is logged
    // and refused. True when the address was handed to the desktop.
    static bool openLink(const QString &address);

    // Disables the main actions and prompts for the update; the answer arrives as
    // update_button_clicked().
    void showUpdateRequired(const QString &text, const QString &informativeText);
    void setUpdateButton(bool enabled, const QString &text);
    // Can be called for every new error: while one of its dialogs is open, the same one is not
    // opened a second time.
    void showCapacityNotice();
    void move_sync_result(Error err);
    void sync_toggle_result(Error err);

    // Locks the window's size and Escape while a child window covers it.
    void lockForChild(bool locked);

    // The start-up veil while the client is not yet at work, or null; a
    // failure that ends the start-up (a listing that failed) finishes it.
    StartupWindow *startupWindow() const;
    // Does nothing when no veil is up.
    void finishStartupWindow();

signals:
    // Emitted when the prompt of showUpdateRequired() is answered, whichever way.
    void update_button_clicked();
    void move_sync_to(QString newpath);
    void sync_toggled(bool enabled);
    void pathScanRequest(QString path);
    void openExcludeWindowAtPath(QString mpname);
    void getShareRequest(QString path, bool enable);
    void modelRefreshed(QModelIndex index);
    void changeDownloadRate(qint64 newrate, QString id);
    // A request as much as a report: it comes from closeEvent(), but also from Ctrl+W, Escape and
    // the notice of a read-locked account, where the window has not been closed yet.
    void windowClosedByUser();
    void clearDownloadsRequested();
    void startCount(int which);
    void countCompleted(QString result, bool success);
    // Carries no direction. Both the pause button and the start-up veil's resume emit it, so the
    // receiver has to go by the current state.
    void paused_clicked();

public slots:
    void setEmail(QString email);
    void syncFolderLocationChange(QString path);
    // Called at the end of the constructor; being a slot, it can also be triggered again to
    // request the first listing anew.
    void init();

    // completed and total cover the whole batch. A total of 0 files hides the footer, and a bps of
    // 0 or less hides only the rate.
    void downloadProgressSlot(Count completed, Count total, qint64 bps);
    void uploadProgressSlot(Count completed, Count total, qint64 bps);
    void disconnect_downloadqueue_window();

private slots:
    // Account line, pause state, start-up.
    void ApplicationPaused();
    void ApplicationResumed();
    void AccountInfoChanged(Yelvo::AccountInfo info);
    void setAcountInfoText();
    void linkClicked(QString url);
    // Slots named on_object_signal are connected by setupUi() through their names. Renaming the
    // widget or the slot still compiles but loses the connection, with no more than a warning at
    // run time.
    void on_UpgradeLinkLabel_clicked();
    void on_pauseButton_clicked(bool checked);
    // Also called directly by the constructor, because the settings signal reports only later
    // changes.
    void startupChanged(StartupMode mode);
    void launchStartupWindow(StartupMode mode);
    void footerMouseClicked();
    void showPage(int index);

    // The pages' actions; the Backup, Restore and Settings pages fill them in.
    void menuRequestDeleteFileOrFolder() {}
    void menuRequestRestoreFileOrFolder() {}
    void menuRequestClearSearch() {}
    void on_AccountInfoLabel_clicked() {}
    void on_uploadTableViewButton1_clicked() {}
    void on_folderView_doubleClicked(QModelIndex);
    void on_addFolderButtpn_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_folderView_customContextMenuRequested(QPoint);

private slots:
    // The Settings page's handlers, connected by name with the page's widgets.
    void on_showLogButton_clicked();
    void on_s_unlinkPushbutton_clicked();
    void on_s_p_manualProxyApplyButton_clicked();
    void on_s_ScheduledBackupApplyButton_clicked();
    void on_s_ScheduledBackupCancelChangesButton_clicked();
    void on_ChangeSyncFolderSelectLocationButton_clicked();
    void on_syncToggleCheckbox_clicked();
    void on_s_p_noproxyRadiobutton_clicked();
    void on_s_p_automaticproxyRadioButton_clicked();
    void on_s_p_manualproxyRadioButton_clicked();
    void on_s_p_automaticBackup_clicked();
    void on_s_p_scheduledBackup_clicked();
    void on_s_includehiddenfilesCheckbox_clicked(bool);
    void on_s_launchatStartUpCheckbox_clicked(bool);
    void on_s_notifyOnCompletedTransferCheckBox_clicked(bool);
    void on_s_p_authenticationCheckbox_clicked(bool);
    void on_horizontalSlider_2_valueChanged(int);
    void on_horizontalSlider_3_valueChanged(int);
    void on_comboBox_currentIndexChanged(int);
    void on_comboBox_3_currentIndexChanged(int);
    void on_s_languageCombobox_currentIndexChanged(int);
    void on_s_transferrateCombobox_currentIndexChanged(int);
    // The parameter type selects the signal's overload: QString takes the item's text here,
    // whereas the int of the currentIndexChanged slots takes its position. Changing the type
    // changes which signal is connected.
    void on_comboBox_2_activated(QString);
    void on_s_ScheduledStartAtTimeEdit_timeChanged(QTime);
    void on_s_ScheduledStopAfterNHoursTimeEdit_timeChanged(QTime);

    // Backup and Settings pages (ywgui_backup.cpp, ywgui_settings.cpp).
    void folderListSelectionChanged();
    void folderView_doubleClicked();
    void launchExcludeGuiAtPath(QString path);
    void add_error(Error err);
    void mountPointDeleteError(QString errorString);
    void menuRequestShowErrorList();
    void errorWidgetClosed();
    void folderMenuScan();
    void folderMenuExclude();
    void folderMenuDelete();
    void folderMenuSuspend();
    void folderMenuShowErrors();
    void s_uploadRateChangeTrigger();
    void s_downloadRateChangeTrigger();
    void ulRateChangedByChanger(qint64 rate);
    void dlRateChangedByChanger(qint64 rate);
    void rateChangePerformUpload();
    void rateChangePerformDownload();
    void manualProxyChanged(QString text);
    void show_crash_reporter(bool force);
    void key_toggle(Qt::Key key, bool down);
    void desktopScalingToggled(bool on);
    void s_UpdateWeekDaySelector(bool update = true);
    // Overloaded with the version without arguments below, so a connect() by member pointer has to
    // name the wanted one, for example with qOverload<int>.
    void checkSetChanged(int index);
    void checkSetChanged();
    void schedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error);
    void toggleSchedulingWigdets(bool enabled);

public:
    // The translated weekday names of the schedule editor: 0 Monday ... 6
    // Sunday; "Someday?" otherwise.
    static QString weekdayName(int index);
    // Where the sync folder may not go (tests replace the drive test).
    using DriveTypeOf = std::function<int(const QString &path)>;
    // Static, so the replacement can be installed before a window exists.
    static void setDriveTypeOf(DriveTypeOf fn);
    QMenu *folderMenu() const;
    bool scheduleEditorChanged() const;
    void loadScheduleEditor(bool force);

signals:
    // The user confirmed the reset of the installation.
    void resetRequested();

private:
    // Called once by the constructor, after the folder list has received its model and delegate.
    void setupBackupPage();
    void setupSettingsPage();
    // Called from retranslate(), that is, once during construction and again on each language
    // change.
    void retranslateSettings();
    void fillLanguageCombo();
    void retranslateRates();
    void setSliderFromRate(QSlider *slider, qint64 rate, int multiplier);
    void loadProxyPage(int mode);
    void setProxyEditsEnabled(bool enabled);
    bool askRemoval();
    void showFolderMessage(prompt::Icon icon, const QString &text, const QString &informative, bool titled);
    void registerShellFolder(const QString &location);
    void clearShellFolder();
    QString syncFolderRefusal(const QString &path) const;
    QList<YScheduler::YSchedulerPeriod> editorSchedule() const;

    // A persistent index follows its row when the model inserts or removes others, and becomes
    // invalid if the row itself goes. A plain QModelIndex could point to the wrong folder by the
    // time a menu action runs.
    QPersistentModelIndex m_folderMenuIndex;
    // Becomes null by itself when the menu is deleted.
    QPointer<QMenu> m_folderMenu;
    QAction *m_scanAction = nullptr;
    QAction *m_excludeAction = nullptr;
    QAction *m_deleteAction = nullptr;
    QAction *m_suspendAction = nullptr;
    QAction *m_showErrorsAction = nullptr;
    QMetaObject::Connection m_selectionConnection;

    qint64 m_uploadRate = 0;
    qint64 m_downloadRate = 0;
    QTimer *m_uploadTrigger = nullptr;
    QTimer *m_uploadPerform = nullptr;
    QTimer *m_downloadTrigger = nullptr;
    QTimer *m_downloadPerform = nullptr;
    bool m_filling = false;
    bool m_rateComboGuard = false;
    bool m_sliderGuard = false;
    int m_proxyMode = 0;
    bool m_proxyPasswordStored = false;
    // The type is only declared here; shared_ptr allows that, while a unique_ptr would need the
    // full type where the window is destroyed.
    std::shared_ptr<ProxyVerifier> m_proxyVerifier;

    QList<QCheckBox *> m_dayBoxes; // 0 Monday ... 6 Sunday
    // Valid indexes are 0 to 6, and all entries start as false.
    bool m_dayChecked[7] = {};
    bool m_scheduleMode = false;


    // ---- The Restore page and the search box (ywgui_restore.cpp) ----
public:
    treeModel *browserModel() const { return m_treeModel; }
    ywModelFilterProxy *browserProxy() const { return m_browserProxy; }
    searchButton *searchBox() const { return m_searchButton; }
    QList<YBreadCrumb *> breadCrumbs() const { return m_crumbs; }
    ywDownloadWizardContinue *downloadWizard() const;
    DownloadQueueWidget *downloadQueueWindow() const;
    // The context menu last opened on the table (until the next one).
    QMenu *restoreContextMenu() const;
    // The item the table shows the children of (null before the first listing).
    treeItem *currentFolder() const;

signals:
    void download_job_started(DownloadJobDescription job);
    // The file-details window was asked for (the details windows hook in here).
    void fileDetailWindowRequested(QModelIndex index);

public slots:
    void gotXmlForPath(YWListing folder, QString path);
    void gotShareInformation(QString path, QString publicurl, bool isShared, bool error);
    // A QModelIndex is good only until the model changes. Anything kept beyond the call has to be
    // stored as a QPersistentModelIndex, as the maps below do.
    void getPath(QString path, QModelIndex index);
    void getFile(QString path, QModelIndex index);
    void updateListModel(treeItem *newroot, QModelIndex index);
    void b_BreadCrumbClicked(int index);
    void listClicked(QModelIndex index);
    void listDoubleclicked(QModelIndex index);
    void doubleclicked(QModelIndex index);
    void tableviewSelectionChanged(QItemSelection selected, QItemSelection deselected);
    void contextMenuRequestedList(QPoint pos);
    void menuRequestViewDetails();
    void menuRequestDirectDownload();
    void menuRequestSelectAll();
    void menuRequestShare();
    void menuRequestCopyPublicUrl();
    void menuRequestCancelDownload();
    void on_startDownloadButton_clicked();
    void launchDownloadContinueWindow(QModelIndexList indexlist, bool createParentpath);
    void downloadContinueWindowClosedByUser(bool commit);
    void launchFileDetailWindow(QModelIndex index, treeItem *file);
    void fileDetailWindowClosedByUser();
    void downloadRevisionRequest(QModelIndex index);
    void shareDialogWindowLaunchRequested(QModelIndex index, treeItem *item);
    void shareDialogWindowLaunchRequestedByFiledetailDialog(QModelIndex index, treeItem *item);
    void stopSharingRequested(QModelIndex index, treeItem *item);
    void shareLinkClicked(int row);
    void getShareRequestPrepare(QString path, bool enable);
    void shareDialogWindowClosedByUser();
    void search_searchResultReady(QList<YWFile *> files, bool ok, QString searchString);
    void search_extraSearchRequested();
    void search_extraSearchResultReady(QList<YWFile *> files, bool ok, QString searchString);
    void showDownloadQueueWindow();

private:
    // Called once by the constructor, before retranslate() and init(), which both rely on this
    // page.
    void setupRestorePage();
    void retranslateRestorePage();
    // init() calls it with the user name from the settings to request the top level.
    void getXmlForPath(const QString &path);
    void sendShareRequest(const QString &path, bool enable);
    void showNetworkError(const QString &message, bool autoClose);
    void addCrumb(const QString &text, bool root = false);
    void removeLastCrumb();
    void showFolder(const QModelIndex &sourceIndex);
    void openShareEditors(treeItem *folder);
    QModelIndexList selectedSourceRows() const;

    treeModel *m_treeModel = nullptr;
    // An index belongs to exactly one model, so indexes of this proxy and of m_treeModel are not
    // interchangeable and have to be mapped when passed from one to the other.
    ywModelFilterProxy *m_browserProxy = nullptr;
    searchButton *m_searchButton = nullptr;
    QWidget *m_crumbBar = nullptr;
    QList<YBreadCrumb *> m_crumbs;
    QSignalMapper *m_crumbMapper = nullptr;
    // Being a set, it holds a path once however often it is added, and one removal clears it.
    QSet<QString> m_pendingListings;
    // Each path has one entry, and inserting it again replaces the old index. An entry can outlive
    // its row; its index is then invalid, so a hit in the map does not yet mean that the row
    // exists.
    QHash<QString, QPersistentModelIndex> m_folderMap;
    QHash<QString, QPersistentModelIndex> m_fileMap;
    // The index turns invalid when its row is removed, while the raw item pointer gives no such
    // sign. The index is therefore the one to test before the item is used.
    QHash<QString, QPair<treeItem *, QPersistentModelIndex>> m_shareMap;
    treeItem *m_shareItem = nullptr;
    QPersistentModelIndex m_shareIndex;
    bool m_shareDialogOpen = false;
    bool m_listingReceived = false;
    bool m_fileDetailOpen = false;
    QHash<QString, QString> m_pendingSearches; // query -> search node's path
    // These QPointers do not own their windows; each reads as null once its window has been
    // deleted, whoever deleted it.
    QPointer<ywDownloadWizardContinue> m_downloadWizard;
    QPointer<DownloadQueueWidget> m_downloadQueueWindow;
    QPointer<QMenu> m_restoreMenu;
    std::shared_ptr<Yftp::stub> m_yftp;
    // ---- end of the Restore page ----

    // ---- The windows of a stored file (ywgui_filedetails.cpp) ----
public:
    ywFileDetailDialog *fileDetailDialog() const;
    YSharedFileDialog *shareDialog() const;

private:
    void openFileDetailDialog(const QModelIndex &index, treeItem *file);
    void openShareDialog(treeItem *item);
    void closeShareDialog();
    void passShareReply(const QString &path, const QString &publicurl, bool isShared, bool error);

    QPointer<ywFileDetailDialog> m_fileDetailDialog;
    QPointer<YSharedFileDialog> m_shareDialog;
    // ---- end of the windows of a stored file ----

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildNavigation();
    void installEscape();
    void retranslate();
    void clearFooters();
    QString productName() const;

    // Owned: created in the constructor's initialiser list and deleted by the destructor. It only
    // holds pointers to the widgets, which belong to the window as its children.
    Ui::ywGui *ui = nullptr;
    UploadModel *m_uploads = nullptr;
    // May be null; showCapacityNotice() then counts no refused uploads.
    UploadErrorModel *m_uploadErrors = nullptr;
    MountpointModel *m_mountpoints = nullptr;
    DownloadModel *m_downloads = nullptr;
    DownloadQueueModel *m_downloadQueues = nullptr;
    transformmodel *m_transforms = nullptr;

    // The last address that was not empty, or empty until setEmail() has delivered one.
    QString m_email;
    // A copy of the last reported account, kept so that the upgrade link can be decided again when
    // the start-up ends or the link is clicked.
    Yelvo::AccountInfo m_account;
    // Set while a notice about the account's error is open; it blocks a second one.
    QPointer<YDialog> m_noticeDialog;
    QPointer<YDialog> m_fullDialog;

    YWMainWButtonManager *m_buttonManager = nullptr;
    // In the order of the Page enum, so a Page value can be used as an index.
    QList<YWMainWButton *> m_navButtons;
    QAction *m_closeAction = nullptr;
    // Null while a child window locks this one; installEscape() creates it again afterwards.
    QAction *m_escapeAction = nullptr;
    bool m_childLocked = false;
    // Null except during start-up. While it is set, new modes go to the same veil instead of
    // opening another.
    QPointer<StartupWindow> m_startupWindow;
    // Holds the connections to models, settings and application state, which the destructor cuts
    // first. A new connection to such a long-lived object belongs in this list as well.
    QList<QMetaObject::Connection> m_connections;
};
