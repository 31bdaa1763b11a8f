#include "ywsettings.h"

#include "autostart.h"
#include "credentialkeys.h"
#include "crypton.h"
#include "machineid.h"
#include "privatefiles.h"
#include "brand.h"
#include "servicehosts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

#include <log4cxx/logger.h>

#include <unistd.h>

#ifndef YELVO_BUILD_LOG_LEVEL
#define YELVO_BUILD_LOG_LEVEL "DEBUG"
#endif
#ifndef YELVO_BUILD_UPDATE_CHANNEL
#define YELVO_BUILD_UPDATE_CHANNEL "2018"
#endif

namespace {

static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Settings");

// Guards the store, its in-memory values and the instance pointer. Not
// recursive: a locked operation only calls unlocked helpers.
QMutex settingsMutex;
YWSettings *settingsInstance = nullptr;

const QString KeyProtocol = QStringLiteral("network/protocol");
const QString KeyPort = QStringLiteral("network/port");
const QString KeyCtxp = QStringLiteral("network/ctxp");
const QString KeyHost = QStringLiteral("network/host");
const QString KeyUploadRate = QStringLiteral("network/uploadrate");
const QString KeyDownloadRate = QStringLiteral("network/downloadrate");
const QString KeyMaxUploads = QStringLiteral("network/maxuploadthreads");
const QString KeyMaxDownloads = QStringLiteral("network/maxdownloadthreads");
const QString KeyUseProxy = QStringLiteral("network/useproxy");
const QString KeyProxyHost = QStringLiteral("network/proxyhost");
const QString KeyProxyPort = QStringLiteral("network/proxyport");
const QString KeyUseProxyAuth = QStringLiteral("network/useproxyauth");
const QString KeyProxyUname = QStringLiteral("network/proxyuname");
const QString KeyProxyPass = QStringLiteral("network/proxypasswd");
const QString KeyDownloaderToolTip = QStringLiteral("network/showdownloadertooltip");
const QString KeyUnderstoodConcurrent = QStringLiteral("network/multipletransfersusemoreresourcesok");
const QString KeyAdvancedNetworking = QStringLiteral("network/advancedNetworking");
const QString KeyDisabled = QStringLiteral("network/disabled");
const QString KeyIgnoreSsl = QStringLiteral("network/ignoreSSL");
const QString KeyBandwidth = QStringLiteral("network/bandwitdh");
const QString KeyBandwidthDownload = QStringLiteral("network/bandwitdhDownload");
const QString KeyCustomUl = QStringLiteral("network/customrate/u");
const QString KeyCustomDl = QStringLiteral("network/customrate/d");
const QString KeyShouldHash = QStringLiteral("network/download/shouldHash");
const QString KeyNetworkScanInterval = QStringLiteral("network/networkscaninterval");
const QString KeyUname = QStringLiteral("locale/uname");
const QString KeyPasswd = QStringLiteral("locale/passwd");
const QString KeyDevName = QStringLiteral("locale/devname");
const QString KeySid = QStringLiteral("locale/sid");
const QString KeyLanguage = QStringLiteral("locale/language");
const QString KeyLogLevel = QStringLiteral("loglevel");
const QString KeyUpdateChannel = QStringLiteral("update/channel");
const QString KeySleepManager = QStringLiteral("sleepManagerEnabled");
const QString KeySetupCompleted = QStringLiteral("setup/completed");
const QString KeySetupMinimized = QStringLiteral("setup/minimized");
const QString KeyFoldersCompleted = QStringLiteral("folders/completed");
const QString KeyAppDir = QStringLiteral("location/appdir");
const QString KeyPaused = QStringLiteral("ispaused");
const QString KeyWhenPaused = QStringLiteral("whenpaused");
const QString KeyIncludeHidden = QStringLiteral("includeHidden");
const QString KeyNotifyCompleted = QStringLiteral("notifyOnCompletedTransfer");
const QString KeyUseBytes = QStringLiteral("useBytes");
const QString KeyLastDownload = QStringLiteral("lastDownloadLocation");
const QString KeyShowDownloadDialog = QStringLiteral("shouldShowDownloadDialog");
const QString KeyEnabled = QStringLiteral("enabled");
const QString KeyRunAtStartup = QStringLiteral("runatstartup");
const QString KeyHasUpdated = QStringLiteral("hasUpdated");
const QString KeyVersionDownloaded = QStringLiteral("newVersionDownloaded");
const QString KeyToVersion = QStringLiteral("toVersion");
const QString KeyExcludeUpdate = QStringLiteral("excludeUpdate");
const QString KeyClosedTimes = QStringLiteral("closedgui/times");
const QString KeyImageCacheVersion = QStringLiteral("imagecache/version");
const QString KeyCapacityHas = QStringLiteral("capacity/has");
const QString KeyCapacityUsed = QStringLiteral("capacity/used");
const QString KeyPatchApplied = QStringLiteral("patch/applied");
const QString KeyPatchAppliedAgain = QStringLiteral("patch/applied_again");
const QString KeyUseScheduledBackup = QStringLiteral("ScheduledBackup/useScheduledBackup");
const QString KeyScanIncomplete = QStringLiteral("ScheduledBackup/ScanWhenIncompleteSchedule");
const QString KeyScanMissedTimes = QStringLiteral("ScheduledBackup/ScanWhenMissedXTimes");
const QString KeyScanMissingMp = QStringLiteral("ScheduledBackup/ScanMissingFolderReappeared");
const QString KeyScanNewMp = QStringLiteral("ScheduledBackup/ScanNewFolderWhileScheduled");
const QString KeyDesktopScaling = QStringLiteral("win/use_desktop_scaling");
const QString KeySyncLocation = QStringLiteral("sync/local/location");
const QString KeySyncSetupCompleted = QStringLiteral("sync/setup/completed");
const QString KeySyncSetup = QStringLiteral("sync/setup");
const QString KeySyncEnabled = QStringLiteral("sync/enabled");
const QString KeySyncDbPath = QStringLiteral("sync/dbpath");
const QString UserValueGroup = QStringLiteral("yth");

QString buildLogLevel()
{
    const QString level = QStringLiteral(YELVO_BUILD_LOG_LEVEL);
    return level.size() < 4 ? QStringLiteral("INFO") : level;
}

QString buildUpdateChannel()
{
    const QString channel = QStringLiteral(YELVO_BUILD_UPDATE_CHANNEL);
    return channel.isEmpty() ? QStringLiteral("release") : channel;
}

QString syncDbPathIn(const QString &appDir)
{
    return appDir + QStringLiteral("/db/dlsq.db");
}

QString appDataPath(YWSettings::AppDataLocationType location)
{
    return location == YWSettings::Local ? local_app_data_path() : roaming_app_data_path();
}

std::unique_ptr<QSettings> organizationStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QLatin1String(Brand::OrganizationName));
}

} // namespace

// Both locations are the user's XDG data folder on this platform.
QString local_app_data_path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + QLatin1String(Brand::OrganizationName) + QLatin1Char('/') + QLatin1String(Brand::ApplicationName);
}

QString roaming_app_data_path()
{
    return local_app_data_path();
}

const char *const YWSettings::UpdatesAllowedKey = "AllowAutomaticUpdate";
const char *const YWSettings::LoginFlagKey = "UseSystemBrowserForSignIn2019v1";

std::unique_ptr<QSettings> YWSettings::openBackingStore()
{
    return Brand::openSettingsStore();
}

bool YWSettings::desktopScalingBeforeStart()
{
    const QVariant value = openBackingStore()->value(KeyDesktopScaling);
    return !value.isValid() || value.toString() == QLatin1String("true");
}

YWSettings *YWSettings::instance()
{
    QMutexLocker lock(&settingsMutex);
    if (!settingsInstance)
        settingsInstance = new YWSettings(QCoreApplication::instance());
    return settingsInstance;
}

YWSettings::YWSettings(QObject *parent)
    : QObject(parent), m_store(openBackingStore()), m_crypton(std::make_unique<yauth::crypton>(configuredKeySource()))
{
    qRegisterMetaType<StartupMode>("StartupMode");
    qRegisterMetaType<YWSettings::AppDataLocationType>("YWSettings::AppDataLocationType");
    qRegisterMetaType<QPair<qreal, qreal>>("QPair<qreal,qreal>");
    // The file holds protected values: only the user may enter its folder or read it.
    const QString file = m_store->fileName();
    platform::makePrivateDir(QFileInfo(file).absolutePath());
    platform::makePrivateFile(file);
}

YWSettings::~YWSettings()
{
    QMutexLocker lock(&settingsMutex);
    if (settingsInstance == this)
        settingsInstance = nullptr;
}

QVariant YWSettings::read(const QString &key, const QVariant &fallback) const
{
    return m_store->value(key, fallback);
}

void YWSettings::writeUnlocked(const QString &key, const QVariant &value)
{
    // Written through at once, as the registry would: another process (the
    // setup helper, the next start after a crash) sees the value.
    m_store->setValue(key, value);
    m_store->sync();
}

void YWSettings::write(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&settingsMutex);
    writeUnlocked(key, value);
}

QByteArray YWSettings::encryptText(const QString &text) const
{
    return m_crypton->encrypt(text.toUtf8()).toBase64();
}

QString YWSettings::decryptText(const QString &stored) const
{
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
        if (m_startupMode == mode)
            return;
        m_startupMode = mode;
    }
    emit startupModeChanged(mode);
}

// ---- getters ---------------------------------------------------------------

QString YWSettings::baseUrl() const
{
    QMutexLocker lock(&settingsMutex);
    const QString protocol = read(KeyProtocol, QStringLiteral("https")).toString();
    const int port = read(KeyPort, 443).toInt();
    QString url = protocol + QStringLiteral("://") + serviceHosts().fileService;
    if ((protocol == QLatin1String("http") && port != 80) || (protocol == QLatin1String("https") && port != 443))
        url += QLatin1Char(':') + QString::number(port);
    return url + read(KeyCtxp, QStringLiteral("/yfs")).toString();
}

QString YWSettings::protocol() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProtocol, QStringLiteral("https")).toString();
}

int YWSettings::port() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPort, 443).toInt();
}

QString YWSettings::ctxp() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyCtxp, QStringLiteral("/yfs")).toString();
}

qint64 YWSettings::uploadRate() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUploadRate, 0).toLongLong();
}

qint64 YWSettings::downloadRate() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDownloadRate, 0).toLongLong();
}

int YWSettings::maxUploads() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyMaxUploads, 2).toInt();
}

int YWSettings::maxDownloads() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyMaxDownloads, 6).toInt();
}

int YWSettings::useProxy() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseProxy, 0).toInt();
}

QString YWSettings::proxyHost() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyHost, QString()).toString();
}

int YWSettings::proxyPort() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyPort, 0).toInt();
}

bool YWSettings::useProxyAuth() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseProxyAuth, false).toBool();
}

QString YWSettings::proxyUname() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyProxyUname, QString()).toString();
}

QString YWSettings::proxyPass() const
{
    QMutexLocker lock(&settingsMutex);
    return decryptText(read(KeyProxyPass, QString()).toString());
}

bool YWSettings::useDownloadwizardToolTip() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDownloaderToolTip, false).toBool();
}

QString YWSettings::unameUnlocked() const
{
    return read(KeyUname, QString()).toString().toLower();
}

QString YWSettings::uname() const
{
    QMutexLocker lock(&settingsMutex);
    return unameUnlocked();
}

QString YWSettings::passwdUnlocked()
{
    if (m_passwordLoaded)
        return m_password;
    const QString stored = read(KeyPasswd, QString()).toString();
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
    m_store->remove(KeyPasswd);
    m_store->sync();
}

QString YWSettings::devName() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDevName, QString()).toString();
}

QString YWSettings::sid() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySid, QString()).toString();
}

QString YWSettings::language() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyLanguage, QLocale::system().name().left(2)).toString();
}

QString YWSettings::systemLocaleName() const
{
    return QLocale::system().name();
}

QString YWSettings::logLevel() const
{
    QMutexLocker lock(&settingsMutex);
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
    return read(KeySleepManager, true).toBool();
}

bool YWSettings::isSetupCompleted() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySetupCompleted, false).toBool();
}

bool YWSettings::resetSetupIfNoUser()
{
    bool incomplete = false;
    {
        QMutexLocker lock(&settingsMutex);
        incomplete = read(KeySetupCompleted, false).toBool() && unameUnlocked().size() < 4;
    }
    if (incomplete)
        setupIncomplete();
    return true;
}

bool YWSettings::isPaused() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPaused, false).toBool();
}

bool YWSettings::includeHidden() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyIncludeHidden, false).toBool();
}

bool YWSettings::notifyOnCompletedTransfer() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyNotifyCompleted, true).toBool();
}

bool YWSettings::useKiloBits() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseBytes, true).toBool();
}

QString YWSettings::lastDownloadLocation() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyLastDownload, QDir::homePath()).toString();
}

bool YWSettings::patchApplied() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPatchApplied, false).toBool();
}

void YWSettings::setPatchApplied(bool applied)
{
    write(KeyPatchApplied, applied);
}

bool YWSettings::patchAppliedAgain() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyPatchAppliedAgain, false).toBool();
}

void YWSettings::setPatchAppliedAgain(bool applied)
{
    write(KeyPatchAppliedAgain, applied);
}

bool YWSettings::useScheduledBackup() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyUseScheduledBackup, false).toBool();
}

bool YWSettings::useDesktopScaling() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeyDesktopScaling, true).toBool();
}

void YWSettings::setUseDesktopScaling(bool use)
{
    write(KeyDesktopScaling, use);
}

bool YWSettings::shouldLog() const
{
    QMutexLocker lock(&settingsMutex);
    return m_shouldLog;
}

bool YWSettings::updatesAllowed() const
{
    QMutexLocker lock(&settingsMutex);
    return organizationStore()->value(QLatin1String(UpdatesAllowedKey), true).toBool();
}

bool YWSettings::loginFlag() const
{
    QMutexLocker lock(&settingsMutex);
    return organizationStore()->value(QLatin1String(LoginFlagKey), false).toBool();
}

// ---- sync ----------------------------------------------------------------

QString YWSettings::syncLocalLocation() const
{
    QMutexLocker lock(&settingsMutex);
    const QVariant value = read(KeySyncLocation);
    return value.isValid() ? value.toString() : defaultSyncFolder();
}

void YWSettings::setSyncLocalLocation(const QString &location)
{
    write(KeySyncLocation, location);
    emit syncFolderLocationChanged(location);
}

bool YWSettings::isSyncSetupCompleted() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncSetupCompleted, false).toBool();
}

void YWSettings::setSyncSetupCompleted(bool completed)
{
    write(KeySyncSetupCompleted, completed);
    if (completed)
        emit syncSetupCompleted();
}

bool YWSettings::isSyncSetup() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncSetup, false).toBool();
}

void YWSettings::setSyncSetup(bool setup)
{
    write(KeySyncSetup, setup);
}

bool YWSettings::isSyncEnabled() const
{
    QMutexLocker lock(&settingsMutex);
    return read(KeySyncEnabled, false).toBool();
}

void YWSettings::setSyncEnabled(bool enabled)
{
    write(KeySyncEnabled, enabled);
}

QString YWSettings::syncDbPath() const
{
    QMutexLocker lock(&settingsMutex);
    const QVariant value = read(KeySyncDbPath);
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
        const bool localHasDb = QFileInfo(appDataPath(Local) + QStringLiteral("/db")).isDir();
        store->setValue(KeyAppDir, localHasDb ? int(Local) : int(Roaming));
        store->sync();
        return store->value(KeyAppDir, int(Roaming)).toInt() == int(Roaming) ? Roaming : Local;
    }();
    return location;
}

QString YWSettings::appDirUnlocked() const
{
    const QString path = appDataPath(appDirLocation());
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
    write(KeyAppDir, int(location));
}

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
        return QString::number(number).leftJustified(30, QLatin1Char('s'));
    }();
    const QString trimmed = machineText.mid(1, machineText.size() - 2);
    const QByteArray encoded = m_crypton->encrypt(trimmed.toUtf8()).toBase64();
    return QString::fromUtf8(m_crypton->decrypt(QByteArray::fromBase64(encoded)));
}

QString YWSettings::tempDir() const
{
    QString base = qEnvironmentVariable("TEMP");
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString name = QLatin1String(Brand::TempFolderName);
    // The temporary folder may be shared with other users: use a folder of ours only.
    for (const QString &candidate : {base + QLatin1Char('/') + name,
                                     base + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(::getuid())}) {
        if (platform::makePrivateDir(candidate))
            return candidate;
    }
    return base;
}

QString YWSettings::defaultSyncFolder() const
{
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(Brand::ProductName);
}

QString YWSettings::defaultSyncDbPath() const
{
    return syncDbPathIn(appDir());
}

bool YWSettings::runAtStartUp() const
{
    QMutexLocker lock(&settingsMutex);
    const QStringList command = platform::Autostart::command(QLatin1String(Brand::RunValueOrganization));
    return !command.isEmpty() && command.first().contains(QCoreApplication::applicationDirPath());
}

void YWSettings::setRunAtStartUp(bool run)
{
    {
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyRunAtStartup, run);
        const QString name = QLatin1String(Brand::RunValueOrganization);
        const bool ok = run ? platform::Autostart::write(name, QLatin1String(Brand::ProductName),
                                                         QCoreApplication::applicationFilePath())
                            : platform::Autostart::remove(name);
        if (!ok)
            LOG4CXX_WARN(logger, "Unable to update the start-at-login entry");
    }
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
    write(KeyDownloadRate, rate);
    emit downloadRateChanged(rate);
}

void YWSettings::setUploadRate(qint64 rate)
{
    write(KeyUploadRate, rate);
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

void YWSettings::setUname(QString uname)
{
    QString password;
    {
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyUname, uname);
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
        m_password = passwd;
        m_passwordLoaded = true;
        writeUnlocked(KeyPasswd, QString::fromLatin1(encryptText(passwd)));
        user = unameUnlocked();
    }
    emit userInfoChanged(user, passwd);
    emit settingsChanged(this);
}

void YWSettings::setCredentials(QString u, QString p)
{
    {
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyUname, u);
        m_password = p;
        m_passwordLoaded = true;
        writeUnlocked(KeyPasswd, QString::fromLatin1(encryptText(p)));
    }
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
        if (paused)
            writeUnlocked(KeyWhenPaused, QDateTime::currentSecsSinceEpoch());
    }
    emit pausedChanged(paused);
}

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
        QMutexLocker lock(&settingsMutex);
        writeUnlocked(KeyCapacityHas, capacity.first);
        writeUnlocked(KeyCapacityUsed, capacity.second);
    }
    emit settingsChanged(this);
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
        if (m_shouldLog == should)
            return;
        m_shouldLog = should;
    }
    emit shouldLogChanged(should);
}
