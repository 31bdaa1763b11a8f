#pragma once

#include "autosetupconfig.h"
#include "error.h"
#include "login_ipc.h"
#include "logthrottle.h"
#include "setupfolders.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class YNetworkAccessManager;
namespace Yftp {
class stub;
}
namespace yauth {
class openidcconfig;
class store;
} // namespace yauth

// The client's side of a set-up run with the setup helper program: starts the
// helper with the port of a loopback server, accepts the helper's one
// connection (which must first prove it holds the one-time secret handed to
// the helper through its environment), sends it the client's settings and
// OpenID configuration, serves its requests and reports the run's outcome
// once. One process-wide object; GUI thread only.
class login : public QObject
{
    Q_OBJECT

public:
    struct SetupConfig
    {
        QString brand;
        std::function<void(Error)> done;
        bool initialsetup = false;
    };

    struct LoginRequest
    {
        std::shared_ptr<yauth::openidcconfig> cfg;
        QString code;
        QString username;
        bool automatic = false;
    };

    struct FolderEntry
    {
        QString name;
        QString path;
    };

    struct setup_sync_request
    {
        QString remote;
        QString local;
        QString appdata;
        QString username;
        QString databasepath;
    };

    // What the session asks the user; the application installs dialogs. The
    // default answers without a user: a crashed helper is not restarted, and
    // the warning about another account is only logged.
    enum class Prompt { HelperCrashed, DifferentAccount };
    using prompt_func = std::function<void(Prompt, std::function<void(bool accepted)>)>;

    // The environment variable through which the helper gets its secret.
    static const char *const SecretVariable;
    // How long an unproven connection may stay before it is closed (the
    // helper sends its secret the moment it is connected).
    static constexpr int HelloTimeoutMs = 3000;
    // Unproven connections read at the same time; a further one still gets
    // in, in place of the oldest.
    static constexpr int MaxUnproven = 8;

    static std::shared_ptr<login> instance();
    static bool isBusy();
    static void raiseWizard();

    login();
    ~login() override;

    // A re-authorisation run; Error::AlreadyStarted while a run is active.
    Error start(const QString &brand, std::function<void(Error)> callback);
    // The first set-up; a run still active is completed with an error and replaced.
    Error start_setup(const QString &brand, std::function<void(Error)> callback);

    // The helper program (default: the brand's helper next to the program);
    // tests point it at a fake.
    void setHelperProgram(const QString &path);
    QString helperProgram() const;
    void setPrompt(prompt_func prompt);

    bool hasRun() const { return static_cast<bool>(config); }
    bool hasWriter() const { return static_cast<bool>(writer); }
    // The port the current run listens on (0 when it does not).
    quint16 listeningPort() const;

    // The set-up steps; each calls done exactly once, on the GUI thread.
    void createLoginContext(LoginRequest request, std::function<void(Error, QString url, QStringList devices)> done);
    void createDevice(const QString &devicename, const QString &displayname, std::function<void(Error)> done);
    void addBackupFolders(const QList<FolderEntry> &folders, std::function<void(Error)> done);
    void setupSync(const setup_sync_request &request, std::function<void(Error)> done);
    void installByCode(const QString &code, std::function<void(QString name, QString email, Error)> done);
    void runAutoSetup(std::function<void(Error)> done);

    // The settings object sent as message 1.
    QJsonObject appSettings(bool initialsetup) const;

public slots:
    void readyReadStdError();
    void readyReadStdOut();
    void newConnection(QTcpSocket *socket, QByteArray openidconfigdata, bool initialsetup);

private:
    // Makes the run the current one and sets it going.
    void begin(const QString &brand, std::function<void(Error)> callback, bool initialsetup);
    void launch(std::shared_ptr<SetupConfig> run);
    void listen(std::shared_ptr<SetupConfig> run, QByteArray openidconfigdata);
    void acceptPending(std::shared_ptr<SetupConfig> run, QByteArray openidconfigdata);
    void helperFinished(QProcess *which, int code, QProcess::ExitStatus status);
    void complete(std::shared_ptr<SetupConfig> run, const Error &error);
    void dispatch(const std::shared_ptr<login_ipc::writer> &out, qint64 type,
                  const QByteArray &payload, const QByteArray &openidconfigdata);
    void stopServer();
    void renameSession(const QString &name, std::function<void(Error)> done);
    QString databaseFolder() const;
    void completeWhole(const Error &error);

public:
    bool ended = false;
    bool cancelled = false;
    QString install_code;
    std::shared_ptr<autosetupconfig> autosetup_config;

private:
    std::shared_ptr<YNetworkAccessManager> network;
    std::shared_ptr<Yftp::stub> stub;
    std::shared_ptr<yauth::store> store;
    QProcess *process = nullptr;
    std::shared_ptr<SetupConfig> config;
    std::shared_ptr<login_ipc::writer> writer;
    QTcpServer *server = nullptr;
    QPointer<QTcpSocket> helperSocket;
    // Connections that have not yet proven they come from the helper.
    QList<QPointer<QObject>> unproven;
    LogThrottle refusalLog;
    QByteArray secret;
    QString helperPath;
    prompt_func prompt;
    QByteArray lastConfigData;
};
