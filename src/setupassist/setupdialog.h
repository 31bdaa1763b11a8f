#pragma once

#include "error.h"
#include "httpserver.h"
#include "setupfolders.h"
#include "setupmessages.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class SetupDialog;
}
namespace yauth {
class openidcconfig;
}
class defaultfolderwidget;
class QCloseEvent;
class QLabel;
class QWebEngineView;

// The setup helper's window: leads the user through signing in, naming this
// computer, choosing folders to back up and the sync folder, or through a
// renewed sign-in alone. It does no account work itself: every step goes to
// the client as a signal, and the client's answers come back through the
// public slots. When the wizard ends the window calls its finish callback,
// once, with how it ended (no error, Error::ExitPlease or Error::Cancelled).
class SetupDialog : public QWidget
{
    Q_OBJECT

public:
    enum Page {
        WelcomePage = 0,
        WebViewPage = 1,
        LoadingPage = 2,
        BackupInfoPage = 3,
        BackupPage = 4,
        SyncInfoPage = 5,
        SyncPage = 6,
        ReauthPage = 7,
        FinishedAutoSetupPage = 8,
    };

    struct DeviceName
    {
        QString cleaned;
        bool valid = false;
    };

    // One sign-in started in a browser or the embedded page. Its configuration
    // is a copy that carries this sign-in's PKCE values: the verifier reaches
    // only the client, with the code, for the token request.
    struct ChallengeRequest
    {
        QUrl url;
        QByteArray code_verifier;
        QByteArray code_challenge;
        QByteArray code_challenge_method;
        QByteArray state;
        std::shared_ptr<yauth::openidcconfig> cfg;
        // Set once a callback for it was taken: a second one is a replay.
        bool answered = false;
    };

    struct Challenge
    {
        QByteArray verifier;
        QByteArray challenge;
        QByteArray method;
    };

    // Fresh S256 values from the system's cryptographic generator.
    static Challenge make_challenge();
    // n characters of [0-9A-Za-z] from the system's cryptographic generator.
    static QString random_string(int n);
    // The authorization address of a new sign-in with the given configuration.
    static std::shared_ptr<ChallengeRequest> authorize_url(const std::shared_ptr<yauth::openidcconfig> &cfg,
                                                           const QString &ui_locale);
    // True when this build shows the sign-in page inside the window.
    static bool has_embedded_view();

    explicit SetupDialog(std::shared_ptr<app_settings> settings, QWidget *parent = nullptr);
    ~SetupDialog() override;

    // Set by the link right after construction.
    std::function<void(Error)> finish_callback;

    int current_page() const;
    void goto_page(int page);
    void show_loading(const QString &text);
    QString page_title(int page) const { return page_titles.value(page); }

    // The characters a device name may not hold.
    static QString invalid_device_characters();
    // Trailing blanks go first; then 4 to 64 characters without an invalid one.
    static DeviceName validate_device_name(const QString &typed);
    bool validate_sync_folder(const QString &path);
    void start_sync_setup(const QString &path);
    void add_selected_folders();
    void ask_installation_code();

    QList<defaultfolderwidget *> folder_rows() const { return rows; }
    QStringList device_names() const { return devices; }

    // The kind of volume a sync folder would live on (mount based); tests put
    // another source in, an empty function restores it.
    using drive_type_source = std::function<int(const QString &path)>;
    static void set_drive_type_source(drive_type_source source);

    // The configuration of message 2 and whether it is usable. An unusable
    // one asks the client for another a second later; a usable one starts the
    // callback server (once) and lets a sign-in that waited for it go on.
    void start_local_server(std::shared_ptr<yauth::openidcconfig> cfg, bool loaded);
    // A request on the callback server: checks it against the sign-in started
    // last and returns the page the browser gets. Only a code of that
    // sign-in, with its state, once, reaches the client.
    yauth::httpserver::Answer on_callback(const QString &method, const QString &path, const QVariantMap &params);
    void start_browser_login();
    void open_embedded_login();
    void on_login_page_url_changed(const QUrl &url);
    void on_login_page_loaded(bool ok);

    std::shared_ptr<ChallengeRequest> current_challenge() const { return challenge; }
    yauth::httpserver *callback_server() const { return server.get(); }
    bool sign_in_waiting() const { return waiting_for_config; }
    // A loaded configuration is here and the callback server listens.
    bool has_usable_config() const;
    QWebEngineView *embedded_view() const { return view; }

public slots:
    void login_response(const Error &err, const QString &errorbuttonurl, const QStringList &devicenames);
    void device_created(const Error &err);
    void added_backup_folders(const Error &err);
    void setup_sync(const Error &err);
    // The answer to an installation code.
    void show_error(const Error &err);
    // The user behind an installation code: asks whether to go on with it.
    void confirm_auto_install(const QString &name, const QString &email, const Error &err);

signals:
    void install_by_code_please(const QString &code);
    void processInstallResponseNameOKResponse(bool ok);
    void add_backup_folders_request(const QList<backup_folder> &folders);
    void device_create_request(const QString &device_name, const QString &display_name);
    void login_request(std::shared_ptr<yauth::openidcconfig> cfg, const QString &code);
    void setup_sync_request_please(const setup_sync_request &req);
    void quit();
    void need_new_config();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_4_clicked();
    void on_pushButton_5_clicked();
    void on_pushButton_6_clicked();
    void on_pushButton_7_clicked();
    void on_reauthbutton_clicked();
    void on_checkBox_stateChanged(int state);

private:
    void set_texts();
    void load_images();
    void apply_styles();
    void fill_folder_list();
    void start_login(bool from_welcome);
    void sign_in_failed(const QString &text);
    void finish(const Error &err);
    void show_error_text(QLabel *label, const QString &text);
    void finish_launch();
    void finish_exit();
    bool refuses_windows_xp() const;
    QString product() const;

    int install_code_clicks = 0;
    std::shared_ptr<app_settings> settings;
    QString folder_chooser_start;
    Error account_lock_error;
    QString error_button_url;
    QList<defaultfolderwidget *> rows;
    QMap<int, QString> page_titles;
    std::shared_ptr<yauth::openidcconfig> openid_config;
    bool config_loaded = false;
    bool welcome_sign_in = false;
    bool waiting_for_config = false;
    std::shared_ptr<ChallengeRequest> challenge;
    std::shared_ptr<yauth::httpserver> server;
    QWebEngineView *view = nullptr;
    QMetaObject::Connection url_changed_connection;
    QMetaObject::Connection load_finished_connection;
    QStringList devices;
    bool reauth_mode = false;
    bool finished = false;
    std::unique_ptr<Ui::SetupDialog> form;
};
