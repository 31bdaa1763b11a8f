/*
 * Keeps the client's settings in one QSettings store behind a process-wide singleton. A getter
 * locks settingsMutex and goes through read(), which turns the stored value into the key's type or
 * falls back to a default. A setter writes and syncs under the lock, and where it announces the
 * change it emits after the lock is released, so a directly connected slot may call the getters.
 * Methods ending in "Unlocked" and the read() overloads expect the caller to hold the lock.
 * Passwords pass through encryptText() and decryptText(), while the start-up mode and the logging
 * flag live in memory only.
 */
#include "ywsettings.h"

#include "autostart.h"
#include "credentialkeys.h"
#include "crypton.h"
#include "machineid.h"
#include "privatefiles.h"
#include "brand.h"
#include "servicehosts.h"

#include <QCoreApplication>
#include <QThread>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QHash>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

#include <log4cxx/logger.h>

#include <unistd.h>

#ifndef YELVO_BUILD_LOG_LEVEL
// Used when the build defines no level of its own; a level in the settings store takes precedence
// over either.
#define YELVO_BUILD_LOG_LEVEL "DEBUG"
#endif
#ifndef YELVO_BUILD_UPDATE_CHANNEL
// Likewise only the build's fallback: updateChannel() prefers a stored channel.
#define YELVO_BUILD_UPDATE_CHANNEL "2018"
#endif

namespace {

static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Settings");

// Guards the store, its in-memory values and the instance pointer. Not
// recursive: a locked operation only calls unlocked helpers.
QMutex settingsMutex;
// Set by instance() and cleared by the destructor, both under settingsMutex.
YWSettings *settingsInstance = nullptr;

// Each key lists its stored name, its type, its default and the signal setValue() emits for it. An
// empty QVariant() means there is no default, so value() can return an invalid QVariant, whereas
// QVariant(QString()) is valid and reads as an empty text. The names are the storage format:
// changing a letter in one leaves the values users have already saved unread.
const SettingKey KeyProtocol{"network/protocol", QMetaType::QString, QVariant(QStringLiteral("https")), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyPort{"network/port", QMetaType::Int, QVariant(443), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyCtxp{"network/ctxp", QMetaType::QString, QVariant(QStringLiteral("/yfs")), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyHost{"network/host", QMetaType::QString, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyUploadRate{"network/uploadrate", QMetaType::LongLong, QVariant(0LL), SIGNAL(ratesChanged(YWSettings *))};
const SettingKey KeyDownloadRate{"network/downloadrate", QMetaType::LongLong, QVariant(0LL), SIGNAL(downloadRateChanged(qint64))};
const SettingKey KeyMaxUploads{"network/maxuploadthreads", QMetaType::Int, QVariant(2), SIGNAL(maxUploadsChanged(int))};
const SettingKey KeyMaxDownloads{"network/maxdownloadthreads", QMetaType::Int, QVariant(6), SIGNAL(maxDownloadsChanged(int))};
const SettingKey KeyUseProxy{"network/useproxy", QMetaType::Int, QVariant(0), SIGNAL(proxyChanged())};
// The details of the proxy have no change signal; proxyChanged() goes with the "useproxy" key
// above.
const SettingKey KeyProxyHost{"network/proxyhost", QMetaType::QString, QVariant(QString()), nullptr};
const SettingKey KeyProxyPort{"network/proxyport", QMetaType::Int, QVariant(0), nullptr};
const SettingKey KeyUseProxyAuth{"network/useproxyauth", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeyProxyUname{"network/proxyuname", QMetaType::QString, QVariant(QString()), nullptr};
const SettingKey KeyProxyPass{"network/proxypasswd", QMetaType::QString, QVariant(QString()), nullptr};
const SettingKey KeyDownloaderToolTip{"network/showdownloadertooltip", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeyUnderstoodConcurrent{"network/multipletransfersusemoreresourcesok", QMetaType::Bool, QVariant(), nullptr};
const SettingKey KeyAdvancedNetworking{"network/advancedNetworking", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyDisabled{"network/disabled", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyIgnoreSsl{"network/ignoreSSL", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
// The spelling of this name and the next is what the store contains, so it has to stay as it is.
const SettingKey KeyBandwidth{"network/bandwitdh", QMetaType::Int, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyBandwidthDownload{"network/bandwitdhDownload", QMetaType::Int, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyCustomUl{"network/customrate/u", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyCustomDl{"network/customrate/d", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyShouldHash{"network/download/shouldHash", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyNetworkScanInterval{"network/networkscaninterval", QMetaType::Int, QVariant(), nullptr};
const SettingKey KeyUname{"locale/uname", QMetaType::QString, QVariant(QString()), SIGNAL(userInfoChanged(QString,QString))};
const SettingKey KeyPasswd{"locale/passwd", QMetaType::QString, QVariant(QString()), SIGNAL(userInfoChanged(QString,QString))};
const SettingKey KeyDevName{"locale/devname", QMetaType::QString, QVariant(QString()), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeySid{"locale/sid", QMetaType::QString, QVariant(QString()), SIGNAL(settingsChanged(YWSettings *))};
// No default is declared because the fallback is computed at run time: language() passes the
// system's language to read().
const SettingKey KeyLanguage{"locale/language", QMetaType::QString, QVariant(), SIGNAL(languageChanged(QString))};
const SettingKey KeyLogLevel{"loglevel", QMetaType::QString, QVariant(), nullptr};
const SettingKey KeyUpdateChannel{"update/channel", QMetaType::QString, QVariant(), nullptr};
const SettingKey KeySleepManager{"sleepManagerEnabled", QMetaType::Bool, QVariant(true), nullptr};
const SettingKey KeySetupCompleted{"setup/completed", QMetaType::Bool, QVariant(false), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeySetupMinimized{"setup/minimized", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyFoldersCompleted{"folders/completed", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyAppDir{"location/appdir", QMetaType::Int, QVariant(1), nullptr};
// Works together with the next key, which receives the time of the latest pause.
const SettingKey KeyPaused{"ispaused", QMetaType::Bool, QVariant(false), SIGNAL(pausedChanged(bool))};
const SettingKey KeyWhenPaused{"whenpaused", QMetaType::LongLong, QVariant(), nullptr};
const SettingKey KeyIncludeHidden{"includeHidden", QMetaType::Bool, QVariant(false), SIGNAL(includeHiddenChanged(bool))};
const SettingKey KeyNotifyCompleted{"notifyOnCompletedTransfer", QMetaType::Bool, QVariant(true), nullptr};
const SettingKey KeyUseBytes{"useBytes", QMetaType::Bool, QVariant(true), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyLastDownload{"lastDownloadLocation", QMetaType::QString, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyShowDownloadDialog{"shouldShowDownloadDialog", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyEnabled{"enabled", QMetaType::Bool, QVariant(), SIGNAL(disableYelvo(bool))};
const SettingKey KeyRunAtStartup{"runatstartup", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyHasUpdated{"hasUpdated", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyVersionDownloaded{"newVersionDownloaded", QMetaType::Bool, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyToVersion{"toVersion", QMetaType::QString, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyExcludeUpdate{"excludeUpdate", QMetaType::QString, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyClosedTimes{"closedgui/times", QMetaType::Int, QVariant(), SIGNAL(settingsChanged(YWSettings *))};
const SettingKey KeyImageCacheVersion{"imagecache/version", QMetaType::QString, QVariant(), nullptr};
// The two capacity figures are stored as doubles, while the signal on the second carries them as
// whole numbers.
const SettingKey KeyCapacityHas{"capacity/has", QMetaType::Double, QVariant(), nullptr};
const SettingKey KeyCapacityUsed{"capacity/used", QMetaType::Double, QVariant(), SIGNAL(capacityChanged(qint64,qint64))};
const SettingKey KeyPatchApplied{"patch/applied", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeyPatchAppliedAgain{"patch/applied_again", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeyUseScheduledBackup{"ScheduledBackup/useScheduledBackup", QMetaType::Bool, QVariant(false), SIGNAL(useScheduledBackupStateChanged(bool))};
const SettingKey KeyScanIncomplete{"ScheduledBackup/ScanWhenIncompleteSchedule", QMetaType::Int, QVariant(), nullptr};
const SettingKey KeyScanMissedTimes{"ScheduledBackup/ScanWhenMissedXTimes", QMetaType::Int, QVariant(), nullptr};
const SettingKey KeyScanMissingMp{"ScheduledBackup/ScanMissingFolderReappeared", QMetaType::Int, QVariant(), nullptr};
const SettingKey KeyScanNewMp{"ScheduledBackup/ScanNewFolderWhileScheduled", QMetaType::Int, QVariant(), nullptr};
const SettingKey KeyDesktopScaling{"win/use_desktop_scaling", QMetaType::Bool, QVariant(true), nullptr};
// An unset location must stay distinguishable from a stored one, hence no default:
// syncLocalLocation() then falls back to a folder in the user's home.
const SettingKey KeySyncLocation{"sync/local/location", QMetaType::QString, QVariant(), SIGNAL(syncFolderLocationChanged(QString))};
const SettingKey KeySyncSetupCompleted{"sync/setup/completed", QMetaType::Bool, QVariant(false), SIGNAL(syncSetupCompleted())};
const SettingKey KeySyncSetup{"sync/setup", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeySyncEnabled{"sync/enabled", QMetaType::Bool, QVariant(false), nullptr};
const SettingKey KeySyncDbPath{"sync/dbpath", QMetaType::QString, QVariant(), nullptr};
// Prefix of the values set by setUserValue(). Keeping them in one group is what lets
// clearUserValues() drop them together without touching other settings.
const QString UserValueGroup = QStringLiteral("yth");

QString buildLogLevel()
{
    const QString level = QStringLiteral(YELVO_BUILD_LOG_LEVEL);
    // Anything shorter than four characters is replaced: "DEBUG" and "WARN" are kept, while an
    // empty text or "OFF" becomes "INFO".
    return level.size() < 4 ? QStringLiteral("INFO") : level;
}

QString buildUpdateChannel()
{
    const QString channel = QStringLiteral(YELVO_BUILD_UPDATE_CHANNEL);
    // Only an empty definition becomes "release"; the fallback "2018" above is passed through.
    return channel.isEmpty() ? QStringLiteral("release") : channel;
}

QString syncDbPathIn(const QString &appDir)
{
    // The "/db" part has to match the folder that appDirLocation() looks for when it decides where
    // the data lives.
    return appDir + QStringLiteral("/db/dlsq.db");
}

QString appDataPath(YWSettings::AppDataLocationType location)
{
    return location == YWSettings::Local ? local_app_data_path() : roaming_app_data_path();
}

std::unique_ptr<QSettings> organizationStore()
{
    // Opened with an organization but no application name, which in QSettings means the settings
    // shared by all programs of that organization. This is a different store from the one in
    // m_store.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QLatin1String(Brand::OrganizationName));
}

} // namespace

namespace settingkeys {
// A shorthand for this namespace only; it is undefined again after all().
#define YW_SETTINGS_CHANGED SIGNAL(settingsChanged(YWSettings *))
// These keys have external linkage through their namespace, unlike the ones above, so other code
// can pass them to value(), setValue() and storedValue(). A key added here also belongs in all(),
// from which declaredKeys() takes them.
const SettingKey RootBundleFile{"security/rootBundleFile", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey PublicKeyFile{"security/publicKeyFile", QMetaType::QString, QVariant(), nullptr};
const SettingKey PrivateKeyFile{"security/privateKeyFile", QMetaType::QString, QVariant(), nullptr};
const SettingKey PrivateKeyPassphrase{"security/privateKeyPassphrase", QMetaType::QString, QVariant(), nullptr};
const SettingKey LinksApiKey{"security/linksApiKey", QMetaType::QString, QVariant(), nullptr};
const SettingKey StatsApiKey{"security/statsApiKey", QMetaType::QString, QVariant(QLatin1String(Brand::StatsApiKey)), nullptr};
const SettingKey CustomerApiKey{"security/customerApiKey", QMetaType::QString,
                                QVariant(QStringLiteral("Yk4Q8rTz2WmN6vBp0XcL3sHd9FgJ5aUe7RqM")), nullptr};
const SettingKey DiagnosticsApiKey{"security/diagnosticsApiKey", QMetaType::QString,
                                   QVariant(QLatin1String(Brand::DiagnosticsApiKey)), nullptr};
const SettingKey YauthApiHost{"yauth/apihost", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey YauthIdentityHost{"yauth/identityhost", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey YauthLinksApiKey{"yauth/linksapikey", QMetaType::QString, QVariant(), nullptr};
const SettingKey YauthClientSecret{"yauth/clientsecret", QMetaType::QString, QVariant(), nullptr};
const SettingKey HostWeb{"hosts/web", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostFileService{"hosts/fileService", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostDownload{"hosts/download", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostUpload{"hosts/upload", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostTasks{"hosts/tasks", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostApi{"hosts/api", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostDevelopment{"hosts/development", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostUpdate{"hosts/update", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostStats{"hosts/stats", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey HostNotifications{"hosts/notifications", QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
const SettingKey SyncTrashPathLimit{"sync/trashPathLimit", QMetaType::Int, QVariant(0), nullptr};
const SettingKey ShellSocketFolder{"testing/shellSocketFolder", QMetaType::QString, QVariant(), nullptr};
const SettingKey ShellNavigationPane{"shell/navigationPane", QMetaType::Bool, QVariant(true), nullptr};

// Builds the key for one brand's identity host, for example "yauth/identityhost/abc" for the brand
// "abc". The brand is known only at run time, so these keys do not appear in all() or
// declaredKeys().
SettingKey yauthBrandIdentityHost(const QString &brand)
{
    // The name must outlive the key: one interned copy per brand.
    static QMutex namesLock;
    // Entries are never removed or changed, so the pointer handed out stays valid until the
    // program ends. A growing hash may move its QByteArray handles but not the character data they
    // point to.
    static QHash<QString, QByteArray> names;
    // A lock separate from settingsMutex, so a key can be built whether or not the caller holds
    // the settings lock.
    QMutexLocker lock(&namesLock);
    auto it = names.find(brand);
    if (it == names.end())
        it = names.insert(brand, QByteArrayLiteral("yauth/identityhost/") + brand.toUtf8());
    // The key stores a bare pointer into the interned copy; pointing it at a temporary byte array
    // would leave it dangling after the return.
    return SettingKey{it.value().constData(), QMetaType::QString, QVariant(), YW_SETTINGS_CHANGED};
}

QList<SettingKey> all()
{
    return {RootBundleFile, PublicKeyFile, PrivateKeyFile, PrivateKeyPassphrase, LinksApiKey, YauthApiHost,
            YauthIdentityHost, YauthLinksApiKey, YauthClientSecret, HostWeb, HostFileService, HostDownload,
            HostUpload, HostTasks, HostApi, HostDevelopment, StatsApiKey, HostUpdate, HostStats,
            HostNotifications, CustomerApiKey, SyncTrashPathLimit, ShellSocketFolder, DiagnosticsApiKey, ShellNavigationPane};
}
#undef YW_SETTINGS_CHANGED
} // namespace settingkeys

namespace {
// The stored value as the key's type; the default when unset or unreadable as that type.
QVariant converted(const SettingKey &key, QVariant stored)
{
    // An unset key ends here, and the result is itself invalid when the key declares no default.
    if (!stored.isValid())
        return key.defaultValue;
    // A text-based store hands numbers and flags back as text, so "443" is converted to the
    // integer 443, while "abc" for an integer key fails and yields the default. A value that
    // already has the right type, or a key of unknown type, skips the conversion.
    if (key.type != QMetaType::UnknownType && stored.userType() != key.type && !stored.convert(key.type))
        return key.defaultValue;
    return stored;
}
} // namespace

// Joins the keys private to this code with the shared ones, so a new key must be entered by hand
// in one of the two lists. The keys from yauthBrandIdentityHost() are left out.
QList<SettingKey> YWSettings::declaredKeys()
{
    return QList<SettingKey>{KeyProtocol, KeyPort, KeyCtxp, KeyHost, KeyUploadRate, KeyDownloadRate, KeyMaxUploads, KeyMaxDownloads, KeyUseProxy, KeyProxyHost, KeyProxyPort, KeyUseProxyAuth, KeyProxyUname, KeyProxyPass, KeyDownloaderToolTip, KeyUnderstoodConcurrent, KeyAdvancedNetworking, KeyDisabled, KeyIgnoreSsl, KeyBandwidth, KeyBandwidthDownload, KeyCustomUl, KeyCustomDl, KeyShouldHash, KeyNetworkScanInterval, KeyUname, KeyPasswd, KeyDevName, KeySid, KeyLanguage, KeyLogLevel, KeyUpdateChannel, KeySleepManager, KeySetupCompleted, KeySetupMinimized, KeyFoldersCompleted, KeyAppDir, KeyPaused, KeyWhenPaused, KeyIncludeHidden, KeyNotifyCompleted, KeyUseBytes, KeyLastDownload, KeyShowDownloadDialog, KeyEnabled, KeyRunAtStartup, KeyHasUpdated, KeyVersionDownloaded, KeyToVersion, KeyExcludeUpdate, KeyClosedTimes, KeyImageCacheVersion, KeyCapacityHas, KeyCapacityUsed, KeyPatchApplied, KeyPatchAppliedAgain, KeyUseScheduledBackup, KeyScanIncomplete, KeyScanMissedTimes, KeyScanMissingMp, KeyScanNewMp, KeyDesktopScaling, KeySyncLocation, KeySyncSetupCompleted, KeySyncSetup, KeySyncEnabled, KeySyncDbPath} + settingkeys::all();
}

// Reads with the key's declared default. The caller holds settingsMutex, because m_store is shared
// between threads.
QVariant YWSettings::read(const SettingKey &key) const
{
    return converted(key, m_store->value(key.key()));
}

// For defaults that are known only at run time. A default declared in the key wins over
// computedDefault, so this overload has an effect only for keys declared with an empty QVariant(),
// such as the language.
QVariant YWSettings::read(const SettingKey &key, const QVariant &computedDefault) const
{
    const QVariant value = converted(key, m_store->value(key.key()));
    return value.isValid() ? value : computedDefault;
}

QVariant YWSettings::value(const SettingKey &key) const
{
    QMutexLocker lock(&settingsMutex);
    return read(key);
}

// Generic setter for a key known only as data: it stores the value, then finds the key's change
// signal by name and emits it. The value is already written when the signal goes out, so a slot
// that reads the setting sees the new one.
void YWSettings::setValue(const SettingKey &key, const QVariant &value)
{
    // write() takes and releases the lock itself, so the lock is free again when the signal below
    // is emitted.
    write(key.key(), value);
    if (!key.changeSignal)
        return;
    // SIGNAL() names start with a code digit; the rest is the signature.
    const QByteArray signature = QMetaObject::normalizedSignature(key.changeSignal + 1);
    const int index = metaObject()->indexOfSignal(signature.constData());
    // A signature that this class does not have is passed over silently; the value has been stored
    // by then.
    if (index < 0)
        return;
    const QMetaMethod signal = metaObject()->method(index);
    if (signal.parameterCount() == 0)
        signal.invoke(this, Qt::DirectConnection);
    else
        signal.invoke(this, Qt::DirectConnection, Q_ARG(YWSettings *, this));
}

// Reads through a QSettings of its own and takes no lock, so it does not depend on m_store and may
// also be used by code that already holds settingsMutex.
QVariant YWSettings::storedValue(const SettingKey &key)
{
    return converted(key, openBackingStore()->value(key.key()));
}

// Both locations are the user's XDG data folder on this platform.
QString local_app_data_path()
{
    // GenericDataLocation is the bare data folder without program-specific parts, so the
    // organization and application names are appended here. That keeps the path independent of the
    // names set on QCoreApplication.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + QLatin1String(Brand::OrganizationName) + QLatin1Char('/') + QLatin1String(Brand::ApplicationName);
}

// Equal to the local path, so the choice made in appDirLocation() never changes the folder itself.
QString roaming_app_data_path()
{
    return local_app_data_path();
}

// Both names are looked up in organizationStore(), not in the store that holds the other settings.
const char *const YWSettings::UpdatesAllowedKey = "AllowAutomaticUpdate";
const char *const YWSettings::LoginFlagKey = "UseSystemBrowserForSignIn2019v1";

std::unique_ptr<QSettings> YWSettings::openBackingStore()
{
    return Brand::openSettingsStore();
}

// Reads the scaling choice without creating the singleton, for use before the application object
// exists.
bool YWSettings::desktopScalingBeforeStart()
{
    const QVariant value = openBackingStore()->value(KeyDesktopScaling.key());
    // An unset value counts as on, matching the default declared in KeyDesktopScaling. Otherwise
    // the text must be exactly "true", which is how a stored bool reads.
    return !value.isValid() || value.toString() == QLatin1String("true");
}

YWSettings *YWSettings::instance()
{
    // The lock covers creation as well, so two threads cannot both construct the object. The
    // constructor therefore runs with settingsMutex held and must not call a getter, a setter or
    // instance().
    QMutexLocker lock(&settingsMutex);
    if (!settingsInstance) {
        // The store belongs to the application's thread and is its child, also
        // when a service thread asks for it first.
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() != app->thread()) {
            // The order matters: Qt does not accept a parent from another thread and does not move
            // an object that has one. The object is therefore created without a parent, moved, and
            // only then attached.
            settingsInstance = new YWSettings(nullptr);
            settingsInstance->moveToThread(app->thread());
            settingsInstance->setParent(app);
        } else {
            // Without an application object this passes a null parent, so nothing owns the
            // instance then.
            settingsInstance = new YWSettings(app);
        }
    }
    return settingsInstance;
}

// Opens the store and prepares the cipher for the protected values. Since instance() calls this
// under the settings lock, it works on m_store directly.
YWSettings::YWSettings(QObject *parent)
    : QObject(parent), m_store(openBackingStore()), m_crypton(std::make_unique<yauth::crypton>(configuredKeySource()))
{
    // Registered by name so that these types can travel as arguments of queued signals between
    // threads.
    qRegisterMetaType<StartupMode>("StartupMode");
    qRegisterMetaType<YWSettings::AppDataLocationType>("YWSettings::AppDataLocationType");
    qRegisterMetaType<QPair<qreal, qreal>>("QPair<qreal,qreal>");
    // The file holds protected values: only the user may enter its folder or read it.
    const QString file = m_store->fileName();
    // The folder is closed to others before the file is handled, so the file is not reachable
    // through an open folder in the meantime.
    platform::makePrivateDir(QFileInfo(file).absolutePath());
    platform::makePrivateFile(file);
}

YWSettings::~YWSettings()
{
    QMutexLocker lock(&settingsMutex);
    // The comparison keeps the destruction of some other object from clearing the shared pointer.
    // After the real one is gone, instance() creates a new object instead of returning a dangling
    // pointer.
    if (settingsInstance == this)
        settingsInstance = nullptr;
}

// Plain lookup by name without type conversion, for values that have no SettingKey, such as the
// user values. The caller holds settingsMutex.
QVariant YWSettings::read(const QString &key, const QVariant &fallback) const
{
    return m_store->value(key, fallback);
}

// The caller holds settingsMutex. Methods that must change several values as one step call this
// repeatedly under a single lock.
void YWSettings::writeUnlocked(const QString &key, const QVariant &value)
{
    // Written through at once, as the registry would: another process (the
    // setup helper, the next start after a crash) sees the value.
    m_store->setValue(key, value);
    m_store->sync();
}

// The locking form of writeUnlocked(). Calling it with settingsMutex already held would block
// forever. It emits nothing; announcing the change is left to the setter.
void YWSettings::write(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&settingsMutex);
    writeUnlocked(key, value);
}

QByteArray YWSettings::encryptText(const QString &text) const
{
    // Encryption produces arbitrary bytes, so they are stored as Base64 text. UTF-8 keeps
    // characters outside Latin-1 intact on the way in, and decryptText() undoes the steps in
    // reverse order.
    return m_crypton->encrypt(text.toUtf8()).toBase64();
}

QString YWSettings::decryptText(const QString &stored) const
{
    // Empty means no password is stored, and that must not be run through the cipher.
    if (stored.isEmpty())
        return stored;
    return QString::fromUtf8(m_crypton->decrypt(QByteArray::fromBase64(stored.toLatin1())));
}

// ---- start-up mode -------------------------------------------------------

QString YWSettings::startupModeName(StartupMode mode)
{
    switch (mode) {
    case StartupMode::Connecting: return QStringLiteral("Connecting");
    case StartupMode::Maintenance: return QStringLiteral("Maintenance");
    case StartupMode::Confirm: return QStringLiteral("Confirm");
    case StartupMode::Paused: return QStringLiteral("Paused");
    case StartupMode::Done: return QStringLiteral("Done");
    }
    // Reached only by a number outside the listed modes, for example 99 giving "Invalid
    // startupmode : 99". Keeping it outside the switch lets the compiler warn when a new mode has
    // no case.
    return QStringLiteral("Invalid startupmode : %1").arg(int(mode));
}

StartupMode YWSettings::startupMode() const
{
    QMutexLocker lock(&settingsMutex);
    return m_startupMode;
}

void YWSettings::setStartupMode(StartupMode mode)
{
    {
        QMutexLocker lock(&settingsMutex);
        // Setting the current mode again is not a change, so no signal is sent. The mode is kept
        // in memory and starts anew with each process.
        if (m_startupMode == mode)
            return;
        m_startupMode = mode;
    }
    // Emitted after the block above has released the lock, so a slot may call startupMode().
    emit startupModeChanged(mode);
}

// ---- getters ---------------------------------------------------------------

QString YWSettings::baseUrl() const
{
    QMutexLocker lock(&settingsMutex);
    const QString protocol = read(KeyProtocol).toString();
    const int port = read(KeyPort).toInt();
    // serviceHosts() is called with settingsMutex held, so it must not use a locking getter of
    // this class.
    QString url = protocol + QStringLiteral("://") + serviceHosts().fileService;
    if ((protocol == QLatin1String("http") && port != 80) || (protocol == QLatin1String("https") && port != 443))
        url += QLatin1Char(':') + QString::number(port);
    return url + read(KeyCtxp).toString();
}

QString YWSettings::protocol() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProtocol).toString();
}

int YWSettings::port() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPort).toInt();
}

QString YWSettings::ctxp() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyCtxp).toString();
}

qint64 YWSettings::uploadRate() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUploadRate).toLongLong();
}

qint64 YWSettings::downloadRate() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDownloadRate).toLongLong();
}

int YWSettings::maxUploads() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyMaxUploads).toInt();
}

int YWSettings::maxDownloads() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyMaxDownloads).toInt();
}

int YWSettings::useProxy() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseProxy).toInt();
}

QString YWSettings::proxyHost() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyHost).toString();
}

int YWSettings::proxyPort() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyPort).toInt();
}

bool YWSettings::useProxyAuth() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseProxyAuth).toBool();
}

QString YWSettings::proxyUname() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyUname).toString();
}

QString YWSettings::proxyPass() const
{
    QMutexLocker lock(&settingsMutex);
    // Decrypted anew on each call, unlike the account password, which passwdUnlocked() keeps in
    // memory.
    return decryptText(read(KeyProxyPass).toString());
}

bool YWSettings::useDownloadwizardToolTip() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDownloaderToolTip).toBool();
}

QString YWSettings::unameUnlocked() const
{
    // Lower-cased on reading, not on writing: a name stored as "UserOne" is returned as "userone",
    // while the store keeps the original spelling.
    return read(KeyUname).toString().toLower();
}

QString YWSettings::uname() const
{
    QMutexLocker lock(&settingsMutex);
    return unameUnlocked();
}

// Decrypts the account password once and answers later calls from m_password. The caller holds
// settingsMutex, which also guards the cached text and its flag.
QString YWSettings::passwdUnlocked()
{
    if (m_passwordLoaded)
        return m_password;
    const QString stored = read(KeyPasswd).toString();
    // Returns without marking the password as loaded, so one that is stored later is still picked
    // up by the next call.
    if (stored.isEmpty())
        return stored;
    m_password = decryptText(stored);
    m_passwordLoaded = true;
    return m_password;
}

QString YWSettings::passwd()
{
    QMutexLocker lock(&settingsMutex);
    return passwdUnlocked();
}

void YWSettings::clearPasswd()
{
    QMutexLocker lock(&settingsMutex);
    m_store->remove(KeyPasswd.key());
    m_store->sync();
}

QString YWSettings::devName() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDevName).toString();
}

QString YWSettings::sid() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySid).toString();
}

QString YWSettings::language() const
{
    QMutexLocker lock(&settingsMutex);
    // Without a stored choice the first two letters of the system locale are used, so "nb_NO"
    // gives "nb".
    return read(KeyLanguage, QLocale::system().name().left(2)).toString();
}

QString YWSettings::systemLocaleName() const
{
    return QLocale::system().name();
}

QString YWSettings::logLevel() const
{
    QMutexLocker lock(&settingsMutex);
    // The stored level wins; the level fixed at build time applies only while none is stored.
    return read(KeyLogLevel, buildLogLevel()).toString();
}

QString YWSettings::updateChannel() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUpdateChannel, buildUpdateChannel()).toString();
}

bool YWSettings::sleepManagerEnabled() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySleepManager).toBool();
}

bool YWSettings::isSetupCompleted() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySetupCompleted).toBool();
}

// Sends the user through setup again when setup is marked complete but no usable name is stored.
// The return value is true in every case, so it does not tell whether anything was reset.
bool YWSettings::resetSetupIfNoUser()
{
    bool incomplete = false;
    {
        QMutexLocker lock(&settingsMutex);
        // A name of fewer than four characters counts as missing. Both values are read under one
        // lock, so they belong to the same state.
        incomplete = read(KeySetupCompleted).toBool() && unameUnlocked().size() < 4;
    }
    // Called outside the block because setupIncomplete() takes the lock itself.
    if (incomplete)
        setupIncomplete();
    return true;
}

bool YWSettings::isPaused() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPaused).toBool();
}

bool YWSettings::includeHidden() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyIncludeHidden).toBool();
}

bool YWSettings::notifyOnCompletedTransfer() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyNotifyCompleted).toBool();
}

bool YWSettings::useKiloBits() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseBytes).toBool();
}

QString YWSettings::lastDownloadLocation() const
{
    QMutexLocker lock(&settingsMutex);
    // Falls back to the user's home folder until a location has been stored.
    return read(KeyLastDownload, QDir::homePath()).toString();
}

bool YWSettings::patchApplied() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPatchApplied).toBool();
}

void YWSettings::setPatchApplied(bool applied)
{
    write(KeyPatchApplied, applied);
}

bool YWSettings::patchAppliedAgain() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPatchAppliedAgain).toBool();
}

void YWSettings::setPatchAppliedAgain(bool applied)
{
    write(KeyPatchAppliedAgain, applied);
}

bool YWSettings::useScheduledBackup() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseScheduledBackup).toBool();
}

bool YWSettings::useDesktopScaling() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDesktopScaling).toBool();
}

void YWSettings::setUseDesktopScaling(bool use)
{
    write(KeyDesktopScaling, use);
}

bool YWSettings::shouldLog() const
{
    QMutexLocker lock(&settingsMutex);
    // Held in memory only; setShouldlog() changes it and nothing writes it to the store.
    return m_shouldLog;
}

bool YWSettings::updatesAllowed() const
{
    QMutexLocker lock(&settingsMutex);
    // Updates are allowed unless the organization-wide store says otherwise.
    return organizationStore()->value(QLatin1String(UpdatesAllowedKey), true).toBool();
}

bool YWSettings::loginFlag() const
{
    QMutexLocker lock(&settingsMutex);
    // Off unless the organization-wide store turns it on.
    return organizationStore()->value(QLatin1String(LoginFlagKey), false).toBool();
}

// ---- sync ----------------------------------------------------------------

QString YWSettings::syncLocalLocation() const
{
    QMutexLocker lock(&settingsMutex);
    const QVariant value = read(KeySyncLocation);
    // Only an unset key leads to the default folder. A stored empty text is a valid value and is
    // returned as it is.
    return value.isValid() ? value.toString() : defaultSyncFolder();
}

void YWSettings::setSyncLocalLocation(const QString &location)
{
    write(KeySyncLocation, location);
    // Sent on each call, even when the location is the one already stored.
    emit syncFolderLocationChanged(location);
}

bool YWSettings::isSyncSetupCompleted() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncSetupCompleted).toBool();
}

void YWSettings::setSyncSetupCompleted(bool completed)
{
    write(KeySyncSetupCompleted, completed);
    // Resetting the flag to false is stored silently; the signal stands for completion only.
    if (completed)
        emit syncSetupCompleted();
}

bool YWSettings::isSyncSetup() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncSetup).toBool();
}

void YWSettings::setSyncSetup(bool setup)
{
    write(KeySyncSetup, setup);
}

bool YWSettings::isSyncEnabled() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncEnabled).toBool();
}

void YWSettings::setSyncEnabled(bool enabled)
{
    write(KeySyncEnabled, enabled);
}

QString YWSettings::syncDbPath() const
{
    QMutexLocker lock(&settingsMutex);
    const QVariant value = read(KeySyncDbPath);
    // Uses the unlocked helper because the lock is already held; appDir() would wait for it
    // forever.
    return value.isValid() ? value.toString() : syncDbPathIn(appDirUnlocked());
}

void YWSettings::setSyncDbPath(const QString &path)
{
    write(KeySyncDbPath, path);
}

// ---- user values ---------------------------------------------------------

QByteArray YWSettings::userValue(const QString &name) const
{
    QMutexLocker lock(&settingsMutex);
    // The name becomes part of the key, so "abc" is stored as "yth/abc". An unset value comes back
    // as an empty array, the same as a stored empty one.
    return read(UserValueGroup + QLatin1Char('/') + name, QByteArray()).toByteArray();
}

void YWSettings::setUserValue(const QString &name, const QByteArray &value)
{
    QMutexLocker lock(&settingsMutex);
    writeUnlocked(UserValueGroup + QLatin1Char('/') + name, value);
}

void YWSettings::clearUserValues()
{
    QMutexLocker lock(&settingsMutex);
    // QSettings removes a key together with everything below it, so naming the group clears all
    // user values at once.
    m_store->remove(UserValueGroup);
    m_store->sync();
}

// ---- derived values --------------------------------------------------------

YWSettings::AppDataLocationType YWSettings::appDirLocation() const
{
    // Decided once per process: the local folder wins when it already holds
    // databases. Runs without the settings mutex, so it uses a QSettings of
    // its own rather than the store's.
    static const AppDataLocationType location = [] {
        const std::unique_ptr<QSettings> store = openBackingStore();
        // The two locations share one path on this platform, so the test affects the number that
        // is stored, not the folder in use.
        const bool localHasDb = QFileInfo(appDataPath(Local) + QStringLiteral("/db")).isDir();
        // The decision is written to the store as well, so code that reads the key finds the
        // location this process works with.
        store->setValue(KeyAppDir.key(), localHasDb ? int(Local) : int(Roaming));
        store->sync();
        return store->value(KeyAppDir.key(), int(Roaming)).toInt() == int(Roaming) ? Roaming : Local;
    }();
    return location;
}

QString YWSettings::appDirUnlocked() const
{
    // appDirLocation() opens its own QSettings and takes no lock, which is why it can be called
    // here with settingsMutex held.
    const QString path = appDataPath(appDirLocation());
    // Created on first use with access for the user alone; a folder that already exists is left as
    // it is.
    if (!QFileInfo(path).isDir())
        platform::makePrivateDir(path);
    return path;
}

QString YWSettings::appDir() const
{
    QMutexLocker lock(&settingsMutex);
    return appDirUnlocked();
}

void YWSettings::setAppDirLocationHint(YWSettings::AppDataLocationType location)
{
    // Changes only the stored number. Once appDirLocation() has made its decision, the running
    // process keeps it.
    write(KeyAppDir, int(location));
}

// Derives an id from the machine number, so no id has to be saved. The number is read once per
// process, and a failure is remembered too: the id is then empty until the next start.
QString YWSettings::clientId() const
{
    QMutexLocker lock(&settingsMutex);
    static const QString machineText = [] {
        bool ok = false;
        const quint32 number = platform::machineNumber(&ok);
        if (!ok) {
            LOG4CXX_ERROR(logger, QStringLiteral("Could not get client ID from system %1 %2")
                                      .arg(QStringLiteral("/"))
                                      .arg(number)
                                      .toStdString());
            return QString();
        }
        // Padded on the right to 30 characters, so the length does not depend on the number of
        // digits.
        return QString::number(number).leftJustified(30, QLatin1Char('s'));
    }();
    // Drops the first and the last character. The number 1234567 becomes "234567" followed by 22
    // times "s", 28 characters in all, and an empty text stays empty.
    const QString trimmed = machineText.mid(1, machineText.size() - 2);
    // The text goes through the cipher and back, so the result relies on m_crypton being able to
    // undo its own encryption.
    const QByteArray encoded = m_crypton->encrypt(trimmed.toUtf8()).toBase64();
    return QString::fromUtf8(m_crypton->decrypt(QByteArray::fromBase64(encoded)));
}

// Returns the first candidate that can be made private, or a null text when none can, so callers
// must check before they build a path from it. It reads no setting and takes no lock.
QString YWSettings::tempDir() const
{
    // The TEMP variable takes precedence over Qt's choice of temporary folder.
    QString base = qEnvironmentVariable("TEMP");
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString name = QLatin1String(Brand::TempFolderName);
    // The temporary folder may be shared with other users: only a folder that
    // is ours alone (owned by us, mode 0700) is used, never the shared one.
    // Last comes a folder below the user's own data folder.
    const QStringList candidates{base + QLatin1Char('/') + name,
                                 base + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(::getuid()),
                                 local_app_data_path() + QStringLiteral("/tmp")};
    for (const QString &candidate : candidates) {
        if (platform::makePrivateDir(candidate))
            return candidate;
    }
    LOG4CXX_ERROR(logger, QStringLiteral("No private temporary folder: none of %1 can be made private")
                              .arg(candidates.join(QStringLiteral(", ")))
                              .toStdString());
    return QString();
}

QString YWSettings::defaultSyncFolder() const
{
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(Brand::ProductName);
}

QString YWSettings::defaultSyncDbPath() const
{
    // appDir() takes the lock, so this must not be called with settingsMutex held; syncDbPath()
    // builds the same path from the unlocked helper instead.
    return syncDbPathIn(appDir());
}

// Answers from the actual start-at-login entry, not from the stored "runatstartup" value, so an
// entry removed outside the program is noticed.
bool YWSettings::runAtStartUp() const
{
    QMutexLocker lock(&settingsMutex);
    const QStringList command = platform::Autostart::command(QLatin1String(Brand::RunValueOrganization));
    // The entry must point into this program's folder; one left by a copy installed elsewhere does
    // not count.
    return !command.isEmpty() && command.first().contains(QCoreApplication::applicationDirPath());
}

void YWSettings::setRunAtStartUp(bool run)
{
    {
        QMutexLocker lock(&settingsMutex);
        // The wish is stored first and stays stored even if the entry itself cannot be updated;
        // that failure is only logged.
        writeUnlocked(KeyRunAtStartup, run);
        // The same name is used for writing and removing here and for the lookup in
        // runAtStartUp(). If they differed, the entry would be neither found nor removed.
        const QString name = QLatin1String(Brand::RunValueOrganization);
        const bool ok = run ? platform::Autostart::write(name, QLatin1String(Brand::ProductName),
                                                         QCoreApplication::applicationFilePath())
                            : platform::Autostart::remove(name);
        if (!ok)
            LOG4CXX_WARN(logger, "Unable to update the start-at-login entry");
    }
    // Sent whether or not the entry could be updated, so listeners should ask runAtStartUp() for
    // the real state.
    emit settingsChanged(this);
}

// ---- setters ---------------------------------------------------------------

void YWSettings::setNotifyOnCompletedTransfer(bool notify) { write(KeyNotifyCompleted, notify); }

void YWSettings::setShouldHashOnDownload(bool hash)
{
    write(KeyShouldHash, hash);
    emit settingsChanged(this);
}

void YWSettings::setLastDownloadLocation(QString location)
{
    write(KeyLastDownload, location);
    emit settingsChanged(this);
}

void YWSettings::setShouldShowDownloadDialog(bool show)
{
    write(KeyShowDownloadDialog, show);
    emit settingsChanged(this);
}

void YWSettings::sethasUnderstoodConcurrentTransfers(bool understood) { write(KeyUnderstoodConcurrent, understood); }

void YWSettings::setUseKiloBits(bool bytes)
{
    write(KeyUseBytes, bytes);
    emit settingsChanged(this);
}

void YWSettings::setUseCustomUlRate(bool custom)
{
    write(KeyCustomUl, custom);
    emit settingsChanged(this);
}

void YWSettings::setUseCustomDlRate(bool custom)
{
    write(KeyCustomDl, custom);
    emit settingsChanged(this);
}

void YWSettings::setDownloadRate(qint64 rate)
{
    // The new rate is not compared with the stored one, so the signal below follows every call.
    write(KeyDownloadRate, rate);
    emit downloadRateChanged(rate);
}

void YWSettings::setUploadRate(qint64 rate)
{
    write(KeyUploadRate, rate);
    // Two signals serve two kinds of listener: this one hands over the settings object to read
    // from, the next carries the new rate itself.
    emit ratesChanged(this);
    emit uploadRateChanged(rate);
}

void YWSettings::setBandwidthPercent(int percent)
{
    write(KeyBandwidth, percent);
    emit settingsChanged(this);
}

void YWSettings::setBandwidthDownloadPercent(int percent)
{
    write(KeyBandwidthDownload, percent);
    emit settingsChanged(this);
}

void YWSettings::setUseDownloadwizardToolTip(bool use) { write(KeyDownloaderToolTip, use); }

void YWSettings::setNetworkScanInterval(int interval) { write(KeyNetworkScanInterval, interval); }

// Listeners of settingsChanged() hear of it before those of setupComplete(), and both find the
// flag already stored.
void YWSettings::setupCompleted()
{
    write(KeySetupCompleted, true);
    emit settingsChanged(this);
    emit setupComplete();
}

void YWSettings::setupIncomplete()
{
    write(KeySetupCompleted, false);
    emit settingsChanged(this);
}

void YWSettings::foldersCompleted()
{
    write(KeyFoldersCompleted, true);
    emit settingsChanged(this);
}

// Shares one stored flag with restoredFromTray(), which sets it back to false.
void YWSettings::minimizedToTray()
{
    write(KeySetupMinimized, true);
    emit settingsChanged(this);
}

void YWSettings::restoredFromTray()
{
    write(KeySetupMinimized, false);
    emit settingsChanged(this);
}

void YWSettings::setHasClosed(int times)
{
    write(KeyClosedTimes, times);
    emit settingsChanged(this);
}

void YWSettings::setLanguage(QString language)
{
    write(KeyLanguage, language);
    emit languageChanged(language);
}

// Stores the name and announces it with the current password, since userInfoChanged() carries
// both.
void YWSettings::setUname(QString uname)
{
    QString password;
    {
        QMutexLocker lock(&settingsMutex);
        // Stored and announced in the spelling given here, whereas uname() returns it in lower
        // case.
        writeUnlocked(KeyUname, uname);
        // Fetched under the same lock as the write, so the pair belongs together. The unlocked
        // form is needed because the lock is held.
        password = passwdUnlocked();
    }
    emit userInfoChanged(uname, password);
    emit settingsChanged(this);
}

void YWSettings::setPasswd(QString passwd)
{
    QString user;
    {
        QMutexLocker lock(&settingsMutex);
        // The cached copy is replaced along with the stored one; otherwise passwd() would go on
        // returning the earlier password.
        m_password = passwd;
        m_passwordLoaded = true;
        // Only the encrypted form reaches the store. It is Base64 and thus plain ASCII, so the
        // Latin-1 conversion loses nothing.
        writeUnlocked(KeyPasswd, QString::fromLatin1(encryptText(passwd)));
        user = unameUnlocked();
    }
    emit userInfoChanged(user, passwd);
    emit settingsChanged(this);
}

// Replaces name and password under a single lock, so no getter can return the new name with the
// old password. Calling setUname() and setPasswd() in turn would announce such a mixed pair in
// between.
void YWSettings::setCredentials(QString u, QString p)
{
    {
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyUname, u);
        m_password = p;
        m_passwordLoaded = true;
        writeUnlocked(KeyPasswd, QString::fromLatin1(encryptText(p)));
    }
    // One signal for the pair; unlike the two single setters, this method does not emit
    // settingsChanged().
    emit userInfoChanged(u, p);
}

void YWSettings::setDevName(QString devname)
{
    write(KeyDevName, devname);
    emit settingsChanged(this);
}

void YWSettings::setExcludeUpdate(QString version)
{
    write(KeyExcludeUpdate, version);
    emit settingsChanged(this);
}

void YWSettings::setAdvancedNetworking(bool advanced)
{
    write(KeyAdvancedNetworking, advanced);
    emit settingsChanged(this);
}

void YWSettings::setProtocol(QString protocol)
{
    write(KeyProtocol, protocol);
    emit settingsChanged(this);
}

void YWSettings::setIgnoreSSL(bool ignore)
{
    write(KeyIgnoreSsl, ignore);
    emit settingsChanged(this);
}

void YWSettings::setHost(QString host)
{
    write(KeyHost, host);
    emit settingsChanged(this);
}

void YWSettings::setPort(int port)
{
    write(KeyPort, port);
    emit settingsChanged(this);
}

void YWSettings::setCtxp(QString ctxp)
{
    write(KeyCtxp, ctxp);
    emit settingsChanged(this);
}

void YWSettings::setVersionDownloaded(bool downloaded)
{
    write(KeyVersionDownloaded, downloaded);
    emit settingsChanged(this);
}

void YWSettings::setToVersion(QString version)
{
    write(KeyToVersion, version);
    emit settingsChanged(this);
}

void YWSettings::setHasUpdated(bool updated)
{
    write(KeyHasUpdated, updated);
    emit settingsChanged(this);
}

void YWSettings::setIncludeHidden(bool include)
{
    write(KeyIncludeHidden, include);
    emit includeHiddenChanged(include);
}

void YWSettings::setPaused(bool paused)
{
    {
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyPaused, paused);
        // The time, in seconds since 1970 UTC, is written only when pausing. Resuming leaves the
        // earlier stamp in place, so it means something only together with the paused flag.
        if (paused)
            writeUnlocked(KeyWhenPaused, QDateTime::currentSecsSinceEpoch());
    }
    emit pausedChanged(paused);
}

// The proxy setter that announces a change. When several proxy values change, calling this one
// last lets listeners of proxyChanged() find the new host, port and login already stored.
void YWSettings::setUseProxy(int use)
{
    write(KeyUseProxy, use);
    emit proxyChanged();
}

void YWSettings::setProxyHost(QString host) { write(KeyProxyHost, host); }
void YWSettings::setProxyPort(int port) { write(KeyProxyPort, port); }

void YWSettings::setDisabled(bool disabled)
{
    write(KeyDisabled, disabled);
    emit settingsChanged(this);
}

void YWSettings::setUseProxyAuth(bool use) { write(KeyUseProxyAuth, use); }
void YWSettings::setProxyUname(QString uname) { write(KeyProxyUname, uname); }

void YWSettings::setProxyPass(QString pass)
{
    QMutexLocker lock(&settingsMutex);
    // Encrypted as the account password is, but without a cached copy, so proxyPass() always
    // reflects what is stored.
    writeUnlocked(KeyProxyPass, QString::fromLatin1(encryptText(pass)));
}

void YWSettings::setEnabled(bool enabled)
{
    write(KeyEnabled, enabled);
    emit disableYelvo(enabled);
    emit settingsChanged(this);
}

void YWSettings::setCapacity(QPair<qreal, qreal> capacity)
{
    {
        // Both figures change under one lock, so they always come from the same report.
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyCapacityHas, capacity.first);
        writeUnlocked(KeyCapacityUsed, capacity.second);
    }
    emit settingsChanged(this);
    // The signal takes the used amount first, the reverse of the pair: {100.0, 25.5} is announced
    // as (25, 100), with fractions cut off.
    emit capacityChanged(qint64(capacity.second), qint64(capacity.first));
}

void YWSettings::setSID(QString sid)
{
    write(KeySid, sid);
    emit settingsChanged(this);
}

void YWSettings::setMaxDownloads(int max)
{
    write(KeyMaxDownloads, max);
    // The number is stored and passed on as given, without a range check, so limits are up to the
    // caller and the listeners.
    emit maxDownloadsChanged(max);
}

void YWSettings::setMaxUploads(int max)
{
    write(KeyMaxUploads, max);
    emit maxUploadsChanged(max);
}

void YWSettings::setHasPurgedCacheForVersion(QString version) { write(KeyImageCacheVersion, version); }

void YWSettings::setUseScheduledBackup(bool use)
{
    write(KeyUseScheduledBackup, use);
    // Carries the new state, so a listener need not read the setting back.
    emit useScheduledBackupStateChanged(use);
}

void YWSettings::setHasConfirmedAlwaysScanIncomplete(int value) { write(KeyScanIncomplete, value); }
void YWSettings::setHasConfirmedAlwaysScanMissingMp(int value) { write(KeyScanMissingMp, value); }

void YWSettings::setHasConfirmedAlwaysScanNewMountpointWhileScheduled(int value)
{
    write(KeyScanNewMp, value);
}

void YWSettings::setHasConfirmedAlwaysScanMissedXTimesNoDuration(int value) { write(KeyScanMissedTimes, value); }

void YWSettings::setShouldlog(bool should)
{
    {
        QMutexLocker lock(&settingsMutex);
        // Repeating the current state sends no signal. The early return also releases the lock,
        // which the guard object does on leaving the block.
        if (m_shouldLog == should)
            return;
        m_shouldLog = should;
    }
    emit shouldLogChanged(should);
}
