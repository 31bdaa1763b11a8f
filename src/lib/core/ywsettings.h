#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace yauth {
class crypton;
}

// The application's start-up phase, kept in memory by the settings store.
// The values 1 (patching the client) and 5 (downloading a new version) are
// used by the application core without a name.
enum class StartupMode : int {
    Connecting = 0,
    Maintenance = 2,
    Confirm = 3,
    Paused = 4,
    Done = 6,
};
Q_DECLARE_METATYPE(StartupMode)

// One declared key of the store: its name, its type (a QMetaType id), its
// default (invalid: none, or computed by its getter) and the change signal
// that follows a write (a signal as SIGNAL() spells it, or null for none).
// Every key of the store is declared once this way; YWSettings::setValue
// emits the declared signal, the named setters emit what their key says.
struct SettingKey
{
    const char *name;
    int type;
    QVariant defaultValue;
    const char *changeSignal;

    QString key() const { return QLatin1String(name); }
};

// The keys that deployments and other libraries read. Code outside the store
// never spells these names; it reads them through YWSettings.
namespace settingkeys {
// Security and key material.
extern const SettingKey RootBundleFile;       // "security/rootBundleFile", QString, "" = built-in bundle
extern const SettingKey PublicKeyFile;        // "security/publicKeyFile", QString, "" = built-in key
extern const SettingKey PrivateKeyFile;       // "security/privateKeyFile", QString, "" = built-in key
extern const SettingKey PrivateKeyPassphrase; // "security/privateKeyPassphrase", QString (Base64), "" = built-in
extern const SettingKey LinksApiKey;          // "security/linksApiKey", QString, "" = built-in
extern const SettingKey StatsApiKey;          // "security/statsApiKey", QString, the statistics service's key
extern const SettingKey CustomerApiKey;       // "security/customerApiKey", QString, the key of set-up's customer request
extern const SettingKey DiagnosticsApiKey;    // "security/diagnosticsApiKey", QString, the diagnostics upload service's key
// Sign-in library.
extern const SettingKey YauthApiHost;      // "yauth/apihost", QString, "" = the API host of the endpoint table
extern const SettingKey YauthIdentityHost; // "yauth/identityhost", QString, "" = built-in
extern const SettingKey YauthLinksApiKey;  // "yauth/linksapikey", QString, "" = the brand's key
extern const SettingKey YauthClientSecret; // "yauth/clientsecret", QString, "" = built-in
// The per-brand identity host "yauth/identityhost/<brand>", QString, "" = built-in.
SettingKey yauthBrandIdentityHost(const QString &brand);
// Service hosts ("hosts/<name>"), QString, "" = the brand's host.
extern const SettingKey HostWeb;
extern const SettingKey HostFileService;
extern const SettingKey HostDownload;
extern const SettingKey HostUpload;
extern const SettingKey HostTasks;
extern const SettingKey HostApi;
extern const SettingKey HostDevelopment;
extern const SettingKey HostUpdate;
extern const SettingKey HostStats;
extern const SettingKey HostNotifications; // "hosts/notifications": the push service's address
// Sync.
extern const SettingKey SyncTrashPathLimit; // "sync/trashPathLimit", int, the longest path the engine
                                            // deletes (to the Trash); longer ones stay; 0 = no limit
// Tests only: the folder of the file-manager extension's socket in place of
// the private runtime folder ("" = $XDG_RUNTIME_DIR).
extern const SettingKey ShellSocketFolder; // "testing/shellSocketFolder", QString
// The desktop has a side pane of places where the sync folder gets an entry
// (what the other desktop offers from its version 10 on).
extern const SettingKey ShellNavigationPane; // "shell/navigationPane", bool, true
// Every declared key, for checks and tools.
QList<SettingKey> all();
} // namespace settingkeys

// The user's local and roaming application-data folders of this brand
// (organisation and application name below the user's data folder).
QString local_app_data_path();
QString roaming_app_data_path();

// The client's persistent configuration: one process-wide store over
// QSettings in native format (an INI file under the user's configuration
// folder on Linux), with a change signal after each write. All operations are
// thread-safe; signals are emitted after the store's mutex is released.
class YWSettings : public QObject
{
    Q_OBJECT

public:
    enum AppDataLocationType { Roaming = 1, Local = 2 };
    Q_ENUM(AppDataLocationType)

    static YWSettings *instance();
    ~YWSettings() override;

    // A QSettings on the store's file, for code that must read it without the
    // store (before the application object exists, or under its mutex).
    static std::unique_ptr<QSettings> openBackingStore();
    // The desktop-scaling switch read straight from the file, usable before
    // the application object exists: only the text "true" or a missing value
    // count as true.
    static bool desktopScalingBeforeStart();

    // A declared key's value (its default when unset), converted to the key's type.
    QVariant value(const SettingKey &key) const;
    QString stringValue(const SettingKey &key) const { return value(key).toString(); }
    // Writes a declared key, then emits its change signal.
    void setValue(const SettingKey &key, const QVariant &value);
    // The same read for code that runs before the store exists or while it is
    // being made (key material, the brand's host table): a fresh read of the
    // backing file, without the store's lock.
    static QVariant storedValue(const SettingKey &key);
    // Every key the store declares (the per-brand identity hosts aside).
    static QList<SettingKey> declaredKeys();

    // The PEM file of root certificates that replaces the built-in bundle; empty for the built-in one.
    QString rootBundleFile() const { return stringValue(settingkeys::RootBundleFile); }
    void setRootBundleFile(const QString &path) { setValue(settingkeys::RootBundleFile, path); }

    static QString startupModeName(StartupMode mode);
    StartupMode startupMode() const;
    // Sets the start-up mode and emits startupModeChanged when it changes.
    void setStartupMode(StartupMode mode);

    // Network.
    QString baseUrl() const;
    QString protocol() const;
    int port() const;
    QString ctxp() const;
    qint64 uploadRate() const;
    qint64 downloadRate() const;
    int maxUploads() const;
    int maxDownloads() const;
    int useProxy() const;
    QString proxyHost() const;
    int proxyPort() const;
    bool useProxyAuth() const;
    QString proxyUname() const;
    QString proxyPass() const;
    bool useDownloadwizardToolTip() const;

    // Account and locale.
    QString uname() const;
    QString passwd();
    void clearPasswd();
    QString devName() const;
    QString sid() const;
    QString language() const;
    QString systemLocaleName() const;

    // Installation.
    QString logLevel() const;
    QString updateChannel() const;
    bool sleepManagerEnabled() const;
    bool isSetupCompleted() const;
    bool resetSetupIfNoUser();
    bool isPaused() const;
    bool includeHidden() const;
    bool notifyOnCompletedTransfer() const;
    bool useKiloBits() const;
    QString lastDownloadLocation() const;
    bool patchApplied() const;
    void setPatchApplied(bool applied);
    bool patchAppliedAgain() const;
    void setPatchAppliedAgain(bool applied);
    bool useScheduledBackup() const;
    bool useDesktopScaling() const;
    void setUseDesktopScaling(bool use);
    bool shouldLog() const;
    bool updatesAllowed() const;
    bool loginFlag() const;

    // Sync.
    QString syncLocalLocation() const;
    void setSyncLocalLocation(const QString &location);
    bool isSyncSetupCompleted() const;
    void setSyncSetupCompleted(bool completed);
    bool isSyncSetup() const;
    void setSyncSetup(bool setup);
    bool isSyncEnabled() const;
    void setSyncEnabled(bool enabled);
    QString syncDbPath() const;
    void setSyncDbPath(const QString &path);

    // Values of the sign-in library ("yth/<name>").
    QByteArray userValue(const QString &name) const;
    void setUserValue(const QString &name, const QByteArray &value);
    void clearUserValues();

    // Derived values.
    QString appDir() const;
    AppDataLocationType appDirLocation() const;
    QString clientId() const;
    // The client's private temporary folder ("TEMP" or the system's temporary
    // folder + "/" + the brand's folder name, made 0700 and owned by the user);
    // empty, with an error logged, when no private folder can be had.
    QString tempDir() const;
    QString defaultSyncFolder() const;
    QString defaultSyncDbPath() const;
    bool runAtStartUp() const;

    // The names of the two flags under the organisation's own key.
    static const char *const UpdatesAllowedKey;
    static const char *const LoginFlagKey;

signals:
    void startupModeChanged(StartupMode mode);
    void maxDownloadsChanged(int maxdownloads);
    void maxUploadsChanged(int maxuploads);
    void useScheduledBackupStateChanged(bool value);
    void userInfoChanged(QString username, QString password);
    void includeHiddenChanged(bool includehidden);
    void settingsChanged(YWSettings *settings);
    void languageChanged(QString newlanguage);
    void ratesChanged(YWSettings *settings);
    void uploadRateChanged(qint64 newrate);
    void proxyChanged();
    void disableYelvo(bool enabled);
    void pausedChanged(bool paused);
    void setupComplete();
    void syncSetupCompleted();
    void syncFolderLocationChanged(QString location);
    void capacityChanged(qint64 use, qint64 cap);
    void downloadRateChanged(qint64 newRate);
    void shouldLogChanged(bool should);

public slots:
    void setAppDirLocationHint(YWSettings::AppDataLocationType location);
    void setNotifyOnCompletedTransfer(bool notify);
    void setShouldHashOnDownload(bool hash);
    void setLastDownloadLocation(QString location);
    void setShouldShowDownloadDialog(bool show);
    void sethasUnderstoodConcurrentTransfers(bool understood);
    void setUseKiloBits(bool bytes);
    void setUseCustomUlRate(bool custom);
    void setUseCustomDlRate(bool custom);
    void setDownloadRate(qint64 rate);
    void setUploadRate(qint64 rate);
    void setBandwidthPercent(int percent);
    void setBandwidthDownloadPercent(int percent);
    void setUseDownloadwizardToolTip(bool use);
    void setNetworkScanInterval(int interval);
    void setupCompleted();
    void setupIncomplete();
    void foldersCompleted();
    void minimizedToTray();
    void restoredFromTray();
    void setHasClosed(int times);
    void setLanguage(QString language);
    void setUname(QString uname);
    void setPasswd(QString passwd);
    void setDevName(QString devname);
    void setExcludeUpdate(QString version);
    void setAdvancedNetworking(bool advanced);
    void setProtocol(QString protocol);
    // Kept for the stored value only: certificate checks are never turned off.
    void setIgnoreSSL(bool ignore);
    void setHost(QString host);
    void setPort(int port);
    void setCtxp(QString ctxp);
    void setVersionDownloaded(bool downloaded);
    void setToVersion(QString version);
    void setHasUpdated(bool updated);
    void setIncludeHidden(bool include);
    void setPaused(bool paused);
    void setUseProxy(int use);
    void setProxyHost(QString host);
    void setProxyPort(int port);
    void setDisabled(bool disabled);
    void setUseProxyAuth(bool use);
    void setProxyUname(QString uname);
    void setProxyPass(QString pass);
    void setEnabled(bool enabled);
    void setCapacity(QPair<qreal, qreal> capacity);
    void setSID(QString sid);
    void setMaxDownloads(int max);
    void setMaxUploads(int max);
    void setHasPurgedCacheForVersion(QString version);
    void setRunAtStartUp(bool run);
    void setUseScheduledBackup(bool use);
    void setHasConfirmedAlwaysScanIncomplete(int value);
    void setHasConfirmedAlwaysScanMissingMp(int value);
    void setHasConfirmedAlwaysScanNewMountpointWhileScheduled(int value);
    void setHasConfirmedAlwaysScanMissedXTimesNoDuration(int value);
    void setShouldlog(bool should);
    void setCredentials(QString u, QString p);

private:
    explicit YWSettings(QObject *parent);

    // Unlocked helpers: callers hold the settings mutex.
    QVariant read(const SettingKey &key) const;
    QVariant read(const SettingKey &key, const QVariant &computedDefault) const;
    QVariant read(const QString &key, const QVariant &fallback = QVariant()) const;
    void write(const SettingKey &key, const QVariant &value) { write(key.key(), value); }
    void write(const QString &key, const QVariant &value);
    void writeUnlocked(const SettingKey &key, const QVariant &value) { writeUnlocked(key.key(), value); }
    void writeUnlocked(const QString &key, const QVariant &value);
    QString unameUnlocked() const;
    QString passwdUnlocked();
    QString appDirUnlocked() const;
    QByteArray encryptText(const QString &text) const;
    QString decryptText(const QString &stored) const;

    std::unique_ptr<QSettings> m_store;
    std::unique_ptr<yauth::crypton> m_crypton;
    StartupMode m_startupMode = StartupMode::Connecting;
    QString m_password;
    bool m_passwordLoaded = false;
    bool m_shouldLog = false;
};
