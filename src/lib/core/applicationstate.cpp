/*
 * Holds the process-wide application state: a set of flags and the latest account information,
 * both kept in a single registered instance behind one mutex. Setters change the state and post a
 * signal while holding that mutex, and the event loop delivers it afterwards; getters take the
 * same mutex and fall back to a default when no instance exists. From this state the code also
 * builds the account status line, and from an error code the notice shown for a locked account.
 * Tray messages pass through here too, subject to a user setting. The links used in notices come
 * from a replaceable callback with a mutex of its own.
 */
#include "applicationstate.h"

#include "requestcontext.h"
#include "utils.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QMutex>
#include <QMutexLocker>

#include <log4cxx/logger.h>

#include <atomic>

namespace Yelvo {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YApp");

// Guards the instance pointer, the flags and the account information.
// Signals are posted under it but always delivered after it is released.
QMutex stateMutex;
ApplicationState *stateInstance = nullptr;

std::atomic<int> trayMessageCounter{12345};

QMutex linkSourceMutex;
std::function<ApplicationState::Links()> linkSource;

} // namespace

// A capacity of -1 or 0 never counts as full through usage; only the quota lock does then. With
// capacity 100, usage 99 is not full and usage 100 is.
bool AccountInfo::isFull() const
{
    return quotaWriteLocked || (capacity != -1 && capacity != 0 && usage >= capacity);
}

// fetch_add returns the value before the increment, so the first message gets id "12345" and the
// next "12346". The counter is atomic, so messages built in different threads still get different
// ids.
TrayMessage::TrayMessage(const QString &title, const QString &text, std::function<void()> onClick)
    : title(title), text(text), id(QString::number(trayMessageCounter.fetch_add(1))), onClick(std::move(onClick))
{
}

ApplicationState::ApplicationState(QObject *parent) : QObject(parent)
{
    {
        QMutexLocker lock(&stateMutex);
        // A second object stays unregistered: it returns before connecting to the settings, and
        // the first one remains the instance.
        if (stateInstance) {
            LOG4CXX_ERROR(logger, "Already initialized");
            return;
        }
        stateInstance = this;
    }
    // Queued delivery copies its arguments by type name, so both types must be registered under
    // exactly the names used in Q_ARG below.
    qRegisterMetaType<Yelvo::AccountInfo>("Yelvo::AccountInfo");
    qRegisterMetaType<Yelvo::TrayMessage>("Yelvo::TrayMessage");
    YWSettings *settings = YWSettings::instance();
    const bool paused = settings->isPaused();
    {
        // The initial pause is written straight into the flags, so starting paused posts no
        // ApplicationPaused; listeners have to ask isPaused for the starting value.
        QMutexLocker lock(&stateMutex);
        if (paused)
            m_flags |= FlagPaused;
    }
    connect(settings, &YWSettings::setupComplete, this, &ApplicationState::_SetupCompleted);
    connect(settings, &YWSettings::pausedChanged, this, &ApplicationState::setPaused);
}

ApplicationState::~ApplicationState()
{
    QMutexLocker lock(&stateMutex);
    // An object that was refused registration must not clear the pointer to the real instance when
    // it goes.
    if (stateInstance == this)
        stateInstance = nullptr;
}

ApplicationState *ApplicationState::instance()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance;
}

// Returns whether the flag really changed, which callers use to avoid posting repeated signals.
// The caller must hold stateMutex and have checked stateInstance. The mask should be a single bit:
// with two bits, one of them being set already would make a set request return false and leave the
// other unset.
bool ApplicationState::changeFlags(quint64 mask, bool set)
{
    quint64 &flags = stateInstance->m_flags;
    if (set) {
        if (flags & mask)
            return false;
        flags |= mask;
        return true;
    }
    if (!(flags & mask))
        return false;
    flags &= ~mask;
    return true;
}

// The signal is looked up by name at run time, so a misspelt or renamed signal still compiles but
// is not delivered. The queued connection makes this callable with stateMutex held, as no listener
// runs inside the call.
void ApplicationState::queue(const char *signal)
{
    QMetaObject::invokeMethod(this, signal, Qt::QueuedConnection);
}

bool ApplicationState::setFlag(quint64 mask, bool set, const char *onSignal, const char *offSignal)
{
    // The signal is posted while the mutex is held so that listeners see the
    // changes in the order they were made; it is delivered only later, from
    // the event loop, never while the mutex is held.
    QMutexLocker lock(&stateMutex);
    if (!stateInstance)
        return false;
    // Setting a flag to the value it already has posts nothing but still returns true; false means
    // there is no instance. Two calls of setNetConnected(true) in a row therefore give one
    // NetConnected.
    if (changeFlags(mask, set))
        stateInstance->queue(set ? onSignal : offSignal);
    return true;
}

bool ApplicationState::setNetConnected(bool connected)
{
    return setFlag(FlagNetConnected, connected, "NetConnected", "NetDisconnected");
}

bool ApplicationState::setAccountLocked(bool locked)
{
    return setFlag(FlagAccountLocked, locked, "AccountLocked", "AccountUnlocked");
}

bool ApplicationState::setSynching(bool synching)
{
    return setFlag(FlagSynching, synching, "StartedSynching", "StoppedSynching");
}

void ApplicationState::setPaused(bool paused)
{
    QMutexLocker lock(&stateMutex);
    if (stateInstance != this || !changeFlags(FlagPaused, paused))
        return;
    // Pausing also drops the connection flag, and listeners get NetDisconnected ahead of
    // ApplicationPaused. Resuming does not restore the flag; that takes a new
    // setNetConnected(true).
    if (paused && changeFlags(FlagNetConnected, false))
        queue("NetDisconnected");
    queue(paused ? "ApplicationPaused" : "ApplicationResumed");
}

void ApplicationState::_SetupCompleted()
{
    emit SetupCompleted();
}

void ApplicationState::DeviceNameChanged(QString devicename)
{
    // Only the device name is replaced; the client id and sid are read back and passed on
    // unchanged.
    const ClientRequestContext current = clientRequestContext();
    setClientIdentity(current.clientId, current.sid, devicename);
}

bool ApplicationState::publishAccountInfo(const AccountInfo &info)
{
    QMutexLocker lock(&stateMutex);
    if (!stateInstance)
        return false;
    // Storing and posting happen under one lock, so signals arrive in the order of the stored
    // values. Each signal carries its own copy, so a slow listener may receive information older
    // than what accountInfo returns. Unchanged information is posted again as well.
    stateInstance->m_info = info;
    QMetaObject::invokeMethod(stateInstance, "AccountInfoChanged", Qt::QueuedConnection,
                              Q_ARG(Yelvo::AccountInfo, info));
    return true;
}

AccountInfo ApplicationState::accountInfo()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance ? stateInstance->m_info : AccountInfo();
}

Error ApplicationState::currentError()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance ? stateInstance->m_info.lockError : Error();
}

bool ApplicationState::isWriteLocked()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance && stateInstance->m_info.writeLocked;
}

bool ApplicationState::isNetConnected()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance && (stateInstance->m_flags & FlagNetConnected);
}

bool ApplicationState::isPaused()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance && (stateInstance->m_flags & FlagPaused);
}

bool ApplicationState::isAccountLocked()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance && (stateInstance->m_flags & FlagAccountLocked);
}

bool ApplicationState::isSynching()
{
    QMutexLocker lock(&stateMutex);
    return stateInstance && (stateInstance->m_flags & FlagSynching);
}

bool ApplicationState::postTrayMessage(const TrayMessage &message)
{
    ApplicationState *state = instance();
    if (!state)
        return false;
    if (!YWSettings::instance()->notifyOnCompletedTransfer()) {
        LOG4CXX_TRACE(logger, QStringLiteral("Not showing %1 - %2").arg(message.title, message.text).toStdString());
        return false;
    }
    LOG4CXX_INFO(logger, QStringLiteral("Notification %1 - %2").arg(message.title, message.text).toStdString());
    // With AutoConnection a caller in the instance's own thread runs the listeners before this
    // returns, while other threads queue the message. stateMutex must not be held here: a listener
    // calling one of the getters would lock it a second time and hang.
    QMetaObject::invokeMethod(state, "NewTrayMessage", Qt::AutoConnection, Q_ARG(Yelvo::TrayMessage, message));
    return true;
}

QString ApplicationState::accountText(const QString &name)
{
    if (!instance())
        return {};
    const QString user = name.isEmpty() ? YWSettings::instance()->uname() : name;
    AccountInfo info;
    bool paused = false;
    {
        // The state is copied under the lock and formatted after it is released. The instance is
        // checked again because it may have gone since the first check.
        QMutexLocker lock(&stateMutex);
        if (!stateInstance)
            return {};
        info = stateInstance->m_info;
        paused = stateInstance->m_flags & FlagPaused;
    }
    // The order of the cases decides the text: missing information comes first, then the write
    // lock, which hides a pause. The capacity appears only when not paused and not -1, so a paused
    // account with a capacity still shows just its usage.
    if (!info.received || info.counter != 0)
        return paused ? tr("Paused") : tr("Connecting to server...");
    if (info.writeLocked)
        return tr("Account: %1 | %2 used ( account locked )").arg(user, format_size(info.usage));
    if (!paused && info.capacity != -1)
        return tr("Account: %1 | %2 of %3 used |").arg(user, format_size(info.usage), format_size(info.capacity));
    if (!paused)
        return tr("Account: %1 | %2 used").arg(user, format_size(info.usage));
    return tr("(Paused)Account: %1 | %2 used").arg(user, format_size(info.usage));
}

AccountLockNotice ApplicationState::accountLockNotice(const Error &error, const Links &links)
{
    const QString product = WhiteLabel::instance()->productName();
    AccountLockNotice notice;
    // A link kind absent from the map gives a button with an empty target, the same as a close
    // button has.
    const auto linkButton = [&](const QString &label, int kind) {
        return AccountLockNotice::Button{links.value(kind), label, {}};
    };
    const auto closeButton = [](const QString &label) { return AccountLockNotice::Button{QString(), label, {}}; };

    switch (error.code()) {
    case Error::WritePaymentLock:
        notice.heading = tr("We’re unable to renew your subscription and you’re no longer able to upload new files");
        notice.text = tr("There’s a problem with your payment card and we’re unable to renew your subscription. "
                         "Your account is now locked and you’re not able to upload any new files.\n\n"
                         "Update your billing information and register a new payment card to unlock your account "
                         "and continue your %1 subscription.")
                          .arg(product);
        notice.buttons = {linkButton(tr("Change payment card"), UpgradeLink), closeButton(tr("Not now"))};
        break;
    case Error::WriteExpireLock:
        notice.heading = tr("Your subscription has expired and you're no longer able to upload new files");
        notice.text = tr("Your subscription has expired. Your account is locked and you’re not able to upload any "
                         "new files.\n\nUpgrade your subscription and register a payment card to unlock your "
                         "account and continue your %1 subscription.")
                          .arg(product);
        notice.buttons = {linkButton(tr("Register payment card"), ChangeCreditCardLink), closeButton(tr("Not now"))};
        break;
    case Error::WriteBusinessLock:
        notice.heading =
            tr("Your %1 business account is full and you are no longer able to upload new files").arg(product);
        notice.text = tr("Your %1 business account is full and you are no longer able to upload new files. "
                         "Please contact your %1 business account administrator.")
                          .arg(product);
        notice.buttons = {closeButton(tr("Close"))};
        break;
    case Error::WriteBreachLock: {
        const QString email = links.value(SupportEmail);
        // The e-mail address is preferred, and the support link is used only when there is none.
        const QString support = email.isEmpty() ? links.value(SupportLink) : QStringLiteral("mailto:") + email;
        notice.heading = tr("Your account is locked due to violation of terms and conditions");
        // The link is escaped because it sits inside a quoted href. Both values go in through a
        // single arg call, so a "%2F" within the link is not mistaken for the marker %2, as it
        // would be with chained calls.
        notice.text = tr("Your account is locked due to violation of terms and conditions. Please contact "
                         "<a href=\"%1\">%2 support</a> for details and how to unlock your account.")
                          .arg(support.toHtmlEscaped(), product);
        notice.buttons = {closeButton(tr("Close"))};
        break;
    }
    case Error::ReadPaymentLock:
        notice.heading = tr("We’re unable to renew your subscription and your account is now locked");
        notice.text = tr("We’re unable to renew your subscription using the registered payment card and your "
                         "account has been locked.\n\nTo access your files and continue your %1 subscription, "
                         "update your billing information and register a new payment card to unlock your account.")
                          .arg(product);
        notice.buttons = {linkButton(tr("Change payment card"), ChangeCreditCardLink), closeButton(tr("Not now"))};
        break;
    case Error::ReadExpireLock:
        notice.heading = tr("Your subscription is expired and your account is now locked.");
        notice.text = tr("Your subscription has expired and your account is locked.\n\nTo access your files and "
                         "continue your %1 subscription, upgrade your subscription and register a payment card to "
                         "unlock your account.")
                          .arg(product);
        notice.buttons = {linkButton(tr("Register payment card"), ChangeCreditCardLink), closeButton(tr("Not now"))};
        break;
    default:
        // Codes without a notice leave here before the title and the valid flag are set.
        return notice;
    }
    notice.title = tr("Your account is locked");
    notice.valid = true;
    return notice;
}

void ApplicationState::setLinkSource(std::function<Links()> source)
{
    QMutexLocker lock(&linkSourceMutex);
    linkSource = std::move(source);
}

AccountLockNotice ApplicationState::accountLockNotice(const Error &error)
{
    std::function<Links()> source;
    {
        QMutexLocker lock(&linkSourceMutex);
        // The callback is copied and then called without the mutex, so it may take its time or
        // even call setLinkSource without deadlock. With no callback set, the notice is built from
        // an empty link map.
        source = linkSource;
    }
    return accountLockNotice(error, source ? source() : Links());
}

bool ApplicationState::setup_completed()
{
    return YWSettings::instance()->isSetupCompleted();
}

QDebug operator<<(QDebug debug, const AccountInfo &info)
{
    // Restores the stream's spacing on return, so nospace does not affect what the caller prints
    // next.
    QDebugStateSaver saver(debug);
    debug.nospace() << "AccountInfo(user: " << info.userName << ", device: " << info.deviceName
                    << ", devices: " << info.devices.size()
                    << ", received: " << info.received << ", capacity: " << info.capacity
                    << ", usage: " << info.usage << ", readLocked: " << info.readLocked
                    << ", writeLocked: " << info.writeLocked << ", lockError: " << info.lockError
                    << ", business: " << info.businessRole << ' ' << info.businessName
                    << ", counter: " << info.counter << ", quotaWriteLocked: " << info.quotaWriteLocked << ')';
    return debug;
}

} // namespace Yelvo
