/*
 * Shows the client's state in the tray icon, its menu and its tool tip, and passes menu clicks on
 * as signals or opened pages. State slots set flags and call checkAndChange, which picks one state
 * by a fixed order of precedence and derives the icon, the idle signal and the status text from
 * it. During transfers the byte lines take the status line's place, and texts asked for meanwhile
 * are held until they end. Page addresses come from the link set kept by receiveLinks, and
 * openPlain decides whether a page waits for a token, opens without one or is refused.
 */
#include "ywsystemtray.h"

#include "block.h"
#include "custommenu.h"
#include "filesystem.h"
#include "logging.h"
#include "prompt.h"
#include "redirectpage.h"
#include "transformerrorwidget.h"
#include "transformmodel.h"
#include "traylinks.h"
#include "traynotificationmanager.h"
#include "traytexts.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "utils.h"
#include "whitelabel.h"
#include "ynote.h"
#include "ynotification.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TRAY");
    return l;
}

QString tr_(const char *source)
{
    return tray_text(source);
}

QString product()
{
    return WhiteLabel::instance()->productName();
}

// The one connection of the status line to a problem window, process-wide.
QMetaObject::Connection &statusClickConnection()
{
    // Starts as an invalid connection, and disconnecting that does nothing, so problemStatus can
    // drop the old connection before each new one without a check.
    static QMetaObject::Connection connection;
    return connection;
}

} // namespace

// The actions and submenus the tray works with. Being listed here does not mean being in the menu:
// items are put in and taken out as the state and the account change, and menuHas tells which are
// there.
struct YWSystemTray::Items
{
    QAction *application = nullptr;
    QAction *syncFolder = nullptr;
    QAction *website = nullptr;
    QAction *share = nullptr;
    QAction *accountLine = nullptr;
    QAction *statusLine = nullptr;
    QAction *uploadLine = nullptr;
    QAction *pause = nullptr;
    QAction *settings = nullptr;
    QMenu *help = nullptr;
    // This item and the next three stay null until receiveLinks gets an address for them, so code
    // that uses them checks for null first.
    QAction *facebook = nullptr;
    QAction *faq = nullptr;
    QAction *forum = nullptr;
    QAction *support = nullptr;
    QAction *business = nullptr;
    QAction *upgrade = nullptr;
    QAction *about = nullptr;
    QAction *quit = nullptr;
    QAction *log = nullptr;
    QAction *confirm = nullptr;
    QMenu *storage = nullptr;
    QAction *storageItem = nullptr;
    QAction *separatorTop = nullptr;
    QAction *separatorShare = nullptr;
    QAction *separatorPause = nullptr;
};

// The order matters: the items, the settings and the icons must be in place before buildMenu and
// applyMenuTexts, because applyMenuTexts already runs checkAndChange. The application's state
// signals are connected only after a first state has been shown.
YWSystemTray::YWSystemTray(QObject *parent) : QSystemTrayIcon(parent)
{
    m_notifications = new YTray::TrayNotificationManager();
    // Registered by name so that queued connections can carry these types as arguments.
    qRegisterMetaType<YelvoLinks>("YelvoLinks");
    qRegisterMetaType<Yelvo::AccountInfo>("Yelvo::AccountInfo");
    qRegisterMetaType<Yelvo::TrayMessage>("Yelvo::TrayMessage");
    qRegisterMetaType<std::shared_ptr<YSync::BlockState>>("std::shared_ptr<YSync::BlockState>");
    qRegisterMetaType<Count>("Count");

    m_items = new Items;
    m_menu = new custommenu(nullptr);
    Items &it = *m_items;
    // Takes a slot or a signal alike. showMainGui is a signal, so a click on such an item is
    // simply passed on to whoever listens.
    auto make = [this](auto slotOrSignal) {
        auto *a = new QAction(this);
        connect(a, &QAction::triggered, this, slotOrSignal);
        return a;
    };
    it.application = make(&YWSystemTray::showMainGui);
    it.syncFolder = make(&YWSystemTray::openSyncFolder);
    it.website = make(&YWSystemTray::loginActionClicked);
    // Stays off until receiveLinks gets a link set that names a home page.
    it.website->setEnabled(false);
    it.share = make(&YWSystemTray::TrayShareTriggered);
    it.accountLine = new QAction(this);
    it.accountLine->setEnabled(false);
    it.statusLine = new QAction(this);
    it.statusLine->setEnabled(false);
    it.uploadLine = new QAction(this);
    it.uploadLine->setEnabled(false);
    it.pause = make(&YWSystemTray::pausedActionTriggered);
    it.pause->setEnabled(false);
    it.settings = make(&YWSystemTray::showMainGui);
    it.settings->setShortcut(QKeySequence::Preferences);
    // Application-wide, so the shortcut does not depend on which of the client's windows is
    // active.
    it.settings->setShortcutContext(Qt::ApplicationShortcut);
    it.help = new QMenu(m_menu);
    it.business = make(&YWSystemTray::openBusinessSettingsSlot);
    it.upgrade = make(&YWSystemTray::openUpgrade);
    it.about = make(&YWSystemTray::showAbout);
    it.quit = make(&YWSystemTray::quit_slot);
    it.log = make(&YWSystemTray::showLogViewer);
    it.confirm = make(&YWSystemTray::startConfirming);
    it.storage = new QMenu(m_menu);
    it.storageItem = make(&YWSystemTray::openUpgrade);
    it.storage->addAction(it.storageItem);
    for (QAction **sep : {&it.separatorTop, &it.separatorShare, &it.separatorPause}) {
        *sep = new QAction(this);
        (*sep)->setSeparator(true);
    }

    m_setupCompleted = YWSettings::instance()->isSetupCompleted();
    m_paused = YWSettings::instance()->isPaused();
    m_initializing = true;
    m_icons[NormalIcon] = stillIcon(NormalIcon);
    m_icons[ErrorIcon] = stillIcon(ErrorIcon);
    m_icons[CompleteIcon] = stillIcon(CompleteIcon);
    m_icons[AttentionIcon] = stillIcon(AttentionIcon);
    m_frames = animationFrames();
    m_animation.setInterval(FrameMs);
    connect(&m_animation, &QTimer::timeout, this, &YWSystemTray::workingAnimation);

    buildMenu();
    setContextMenu(m_menu);
    applyMenuTexts();
    // An empty state instead of null, because blockText reads it without a check of its own.
    // BlockStateUpdated keeps to the same rule.
    m_blockState = std::make_shared<YSync::BlockState>();
    setIconKind(ErrorIcon);
    status(m_paused ? tr_("ywsystray.status.paused") : tr_("ywsystray.status.startup"));

    // The application state may not exist; the tray then shows only what reaches it through its
    // other slots.
    if (Yelvo::ApplicationState *state = Yelvo::ApplicationState::instance()) {
        connect(state, &Yelvo::ApplicationState::StartedSynching, this, &YWSystemTray::StartedSynching);
        connect(state, &Yelvo::ApplicationState::StoppedSynching, this, &YWSystemTray::StoppedSynching);
        connect(state, &Yelvo::ApplicationState::MountpointCountChanged, this, &YWSystemTray::MountpointCountChanged);
        connect(state, &Yelvo::ApplicationState::NetConnected, this, &YWSystemTray::NetConnected);
        connect(state, &Yelvo::ApplicationState::NetDisconnected, this, &YWSystemTray::NetDisconnected);
        connect(state, &Yelvo::ApplicationState::ApplicationPaused, this, &YWSystemTray::ApplicationPaused);
        connect(state, &Yelvo::ApplicationState::ApplicationResumed, this, &YWSystemTray::ApplicationResumed);
        connect(state, &Yelvo::ApplicationState::AccountInfoChanged, this, &YWSystemTray::AccountInfoChanged);
        connect(state, &Yelvo::ApplicationState::NewTrayMessage, this, &YWSystemTray::NewTrayMessage);
    }
    connect(YWSettings::instance(), &YWSettings::setupComplete, this, &YWSystemTray::SetupCompleted);
    connect(YWSettings::instance(), &YWSettings::startupModeChanged, this, &YWSystemTray::startupModeChanged);
    connect(m_menu, &custommenu::hidden, this, &YWSystemTray::onTrayContextMenuHide);
    connect(this, &QSystemTrayIcon::activated, this, &YWSystemTray::openOnDblClick);
    connect(this, &QSystemTrayIcon::messageClicked, this, &YWSystemTray::trayMessageClicked);

    // applyMenuTexts has run setBusyMode, which can change these items, so their look at the start
    // is set after it.
    m_items->pause->setEnabled(false);
    m_items->quit->setEnabled(true);
    m_items->uploadLine->setText(tr_("Connecting..."));
    m_items->pause->setText(tr_("Starting..."));
    checkAndChange();
}

// Gives the icon's place in device pixels. At a ratio of 1.5 an icon at (100, 20) of size 22 by 22
// becomes (150, 30) and 33 by 33. An unknown place stays an empty rectangle, which callers can
// test for. m_platformGeometry, when set, is asked instead of Qt's own geometry.
QRect YWSystemTray::iconGeometry() const
{
    const QRect logical = m_platformGeometry ? m_platformGeometry() : geometry();
    if (logical.isEmpty())
        return QRect();
    const qreal ratio = qGuiApp && qGuiApp->devicePixelRatio() > 0 ? qGuiApp->devicePixelRatio() : 1.0;
    return QRect(QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio)),
                 QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

YWSystemTray::~YWSystemTray()
{
    m_animation.stop();
    // The listener was registered for this tray, so it is taken out before the tray goes.
    if (m_photoListener >= 0 && m_note)
        m_note->remove(m_photoListener);
    // Deferred to the event loop, since the menu may still be handling the event that led here.
    m_menu->deleteLater();
    delete m_notifications;
    // This frees only the struct: the actions are children of the tray, and the two submenus are
    // children of m_menu.
    delete m_items;
    // The problem windows are made without a parent, so they must be deleted here. Either may
    // never have been made, and deleting null does nothing.
    delete m_uploadErrors.data();
    delete m_syncErrors.data();
}

// ---- the menu ----

void YWSystemTray::buildMenu()
{
    Items &it = *m_items;
    // Until setup is completed the upper part is just the status line with a waiting text.
    // insertSetupItems later adds the missing items so that the order becomes the one built here.
    if (m_setupCompleted) {
        m_menu->addAction(it.application);
        m_menu->addAction(it.syncFolder);
        m_menu->addAction(it.separatorTop);
        m_menu->addAction(it.website);
        m_menu->addAction(it.share);
        m_menu->addAction(it.separatorShare);
        m_menu->addAction(it.statusLine);
        m_menu->addAction(it.pause);
        m_menu->addAction(it.separatorPause);
    } else {
        it.statusLine->setText(tr_("Waiting for setup to complete..."));
        m_menu->addAction(it.statusLine);
    }
    m_statusShown = true;
    // The settings item belongs to both layouts and is not taken out later, which is why
    // placeBefore can fall back on it as an anchor.
    m_menu->addAction(it.settings);
    m_menu->addSeparator();
    m_menu->addMenu(it.help);
    m_menu->addAction(it.about);
    m_menu->addSeparator();
    m_menu->addAction(it.quit);
}

void YWSystemTray::insertSetupItems()
{
    Items &it = *m_items;
    // Each item goes in front of the same old first action, so they end up in the order of the
    // list. With an empty menu the anchor is null and insertAction appends.
    QAction *first = m_menu->actions().value(0);
    for (QAction *a : {it.application, it.syncFolder, it.separatorTop, it.website, it.share, it.separatorShare})
        m_menu->insertAction(first, a);
    // The pause item and its separator go directly above the settings item, and so below the
    // status line.
    m_menu->insertAction(it.settings, it.pause);
    m_menu->insertAction(it.settings, it.separatorPause);
}

bool YWSystemTray::menuHas(QAction *item) const
{
    return m_menu->actions().contains(item);
}

void YWSystemTray::placeBefore(QAction *item, QAction *before)
{
    // Taking the item out and then looking for it as its own anchor would move it in front of the
    // settings item.
    if (item == before)
        return;
    if (menuHas(item))
        m_menu->removeAction(item);
    // Checked after the removal. An anchor that is null or not in the menu is replaced by the
    // settings item, so the item lands in the menu in any case.
    if (!before || !menuHas(before))
        before = m_items->settings;
    m_menu->insertAction(before, item);
}

void YWSystemTray::removeFromMenu(QAction *item)
{
    if (menuHas(item))
        m_menu->removeAction(item);
}

QMenu *YWSystemTray::menu() const
{
    return m_menu;
}

QAction *YWSystemTray::item(Item which) const
{
    const Items &it = *m_items;
    switch (which) {
    case ApplicationItem: return it.application;
    case SyncFolderItem: return it.syncFolder;
    case WebsiteItem: return it.website;
    case ShareItem: return it.share;
    case AccountLine: return it.accountLine;
    case StatusLine: return it.statusLine;
    case UploadLine: return it.uploadLine;
    case PauseItem: return it.pause;
    case SettingsItem: return it.settings;
    // A submenu appears in its parent menu through its menuAction, so that action stands for it
    // here.
    case HelpMenuItem: return it.help->menuAction();
    case FacebookItem: return it.facebook;
    case FaqItem: return it.faq;
    case ForumItem: return it.forum;
    case SupportItem: return it.support;
    case BusinessItem: return it.business;
    case UpgradeItem: return it.upgrade;
    case AboutItem: return it.about;
    case QuitItem: return it.quit;
    case LogItem: return it.log;
    }
    // Reached for a value outside the cases above. A help link not made yet also gives null, and
    // isInMenu treats both as absent.
    return nullptr;
}

bool YWSystemTray::isInMenu(Item which) const
{
    QAction *a = item(which);
    if (!a)
        return false;
    // The help links sit in the submenu and not in the main menu, so both lists are searched.
    return menuHas(a) || m_items->help->actions().contains(a);
}

QString YWSystemTray::statusText() const
{
    return m_items->statusLine->text();
}

QString YWSystemTray::uploadText() const
{
    return m_items->uploadLine->text();
}

QString YWSystemTray::accountText() const
{
    return m_items->accountLine->text();
}

// Sets the texts anew in the present language. It runs at the start, after a change of language
// and after each good link set, so it must work while the help links are still null. Texts that
// depend on the state are derived again by the calls at its end.
void YWSystemTray::applyMenuTexts()
{
    Items &it = *m_items;
    it.share->setText(tr_("Share folder..."));
    it.storage->setTitle(tr_("ywsystray.getmore"));
    it.upgrade->setText(tr_("ywsysttray.UpgradeAccount"));
    it.storageItem->setText(tr_("ywsystray.getmoreUpgrade"));
    it.settings->setText(m_setupCompleted ? tr_("Settings...") : tr_("Show setup..."));
    it.log->setText(tr_("Show log..."));
    it.website->setText(tr_("Open %1 website...").arg(product()));
    it.syncFolder->setText(tr_("Open %1 folder...").arg(product()));
    it.application->setText(tr_("Open %1 application...").arg(product()));
    it.quit->setText(tr_("ywsystray.quit"));
    it.help->setTitle(tr_("ywsystray.support"));
    if (it.facebook)
        it.facebook->setText(tr_("ywsystray.facebookLink"));
    if (it.faq)
        it.faq->setText(tr_("ywsystray.support.faq"));
    if (it.forum)
        it.forum->setText(tr_("ywsystray.support.forum"));
    if (it.support)
        it.support->setText(tr_("ywsystray.support.weblink"));
    it.about->setText(tr_("ywsystray.about"));
    if (m_paused) {
        it.pause->setText(tr_("ywsystray.connect"));
        setIconKind(ErrorIcon);
    }
    checkAndChange();
    setToolTip(it.accountLine->text() + QLatin1Char('\n') + it.statusLine->text());
    // Entering the same mode again gives the pause item its text for that mode in the new
    // language. It also runs checkAndChange once more.
    setBusyMode(m_busyMode);
    updateAccountLine();
}

// ---- showing a state ----

void YWSystemTray::setIconKind(IconKind kind)
{
    // Only picks the picture. Running or stopping the frame timer is the caller's part, so
    // AnimatedIcon without a running timer shows a still frame.
    m_iconKind = kind;
    if (kind == AnimatedIcon)
        setIcon(m_frames.value(m_frame));
    else
        setIcon(m_icons[kind]);
}

void YWSystemTray::emitIdle(bool idleNow)
{
    // The signal goes out on each call, also when the value has not changed, so listeners must put
    // up with repeats.
    m_lastIdle = idleNow;
    emit idle(idleNow);
}

void YWSystemTray::mode(IconKind icon, bool idleNow)
{
    // The timer has to stop before the still icon is set, or the next tick of workingAnimation
    // would paint a frame over it.
    if (m_animation.isActive())
        m_animation.stop();
    setIconKind(icon);
    emitIdle(idleNow);
}

void YWSystemTray::animate()
{
    // Starting a running timer would begin its interval anew, and frequent progress calls could
    // then hold off the next frame. Hence only a stopped timer is started.
    if (!m_animation.isActive()) {
        m_animation.start();
        setIconKind(AnimatedIcon);
    }
    emitIdle(false);
}

void YWSystemTray::status(const QString &text)
{
    // Before setup is completed the status line keeps its waiting text, whatever state is
    // reported.
    if (!m_setupCompleted)
        return;
    if (isTransferring()) {
        // The transfer lines stand in the status line's place; the text
        // comes when they go.
        m_heldStatus = text;
        return;
    }
    m_heldStatus.clear();
    // Remembered as the text now shown, so that checkAndChange can put it back when transfer lines
    // have covered it and no newer text was held.
    m_lastStatus = text;
    m_transferLinesShown = false;
    Items &it = *m_items;
    if (m_uploadShown) {
        removeFromMenu(it.uploadLine);
        m_uploadShown = false;
    }
    // An upload without a download takes the status line out of the menu (see updateBytes), so it
    // may have to be put back above the pause item.
    if (!m_statusShown || !menuHas(it.statusLine)) {
        placeBefore(it.statusLine, menuHas(it.pause) ? it.pause : it.settings);
        m_statusShown = true;
    }
    it.statusLine->setText(text);
    // Each new text makes the line unclickable again. problemStatus enables it afterwards, for its
    // own texts.
    it.statusLine->setEnabled(false);
}

// Builds the tip from the lines that the menu shows: account, status and upload give three rows
// when both of the last two are shown, and two rows when only one of them is. It reads the items'
// texts, so it must run after they have been set.
void YWSystemTray::rebuildToolTip()
{
    QString tip = m_items->accountLine->text() + QLatin1Char('\n');
    if (m_statusShown)
        tip += m_items->statusLine->text();
    if (m_statusShown && m_uploadShown)
        tip += QLatin1Char('\n');
    if (m_uploadShown)
        tip += m_items->uploadLine->text();
    setToolTip(tip);
}

void YWSystemTray::forceToolTipText()
{
    rebuildToolTip();
}

bool YWSystemTray::accountLocked() const
{
    // Relies on the numeric order of the error codes: each code from WritePaymentLock up to
    // TerminationPaymentLock counts as a lock, so a code placed between them would count too.
    const int code = m_account.lockError.code();
    return code >= Error::WritePaymentLock && code <= Error::TerminationPaymentLock;
}

bool YWSystemTray::modelsHaveRows() const
{
    return (m_errorModel && m_errorModel->rowCount() > 0) || (m_transformModel && m_transformModel->rowCount() > 0);
}

void YWSystemTray::checkAndChange(QString)
{
    checkAndChange();
}

// Derives the shown state from the flags. The first branch that matches wins, so the order of the
// branches is the order of precedence: a client that is both paused and offline shows as paused.
// It can be called at any time and as often as needed, since it changes none of the state flags it
// chooses by.
void YWSystemTray::checkAndChange()
{
    if (!m_setupCompleted)
        return;
    const bool transferring = isTransferring();
    // Some branches do not go through mode, such as the one for a locked account, so a leftover
    // animation is stopped here. The branches that need it start it again.
    if (!transferring)
        m_animation.stop();
    const bool blocked = m_blockState && !m_blockState->isEmpty();
    if (accountLocked()) {
        // A lock outranks every other state. This branch sets the icon without mode, so no idle
        // signal goes out.
        status(tr_("Account is locked"));
        setIconKind(AttentionIcon);
    } else if (!m_uploading && !m_downloading && !m_scanning && !m_error && !m_synching && !m_paused &&
               !m_initializing && !m_accountFull && !m_computerDeleted && !m_starting && !m_maintenance &&
               !m_exception && !blocked && m_connected && !modelsHaveRows()) {
        // Needs each busy and problem flag clear, no blocks, no rows in the error models and a
        // connection. Besides the branch without backup folders this is the only state here that
        // reports idle.
        status(tr_("All is good :)"));
        mode(CompleteIcon, true);
    } else if (m_computerDeleted) {
        mode(AttentionIcon, false);
        status(tr_("This computer has been deleted"));
        // With the pause item gone, status places its line in front of the settings item instead.
        removeFromMenu(m_items->pause);
    } else if (m_exception) {
        mode(ErrorIcon, false);
        // A message of its own replaces the general offline text and also greys out items. The
        // flag set below tells setException that there is something to enable again.
        if (!m_exceptionMessage.isEmpty()) {
            status(m_exceptionMessage);
            m_items->share->setEnabled(false);
            m_items->pause->setEnabled(false);
            m_items->syncFolder->setEnabled(false);
            m_itemsDisabledByException = true;
        } else {
            status(tr_("ywsystray.status.disconnected"));
        }
        updateAccountLine();
    } else if (m_paused) {
        mode(ErrorIcon, false);
        status(tr_("ywsystray.status.paused"));
        updateAccountLine();
    } else if (m_maintenance || m_starting) {
        mode(NormalIcon, false);
        status(m_maintenance ? tr_("ywsystray.status.Maintenance...") : tr_("ywsystray.status.Starting..."));
        // mode has just stopped the timer and set the still icon, so the animation must be started
        // after it and not before.
        if (transferring) {
            m_animation.start();
            setIconKind(AnimatedIcon);
        }
    } else if (!m_connected) {
        mode(ErrorIcon, false);
        // In the other modes, such as Pausing or Resuming, the text that setBusyMode has set
        // stays, and only the icon shows the lost connection.
        if (m_busyMode == Running || m_busyMode == PausedStart || m_busyMode < 0 || m_busyMode > 5)
            status(tr_("ywsystray.status.disconnected"));
    } else if (transferring) {
        animate();
        // The stored counts are passed back in: this call is there to bring the transfer lines
        // into the menu and to renew their texts.
        updateBytes(m_uploadBytes, m_downloadBytes);
    } else if (modelsHaveRows()) {
        mode(AttentionIcon, false);
        problemStatus();
    } else if (blocked) {
        // Blocks rank below the rows of the error models, whose status line can be clicked for
        // details.
        mode(AttentionIcon, false);
        status(blockText());
    } else if (m_accountFull) {
        mode(AttentionIcon, false);
        status(tr_("Your account is full"));
    } else if (m_initializing) {
        mode(NormalIcon, false);
        status(tr_("Initializing..."));
    } else if (m_synching) {
        animate();
        status(tr_("Synching"));
    } else if (m_noBackupFolders) {
        // Ranks above the scan flag: with no folder to back up, a running scan still shows as
        // updated and idle.
        mode(CompleteIcon, true);
        status(tr_("Updated"));
    } else if (m_error) {
        mode(ErrorIcon, false);
        status(tr_("Error"));
    } else if (m_scanning) {
        // The same modes as for the offline text: while the client pauses, resumes or quits, a
        // scan changes neither icon nor text.
        if (m_busyMode == Running || m_busyMode == PausedStart || m_busyMode < 0 || m_busyMode > 5) {
            animate();
            status(tr_("Scanning..."));
        }
    } else {
        YLOG_WARN(logger(), "Invalid tray state");
    }
    // The transfers ended under a rule that keeps the status line as it was
    // (a busy text while stopping or connecting): their lines go, and the
    // status asked for meanwhile, or the one before them, takes their place.
    if (m_transferLinesShown && !transferring) {
        // Reached only when no branch above has shown a text, because status clears
        // m_transferLinesShown when it does. The call can take effect now, since no transfer is
        // running any more.
        const QString text = m_heldStatus.isEmpty() ? m_lastStatus : m_heldStatus;
        if (!text.isEmpty())
            status(text);
    }
    // Comes last because it reads the texts the branches have just set.
    rebuildToolTip();
}

void YWSystemTray::workingAnimation()
{
    // Wraps from the last frame to the first. The position survives a stop, so the animation goes
    // on where it left off.
    m_frame = (m_frame + 1) % FrameCount;
    m_iconKind = AnimatedIcon;
    setIcon(m_frames.value(m_frame));
}

// Shows the text for the most important problem and ties a click on it to the window with the
// details. Upload errors come before synchronization problems, so with both present only the
// upload window is offered. Each window is made when first needed and then used again.
void YWSystemTray::problemStatus()
{
    const int uploadErrors = m_errorModel ? m_errorModel->rowCount() : 0;
    const QList<int> counts = m_transformModel ? m_transformModel->errorCounts() : QList<int>();
    bool repairs = false;
    for (int c : counts)
        repairs = repairs || c > 0;
    // A name repair counts as a problem too, not only the blocked operations.
    repairs = repairs || (m_transformModel && m_transformModel->rowCount() > 0);
    QWidget *window = nullptr;
    QString text;
    if (uploadErrors > 0) {
        if (!m_uploadErrors)
            m_uploadErrors = new UploadErrorWidget(-1, m_errorModel, nullptr);
        window = m_uploadErrors;
        text = tr_("Backup problem. Show details...");
    } else if (repairs) {
        if (!m_syncErrors)
            m_syncErrors = new transformerrorwidget(m_transformModel, nullptr);
        window = m_syncErrors;
        text = tr_("Synchronization problem. Show details...");
    } else {
        // Neither kind of problem is left, so the status line stays as it is.
        return;
    }
    status(text);
    // In these two cases status has not shown the text, so the line must not become clickable
    // either.
    if (!m_setupCompleted || isTransferring())
        return;
    // Must follow the status call, which disables the line.
    m_items->statusLine->setEnabled(true);
    // checkAndChange can come here many times. Without dropping the earlier connection each pass
    // would add one, and a single click would show a window several times or show the wrong one.
    QObject::disconnect(statusClickConnection());
    // A guarded pointer, because the window may be destroyed before the click comes.
    QPointer<QWidget> target(window);
    statusClickConnection() = connect(m_items->statusLine, &QAction::triggered, this, [this, target] {
        if (target)
            showProblemWindow(target);
    });
}

void YWSystemTray::showProblemWindow(QWidget *window)
{
    // show alone does nothing for a window that is open but covered, so it is also raised and
    // activated.
    window->show();
    window->raise();
    window->activateWindow();
    emit problemWindowShown(window);
}

QString YWSystemTray::blockText() const
{
    // checkAndChange calls this only for a state that is present and not empty. The first kind
    // with a count wins, in the order missing root, full account, uploads, downloads, deletions,
    // and the rest is not mentioned.
    const YSync::BlockState &b = *m_blockState;
    auto n = [](int v) { return QString::number(v); };
    if (b.rootMissing > 0)
        return b.rootMissing == 1 ? tr_("The sync folder is not present. 1 file could not be synched")
                                  : tr_("The sync folder is not present.. %1 files could not be synched").arg(n(b.rootMissing));
    if (b.capacity > 0)
        return b.capacity == 1 ? tr_("Your account is full. 1 file could not be uploaded")
                               : tr_("Your account is full. %1 files could not be uploaded").arg(n(b.capacity));
    if (b.uploads > 0)
        return b.uploads == 1 ? tr_("1 file has not been properly uploaded. Retrying")
                              : tr_("%1 files have not been properly uploaded. Retrying").arg(n(b.uploads));
    // Both download counts go into one number: 2 blocked downloads and 1 download error read as 3
    // files.
    const int downloads = b.downloads + b.downloadErrors;
    if (downloads > 0)
        return downloads == 1 ? tr_("1 file has not been properly downloaded. Retrying")
                              : tr_("%1 files have not been properly downloaded. Retrying").arg(n(downloads));
    // The folder and file texts are for one kind alone. With both, as for 3 folders and 2 files,
    // the last line gives the sum, 5 files/folders.
    if (b.deleteFolders > 0 && b.deleteFiles == 0)
        return b.deleteFolders == 1 ? tr_("1 folder has not been properly deleted. Retrying")
                                    : tr_("%1 folders have not been properly deleted. Retrying").arg(n(b.deleteFolders));
    if (b.deleteFiles > 0 && b.deleteFolders == 0)
        return b.deleteFiles == 1 ? tr_("1 file has not been properly deleted. Retrying")
                                  : tr_("%1 files have not been properly deleted. Retrying").arg(n(b.deleteFiles));
    return tr_("%1 files/folders have not been properly deleted. Retrying").arg(n(b.deleteFolders + b.deleteFiles));
}

// ---- state inputs ----

void YWSystemTray::ApplicationPaused()
{
    if (m_paused)
        return;
    m_paused = true;
    m_items->pause->setText(tr_("ywsystray.connect"));
    m_items->pause->setEnabled(true);
    m_items->quit->setEnabled(true);
    m_busyMode = PausedStart;
    // While a transfer still counts as running, status only holds the paused text back. The second
    // call at the end, after the transfer flags are cleared, puts it into the menu.
    checkAndChange();
    m_uploadBytes = 0;
    m_downloadBytes = 0;
    if (isTransferring()) {
        m_uploading = false;
        m_downloading = false;
        m_animation.stop();
        // Listeners hear of the end only when they were told of a start, the same rule that
        // pushTransferring keeps.
        if (m_reportedTransferring) {
            m_reportedTransferring = false;
            emit transferringChanged(false);
        }
    }
    checkAndChange();
}

void YWSystemTray::ApplicationResumed()
{
    if (!m_paused)
        return;
    // The pause item's text and enabled state are not touched here; they follow from the next
    // setBusyMode.
    m_paused = false;
    setIconKind(ErrorIcon);
    checkAndChange();
}

void YWSystemTray::NetConnected()
{
    if (m_connected)
        return;
    m_connected = true;
    checkAndChange();
}

void YWSystemTray::NetDisconnected()
{
    if (!m_connected)
        return;
    m_connected = false;
    checkAndChange();
}

void YWSystemTray::setException(bool exception)
{
    // Keeps the message stored last, so an exception raised again without a text shows the earlier
    // one.
    setException(exception, m_exceptionMessage);
}

void YWSystemTray::setException(bool exception, QString message)
{
    m_exception = exception;
    m_exceptionMessage = message;
    if (!exception && m_itemsDisabledByException) {
        // The items the message took away come back with the cleared state.
        m_itemsDisabledByException = false;
        m_items->share->setEnabled(true);
        m_items->syncFolder->setEnabled(true);
    }
    checkAndChange();
}

void YWSystemTray::setComputerDeleted()
{
    m_computerDeleted = true;
    checkAndChange();
}

void YWSystemTray::GotCSIDError()
{
    if (m_error)
        return;
    m_error = true;
    YLOG_INFO(logger(), "Got CSID Error");
    checkAndChange();
}

void YWSystemTray::MountpointCountChanged(int count)
{
    // Only the step between no folder and some folders matters: going from 2 to 3 changes nothing,
    // going from 1 to 0 does.
    if (m_noBackupFolders == (count == 0))
        return;
    m_noBackupFolders = count == 0;
    checkAndChange();
}

void YWSystemTray::setIdle(bool idleNow)
{
    // The first report, idle or not, ends the initializing state. After that, idle and scanning
    // are treated as opposites.
    m_initializing = false;
    if (m_scanning != !idleNow) {
        m_scanning = !idleNow;
    }
    checkAndChange();
}

void YWSystemTray::StartedSynching()
{
    // Synching means that startup and maintenance are over. These flags are cleared even when
    // synching was already noted, so that case needs a new look at the state too.
    m_initializing = false;
    m_starting = false;
    m_maintenance = false;
    if (m_synching)
        return checkAndChange();
    m_synching = true;
    checkAndChange();
}

void YWSystemTray::StoppedSynching()
{
    if (!m_synching)
        return;
    m_synching = false;
    checkAndChange();
}

void YWSystemTray::StartedScanning()
{
    if (m_scanning)
        return;
    m_scanning = true;
    checkAndChange();
}

void YWSystemTray::StoppedScanning()
{
    if (!m_scanning)
        return;
    m_scanning = false;
    checkAndChange();
}

void YWSystemTray::StartedUploading()
{
    m_uploading = true;
    pushTransferring();
    checkAndChange();
}

void YWSystemTray::StoppedUploading()
{
    m_uploading = false;
    pushTransferring();
    checkAndChange();
}

void YWSystemTray::StartedDownloading()
{
    m_downloading = true;
    pushTransferring();
    checkAndChange();
}

void YWSystemTray::StoppedDownloading()
{
    m_downloading = false;
    pushTransferring();
    checkAndChange();
}

void YWSystemTray::pushTransferring()
{
    const bool now = isTransferring();
    // Compared with the value reported last, so repeated start or stop calls and each progress
    // step send no signal of their own.
    if (now != m_reportedTransferring) {
        m_reportedTransferring = now;
        emit transferringChanged(now);
    }
}

void YWSystemTray::startedStartup()
{
    m_initializing = false;
    m_starting = true;
    checkAndChange();
}

void YWSystemTray::startedMaintenance()
{
    m_maintenance = true;
    checkAndChange();
}

void YWSystemTray::stoppedMaintenance()
{
    m_maintenance = false;
    checkAndChange();
}

void YWSystemTray::SetupCompleted()
{
    YLOG_DEBUG(logger(), "void YWSystemTray::SetupCompleted()");
    // Lets the rest run once only. A second pass would insert the setup items again.
    if (m_setupCompleted)
        return;
    // Must be set first: status and checkAndChange return at once while it is false.
    m_setupCompleted = true;
    insertSetupItems();
    m_items->settings->setText(tr_("Settings..."));
    checkAndChange();
}

void YWSystemTray::AccountInfoChanged(Yelvo::AccountInfo info)
{
    // Stored before the check below, because accountLocked reads the lock error from it at the
    // next checkAndChange, whatever kind of account it is.
    m_account = info;
    if (!info.isUpgradable())
        return;
    // The request handler keeps the first name it gets, so later account news does not change it.
    m_requests.setUserName(info.userName.toLower());
    Items &it = *m_items;
    if (!menuHas(it.accountLine)) {
        // The account line goes right above the status line. During an upload alone that line is
        // out of the menu, and the upload line serves as the anchor instead.
        QAction *anchor = menuHas(it.statusLine) ? it.statusLine
                          : menuHas(it.uploadLine) ? it.uploadLine
                                                   : it.pause;
        placeBefore(it.accountLine, anchor);
    }
    const bool full = info.isFull();
    if (full && !m_accountFull)
        YLOG_INFO(logger(), "Capacity error...");
    if (!full && m_accountFull)
        YLOG_INFO(logger(), "Capacity fixed?");
    // Set before the calls below, since checkAndChange shows the full account from this flag.
    m_accountFull = full;
    updateAccountLine();
    updateAccountItems();
    checkAndChange();
}

void YWSystemTray::updateAccountLine()
{
    if (!m_account.isUpgradable())
        return;
    const double c = double(m_account.capacity);
    const double u = double(m_account.usage);
    const double mb = u / 1024.0 / 1024.0;
    const double gb = mb / 1024.0;
    QString text;
    if (m_account.capacity < 0) {
        // A negative capacity means no limit. Usage below 10 GiB (10737418240 bytes) is given in
        // whole MB, from there on in GB with two decimals: 5 GiB gives 5120, 12.5 GiB gives 12.50.
        if (m_account.usage <= 0)
            text = tr_("ywsystray.connection.connected.unlimited");
        else if (m_account.usage < Q_INT64_C(10737418240))
            text = tr_("ywsystray.connection.connected.unlimited.used.mb_%1").arg(QString::number(mb, 'f', 0));
        else
            text = tr_("ywsystray.connection.connected.unlimited.used.gb_%1").arg(QString::number(gb, 'f', 2));
    } else {
        // One decimal, dropped when it is zero: 2 GiB reads "2" and 2.5 GiB reads "2.5". The share
        // used has no decimals, so 1 GiB of 2.5 GiB gives 40.
        const double capGb = c / 1024.0 / 1024.0 / 1024.0;
        QString cap = QString::number(capGb, 'f', 1);
        if (cap.endsWith(QLatin1String(".0")))
            cap = QString::number(capGb, 'f', 0);
        // An account without a capacity has no share to show.
        if (m_account.usage <= 0 || m_account.capacity == 0)
            text = tr_("ywsystray.connection.connected.limited_%1").arg(cap);
        else
            text = tr_("ywsystray.connection.connected.limited.used_%1_%2").arg(cap, QString::number(u / c * 100.0, 'f', 0));
    }
    m_items->accountLine->setText(text);
}

void YWSystemTray::updateAccountItems()
{
    Items &it = *m_items;
    const bool business = m_account.isBusiness();
    const bool unlimited = m_account.isUnlimited();
    // The upgrade item is offered to limited accounts that are not business ones and to business
    // accounts with role 1. It is taken out for role 2 with a limit and for unlimited accounts
    // that are not business ones. A business account outside these cases leaves the menu as it
    // was.
    if (!unlimited && !business) {
        if (!menuHas(it.upgrade))
            placeBefore(it.upgrade, it.about);
    } else if (business && m_account.businessRole == 2 && !unlimited) {
        removeFromMenu(it.upgrade);
    } else if (business && m_account.businessRole == 1) {
        it.business->setText(tr_("Open %1 business settings...").arg(m_account.businessName));
        // placeBefore moves an item that is already there, so repeated account news does not
        // double it. The result reads business, upgrade, about.
        placeBefore(it.business, it.about);
        placeBefore(it.upgrade, it.about);
    } else if (unlimited && !business) {
        removeFromMenu(it.upgrade);
    }
}

void YWSystemTray::BlockStateUpdated(std::shared_ptr<YSync::BlockState> state)
{
    // Null counts as nothing blocked, which keeps m_blockState fit for blockText to read.
    if (!state)
        state = std::make_shared<YSync::BlockState>();
    // Taken before the old state is replaced, so that the log notes only the change between
    // blocked and not blocked.
    const bool wasEmpty = !m_blockState || m_blockState->isEmpty();
    m_blockState = state;
    if (state->isEmpty() && !wasEmpty)
        YLOG_INFO(logger(), "SyncState Resolved");
    else if (!state->isEmpty() && wasEmpty)
        YLOG_INFO(logger(), "SyncState Problem");
    checkAndChange();
}

void YWSystemTray::setErrorModel(UploadErrorModel *model)
{
    m_errorModel = model;
    // Null is allowed and takes the model away: modelsHaveRows and problemStatus check for it.
    if (model)
        connect(model, &UploadErrorModel::errors_updated, this, [this] { checkAndChange(); });
}

void YWSystemTray::setTransformModel(transformmodel *model)
{
    m_transformModel = model;
    if (!model)
        return;
    // The model announces its rows with row signals; each is a new state.
    auto again = [this] { QMetaObject::invokeMethod(this, "checkAndChange", Qt::QueuedConnection); };
    // The call is queued, so the tray counts the rows after the model has finished its change. It
    // goes by name, so checkAndChange must remain a slot or invokable under that name and without
    // arguments.
    connect(model, &QAbstractItemModel::layoutChanged, this, again);
    connect(model, &QAbstractItemModel::rowsInserted, this, again);
    connect(model, &QAbstractItemModel::rowsRemoved, this, again);
    connect(model, &QAbstractItemModel::modelReset, this, again);
}

void YWSystemTray::setBusyMode(int modeValue)
{
    // Stored first, because checkAndChange at the end reads it to decide whether an offline or
    // scanning text may replace the one set here.
    m_busyMode = modeValue;
    Items &it = *m_items;
    auto items = [&](bool pause, bool quit) {
        it.pause->setEnabled(pause);
        it.quit->setEnabled(quit);
    };
    switch (modeValue) {
    case Connecting:
        items(false, true);
        it.uploadLine->setText(tr_("Connecting..."));
        it.pause->setText(tr_("Starting..."));
        break;
    case Running:
        items(true, true);
        it.pause->setText(tr_("ywsystray.disconnect"));
        break;
    case Pausing:
        // Neither pause nor quit can be clicked in the middle of a change. They come back with a
        // later mode that enables them.
        items(false, false);
        status(tr_("Disconnecting..."));
        it.pause->setText(tr_("Pausing..."));
        break;
    case PausedStart:
        items(true, true);
        it.pause->setText(tr_("ywsystray.connect"));
        break;
    case Resuming:
        items(false, false);
        status(tr_("Connecting..."));
        it.pause->setText(tr_("Resuming..."));
        break;
    case QuittingDisconnect:
        items(false, false);
        m_animation.stop();
        setIconKind(ErrorIcon);
        emitIdle(false);
        status(tr_("Disconnecting..."));
        it.pause->setText(tr_("Quitting..."));
        break;
    case Quitting:
        items(false, false);
        it.pause->setText(tr_("Quitting..."));
        break;
    case NetworkDown:
        // Leaves the pause item's text as the mode before set it, so the item still names the
        // action that applies.
        items(true, true);
        break;
    default:
        // An unknown value changes no item but is still stored. Below 0 or above 5, checkAndChange
        // lets the offline and scanning texts through as it does in Running.
        break;
    }
    checkAndChange();
}

void YWSystemTray::startupModeChanged(StartupMode m)
{
    // These texts go through status, so they stay unseen before setup is completed, are held
    // during a transfer, and last only until the next state is shown.
    switch (int(m)) {
    case 1:
        status(tr_("Patching client..."));
        break;
    case 2:
        status(tr_("Performing maintannce..."));
        break;
    case 5:
        status(tr_("Downloading update..."));
        break;
    case 6:
        YLOG_INFO(logger(), "hooking into ynote");
        hookPhotoShares();
        checkAndChange();
        break;
    default:
        break;
    }
    // status does not renew the tool tip, so it is done here for the texts set above.
    rebuildToolTip();
}

void YWSystemTray::hookPhotoShares()
{
    if (!m_note)
        m_note = YNote::instance();
    if (!m_note)
        return;
    // This startup mode can be reported more than once. Removing the earlier listener keeps one
    // share from giving several messages.
    if (m_photoListener >= 0)
        m_note->remove(m_photoListener);
    QPointer<YWSystemTray> self(this);
    m_photoListener = m_note->add_event_listener(
        [self](std::shared_ptr<YNote::YNotification> n) {
            if (!n || n->type() != 4)
                return;
            // Brings the work into the tray's own thread, whichever thread the listener is called
            // in. It may run later, so self is checked when it does.
            QMetaObject::invokeMethod(self, [self, n] {
                if (!self)
                    return;
                const QString text = n->localizedMessage(YWSettings::instance()->language());
                const QString address =
                    self->m_links.link(YelvoLinks::PhotosHost) + QStringLiteral("/share/") + n->shareUri();
                // The click handler holds its own copy of the address and so does not need the
                // notification, or the tray's links, when the balloon is clicked.
                Yelvo::TrayMessage message(WhiteLabel::instance()->photosProductName(), text, [address] {
                    YLOG_INFO(logger(), "Opening url %1", address);
                    const QUrl url(address);
                    // Here the treatment only decides between opening and refusing. The address
                    // goes to the desktop as it is, without a token even if it could have one.
                    if (traylinks::treatment(url, YelvoLinks()) != traylinks::Treatment::Refused)
                        QDesktopServices::openUrl(url);
                });
                self->NewTrayMessage(message);
            });
        },
        this);
}

// ---- transfers ----

void YWSystemTray::uploadProgress(Count completed, Count total, qint64)
{
    // Keeps what is left and not what is done: 4 of 10 files and 200 of 500 bytes leave 6 files
    // and 300 bytes. Bytes do not go below zero; the file count may, and pushBytes then treats it
    // like zero.
    m_uploadRemaining = Count(total.files - completed.files, qMax<qint64>(0, total.bytes - completed.bytes));
    m_uploadBytes = m_uploadRemaining.bytes;
    pushBytes();
}

void YWSystemTray::downloadProgress(Count completed, Count total, qint64)
{
    m_downloadRemaining = Count(total.files - completed.files, qMax<qint64>(0, total.bytes - completed.bytes));
    m_downloadBytes = m_downloadRemaining.bytes;
    pushBytes();
}

void YWSystemTray::pushBytes()
{
    // The file count decides whether a transfer runs, and not the bytes, so files without content
    // still count.
    m_uploading = m_uploadRemaining.files > 0;
    m_downloading = m_downloadRemaining.files > 0;
    pushTransferring();
    checkAndChange();
}

void YWSystemTray::updateBytes(qint64 up, qint64 down)
{
    // Progress can still arrive after a pause. The counts are zeroed and no transfer line is
    // brought back.
    if (m_paused) {
        m_uploadBytes = 0;
        m_downloadBytes = 0;
        return;
    }
    m_uploadBytes = up;
    m_downloadBytes = down;
    Items &it = *m_items;
    if (isTransferring()) {
        // Tells checkAndChange that a status text has to be put back once the transfers end.
        m_transferLinesShown = true;
        const QAction *anchor = menuHas(it.pause) ? it.pause : it.settings;
        if (m_uploading && m_downloading) {
            // With both running, the status line carries the download and the upload line stands
            // below it: the upload goes in front of the pause item, and a missing status line in
            // front of the upload line.
            if (!m_uploadShown || !menuHas(it.uploadLine))
                placeBefore(it.uploadLine, const_cast<QAction *>(anchor));
            if (!m_statusShown || !menuHas(it.statusLine))
                placeBefore(it.statusLine, it.uploadLine);
            m_uploadShown = m_statusShown = true;
            it.statusLine->setText(tr_("Downloading: %1").arg(format_size(down)));
            it.uploadLine->setText(tr_("Uploading: %1").arg(format_size(up)));
        } else if (m_downloading) {
            // A download alone needs only the status line, so an upload line left over from before
            // goes.
            if (m_uploadShown) {
                removeFromMenu(it.uploadLine);
                m_uploadShown = false;
            }
            if (!m_statusShown || !menuHas(it.statusLine))
                placeBefore(it.statusLine, const_cast<QAction *>(anchor));
            m_statusShown = true;
            it.statusLine->setText(tr_("Downloading: %1").arg(format_size(down)));
        } else {
            // An upload alone swaps the lines: the status line leaves the menu, and status puts it
            // back later.
            if (m_statusShown) {
                removeFromMenu(it.statusLine);
                m_statusShown = false;
            }
            if (!m_uploadShown || !menuHas(it.uploadLine))
                placeBefore(it.uploadLine, const_cast<QAction *>(anchor));
            m_uploadShown = true;
            it.uploadLine->setText(tr_("Uploading: %1").arg(format_size(up)));
        }
    } else if (m_synching) {
        status(tr_("Synching"));
    }
    // problemStatus may have left the line clickable, and a click on a byte count must not open
    // its window.
    it.statusLine->setEnabled(false);
    rebuildToolTip();
}

// ---- other slots ----

void YWSystemTray::changeLanguage(QString)
{
    YLOG_INFO(logger(), "updating language");
    applyMenuTexts();
    checkAndChange();
    YLOG_INFO(logger(), "updated language");
}

void YWSystemTray::TaskBarCreated()
{
    YLOG_INFO(logger(), "Windows explorer crashed or restarted. Show tray icon again");
    // The new host knows nothing of the icon: register it again.
    if (isVisible())
        hide();
    setVisible(true);
}

void YWSystemTray::NewTrayMessage(Yelvo::TrayMessage message)
{
    // Replaced with each balloon, also by an empty action, so that a click does not run what
    // belonged to an earlier one. showSystemTrayMessage clears it for the same reason.
    m_lastBalloonClick = message.onClick;
    showMessage(message.title, message.text, QSystemTrayIcon::Information, 10000);
}

void YWSystemTray::showSystemTrayMessage(QString title, QString message, QString)
{
    m_lastBalloonClick = nullptr;
    showMessage(title, message, QSystemTrayIcon::Information, 10000);
}

void YWSystemTray::DisplayCommandError(Error error)
{
    YLOG_INFO(logger(), "Got component error %1", error.message());
}

void YWSystemTray::trayMessageClicked()
{
    // The click acts on the balloon shown last.
    if (m_lastBalloonClick) {
        // Copied before the call, because the action may show a new balloon and so replace
        // m_lastBalloonClick while it is still running.
        auto action = m_lastBalloonClick;
        action();
    }
}

void YWSystemTray::closeLogViewer() {}

void YWSystemTray::onTrayContextMenuHide() {}

void YWSystemTray::DebugShareDirChanged(QString) {}

YelvoLinks YWSystemTray::links() const
{
    return m_links;
}

// ---- links and pages ----

void YWSystemTray::receiveLinks(YelvoLinks links)
{
    // A failed answer leaves the links already held untouched, and a retry is planned only while
    // no good set has ever come.
    if (links.ok) {
        m_links = links;
        m_linksEverValid = true;
        Items &it = *m_items;
        struct Help
        {
            int kind;
            QAction **item;
            void (YWSystemTray::*slot)();
        };
        const Help helps[] = {{YelvoLinks::Facebook, &it.facebook, &YWSystemTray::openFacebook},
                              {YelvoLinks::Faq, &it.faq, &YWSystemTray::openFaq},
                              {YelvoLinks::Forum, &it.forum, &YWSystemTray::openForum},
                              {YelvoLinks::Support, &it.support, &YWSystemTray::openSupportLink}};
        for (const Help &h : helps) {
            // Each help item is made once, when its address first appears. Later sets need no new
            // item, since the slots read the address from m_links at the time of the click.
            if (links.link(h.kind).isEmpty() || *h.item)
                continue;
            *h.item = new QAction(this);
            connect(*h.item, &QAction::triggered, this, h.slot);
            it.help->addAction(*h.item);
        }
        if (!links.link(YelvoLinks::HomePage).isEmpty())
            it.website->setEnabled(true);
        // Gives the items just made their texts.
        applyMenuTexts();
    } else if (!m_linksEverValid) {
        YLOG_INFO(logger(), "invalid links returned. Queuing retry in 30s");
        // Another failed answer plans the next try, so this goes on until one succeeds. A try that
        // falls due while the client is paused is dropped.
        QTimer::singleShot(LinksRetryMs, this, [this] {
            if (!m_paused)
                emit requestLinks();
        });
    }
}

void YWSystemTray::openDirect(const QString &what, const QString &address)
{
    const QUrl url(address);
    // The tests run from left to right, so the desktop is asked only for an address that is
    // neither empty nor refused. Help pages opened this way get no token and do not pass through
    // the redirect page.
    if (address.isEmpty() || traylinks::treatment(url, m_links) == traylinks::Treatment::Refused ||
        !QDesktopServices::openUrl(url)) {
        YLOG_INFO(logger(), "Failed to open: %1 (%2)", address, what);
        return;
    }
    YLOG_INFO(logger(), "Opened: %1", address);
}

void YWSystemTray::openFacebook()
{
    openDirect(QStringLiteral("facebook"), m_links.link(YelvoLinks::Facebook));
}

void YWSystemTray::openFaq()
{
    openDirect(QStringLiteral("faq"), m_links.link(YelvoLinks::Faq));
}

void YWSystemTray::openForum()
{
    openDirect(QStringLiteral("forum"), m_links.link(YelvoLinks::Forum));
}

void YWSystemTray::openSupportLink()
{
    openDirect(QStringLiteral("support"), m_links.link(YelvoLinks::Support));
}

void YWSystemTray::openSyncFolder()
{
    // fromLocalFile encodes characters such as "#", which a QUrl made from the bare path would
    // take as the start of a fragment.
    const QUrl url = QUrl::fromLocalFile(YWSettings::instance()->syncLocalLocation());
    YLOG_INFO(logger(), "Opening %1", url.toString());
    QDesktopServices::openUrl(url);
}

void YWSystemTray::showLogViewer()
{
    const QUrl url = QUrl::fromLocalFile(YWSettings::instance()->appDir() + QStringLiteral("/log/"));
    if (QDesktopServices::openUrl(url))
        YLOG_INFO(logger(), "Opened log file location %1", url.toString());
    else
        YLOG_INFO(logger(), "Failed to open log file location %1", url.toString());
}

void YWSystemTray::openPlain(const QUrl &url)
{
    // The common way out for pages, despite its name also for those that need a token: these wait
    // in m_requests until one arrives, while plain ones open at once. A refused address ends here
    // without a page.
    switch (traylinks::treatment(url, m_links)) {
    case traylinks::Treatment::WithToken:
        m_requests.addRequest(url);
        break;
    case traylinks::Treatment::Plain:
        YLOG_INFO(logger(), "this request needs no token %1", url.toString(QUrl::RemoveQuery));
        openUrlViaRedirectPage(url, product());
        break;
    case traylinks::Treatment::Refused:
        break;
    }
}

void YWSystemTray::loginActionClicked()
{
    openPlain(QUrl(traylinks::serviceWebHost(m_links).toString() + QStringLiteral("/login")));
}

void YWSystemTray::openBusinessSettingsSlot()
{
    openPlain(QUrl(traylinks::serviceWebHost(m_links).toString() + QStringLiteral("/biz/dashboard")));
}

void YWSystemTray::openUpgrade()
{
    const QString link = m_links.link(YelvoLinks::Upgrade);
    // This page has no address to fall back on, so a click before the links have come only leaves
    // a log line.
    if (link.isEmpty()) {
        YLOG_INFO(logger(), "No upgrade page known yet");
        return;
    }
    openPlain(QUrl(link));
}

void YWSystemTray::openCode()
{
    openPlain(QUrl(tr_("systray.codeLink %1").arg(WhiteLabel::instance()->codeUrl())));
}

void YWSystemTray::openUrl(QString url)
{
    QString text = url;
    // A remote path such as "/user1/docs/a.txt" splits into "", "user1", "docs" and "a.txt", so
    // part 1 is compared with the user's name, ignoring case. On a match it becomes the web host
    // followed by "/web/openRemote/user1/docs/a.txt". Any other text is passed on unchanged, and
    // its treatment decides.
    if (!text.startsWith(QLatin1String("http")) && text.contains(QLatin1Char('/'))) {
        const QStringList parts = text.split(QLatin1Char('/'));
        const QString user = YWSettings::instance()->uname().toLower();
        if (parts.size() > 1 && !user.isEmpty() && parts.at(1).compare(user, Qt::CaseInsensitive) == 0)
            text = traylinks::serviceWebHost(m_links).toString() + QStringLiteral("/web/openRemote") + text;
    }
    openPlain(QUrl(text));
}

void YWSystemTray::openUrl(QUrl url)
{
    // Mail addresses go straight to the desktop's mail program and not through the redirect page.
    if (url.scheme() == QLatin1String("mailto")) {
        QDesktopServices::openUrl(url);
        return;
    }
    openPlain(url);
}

void YWSystemTray::StartTrayRequest(QUrl url)
{
    openPlain(url);
}

// ---- menu actions ----

void YWSystemTray::quit_slot()
{
    // The items are switched off before the signal goes out, so a second click cannot ask to quit
    // again while the client is shutting down.
    m_items->website->setEnabled(false);
    m_items->share->setEnabled(false);
    m_items->quit->setText(tr_("Quitting... Please wait"));
    m_items->quit->setEnabled(false);
    emit quit();
}

void YWSystemTray::pausedActionTriggered()
{
    // Under a breach lock a click on the item does nothing, so the lock cannot be left by
    // resuming.
    if (Yelvo::ApplicationState::instance() && Yelvo::ApplicationState::currentError().isBreachLock())
        return;
    // Only asks for the change, and the same signal serves pausing and resuming. m_paused follows
    // when ApplicationPaused or ApplicationResumed comes back.
    emit paused();
}

void YWSystemTray::openOnDblClick(QSystemTrayIcon::ActivationReason reason)
{
    // The double click does what the settings item does, so it also follows that item's enabled
    // state.
    if (reason == QSystemTrayIcon::DoubleClick && m_items->settings->isEnabled())
        emit showMainGui();
}

void YWSystemTray::TrayShareTriggered()
{
    const QString root = YWSettings::instance()->syncLocalLocation();
    prompt::FolderQuestion question;
    question.title = tr_("Choose a folder to share");
    question.startFolder = root;
    QString path = prompt::askFolder(question);
    if (path.isEmpty())
        return;
    // The path is put into one form before the comparison and the signal: "C:\Sync\Docs\" becomes
    // "C:/Sync/Docs". The length check in the loop keeps a lone "/" from becoming empty.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // Without a sync folder set there is nothing to share from, so any choice then ends in the
    // warning below.
    if (!root.isEmpty() && FileSystem::IsSubPath(root, path)) {
        YLOG_INFO(logger(), "share init from tray: %1", path);
        emit GotShareCommand(path);
        return;
    }
    prompt::Message box;
    box.icon = prompt::Icon::Warning;
    box.title = product();
    box.text = tr_("Invalid folder");
    box.informativeText = tr_("You can only share subfolders of your %1 folder").arg(product());
    prompt::ask(box);
}
