#pragma once

#include "autosetupconfig.h"
#include "error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class YNetworkAccessManager;
struct SettingKey;
namespace Yftp {
class stub;
}
namespace yauth {
class store;
class authstore;
} // namespace yauth

// Unattended set-up: with no user present, signs in with the one-time token
// of an installation configuration, creates the device, adds the default
// backup folders and the sync folder, marks set-up as done and leaves the
// event loop with the status of the step that failed (0 when none did).
class autosetup : public QObject
{
    Q_OBJECT

public:
    enum Status {
        Done = 0,
        TokenFailed = 1,
        SyncFailed = 2,
        SyncStateNotSaved = 3,
        DeviceFailed = 4,
        CustomerFailed = 5,
        OpenIdConfigFailed = 6,
        BackupFoldersFailed = 7,
        BadConfiguration = 8,
        AppDataFailed = 9,
    };

    autosetup();
    ~autosetup() override;

    // Checks the configuration (Base64 of a JSON object), then resets the
    // client's settings and application-data folder and starts the chain on
    // the event loop. 0: run the event loop, whose exit code is the status;
    // any other value is the status at once (a refused configuration gives 8
    // and leaves the installation untouched).
    int start(const QByteArray &configuration);

    // The API key of the customer request (setting "security/customerApiKey").
    static QString customerApiKey();
    static const SettingKey &customerApiKeySetting();

    // Resets the application-data folder: removes it when it is the client's
    // own (named after the brand's organisation and application, a real
    // folder, not a link), then makes it again with "log" and "db".
    static bool reset_app_data(const QString &path, QString *why);
    // Removes the client's own settings, keeping the deployment keys (service
    // hosts, key material, sign-in endpoints).
    static void wipe_settings();

private slots:
    void startcreatetoken();
    void setupaccount();
    void startsetupbackup();
    void startaddbackupfolders();
    void startsetupsync();

private:
    void finish();
    void fail(const QString &message, int code);

    std::shared_ptr<YNetworkAccessManager> network;
    std::shared_ptr<Yftp::stub> files;
    std::shared_ptr<yauth::store> auth;
    std::shared_ptr<autosetupconfig> config;
    std::shared_ptr<yauth::authstore> credentials;
    bool ended = false;
};
