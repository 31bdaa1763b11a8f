// The setup window driven as the link drives it: made from the settings of
// message 1, its signals recorded, its public slots called with the client's
// answers, and the questions it asks answered in place of the user.

#include "defaultfolderwidget.h"
#include "filesystem.h"
#include "logging.h"
#include "setupcss.h"
#include "setupdialog.h"
#include "prompt.h"
#include "ylabelbutton.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QtTest>

#include <optional>

Q_DECLARE_METATYPE(QList<backup_folder>)

namespace {

// A question the window asked, as the tests compare it.
struct Question
{
    // Folder and Text are prompts for input. The other three are one kind of message box, told
    // apart in asked() by icon and number of buttons.
    enum Kind { Folder, Text, Critical, Information, Confirm } kind;
    QString text;
    QString informative;
};

// Receives the addresses the window opens in the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // A slot named "open" because QDesktopServices calls its handler by method name.
    void open(const QUrl &url) { urls << url; }
};

// The content does not matter, only the length: the folder counts are compared with these sizes. A
// failing check leaves this function but not the test that called it.
void write_file(const QString &path, int bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

} // namespace

// The prompter, the URL catcher and the home path are shared by the tests; the window is not, each
// test opens its own. Qt Test runs the slots in the order of their declaration, which the logging
// test at the end relies on.
class tst_setupdialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<prompt::ScopedScriptedPrompter> prompter;
    // Filled anew by each call of asked(), which returns a reference to it. A reference kept from
    // an earlier call therefore shows the newer content.
    QList<Question> asked_questions;
    // The questions asked so far, in order.
    const QList<Question> &asked()
    {
        asked_questions.clear();
        for (const prompt::Asked &a : (*prompter)->asked()) {
            switch (a.kind) {
            case prompt::Asked::Folder:
                asked_questions << Question{Question::Folder, a.folder.title, a.folder.startFolder};
                break;
            case prompt::Asked::Text:
                asked_questions << Question{Question::Text, a.text.title, a.text.label};
                break;
            default:
                // The icon is looked at first, so a critical message counts as Critical however
                // many buttons it has. Of the rest, two buttons make it a Confirm and any other
                // number an Information.
                asked_questions << Question{a.message.icon == prompt::Icon::Critical ? Question::Critical
                                            : a.message.buttons.size() == 2          ? Question::Confirm
                                                                                     : Question::Information,
                                            a.message.text, a.message.informativeText};
            }
        }
        return asked_questions;
    }
    // The next answer: the text or folder given, a button's caption; nothing cancels.
    void answer(const std::optional<QString> &given)
    {
        (*prompter)->answer(given ? QVariant(*given) : QVariant());
    }
    // Registered for https and file addresses in initTestCase(), so no test starts a real browser.
    // init() empties its list.
    UrlCatcher browser;
    QString home;

    // What a test holds of one window. The helpers find widgets by the object names of the form,
    // so renaming a widget there breaks the tests at run time and not at compile time.
    struct Run
    {
        std::unique_ptr<SetupDialog> window;
        // Shared with the window's callback. A Run is returned by value and may move, and the
        // window is destroyed after this member, so the callback needs its own hold on the list.
        std::shared_ptr<QList<Error>> finishes = std::make_shared<QList<Error>>();
        // Gives null if no child has both this name and this type. button() and text() are used
        // without a check, so a wrong name crashes the test.
        template<typename T> T *find(const char *name) const { return window->findChild<T *>(QLatin1String(name)); }
        QPushButton *button(const char *name) const { return find<QPushButton>(name); }
        QString text(const char *name) const { return find<QLabel>(name)->text(); }
        int page() const { return window->current_page(); }
    };

    // The defaults describe a plain set-up with a valid device name. Entries in extra replace
    // defaults of the same key or add new ones.
    Run open(bool initialsetup, QJsonObject extra = {})
    {
        QJsonObject message{{"whitelabel_shortname", "Yelvocloud"},
                            {"whitelabel_syncfolder_name", "Yelvocloud"},
                            {"whitelabel_link_color", "#45aa3c"},
                            {"settings_sync_folder_location", home + "/Yelvocloud"},
                            {"settings_local_device_name", "laptop"},
                            {"settings_initialsetup", initialsetup}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            message.insert(it.key(), it.value());
        // Goes through JSON text, so the tests also cover how the settings are read from a
        // message.
        auto settings = std::make_shared<app_settings>(app_settings::from_json(QJsonDocument(message).toJson()));
        Run run;
        run.window = std::make_unique<SetupDialog>(settings);
        // Records each outcome and does not just set a flag, so that a test can see when the
        // window finishes twice.
        run.window->finish_callback = [finishes = run.finishes](Error e) { *finishes << e; };
        // Shown at once, because several tests take the window's disappearing as the sign that it
        // has finished.
        run.window->show();
        return run;
    }

    static void wait_for_counts(const Run &run)
    {
        // The results come from another thread, so each row is polled with events running, for up
        // to Qt Test's default of five seconds.
        for (defaultfolderwidget *row : run.window->folder_rows())
            QTRY_VERIFY(row->counted());
    }

    // Brings a first set-up to the device page.
    void to_device_page(Run &run, const QStringList &devices = {})
    {
        // The three steps are the sign-in button, the client's answer to the sign-in and the
        // button that leaves the backup information page. The slot is called directly, so no
        // sign-in takes place.
        run.button("pushButton")->click();
        run.window->login_response(Error(), "https://www.yelvocloud.com/upgrade", devices);
        run.button("pushButton_4")->click();
        // On failure this returns from the helper only; the calling test goes on from the wrong
        // page and is marked as failed.
        QCOMPARE(run.page(), int(SetupDialog::BackupPage));
    }

    // Goes by way of the device page with no existing devices, so the typed name is used as it is.
    // The default folders stay checked, so device_created() leads to a folder request that
    // added_backup_folders() then answers.
    void to_sync_page(Run &run)
    {
        to_device_page(run);
        run.find<QLineEdit>("lineEdit")->setText("laptop");
        run.button("pushButton_5")->click();
        run.window->device_created(Error());
        run.window->added_backup_folders(Error());
        run.button("pushButton_6")->click();
        QCOMPARE(run.page(), int(SetupDialog::SyncPage));
    }

    // Rewrites the file from which QStandardPaths takes the user's folders on Linux. Only the
    // pictures folder varies, so that a test can point it at a directory that does not exist.
    static void write_user_dirs(const QString &pictures)
    {
        QFile f(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/user-dirs.dirs");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_PICTURES_DIR=\"$HOME/%1\"\n"
                               "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n")
                    .arg(pictures)
                    .toUtf8());
    }

private slots:
    void initTestCase()
    {
        // Needed for the spies: they keep signal arguments as QVariant, and value<>() can only
        // return types the meta-object system knows.
        qRegisterMetaType<QList<backup_folder>>();
        qRegisterMetaType<setup_sync_request>();
        // What follows is written to the home and configuration directories the process runs with,
        // user-dirs.dirs included.
        home = QDir::homePath();
        QDir h = QDir::home();
        QVERIFY(h.mkpath("Docs/sub") && h.mkpath("Pics") && h.mkpath("Desk"));
        // Docs holds 1500 + 2500 = 4000 bytes in two files, one of them in a subfolder, so a count
        // that does not go down into folders comes out wrong.
        write_file(h.filePath("Docs/a.txt"), 1500);
        write_file(h.filePath("Docs/sub/b.txt"), 2500);
        write_file(h.filePath("Pics/p.jpg"), 700);
        write_user_dirs("Pics");
        // The file scheme is caught as well, since the window opens web addresses through a local
        // forwarding page.
        QDesktopServices::setUrlHandler("https", &browser, "open");
        QDesktopServices::setUrlHandler("file", &browser, "open");
    }

    void cleanupTestCase()
    {
        prompter.reset();
        // The handler is a member of this object, so it must be unregistered before the object
        // goes.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("file");
    }

    void init()
    {
        // Reset first on purpose. A plain assignment would construct the new prompter while the
        // old one is still in place and destroy the old one afterwards.
        prompter.reset();
        prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
        browser.urls.clear();
        // Drops what an earlier test may have put in, so a faked system version or drive type does
        // not reach later windows.
        set_windows_version_override({});
        SetupDialog::set_drive_type_source({});
    }

    // The whole road with each answer a success. After each step it checks the page, the texts or
    // the request sent, so a step that sends too early or leaves the loading page too soon shows
    // up where it happens.
    void first_setup_runs_to_the_end()
    {
        Run run = open(true);
        QSignalSpy devices(run.window.get(), &SetupDialog::device_create_request);
        QSignalSpy folders(run.window.get(), &SetupDialog::add_backup_folders_request);
        QSignalSpy sync(run.window.get(), &SetupDialog::setup_sync_request_please);
        QCOMPARE(run.page(), int(SetupDialog::WelcomePage));
        QCOMPARE(run.window->windowTitle(), QStringLiteral("Welcome to Yelvocloud"));

        run.button("pushButton")->click();
        QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
        QCOMPARE(run.text("loadingLabel"), QStringLiteral("Waiting for login hint from browser"));
        // One of the account's devices differs from the local name only in case, which the device
        // step below depends on.
        run.window->login_response(Error(), QString(), {"Work PC", "LAPTOP"});
        QCOMPARE(run.page(), int(SetupDialog::BackupInfoPage));
        run.button("pushButton_4")->click();
        QCOMPARE(run.page(), int(SetupDialog::BackupPage));
        QCOMPARE(run.window->windowTitle(), QStringLiteral("Add folders to back up"));

        // The rows come sorted by name, each counted off the interface thread.
        const QList<defaultfolderwidget *> rows = run.window->folder_rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->name(), QStringLiteral("Desktop"));
        QCOMPARE(rows[1]->name(), QStringLiteral("My Documents"));
        QCOMPARE(rows[2]->name(), QStringLiteral("My Pictures"));
        QCOMPARE(rows[1]->path(), home + "/Docs");
        // Without the wait the results read next could still be incomplete.
        wait_for_counts(run);
        QCOMPARE(rows[1]->result().bytes, qint64(4000));
        QCOMPARE(rows[1]->result().files, qint64(2));
        // Leaves two of three folders checked, which is the number the request has to carry.
        rows[2]->setChecked(false);

        // The existing device's spelling wins over the typed one.
        run.find<QLineEdit>("lineEdit")->setText("laptop  ");
        run.button("pushButton_5")->click();
        QCOMPARE(devices.count(), 1);
        QCOMPARE(devices.at(0).at(0).toString(), QStringLiteral("LAPTOP"));
        // The second argument is the typed name, freed only of its trailing blanks. The first
        // names the device to use, here the existing one.
        QCOMPARE(devices.at(0).at(1).toString(), QStringLiteral("laptop"));
        QCOMPARE(run.text("loadingLabel"), QStringLiteral("Connecting device and adding folders..."));

        // The folder request is sent only now: the device has to exist before folders can be added
        // to it.
        run.window->device_created(Error());
        QCOMPARE(folders.count(), 1);
        const auto sent = folders.at(0).at(0).value<QList<backup_folder>>();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].name, QStringLiteral("Desktop"));
        QCOMPARE(sent[0].path, home + "/Desk");
        QCOMPARE(sent[1].name, QStringLiteral("My Documents"));
        QCOMPARE(run.text("loadingLabel"), QStringLiteral("Adding folders to backup"));

        run.window->added_backup_folders(Error());
        QCOMPARE(run.page(), int(SetupDialog::SyncInfoPage));
        run.button("pushButton_6")->click();
        QCOMPARE(run.page(), int(SetupDialog::SyncPage));
        QCOMPARE(run.text("syncLocationLabel"), home + "/Yelvocloud");
        run.button("pushButton_2")->click();
        QCOMPARE(sync.count(), 1);
        const auto request = sync.at(0).at(0).value<setup_sync_request>();
        QCOMPARE(request.local, home + "/Yelvocloud");
        // Only the local folder is filled in by the window; the other fields go out empty.
        QVERIFY(request.remote.isEmpty() && request.appdata.isEmpty() && request.username.isEmpty()
                && request.databasepath.isEmpty());
        QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
        // Sending the request is not the end. The outcome is reported when the client has
        // answered.
        QVERIFY(run.finishes->isEmpty());

        run.window->setup_sync(Error());
        QCOMPARE(*run.finishes, QList<Error>{Error()});
        QVERIFY(!run.window->isVisible());
        QVERIFY(asked().isEmpty());
    }

    // With nothing to add, device_created() goes straight to the sync information page. A request
    // with an empty list would leave the window waiting for an answer to nothing.
    void no_folder_checked_goes_on_without_a_request()
    {
        Run run = open(true);
        QSignalSpy folders(run.window.get(), &SetupDialog::add_backup_folders_request);
        to_device_page(run);
        for (defaultfolderwidget *row : run.window->folder_rows())
            row->setChecked(false);
        run.button("pushButton_5")->click();
        run.window->device_created(Error());
        QCOMPARE(folders.count(), 0);
        QCOMPARE(run.page(), int(SetupDialog::SyncInfoPage));
    }

    // The checkbox is switched off, on and off again to see the change button and the styles
    // follow both ways. With sync off the last button ends the set-up itself, so setup_sync() is
    // never called.
    void sync_off_finishes_without_a_request()
    {
        Run run = open(true);
        QSignalSpy sync(run.window.get(), &SetupDialog::setup_sync_request_please);
        to_sync_page(run);
        run.find<QCheckBox>("checkBox")->setChecked(false);
        QVERIFY(!run.button("pushButton_7")->isEnabled());
        QCOMPARE(run.find<QLabel>("syncLocationLabel")->styleSheet(), setup_css::disabled_location_css("Yelvocloud"));
        run.find<QCheckBox>("checkBox")->setChecked(true);
        QVERIFY(run.button("pushButton_7")->isEnabled());
        QCOMPARE(run.button("pushButton_7")->styleSheet(), setup_css::enabled_change_button_css("Yelvocloud"));
        run.find<QCheckBox>("checkBox")->setChecked(false);
        run.button("pushButton_2")->click();
        QCOMPARE(sync.count(), 0);
        QCOMPARE(*run.finishes, QList<Error>{Error()});
        QVERIFY(!run.window->isVisible());
    }

    void missing_default_folder_gets_no_row()
    {
        write_user_dirs("Gone");
        Run run = open(true);
        // Put back before anything is compared, so a failure below does not leave later tests
        // without the pictures folder. The window has read the file by then.
        write_user_dirs("Pics");
        QStringList paths;
        for (defaultfolderwidget *row : run.window->folder_rows())
            paths << row->path();
        QCOMPARE(paths, (QStringList{home + "/Desk", home + "/Docs"}));
    }

    void device_names_data()
    {
        // The length is checked after trailing blanks are dropped: "abc " counts as 3 and is
        // refused, while 64 is still allowed. Leading and inner blanks belong to the name.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // empty: refused
        QTest::newRow("three") << "abc" << "";
        QTest::newRow("four") << "abcd" << "abcd";
        QTest::newRow("sixty-four") << QString(64, 'x') << QString(64, 'x');
        QTest::newRow("three and a blank") << "abc " << "";
        QTest::newRow("blanks only") << "      " << "";
        QTest::newRow("two trailing blanks") << "Laptop  " << "Laptop";
        QTest::newRow("leading blanks stay") << "  Laptop" << "  Laptop";
        QTest::newRow("question mark") << "Lap?top" << "";
        QTest::newRow("colon") << "Lap:top" << "";
        QTest::newRow("slash") << "Lap/top" << "";
        QTest::newRow("inner blank") << "My Laptop" << "My Laptop";
    }

    void device_names()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        Run run = open(true);
        QSignalSpy devices(run.window.get(), &SetupDialog::device_create_request);
        // Without existing devices both arguments of the request are the cleaned name, so one
        // expected value serves for both.
        to_device_page(run);
        run.find<QLineEdit>("lineEdit")->setText(typed);
        run.button("pushButton_5")->click();
        if (sent.isEmpty()) {
            QCOMPARE(devices.count(), 0);
            QCOMPARE(run.page(), int(SetupDialog::BackupPage));
            const QString error = run.text("backupErrorLabel");
            QVERIFY2(error.startsWith("Devicename is invalid. Must be between 4 and 64 characters and not contain the "
                                      "following: "),
                     qPrintable(error));
            // The message lists each forbidden character after a blank. The list comes from the
            // dialog, so a character added there is checked here too.
            for (const QChar c : SetupDialog::invalid_device_characters())
                QVERIFY(error.contains(QStringLiteral(" ") + c));
        } else {
            QCOMPARE(devices.count(), 1);
            QCOMPARE(devices.at(0).at(0).toString(), sent);
            QCOMPARE(devices.at(0).at(1).toString(), sent);
            QVERIFY(run.text("backupErrorLabel").isEmpty());
        }
        // The field stops at 64 characters; a longer name is refused anyway.
        QVERIFY(!SetupDialog::validate_device_name(QString(65, 'x')).valid);
    }

    void sync_targets_data()
    {
        // The window adds the sync folder's name to the chosen folder unless the path already ends
        // in it, and tidies slashes: both "/Cloud/" and "//Cloud" under the home folder end as
        // "/Cloud/Yelvocloud".
        QTest::addColumn<QString>("chosen");         // the folder chooser's answer; empty: cancelled
        QTest::addColumn<int>("drive");              // Yelvo::drive_type of the path
        QTest::addColumn<bool>("capabilities");      // settings_syncfolder_should_check_capabilities
        QTest::addColumn<QString>("shown");          // syncLocationLabel afterwards
        QTest::addColumn<bool>("valid");
        const QString h = QDir::homePath();
        QTest::newRow("name appended") << h + "/Cloud" << int(Yelvo::DriveFixed) << false << h + "/Cloud/Yelvocloud"
                                       << true;
        QTest::newRow("name not twice") << h + "/Yelvocloud" << int(Yelvo::DriveFixed) << false << h + "/Yelvocloud"
                                        << true;
        QTest::newRow("trailing slash") << h + "/Cloud/" << int(Yelvo::DriveFixed) << false
                                        << h + "/Cloud/Yelvocloud" << true;
        QTest::newRow("doubled slash") << h + "//Cloud" << int(Yelvo::DriveFixed) << false << h + "/Cloud/Yelvocloud"
                                       << true;
        QTest::newRow("removable") << "/media/stick" << int(Yelvo::DriveRemovable) << false
                                   << "/media/stick/Yelvocloud" << false;
        // The same drive as in the row before, but with the setting true the location is accepted:
        // true switches the drive check off.
        QTest::newRow("removable, not checked") << "/media/stick" << int(Yelvo::DriveRemovable) << true
                                                << "/media/stick/Yelvocloud" << true;
        QTest::newRow("optical") << "/media/cd" << int(Yelvo::DriveReadOnly) << false << "/media/cd/Yelvocloud"
                                 << false;
        // Network and other drives are accepted although the error text speaks of an internal
        // drive; in these rows only removable and read-only ones are refused.
        QTest::newRow("network") << "/mnt/share" << int(Yelvo::DriveRemote) << false << "/mnt/share/Yelvocloud"
                                 << true;
        QTest::newRow("memory, local") << h + "/ram" << int(Yelvo::DriveOther) << false << h + "/ram/Yelvocloud"
                                       << true;
        // Refused for its place and not its drive, which is a fixed one here.
        QTest::newRow("installation folder") << QCoreApplication::applicationDirPath() << int(Yelvo::DriveFixed)
                                             << false << QCoreApplication::applicationDirPath() + "/Yelvocloud"
                                             << false;
        // A cancelled chooser leaves the location from the settings, and that stays valid.
        QTest::newRow("cancelled") << "" << int(Yelvo::DriveFixed) << false << h + "/Yelvocloud" << true;
    }

    void sync_targets()
    {
        QFETCH(QString, chosen);
        QFETCH(int, drive);
        QFETCH(bool, capabilities);
        QFETCH(QString, shown);
        QFETCH(bool, valid);
        // Replaces the look at the real drive, so paths such as /media/stick need not exist. The
        // row's value is captured by copy.
        SetupDialog::set_drive_type_source([drive](const QString &) { return drive; });
        Run run = open(true, {{"settings_syncfolder_should_check_capabilities", capabilities}});
        QSignalSpy sync(run.window.get(), &SetupDialog::setup_sync_request_please);
        to_sync_page(run);
        // Queued before the click, because the chooser asks and gets its answer while the click is
        // being handled.
        answer(chosen.isEmpty() ? std::optional<QString>() : std::optional<QString>(chosen));
        run.button("pushButton_7")->click();
        QCOMPARE(asked().first().kind, Question::Folder);
        QCOMPARE(asked().first().text, QStringLiteral("Choose Yelvocloud sync folder"));
        QCOMPARE(asked().first().informative, QDir::homePath());
        QCOMPARE(run.text("syncLocationLabel"), shown);
        // Worked out from the path and not from a column, so the extra message is expected exactly
        // where the shown folder lies below the program's own.
        const bool inside = FileSystem::IsSubPath(QCoreApplication::applicationDirPath(), shown);
        QCOMPARE(run.text("syncErrorLabel"),
                 valid ? QString() : QStringLiteral("Invalid location for sync. Must be on an internal drive"));
        // With the setting true the installation folder is not checked either, so no message is
        // due.
        if (inside && !capabilities) {
            QCOMPARE(asked().size(), 2);
            QCOMPARE(asked()[1].kind, Question::Critical);
            QCOMPARE(asked()[1].text, QStringLiteral("Invalid sync folder"));
            QCOMPARE(asked()[1].informative, QStringLiteral("The sync folder cannot be placed in the installation directory"));
        }

        // The choice has only set the label so far. The button checks the location again: a valid
        // one is sent, an invalid one keeps the page and gets a slightly different text.
        run.button("pushButton_2")->click();
        if (valid) {
            QCOMPARE(sync.count(), 1);
            QCOMPARE(sync.at(0).at(0).value<setup_sync_request>().local, shown);
            QCOMPARE(run.text("loadingLabel"), QStringLiteral("Synchronizing setup to %1...").arg(shown));
        } else {
            QCOMPARE(sync.count(), 0);
            QCOMPARE(run.page(), int(SetupDialog::SyncPage));
            QCOMPARE(run.text("syncErrorLabel"),
                     QStringLiteral("Invalid location for sync folder. Must be on an internal drive."));
        }
    }

    // One successful sign-in answer is the whole road here. The device list is still stored,
    // though no device page follows, and the window stays on its loading page when it reports the
    // outcome.
    void reauthorization_finishes_after_the_login()
    {
        Run run = open(false);
        QCOMPARE(run.page(), int(SetupDialog::ReauthPage));
        QCOMPARE(run.window->windowTitle(), QStringLiteral("Reauthorize your computer"));
        QCOMPARE(run.text("reauthErrorLabel"), QStringLiteral("(This will open a browser to log in)"));
        run.button("reauthbutton")->click();
        QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
        run.window->login_response(Error(), QString(), {"Laptop"});
        QCOMPARE(*run.finishes, QList<Error>{Error()});
        QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
        QCOMPARE(run.window->device_names(), QStringList{"Laptop"});
    }

    void login_errors_show_on_their_page_data()
    {
        QTest::addColumn<bool>("initialsetup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("locked");
        // Each mode gets six rows: four locks that replace the answer's text by a fixed one, and
        // two errors whose own text is shown. The write lock is among the latter, so not every
        // lock blocks the sign-in.
        for (const bool initial : {true, false}) {
            const char *mode = initial ? "first set-up" : "reauthorization";
            for (const int code : {int(Error::ReadPaymentLock), int(Error::ReadExpireLock),
                                   int(Error::TerminationExpireLock), int(Error::TerminationPaymentLock)})
                QTest::addRow("%s, lock %d", mode, code) << initial << code << "locked" << true;
            QTest::addRow("%s, authentication", mode) << initial << int(Error::AuthenticationError)
                                                      << "Wrong code" << false;
            QTest::addRow("%s, write lock", mode) << initial << int(Error::WritePaymentLock) << "Pay" << false;
        }
    }

    void login_errors_show_on_their_page()
    {
        QFETCH(bool, initialsetup);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(bool, locked);
        Run run = open(initialsetup);
        const char *start = initialsetup ? "pushButton" : "reauthbutton";
        const char *label = initialsetup ? "welcomeErrorLabel" : "reauthErrorLabel";
        // An error leads back to the page where the sign-in was started, which differs between the
        // two modes.
        const int back = initialsetup ? SetupDialog::WelcomePage : SetupDialog::ReauthPage;
        run.button(start)->click();
        run.window->login_response(Error(code, text), "https://pay.example/card", {});
        QCOMPARE(run.page(), back);
        // An error is no outcome: the user can try again, so nothing is reported yet.
        QVERIFY(run.finishes->isEmpty());
        // The sign-in note's label now holds an error, in the error's colour.
        QCOMPARE(run.find<QLabel>(label)->styleSheet(), setup_css::error_label_css("Yelvocloud"));
        if (!locked) {
            QCOMPARE(run.text(label), text);
            return;
        }
        // A lock changes the labels and buttons of both start pages, whichever of them is showing.
        const QString lock = QStringLiteral("Your account is locked. You can unlock it by updating your credit card");
        QCOMPARE(run.text("welcomeErrorLabel"), lock);
        QCOMPARE(run.text("reauthErrorLabel"), lock);
        QCOMPARE(run.button("pushButton")->text(), QStringLiteral("Update Credit Card"));
        QCOMPARE(run.button("reauthbutton")->text(), QStringLiteral("Update Credit Card"));
        // From now on the button opens the account's page and signs in no more.
        run.button(start)->click();
        QCOMPARE(run.page(), back);
        // The handler is given the address of a local page and not the account's own address, so
        // the page's content has to be read to see where it leads.
        QTRY_COMPARE(browser.urls.size(), 1);
        // Through the forwarding page, to the address of the answer.
        QFile page(browser.urls.first().toLocalFile());
        QVERIFY(page.open(QIODevice::ReadOnly));
        QVERIFY(page.readAll().contains("https://pay.example/card"));
        QVERIFY(run.finishes->isEmpty());
    }

    void device_and_sync_errors_show_on_their_page()
    {
        Run run = open(true);
        to_device_page(run);
        run.button("pushButton_5")->click();
        // This code has a fixed text with a link in place of the error's own "full". The later
        // codes show the text they came with.
        run.window->device_created(Error(Error::CapacityError, "full"));
        QCOMPARE(run.page(), int(SetupDialog::BackupPage));
        QCOMPARE(run.text("backupErrorLabel"),
                 QStringLiteral("Your subscription does not allow additional devices. You can <a href=\"#\">upgrade</a> "
                                "your subscription to get unlimited devices."));
        // Stands for a click on the link, whose "#" is no real address; the one to open came with
        // the sign-in answer in to_device_page().
        emit run.find<QLabel>("backupErrorLabel")->linkActivated("#");
        QTRY_COMPARE(browser.urls.size(), 1);

        // Pressing the same button again after an error starts a new attempt, so the page must
        // still work.
        run.button("pushButton_5")->click();
        QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
        run.window->device_created(Error(Error::AlreadyExists, "Device exists"));
        QCOMPARE(run.text("backupErrorLabel"), QStringLiteral("Device exists"));
        run.button("pushButton_5")->click();
        run.window->device_created(Error());
        // The device exists by now, but a failed folder request still leads back to the page where
        // the folders are chosen.
        run.window->added_backup_folders(Error(Error::InvalidRequest, "Bad folder"));
        QCOMPARE(run.page(), int(SetupDialog::BackupPage));
        QCOMPARE(run.text("backupErrorLabel"), QStringLiteral("Bad folder"));

        // A second window, since the first one never got past the device page.
        Run sync = open(true);
        to_sync_page(sync);
        sync.button("pushButton_2")->click();
        sync.window->setup_sync(Error(Error::PermissionDenied, "Cannot make the folder"));
        QCOMPARE(sync.page(), int(SetupDialog::SyncPage));
        QCOMPARE(sync.text("syncErrorLabel"), QStringLiteral("Cannot make the folder"));
        QVERIFY(sync.finishes->isEmpty());
        QVERIFY(sync.window->isVisible());
    }

    void installation_code_data()
    {
        QTest::addColumn<QString>("typed"); // empty: the prompt is cancelled
        QTest::addColumn<QString>("sent");  // empty: nothing sent
        // Dashes are dropped before the length is checked: "AB-12-CD" leaves six characters and is
        // sent, "AB-12-C" leaves five and is refused. Case is kept.
        QTest::newRow("dashes") << "AB-12-CD" << "AB12CD";
        QTest::newRow("plain") << "ab12cd" << "ab12cd";
        QTest::newRow("five") << "AB-12-C" << "";
        QTest::newRow("seven") << "AB12CDE" << "";
        QTest::newRow("cancelled") << "" << "";
    }

    void installation_code()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        Run run = open(true);
        QSignalSpy codes(run.window.get(), &SetupDialog::install_by_code_please);
        auto *logo = run.find<YLabelButton>("welcome1");
        QVERIFY(logo);
        // A cancelled prompt is queued as an answer without a value, which is not the same as an
        // empty text.
        answer(typed.isEmpty() ? std::optional<QString>() : std::optional<QString>(typed));
        // Two double clicks make four: no prompt yet.
        emit logo->doubleClicked();
        emit logo->doubleClicked();
        QVERIFY(asked().isEmpty());
        emit logo->clicked();
        QCOMPARE(asked().size() >= 1, true);
        QCOMPARE(asked()[0].kind, Question::Text);
        QCOMPARE(asked()[0].text, QStringLiteral("Installation Code"));
        QCOMPARE(asked()[0].informative, QStringLiteral("Enter installation code"));
        if (!sent.isEmpty()) {
            QCOMPARE(codes.count(), 1);
            QCOMPARE(codes.at(0).at(0).toString(), sent);
            QCOMPARE(run.page(), int(SetupDialog::LoadingPage));
            QCOMPARE(run.text("loadingLabel"), QStringLiteral("Performing auto setup..."));
            return;
        }
        QCOMPARE(codes.count(), 0);
        QCOMPARE(run.page(), int(SetupDialog::WelcomePage));
        // Cancelling is no mistake and gets no message; a code of the wrong length does.
        if (typed.isEmpty()) {
            QCOMPARE(asked().size(), 1);
        } else {
            QCOMPARE(asked().size(), 2);
            QCOMPARE(asked()[1].kind, Question::Information);
            QCOMPARE(asked()[1].text, QStringLiteral("invalid code"));
            QCOMPARE(asked()[1].informative, QStringLiteral("please input a code in the correct format"));
        }
        // The counter started again: four more clicks ask nothing.
        for (int i = 0; i < 4; ++i)
            emit logo->clicked();
        // Unchanged from before the loop: a fifth click would be needed to ask again.
        QCOMPARE(asked().size(), typed.isEmpty() ? 1 : 2);
    }

    void installation_code_road_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("outcome");
        QTest::newRow("launch") << "autosetup_finished_button" << int(Error::NoError);
        QTest::newRow("exit") << "autosetup_finished_button_exit" << int(Error::ExitPlease);
    }

    void installation_code_road()
    {
        QFETCH(QString, button);
        QFETCH(int, outcome);
        Run run = open(true);
        QSignalSpy codes(run.window.get(), &SetupDialog::install_by_code_please);
        QSignalSpy confirmed(run.window.get(), &SetupDialog::processInstallResponseNameOKResponse);
        auto *logo = run.find<YLabelButton>("welcome1");
        // Two answers, used in the order of the questions: the code for the prompt, then the
        // caption of the button that confirms the account.
        answer(QString("XY-34-ZW"));
        answer(QString("OK"));
        for (int i = 0; i < 5; ++i)
            emit logo->clicked();
        QCOMPARE(codes.count(), 1);
        QCOMPARE(codes.at(0).at(0).toString(), QStringLiteral("XY34ZW"));

        // Plays the client's reply to the code. The question is answered during this call, so the
        // signal can be checked on the next lines.
        run.window->confirm_auto_install("Ann", "ann@example.com", Error());
        QCOMPARE(asked().last().kind, Question::Confirm);
        QCOMPARE(asked().last().text, QStringLiteral("Confirm auto install"));
        QCOMPARE(asked().last().informative,
                 QStringLiteral("You are about login \nUser : Ann\nEmail: ann@example.com\nContinue?"));
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(confirmed.at(0).at(0).toBool(), true);

        // An Error without a code means success here and leads to the final page, not to an error
        // text.
        run.window->show_error(Error());
        QCOMPARE(run.page(), int(SetupDialog::FinishedAutoSetupPage));
        QCOMPARE(run.window->windowTitle(), QString());
        run.button(qPrintable(button))->click();
        QVERIFY(!run.window->isVisible());
        QCOMPARE(run.finishes->size(), 1);
        // Both buttons close the window; only the outcome tells whether the program is to start or
        // to exit.
        QCOMPARE(run.finishes->first().code(), outcome);
        QVERIFY(run.finishes->first().text.isEmpty());
    }

    void installation_code_answers_with_errors()
    {
        Run run = open(true);
        QSignalSpy confirmed(run.window.get(), &SetupDialog::processInstallResponseNameOKResponse);
        // No answer was queued, so the question is cancelled, and the client is told so with
        // false.
        run.window->confirm_auto_install("Ann", "ann@example.com", Error());
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(confirmed.at(0).at(0).toBool(), false); // cancelled
        // With an error there is nobody to confirm, so no second signal comes and the text appears
        // on the first page.
        run.window->confirm_auto_install("", "", Error(Error::DoesNotExist, "No such code"));
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(run.page(), int(SetupDialog::WelcomePage));
        QCOMPARE(run.text("welcomeErrorLabel"), QStringLiteral("Unknown error: No such code"));
        QVERIFY(run.finishes->isEmpty());
    }

    void closing_finishes_as_cancelled_once_data()
    {
        QTest::addColumn<bool>("initialsetup");
        QTest::addColumn<bool>("finishedBefore");
        QTest::newRow("welcome") << true << false;
        QTest::newRow("reauthorization") << false << false;
        QTest::newRow("after the end") << true << true;
    }

    void closing_finishes_as_cancelled_once()
    {
        QFETCH(bool, initialsetup);
        QFETCH(bool, finishedBefore);
        Run run = open(initialsetup);
        // Ends the set-up by the shortest way, with sync off. That hides the window, so it is
        // shown again to have something to close.
        if (finishedBefore) {
            to_sync_page(run);
            run.find<QCheckBox>("checkBox")->setChecked(false);
            run.button("pushButton_2")->click();
            run.window->show();
        }
        run.window->close();
        run.window->show();
        // Closed a second time to see that the outcome is reported once and that the first one
        // stands: a finished set-up does not turn into a cancelled one.
        run.window->close();
        QCOMPARE(run.finishes->size(), 1);
        QCOMPARE(run.finishes->first().code(), finishedBefore ? int(Error::NoError) : int(Error::Cancelled));
    }

    void windows_xp_is_refused()
    {
        // Must be in place before open(), as the refusal is already on the pages when the window
        // appears. init() removes it before the next test.
        set_windows_version_override([] { return 1; });
        for (const bool initialsetup : {true, false}) {
            Run run = open(initialsetup);
            QCOMPARE(run.window->windowTitle(), QString());
            QVERIFY(run.text("welcomeTitle").isEmpty());
            QVERIFY(run.text("reauthTitle").isEmpty());
            const QString refusal =
                QStringLiteral("Yelvocloud is no longer compatible with Windows XP.\nContact support for more information.");
            // Both start pages carry the refusal in either mode, and their titles are emptied.
            QCOMPARE(run.text("welcomeSubtitle"), refusal);
            QCOMPARE(run.text("reauthlabel"), refusal);
            QCOMPARE(run.find<QLabel>("reauthlabel")->styleSheet(), setup_css::error_label_css("Yelvocloud"));
            const char *button = initialsetup ? "pushButton" : "reauthbutton";
            QCOMPARE(run.button(button)->text(), QStringLiteral("Ok, i understand"));
            run.button(button)->click();
            QVERIFY(!run.window->isVisible());
            // Refusal ends like a cancelled set-up, with no error text for the client to show.
            QCOMPARE(*run.finishes, QList<Error>{Error(Error::Cancelled, QString())});
        }
    }

    void pictures_load_and_styles_follow_the_brand()
    {
        Run run = open(true, {{"whitelabel_shortname", "Voltagard Cloud"},
                              {"settings_local_device_name", QString(70, 'd')}});
        for (const char *name : {"welcome1", "label_3", "label", "reauthImage", "backupinfoicon", "backupIcon"}) {
            // A picture missing from the resources gives a null pixmap and no error, so this is
            // where it would be noticed. The widget's name tells which one.
            QVERIFY2(!run.find<QLabel>(name)->pixmap(Qt::ReturnByValue).isNull(), name);
        }
        QVERIFY(run.find<QLabel>("loadingAnimation")->movie()->isValid());
        const auto *stack = run.find<QStackedWidget>("stackedWidget");
        QStringList pages;
        for (int i = 0; i < stack->count(); ++i)
            pages << stack->widget(i)->objectName();
        // The order counts: a page is reached by its index. Welcome is 0 and loading is 2, the
        // numbers the logging test expects in "goto 0 => 2".
        QCOMPARE(pages, (QStringList{"welcome", "webviewcontainer", "loading", "backupinfo", "backup", "syncinfo", "sync",
                                     "reauth", "finishedautosetup"}));
        // The device-name field's pencil.
        QVERIFY(!QPixmap(":/setup/non-wl-images/misc/pencil.png").isNull());
        QCOMPARE(run.button("pushButton")->styleSheet(), setup_css::button_css("Voltagard Cloud"));
        QCOMPARE(run.find<QLabel>("welcomeTitle")->styleSheet(), setup_css::title_css("Voltagard Cloud"));
        QCOMPARE(run.find<QLabel>("welcomeSubtitle")->styleSheet(), setup_css::subtitle_css("Voltagard Cloud"));
        // The link colour comes from the settings message and not from the brand, so the default
        // of open() still applies.
        QCOMPARE(run.button("webviewloginfooterbutton")->styleSheet(), setup_css::link_button_css("#45aa3c"));
        QCOMPARE(run.find<QLineEdit>("lineEdit")->text(), QString(64, 'd'));
        QCOMPARE(run.text("welcomeTitle"), QStringLiteral("Welcome to Voltagard Cloud"));
        QCOMPARE(run.text("welcomeErrorLabel"), QStringLiteral("(This will open a browser to log in)"));
        QVERIFY(run.text("backupErrorLabel").isEmpty());
        QVERIFY(run.text("syncErrorLabel").isEmpty());
    }

    // Last: it sets up the process's logging.
    void log_goes_to_the_application_data_folder()
    {
        const QString appdata = home + "/appdata";
        // The folder named in the settings decides where the log goes, so the test reads its own
        // file.
        Run run = open(true, {{"appdatadir", appdata}});
        run.button("pushButton")->click();
        QFile log(appdata + "/log/setup.log");
        // Retried, as the file may appear only some time after the click.
        QTRY_VERIFY(log.exists());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        // Done once the text is read and before it is checked, so a failed check cannot leave the
        // process logging into this folder.
        reset_logging();
        QVERIFY(text.contains("Started with whitelabel: [Yelvocloud]"));
        QVERIFY(text.contains("goto 0 => 2 (Please wait)"));
    }
};

QTEST_MAIN(tst_setupdialog)
#include "tst_setupdialog.moc"
