#pragma once

#include "error.h"
#include "setupfolders.h"
#include "setupmessages.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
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
    void start_browser_login();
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
    bool welcome_sign_in = false;
    QStringList devices;
    bool reauth_mode = false;
    bool finished = false;
    std::unique_ptr<Ui::SetupDialog> form;
};
