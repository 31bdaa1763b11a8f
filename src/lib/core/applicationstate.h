#pragma once

#include "error.h"

#include <QDebug>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

namespace Yelvo {

// The account as the service last described it. The file-service client
// fills it from its user record (Yftp::updateAccountInfo) and reads the
// record back (Yftp::accountUser); the state hub only carries it. It is
// broadcast to every listener, so it holds no secret: components that sign
// in ask the sign-in library.
struct AccountInfo
{
    QVariant user;         // the last account record received (a Yftp::User)
    bool filled = false;   // not used by the state hub itself
    bool received = false; // set by the code that publishes information read from the service
    QString userName;
    QVariantList devices;  // the account's devices (each a Yftp::Device)
    QString deviceName;
    qint64 capacity = 0;   // bytes; -1 unlimited, 0 when the service gave none
    qint64 usage = 0;
    bool readLocked = false;
    bool writeLocked = false;
    Error lockError;
    int maxDevices = 0;
    int maxDevicesAgain = 0;
    int businessRole = 0;  // 0 none, 1 administrator, 2 user
    QString businessName;
    int counter = 0;
    bool quotaWriteLocked = false;

    bool isUnlimited() const { return capacity == -1; }
    bool isFull() const;
    bool isBusiness() const { return businessRole != 0; }
    bool isUpgradable() const { return received && counter == 0; }
};

// A notice for the tray. Each message made gets the next id of a
// process-wide counter that starts at 12345.
struct TrayMessage
{
    TrayMessage() = default;
    TrayMessage(const QString &title, const QString &text, std::function<void()> onClick = {});

    QString title;
    QString text;
    QString extra1;
    QString extra2;
    QString id;
    std::function<void()> onClick;
};

// The content of the dialog that explains an account lock.
struct AccountLockNotice
{
    struct Button
    {
        QString link; // the web address the button opens; empty for a button that only closes
        QString label;
        std::function<void()> action;
    };

    QString title;
    QString heading;
    QString text;
    QList<Button> buttons;
    bool valid = false;
};

// The process-wide state: connected, account locked, paused and syncing
// bits, the latest account information, and tray notices. Setters may be
// called from any thread; every change reaches the listeners as a queued
// signal in the object's own thread.
class ApplicationState : public QObject
{
    Q_OBJECT

public:
    static constexpr quint64 FlagSynching = 0x40;
    static constexpr quint64 FlagNetConnected = 0x80;
    static constexpr quint64 FlagAccountLocked = 0x100;
    static constexpr quint64 FlagPaused = 0x200;

    // The web-link kinds the lock notices use.
    enum LinkKind { SupportLink = 1, UpgradeLink = 2, ChangeCreditCardLink = 8, SupportEmail = 12 };
    using Links = QHash<int, QString>;

    explicit ApplicationState(QObject *parent = nullptr);
    ~ApplicationState() override;

    static ApplicationState *instance();

    static bool setNetConnected(bool connected);
    static bool setAccountLocked(bool locked);
    static bool setSynching(bool synching);
    static bool publishAccountInfo(const AccountInfo &info);

    static AccountInfo accountInfo();
    static Error currentError();
    static bool isWriteLocked();
    static bool isNetConnected();
    static bool isPaused();
    static bool isAccountLocked();
    static bool isSynching();

    static bool postTrayMessage(const TrayMessage &message);
    // The one-line account summary for labels and tool tips; an empty name
    // stands for the stored user name.
    static QString accountText(const QString &name);

    // The lock notice for an error code, with the links of the registered
    // link source (the tray's). Not valid for codes without a notice.
    static AccountLockNotice accountLockNotice(const Error &error);
    // The same with addresses from `links` (kind -> address).
    static AccountLockNotice accountLockNotice(const Error &error, const Links &links);
    // The name the main window uses for accountLockNotice(error).
    static AccountLockNotice showAccountLockedMessage(const Error &error) { return accountLockNotice(error); }
    static void setLinkSource(std::function<Links()> source);

    static bool setup_completed();

signals:
    void DeviceDeleted();
    void NewTrayMessage(Yelvo::TrayMessage message);
    void SetupCompleted();
    void AccountInfoChanged(Yelvo::AccountInfo info);
    void AccountLocked();
    void AccountUnlocked();
    void ApplicationPaused();
    void ApplicationResumed();
    void NetConnected();
    void NetDisconnected();
    void MountpointCountChanged(int count);
    void StoppedSynching();
    void StartedSynching();

public slots:
    void DeviceNameChanged(QString devicename);

private slots:
    void setPaused(bool paused);
    void _SetupCompleted();

private:
    static bool changeFlags(quint64 mask, bool set);
    static bool setFlag(quint64 mask, bool set, const char *onSignal, const char *offSignal);
    void queue(const char *signal);

    quint64 m_flags = 0;
    AccountInfo m_info;
};

QDebug operator<<(QDebug debug, const AccountInfo &info);

} // namespace Yelvo

Q_DECLARE_METATYPE(Yelvo::AccountInfo)
Q_DECLARE_METATYPE(Yelvo::TrayMessage)
