/*
 * Builds the main window from its form, hooks the transfer, folder and account sources up to it,
 * and turns their reports into footers, labels and dialogs. The constructor fixes the order: form
 * first, then models and delegates, then the account and start-up state, then the Restore and
 * Settings pages, and last the first listing request. After that, signals drive it: progress slots
 * show and hide the footers, pause and account slots rewrite the button and the account line, and
 * the start-up mode raises or drops a veil that locks the window. User wishes leave as signals, so
 * pausing or closing is carried out by whoever listens.
 */
#include "ywgui.h"
#include "ui_ywgui.h"

#include "downloadmodel.h"
#include "logging.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "startupwindow.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "utils.h"
#include "ywdelegates.h"
#include "whitelabel.h"
#include "ydialog.h"
#include "ywmainwbutton.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHeaderView>
#include <QScreen>
#include <QUrl>

#include <cmath>

namespace {

const log4cxx::LoggerPtr &logger()
{
    // A function-local static is created on the first call, so the logger does not depend on the
    // initialisation order of other global objects.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("GUI");
    return l;
}

// Set by the constructor and cleared by the destructor. It does not own the window.
ywGui *g_window = nullptr;

// Needed in two places: the constructor sets this minimum, and lockForChild(false) has to restore
// it because setFixedSize() overwrites it.
constexpr int kMinWidth = 745;
constexpr int kMinHeight = 400;

// Completed bytes as a whole percentage of the total; 0 for an empty total.
int percentOf(const Count &completed, const Count &total)
{
    // An empty total would divide by zero, and negative counts are treated like no progress.
    if (total.bytes <= 0 || completed.bytes <= 0)
        return 0;
    // 999 of 1000 bytes give 99.9, which is cut to 99, so rounding up never shows a finished bar
    // early. 300 of 200 bytes give 150, which is capped to 100 below.
    const double share = double(completed.bytes) / double(total.bytes) * 100.0;
    // Converting a non-finite double to int is undefined behaviour, so it is caught before the
    // cast.
    if (!std::isfinite(share))
        return 0;
    return int(std::min(share, 100.0));
}

} // namespace

// The models are borrowed. Without uploads, mountpoints or downloads the matching view is left
// without a model and the rest of the window is still built.
ywGui::ywGui(UploadModel *uploads, UploadErrorModel *uploadErrors, MountpointModel *mountpoints,
             DownloadModel *downloads, DownloadQueueModel *downloadQueues, transformmodel *transforms, QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::ywGui)
    , m_uploads(uploads)
    , m_uploadErrors(uploadErrors)
    , m_mountpoints(mountpoints)
    , m_downloads(downloads)
    , m_downloadQueues(downloadQueues)
    , m_transforms(transforms)
{
    // Creates the widgets, so nothing may touch ui's members before this call. It also connects
    // the on_object_signal slots by name.
    ui->setupUi(this);
    g_window = this;
    Yelvo::ApplicationState *state = Yelvo::ApplicationState::instance();
    YWSettings *settings = YWSettings::instance();

    ui->debug_button->hide();
    ui->debug_button_2->hide();
    ui->uploadTableViewButton1->hide();

    if (state) {
        // Connections to objects that can outlive the window are collected in m_connections, so
        // the destructor can cut them before the form is deleted.
        m_connections << connect(state, &Yelvo::ApplicationState::AccountInfoChanged, this, &ywGui::AccountInfoChanged);
        m_connections << connect(state, &Yelvo::ApplicationState::ApplicationPaused, this, &ywGui::ApplicationPaused);
        m_connections << connect(state, &Yelvo::ApplicationState::ApplicationResumed, this, &ywGui::ApplicationResumed);
    }

    // Backup page: the folder list.
    if (m_mountpoints) {
        // A view does not take ownership of its delegate, so the delegate gets this window as its
        // parent and is freed with it.
        ui->folderView->setItemDelegate(new ywFolderDelegate(ui->folderView, m_mountpoints, this));
        ui->folderView->setModel(m_mountpoints);
        m_connections << connect(ui->folderView, &ywFolderView::pathDropped, m_mountpoints, &MountpointModel::drop);
    }
    setupBackupPage();

    // Ctrl+W and Escape close the window like its close button.
    m_closeAction = new QAction(this);
    m_closeAction->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_W));
    // The action only emits the signal; it does not close the window itself.
    connect(m_closeAction, &QAction::triggered, this, &ywGui::windowClosedByUser);
    addAction(m_closeAction);
    installEscape();

    setAcountInfoText();

    // Transfers page and footers.
    if (m_downloads) {
        ui->downloadTableView->setModel(m_downloads);
        ui->downloadTableView->setItemDelegate(new ywDownloadItemDelegate(m_downloads, this));
        m_connections << connect(m_downloads, &DownloadModel::downloadProgress, this, &ywGui::downloadProgressSlot);
    }
    if (m_uploads) {
        ui->uploadTableView->setModel(m_uploads);
        ui->uploadTableView->setItemDelegate(new ywUploadItemDelegate(m_uploads, this));
        m_connections << connect(m_uploads, &UploadModel::uploadProgress, this, &ywGui::uploadProgressSlot);
    }
    // A header has sections only once its table has a model, and setting the mode of a missing
    // section is invalid, so both steps are bounded by count(). With 3 columns the loop covers 1
    // and 2; with no model it does nothing. Column 0 takes the spare width.
    for (QTableView *table : {ui->uploadTableView, ui->downloadTableView}) {
        QHeaderView *header = table->horizontalHeader();
        if (header->count() > 0)
            header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int c = 1; c < std::min(5, header->count()); ++c)
            header->setSectionResizeMode(c, QHeaderView::Interactive);
    }
    ui->downloadTableView->setContextMenuPolicy(Qt::CustomContextMenu);

    buildNavigation();
    clearFooters();
    for (QProgressBar *bar : {ui->totalProgressbar, ui->totalProgressbar_up}) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    ui->stackedWidget->setCurrentIndex(BackupPage);
    ui->tableView->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->tableView->setItemDelegate(new ywTableViewDelegate(ui->tableView));

    // Both bars start hidden. The progress slots show them at the first report with a total above
    // 0 files.
    ui->downloadBar->hide();
    ui->uploadbar->hide();
    // Both footers share one slot, which tells them apart by sender().
    connect(ui->footerParentWidget, &mouseoverWidget::mouseClicked, this, &ywGui::footerMouseClicked);
    connect(ui->footerParentWidgetUpload, &mouseoverWidget::mouseClicked, this, &ywGui::footerMouseClicked);

    ui->pushButton_2->setEnabled(false);
    ui->pushButton_3->setEnabled(false);
    ui->startDownloadButton->setEnabled(false);
    ui->AccountInfoLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(ui->AccountInfoLabel, &QLabel::linkActivated, this, &ywGui::linkClicked);

    setWindowTitle(WhiteLabel::instance()->productNameShort());
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kMinWidth, 550);
    // primaryScreen() is null when no screen is attached; the window then keeps its default
    // position.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    ui->tabWidget->setCurrentIndex(0);

    // The signal only reports later changes, so the present state is fetched once by hand. It has
    // to come before startupChanged(), which reads m_account to decide on the upgrade link.
    AccountInfoChanged(Yelvo::ApplicationState::accountInfo());
    m_connections << connect(settings, &YWSettings::startupModeChanged, this, &ywGui::startupChanged);
    startupChanged(settings->startupMode());

    // Both pages are set up before retranslate(), which also fills in their texts.
    setupRestorePage();
    setupSettingsPage();
    retranslate();
    if (Yelvo::ApplicationState::isPaused())
        ApplicationPaused();
    // Comes last, so the first listing is requested only when the Restore page has been set up.
    init();
}

// Order matters: the connections go first, so no model or state signal can reach a slot that would
// use the deleted form. The child widgets themselves are destroyed later, by the QWidget base
// class.
ywGui::~ywGui()
{
    for (const QMetaObject::Connection &c : qAsConst(m_connections))
        disconnect(c);
    // If a newer window was built before this one went, the pointer already belongs to that one
    // and must stay.
    if (g_window == this)
        g_window = nullptr;
    // The dialogs are created without this window as parent, so they are deleted here. A dialog
    // that is already gone reads as null, and deleting null does nothing.
    delete m_noticeDialog.data();
    delete m_fullDialog.data();
    delete ui;
}

// Returns the window constructed last, or null once that one has been destroyed.
ywGui *ywGui::current()
{
    return g_window;
}

QString ywGui::productName() const
{
    return WhiteLabel::instance()->productName();
}

// The position in the key list is the page index, so the order must match the Page enum, the pages
// of the stacked widget and the captions in retranslate().
void ywGui::buildNavigation()
{
    m_buttonManager = new YWMainWButtonManager(this);
    auto *grid = new QGridLayout(ui->menuFrame);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    const QStringList keys = {QStringLiteral("General"), QStringLiteral("Browse"), QStringLiteral("Downloads"),
                              QStringLiteral("Settings")};
    for (int i = 0; i < keys.size(); ++i) {
        auto *button = new YWMainWButton(keys.at(i), ui->menuFrame);
        m_navButtons << button;
        m_buttonManager->addButton(button);
        // i is captured by value, because the loop variable no longer exists when the click
        // arrives.
        connect(button, &YWMainWButton::mouseClicked, this, [this, i] { showPage(i); });
        grid->addWidget(button, 0, i, Qt::AlignLeft);
    }
    // The empty column after the last button takes all spare width and keeps the buttons packed to
    // the left.
    grid->setColumnStretch(keys.size(), 1);
    m_navButtons.first()->forceClickEvent();
}

void ywGui::showPage(int index)
{
    ui->stackedWidget->setCurrentIndex(index);
}

// Does nothing while the action exists, so Escape is never bound twice; two actions with the same
// shortcut would be ambiguous and neither would trigger.
void ywGui::installEscape()
{
    if (m_escapeAction)
        return;
    m_escapeAction = new QAction(this);
    m_escapeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(m_escapeAction, &QAction::triggered, this, &ywGui::windowClosedByUser);
    addAction(m_escapeAction);
}

// The lock is a flag and not a counter: repeated locks are ignored, and a single unlock ends them.
void ywGui::lockForChild(bool locked)
{
    if (locked == m_childLocked)
        return;
    m_childLocked = locked;
    if (locked) {
        setFixedSize(size());
        // Deleting the action also removes its shortcut, so Escape no longer reaches this window.
        // The pointer must be nulled, or installEscape() would take the action for still present.
        delete m_escapeAction;
        m_escapeAction = nullptr;
    } else {
        installEscape();
        // setFixedSize() set the minimum and the maximum to the same size, so both are undone. A
        // window locked at 900 by 600 can then grow freely again and shrink to 745 by 400.
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        setMinimumSize(kMinWidth, kMinHeight);
    }
}

// Sets the texts that the code assigns itself. On a language change it must run after
// ui->retranslateUi(), which puts the form's own texts back.
void ywGui::retranslate()
{
    ui->clearDownloadsButton->setText(tr("Manage downloads..."));
    const QStringList captions = {tr("Backup"), tr("Restore"), tr("Transfers"), tr("Settings")};
    for (int i = 0; i < m_navButtons.size() && i < captions.size(); ++i)
        m_navButtons.at(i)->caption()->setText(captions.at(i));
    retranslateRestorePage();
    // A disabled button shows a passing text, such as "Pausing..." or the one given to
    // setUpdateButton(), and that text is left alone.
    if (ui->pauseButton->isEnabled())
        ui->pauseButton->setText(Yelvo::ApplicationState::isPaused() ? tr("Resume %1...").arg(productName())
                                                                     : tr("Pause %1...").arg(productName()));
    retranslateSettings();
}

void ywGui::init()
{
    // The Restore page's first listing: the user's devices and roots.
    getXmlForPath(YWSettings::instance()->uname());
}

void ywGui::closeEvent(QCloseEvent *event)
{
    // Emitted before the event is accepted, so directly connected receivers run while the window
    // is still open.
    emit windowClosedByUser();
    event->accept();
}

void ywGui::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        YLOG_TRACE(logger(), "language change event start");
        ui->retranslateUi(this);
        retranslate();
        setAcountInfoText();
        YLOG_TRACE(logger(), "language change event end");
    }
    QWidget::changeEvent(event);
}

// Navigation by the footers.

void ywGui::footerMouseClicked()
{
    // value() gives null instead of asserting if there is no such button.
    YWMainWButton *transfers = m_navButtons.value(TransfersPage);
    if (transfers && !transfers->isSelected())
        transfers->forceClickEvent();
    // Called even if the button was already selected, so the page is right in either case.
    showPage(TransfersPage);
    // sender() is only set when a signal invoked this slot; a direct call switches the page but
    // leaves the tab as it is.
    if (sender() == ui->footerParentWidget)
        ui->tabWidget->setCurrentIndex(1);
    else if (sender() == ui->footerParentWidgetUpload)
        ui->tabWidget->setCurrentIndex(0);
}

// Footers.

void ywGui::clearFooters()
{
    ui->totalProgressValueLabel->clear();
    ui->totalProgressValueLabel_up->clear();
    ui->currentBpsLabel->clear();
    ui->currentBpsLabel_up->clear();
}

// A total without files means that nothing is queued: the bar is hidden and its texts are cleared,
// so no old numbers show when it returns.
void ywGui::downloadProgressSlot(Count completed, Count total, qint64 bps)
{
    if (total.files <= 0) {
        // isHidden() reports only an explicit hide. isVisible() would also be false while the
        // whole window is not shown.
        if (!ui->downloadBar->isHidden())
            ui->downloadBar->hide();
        ui->totalProgressValueLabel->clear();
        ui->currentBpsLabel->clear();
        return;
    }
    if (ui->downloadBar->isHidden())
        ui->downloadBar->show();
    // Each arg() fills the lowest marker left, so the counts take %1 and %2 and the two sizes take
    // %3 and %4 together.
    ui->totalProgressValueLabel->setText(tr("Downloaded :: %1/%2 files %3/%4")
                                             .arg(completed.files)
                                             .arg(total.files)
                                             .arg(format_size(completed.bytes), format_size(total.bytes)));
    // Unlike the upload bar, this one also accepts 0 and so falls back when a new batch starts.
    ui->totalProgressbar->setValue(percentOf(completed, total));
    if (bps > 0) {
        ui->currentBpsLabel->show();
        ui->currentBpsLabel->setText(format_rate(bps, YWSettings::instance()->useKiloBits()) + QLatin1Char('s'));
    } else {
        ui->currentBpsLabel->hide();
    }
}

void ywGui::uploadProgressSlot(Count completed, Count total, qint64 bps)
{
    // The start-up veil gets the counts first, even with an empty total that makes the slot return
    // below.
    if (m_startupWindow)
        m_startupWindow->forceMode(completed, total);
    if (total.files <= 0) {
        if (!ui->uploadbar->isHidden())
            ui->uploadbar->hide();
        ui->totalProgressValueLabel_up->clear();
        ui->currentBpsLabel_up->clear();
        return;
    }
    if (ui->uploadbar->isHidden())
        ui->uploadbar->show();
    ui->totalProgressValueLabel_up->setText(tr("Uploaded :: %1/%2 files %3/%4")
                                                .arg(completed.files)
                                                .arg(total.files)
                                                .arg(format_size(completed.bytes), format_size(total.bytes)));
    // A percentage of 0 never moves the upload bar back.
    const int percent = percentOf(completed, total);
    // With the bar at 60, a new batch at 0.4 percent yields 0 and leaves it at 60; at 1 percent it
    // drops to 1 and follows from there.
    if (percent != ui->totalProgressbar_up->value() && percent >= 1 && percent <= 100)
        ui->totalProgressbar_up->setValue(percent);
    if (bps > 0) {
        ui->currentBpsLabel_up->show();
        ui->currentBpsLabel_up->setText(format_rate(bps, YWSettings::instance()->useKiloBits()) + QLatin1Char('s'));
    } else {
        ui->currentBpsLabel_up->hide();
    }
}


// The account line.

bool ywGui::openLink(const QString &address)
{
    // Strict mode rejects a malformed address where the default mode would try to repair it.
    // Surrounding blanks are trimmed first, so they alone do not cause a refusal.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // An https address needs a host, while a mailto address has none, so the host is tested for
    // https only.
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        || (scheme == QLatin1String("https") && url.host().isEmpty())) {
        YLOG_INFO(logger(), "Refused to open the address %1", address);
        return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        YLOG_INFO(logger(), "Failed to open Upgrade url in browser %1", address);
        return false;
    }
    return true;
}

void ywGui::setAcountInfoText()
{
    ui->AccountInfoLabel->setText(Yelvo::ApplicationState::accountText(m_email));
    ui->AccountInfoLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
}

void ywGui::setEmail(QString email)
{
    // An empty address is ignored, so the last known one stays in the account line.
    if (email.isEmpty())
        return;
    m_email = email;
    setAcountInfoText();
}

// Keeps the account for later decisions and refreshes what depends on it. The upgrade link needs
// an account that is upgradable and not unlimited, and a finished start-up.
void ywGui::AccountInfoChanged(Yelvo::AccountInfo info)
{
    m_account = info;
    if (!info.isUpgradable() || info.isUnlimited()) {
        ui->UpgradeLinkLabel->hide();
    } else {
        WhiteLabel *brand = WhiteLabel::instance();
        // Escaping keeps quotes and ampersands in the address from breaking the href attribute.
        // Both values go in with one arg() call: with two calls, a "%2F" in the address would be
        // taken for the marker %2.
        ui->UpgradeLinkLabel->setText(QStringLiteral("<a style=\"color:") + brand->accentColor()
                                      + QStringLiteral("\" href=\"%1\">%2</a>")
                                            .arg(brand->billingUrl().toHtmlEscaped(), tr("Buy more storage")));
        // During start-up the link only gets its text; startupChanged() shows it once the mode is
        // Done.
        if (YWSettings::instance()->startupMode() == StartupMode::Done)
            ui->UpgradeLinkLabel->show();
    }
    setAcountInfoText();
    // The lock is gone, so its notice goes too. The pointer is dropped at once because
    // showCapacityNotice() opens no new notice while it is set.
    if (info.lockError.code() == 0 && m_noticeDialog) {
        m_noticeDialog->close();
        m_noticeDialog = nullptr;
    }
}

void ywGui::linkClicked(QString url)
{
    // Removes each pair of backslash and quote, which would make the address invalid under
    // openLink()'s strict parsing.
    url.remove(QStringLiteral("\\\""));
    openLink(url);
}

void ywGui::on_UpgradeLinkLabel_clicked()
{
    if (m_account.isUpgradable() && !m_account.isUnlimited())
        openLink(WhiteLabel::instance()->billingUrl());
}

// Pause.

void ywGui::on_pauseButton_clicked(bool)
{
    // While the account has a breach lock the click has no effect.
    if (Yelvo::ApplicationState::currentError().isBreachLock())
        return;
    // Stays disabled until ApplicationPaused() or ApplicationResumed() reports the outcome, so a
    // second click cannot send another request in between.
    ui->pauseButton->setEnabled(false);
    ui->pauseButton->setText(YWSettings::instance()->isPaused() ? tr("Resuming...") : tr("Pausing..."));
    emit paused_clicked();
}

// Hides both footers at once. The next progress report with files in it would show them again.
void ywGui::ApplicationPaused()
{
    ui->pauseButton->setEnabled(true);
    ui->uploadbar->hide();
    ui->downloadBar->hide();
    clearFooters();
    ui->pauseButton->setText(tr("Resume %1...").arg(productName()));
    setAcountInfoText();
}

// The footers are not shown here; they return with the next progress report.
void ywGui::ApplicationResumed()
{
    ui->pauseButton->setEnabled(true);
    ui->pauseButton->setText(tr("Pause %1...").arg(productName()));
    setAcountInfoText();
}

void ywGui::setUpdateButton(bool enabled, const QString &text)
{
    // The text changes only together with the state: on a button that is already disabled, a
    // second call with false and another text does nothing.
    if (ui->pauseButton->isEnabled() == enabled)
        return;
    ui->pauseButton->setEnabled(enabled);
    ui->pauseButton->setText(text);
}

void ywGui::showUpdateRequired(const QString &text, const QString &informativeText)
{
    for (QPushButton *b : {ui->pauseButton, ui->addFolderButtpn, ui->clearDownloadsButton, ui->pushButton_2,
                           ui->pushButton_3})
        b->setEnabled(false);
    prompt::Message message;
    message.icon = prompt::Icon::Critical;
    message.title = productName();
    message.text = text;
    message.informativeText = informativeText;
    message.buttons = QStringList{tr("Update now")};
    message.escapeButton = 0;
    // The chosen button is ignored, so every answer, Escape included, leads to the update.
    prompt::askLater(message, this, [this](int) { emit update_button_clicked(); });
}

// Start-up.

void ywGui::startupChanged(StartupMode mode)
{
    // The modes are compared as numbers: negative ones are ignored, those below Done belong to the
    // start-up and raise the veil, and Done or above ends it.
    const int m = int(mode);
    if (m < 0)
        return;
    if (m < int(StartupMode::Done)) {
        ui->UpgradeLinkLabel->hide();
        ui->AccountInfoLabel->hide();
        launchStartupWindow(mode);
        return;
    }
    // The account may have arrived while the link was held back, so the condition is tested again
    // here.
    if (m_account.isUpgradable() && !m_account.isUnlimited())
        ui->UpgradeLinkLabel->show();
    ui->AccountInfoLabel->show();
    if (m_startupWindow) {
        // The veil gets the final mode before the pointer is cleared. It is not deleted here, but
        // as a child of this window it goes with it at the latest.
        m_startupWindow->showStatus(StartupMode::Done);
        lockForChild(false);
        m_startupWindow = nullptr;
    }
}

void ywGui::launchStartupWindow(StartupMode mode)
{
    // One veil serves the whole start-up; later modes only change what it shows.
    if (!m_startupWindow) {
        m_startupWindow = new StartupWindow(size(), this);
        connect(m_startupWindow, &StartupWindow::resumed, this, &ywGui::paused_clicked);
        // The veil was built for the current size, so the window is held at that size while it is
        // up.
        lockForChild(true);
    }
    m_startupWindow->showStatus(mode);
}

StartupWindow *ywGui::startupWindow() const
{
    return m_startupWindow.data();
}

void ywGui::finishStartupWindow()
{
    // Ends the veil without reaching Done. The account and upgrade labels are not touched here;
    // they return with startupChanged(Done).
    if (!m_startupWindow)
        return;
    m_startupWindow->finish();
    m_startupWindow = nullptr;
    lockForChild(false);
}

// Account notices.

void ywGui::showCapacityNotice()
{
    // An account error takes precedence. The message about refused uploads is considered only when
    // the current error code is 0.
    const Error current = Yelvo::ApplicationState::currentError();
    if (current.code() != 0) {
        const Yelvo::AccountLockNotice notice = Yelvo::ApplicationState::showAccountLockedMessage(current);
        // Returns even if the error has no notice to show; it does not fall through to the message
        // about a full account.
        if (!notice.valid || m_noticeDialog)
            return;
        // Copied now because the current error may be another one by the time the dialog is
        // answered.
        const bool readLock = current.isReadLock();
        m_noticeDialog = new YDialog(notice.title, notice.text);
        m_noticeDialog->setAttribute(Qt::WA_DeleteOnClose);
        for (const Yelvo::AccountLockNotice::Button &b : notice.buttons) {
            // The notice is local to this call, so the button's action keeps its own copy of the
            // link.
            const QString link = b.link;
            int flags = YDialog::CloseAfterAction;
            if (!link.isEmpty())
                flags |= YDialog::InitialFocus;
            m_noticeDialog->addButton(b.label,
                                      [this, link, readLock] {
                                          if (!link.isEmpty())
                                              openLink(link);
                                          if (readLock)
                                              emit windowClosedByUser();
                                      },
                                      flags);
        }
        m_noticeDialog->createButtons();
        // With a read lock, the window is asked to close however the dialog was dismissed, not
        // just through a button.
        connect(m_noticeDialog, &YDialog::closed, this, [this, readLock] {
            m_noticeDialog = nullptr;
            if (readLock)
                emit windowClosedByUser();
        });
        m_noticeDialog->show();
        return;
    }
    // Without an error model the count is 0 and no message appears.
    const int refused = m_uploadErrors ? m_uploadErrors->errorCount(Error::CapacityError) : 0;
    if (refused <= 0 || m_fullDialog)
        return;
    m_fullDialog = new YDialog(tr("Your account is full"),
                               tr("%1 files could not be uploaded.\n\nUpgrade your account to complete backup.")
                                   .arg(refused));
    // Deleting on close sets the QPointer back to null, which lets the message open again on a
    // later call.
    m_fullDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_fullDialog->addButton(tr("Upgrade account"), [] { openLink(WhiteLabel::instance()->billingUrl()); },
                            YDialog::CloseAfterAction | YDialog::InitialFocus);
    m_fullDialog->addButton(tr("Close"), [] {}, YDialog::CloseAfterAction);
    m_fullDialog->createButtons();
    m_fullDialog->show();
}
