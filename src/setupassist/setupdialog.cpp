/*
 * Leads the user through the setup wizard: sign-in, device name, backup folders and sync folder,
 * or the sign-in alone when the device only needs a new session. The window does no account work
 * itself: it emits request signals, shows the loading page, and the matching answer method moves
 * on or returns to a page with the error. A sign-in needs the configuration from
 * start_local_server and ends in a callback to the local HTTP server, which must carry the state
 * of the current attempt. The wizard's result goes out through finish, once.
 */
#include "setupdialog.h"

#include "clock.h"
#include "defaultfolderwidget.h"
#include "filesystem.h"
#include "knownfolders.h"
#include "logging.h"
#include "openidcconfig.h"
#include "pkce.h"
#include "prompt.h"
#include "setupcss.h"
#include "ui_setupdialog.h"
#include "ylabelbutton.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QListWidgetItem>
#include <QMovie>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

#ifdef YELVO_SETUP_WEBENGINE
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#endif

#include <algorithm>

// The pictures live in this static library; a program that links it must
// register them before the first window shows them.
static void init_setupassist_resources()
{
    // Q_INIT_RESOURCE must not be used inside a namespace, which is why this function stands
    // outside the unnamed one below.
    Q_INIT_RESOURCE(setupassist);
}

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("SETUP");

// The name check, the error text and invalid_device_characters all read this one string, so a
// change here reaches them together.
const QString InvalidDeviceCharacters = QStringLiteral("|<>\\:/?");

SetupDialog::drive_type_source &drive_source()
{
    // One source for the whole process, empty by default; drive_type_of then asks the real system.
    static SetupDialog::drive_type_source source;
    return source;
}

int drive_type_of(const QString &path)
{
    const auto &source = drive_source();
    return source ? source(path) : int(Yelvo::get_drive_type(path));
}

bool is_account_lock(int code)
{
    // These codes turn the sign-in buttons into links to the payment page, see login_response.
    // Other errors leave the buttons as they are, so the user can try again.
    return code == Error::ReadPaymentLock || code == Error::ReadExpireLock || code == Error::TerminationExpireLock
           || code == Error::TerminationPaymentLock;
}

// The window's log: console and a rolling file in the application-data
// folder, set up by the first window of the process.
void start_logging(const QString &appdatadir)
{
    // An empty folder leaves the flag unset, so a later window that does have a folder can still
    // start the log.
    static bool started = false;
    if (started || appdatadir.isEmpty())
        return;
    // Set before the attempt, so a failure is reported once and not repeated by the next window.
    started = true;
    // The program's entry may have started the console output already.
    const bool console = log4cxx::Logger::getRootLogger()->getAppender(LOG4CXX_STR("console")) != nullptr;
    // With a console appender already on the root logger only the file is added; a second console
    // appender would print each line twice.
    if (!init_logging(1, 10 * 1024 * 1024, appdatadir + QStringLiteral("/log/setup.log"), LogLevel::Trace,
                      console ? LogToFile : (LogToConsole | LogToFile)))
        fputs("Error starting logging\n", stderr);
}

} // namespace

// Null settings are replaced by default ones, so the rest of the class can use the pointer
// unchecked. reauth_mode reads the member because the parameter has been moved from by then; this
// needs settings to be declared before it in the class.
SetupDialog::SetupDialog(std::shared_ptr<app_settings> settings_, QWidget *parent)
    : QWidget(parent),
      settings(settings_ ? std::move(settings_) : std::make_shared<app_settings>()),
      folder_chooser_start(QDir::homePath()),
      server(std::make_shared<yauth::httpserver>()),
      reauth_mode(!settings->settings_initialsetup),
      form(std::make_unique<Ui::SetupDialog>())
{
    server->set_reply(login_success_page());
    // The server hands each request to on_callback, whose return value is the page the browser
    // shows. The responder keeps a bare pointer to this window, so it must not be called once the
    // window is gone.
    server->set_responder([this](const QString &method, const QString &path, const QVariantMap &params) {
        return on_callback(method, path, params);
    });
    init_setupassist_resources();
    // Besides creating the widgets, setupUi connects slots by name, which is how
    // on_pushButton_clicked and its kin get their signals. Renaming such a slot or its widget
    // breaks the link without a compile error.
    form->setupUi(this);
    start_logging(settings->appdatadir);

    // The partner brands' fonts; this build ships none of them, so the
    // default families of the style sheets apply.
    for (const char *font : {":/marvona_sky_pebbles_caps", ":/marvona_sky_pebbles_caps1",
                             ":/marvona_sky_pebbles_caps2", ":/marvona_sky_pebbles_caps3"})
        QFontDatabase::addApplicationFont(QString::fromLatin1(font));

    form->stackedWidget->setMinimumSize(0, 0);
    form->stackedWidget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    YLOG_DEBUG(logger, "Started with whitelabel: [%1]", product());

    // goto_page takes the window title from here. A page without an entry, such as
    // FinishedAutoSetupPage, gets an empty title.
    page_titles = {
        {WelcomePage, tr("Welcome to %1").arg(product())},
        {WebViewPage, tr("Log in to %1").arg(product())},
        {LoadingPage, tr("Please wait")},
        {BackupInfoPage, tr("Add folders to back up")},
        {BackupPage, tr("Add folders to back up")},
        {SyncInfoPage, tr("Synchronize your computer")},
        {SyncPage, tr("Synchronize your computer")},
        {ReauthPage, tr("Reauthorize your computer")},
    };
    form->pushButton_7->setText(tr("Change..."));
    form->stackedWidget->setCurrentIndex(WelcomePage);
    setWindowTitle(page_titles.value(WelcomePage));

    // The way out of the embedded page into a real browser. It makes a new challenge, so an answer
    // still coming from the embedded page no longer matches the state.
    connect(form->webviewloginfooterbutton, &QPushButton::clicked, this, [this] {
        if (!has_usable_config())
            return;
        start_browser_login();
        show_loading(tr("Waiting for login hint from browser"));
    });
    form->welcomeloginfooterbutton->hide();
    form->welcomeloginfooterlabel->hide();

    // The order matters from here on: apply_styles clears the error labels and sets the default
    // styles, so the Windows XP refusal and the browser note further down have to come after it.
    set_texts();
    load_images();
    apply_styles();
    fill_folder_list();

    // The label is also where the chosen path is kept: on_pushButton_2_clicked reads it back from
    // the text.
    form->syncLocationLabel->setText(settings->settings_sync_folder_location);
    // QLabel does not take ownership of a movie, so the label is made its parent and frees it.
    auto *movie = new QMovie(QStringLiteral(":/setup/res/non-whitelabel-images/loadinganimation.gif"), QByteArray(),
                             form->loadingAnimation);
    form->loadingAnimation->setMovie(movie);
    movie->start();

    if (reauth_mode)
        goto_page(ReauthPage);

    // Comes after the page change above, because goto_page would otherwise set the window title
    // again.
    if (refuses_windows_xp()) {
        form->welcomeTitle->clear();
        form->reauthTitle->clear();
        setWindowTitle(QString());
        const QString refusal =
            tr("%1 is no longer compatible with Windows XP.\nContact support for more information.").arg(product());
        for (QLabel *label : {form->reauthlabel, form->welcomeSubtitle}) {
            label->setText(refusal);
            label->setStyleSheet(setup_css::error_label_css(product()));
        }
        form->reauthbutton->setText(tr("Ok, i understand"));
        form->pushButton->setText(tr("Ok, i understand"));
    }

    // The note borrows the error labels in the body style. show_error_text restores the error
    // style when a real error replaces it.
    const QString note = QStringLiteral("(") + tr("This will open a browser to log in") + QStringLiteral(")");
    for (QLabel *label : {form->welcomeErrorLabel, form->reauthErrorLabel}) {
        label->setText(note);
        label->setStyleSheet(setup_css::body_label_css(product()));
        label->setAlignment(Qt::AlignCenter);
        label->show();
    }

    // Hidden entry to the installation code: a click counts one and a double click two, and
    // ask_installation_code acts on the total.
    connect(form->welcome1, &YLabelButton::clicked, this, [this] {
        install_code_clicks += 1;
        ask_installation_code();
    });
    connect(form->welcome1, &YLabelButton::doubleClicked, this, [this] {
        install_code_clicks += 2;
        ask_installation_code();
    });
    // The link in the text is a mere placeholder; the address opened is the one that came with the
    // last login_response.
    connect(form->backupErrorLabel, &QLabel::linkActivated, this,
            [this](const QString &) { open_browser(error_button_url, product()); });

    form->webviewloginfooterlabel->show();
    form->webviewloginfooterbutton->show();
}

// Defined here, where ui_setupdialog.h has made the form's type complete, because unique_ptr needs
// the full type to delete it.
SetupDialog::~SetupDialog() = default;

QString SetupDialog::product() const
{
    return settings->whitelabel_shortname;
}

bool SetupDialog::refuses_windows_xp() const
{
    // Used twice: the constructor replaces the texts with a refusal, and start_login ends the
    // wizard instead of signing in.
    return windows_version() < 2;
}

void SetupDialog::set_texts()
{
    const QString p = product();
    form->welcomeTitle->setText(tr("Welcome to %1").arg(p));
    form->welcomeSubtitle->setText(tr("Backup and synchronize your computer to\n%1 and across your devices.").arg(p));
    form->pushButton->setText(tr("GET STARTED"));
    form->webviewloginfooterlabel->setText(tr("Having problems logging in? "));
    form->webviewloginfooterbutton->setText(tr("Log in using a web browser"));
    form->loadingLabel->clear();
    form->backupinfolabel->setText(tr("Choose folders to back up\nfrom your computer to %1").arg(p));
    form->backupinfosubtitle->setText(
        tr("Files you add, and changes you make in these folders\nwill be mirrored to %1 continuously.").arg(p));
    form->pushButton_4->setText(tr("GOT IT"));
    form->lineEdit->setPlaceholderText(tr("Choose a device name"));
    form->lineEdit->setText(settings->settings_local_device_name);
    form->backupLabelSubtitle1->setText(tr("Choose folders to continously backup to %1:").arg(p));
    form->backupLabelSubtile2->setText(tr("You can add more folders like these later"));
    form->pushButton_5->setText(tr("NEXT"));
    form->syncinfotitle->setText(tr("Sync files from %1\n to a folder on your computer").arg(p));
    form->syncinfosubtitle->setText(tr("Access the contents of the %1 sync folder on your computer.").arg(p));
    form->pushButton_6->setText(tr("GOT IT"));
    form->syncTitle->setText(tr("Sync folder"));
    form->syncBoxLabel1->setText(tr("Enable the %1 Sync folder on this computer?").arg(p));
    form->checkBox->setText(tr("Sync %1 to this computer").arg(p));
    form->syncBoxLabel2->setText(tr("Location of the sync folder"));
    form->syncSubTitle->setText(tr("You can change sync settings later"));
    form->pushButton_2->setText(tr("START"));
    form->reauthTitle->setText(tr("You need to reauthorize this device"));
    form->reauthlabel->setText(tr("This device does not have a valid session."));
    form->reauthbutton->setText(tr("LOG IN"));
    form->auto_setup_label->setText(tr("Auto setup has completed!"));
    form->auto_setup_label_2->setText(tr("The next time the app is launched it will start backup and sync"));
    form->autosetup_finished_button->setText(tr("Launch app"));
    form->autosetup_finished_button_exit->setText(tr("Exit"));
    form->backupErrorLabel->clear();
    form->welcomeErrorLabel->clear();
    form->syncErrorLabel->clear();
}

void SetupDialog::load_images()
{
    const struct
    {
        const char *path;
        QLabel *label;
    } pictures[] = {
        {":/setup/res/images/welcome@2x.png", form->welcome1},
        {":/setup/res/images/setup_sync.png", form->label_3},
        {":/setup/res/images/setup_sync_folder.png", form->label},
        {":/setup/res/images/reauthorize.png", form->reauthImage},
        {":/setup/res/images/choose_folder.png", form->backupinfoicon},
        {":/setup/res/images/setup_device.png", form->backupIcon},
    };
    for (const auto &picture : pictures) {
        const QString path = QString::fromLatin1(picture.path);
        const QPixmap pixmap(path);
        // A missing picture is only logged. The label then gets a null pixmap and stays empty, and
        // the wizard works on without it.
        if (pixmap.isNull()) {
            YLOG_WARN(logger, "missing picture %1", path);
        } else {
            YLOG_TRACE(logger, "loaded resource: %1", path);
            YLOG_TRACE(logger, "size: %1x%2", pixmap.width(), pixmap.height());
        }
        picture.label->setPixmap(pixmap);
        picture.label->adjustSize();
    }
    YLOG_TRACE(logger, "Loaded images dpr:%1 dprfs:%2", devicePixelRatio(), 65536);
    YLOG_TRACE(logger, "Window-size: %1x%2", width(), height());
}

void SetupDialog::apply_styles()
{
    const QString p = product();
    const QString button = setup_css::button_css(p);
    for (QPushButton *b : {form->pushButton, form->pushButton_2, form->pushButton_4, form->pushButton_5,
                           form->pushButton_6, form->reauthbutton, form->autosetup_finished_button,
                           form->autosetup_finished_button_exit}) {
        b->setStyleSheet(button);
        b->setCursor(Qt::PointingHandCursor);
    }
    const QString link = setup_css::link_button_css(settings->whitelabel_link_color);
    form->welcomeloginfooterbutton->setStyleSheet(link);
    form->webviewloginfooterbutton->setStyleSheet(link);
    for (QLabel *l : {form->welcomeTitle, form->syncinfotitle, form->backupinfolabel, form->reauthTitle,
                      form->auto_setup_label}) {
        l->setStyleSheet(setup_css::title_css(p));
        l->setAlignment(Qt::AlignCenter);
    }
    for (QLabel *l : {form->welcomeSubtitle, form->loadingLabel, form->syncinfosubtitle, form->backupinfosubtitle,
                      form->reauthlabel, form->auto_setup_label_2}) {
        l->setStyleSheet(setup_css::subtitle_css(p));
        l->setAlignment(Qt::AlignCenter);
    }
    for (QLabel *l : {form->syncBoxLabel1, form->syncBoxLabel2, form->backupLabelSubtitle1}) {
        l->setStyleSheet(setup_css::body_label_css(p));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    for (QLabel *l : {form->backupLabelSubtile2, form->syncSubTitle})
        l->setStyleSheet(setup_css::small_label_css(p));
    // Clearing here means that any text for these labels must be set after apply_styles.
    for (QLabel *l : {form->welcomeErrorLabel, form->backupErrorLabel, form->syncErrorLabel, form->reauthErrorLabel}) {
        l->setStyleSheet(setup_css::error_label_css(p));
        l->setAlignment(Qt::AlignCenter);
        l->clear();
    }
    form->lineEdit->setStyleSheet(setup_css::line_edit_css(p));
    form->listWidget->setStyleSheet(setup_css::list_css(p));
    form->lineEdit->setFocusPolicy(Qt::ClickFocus);
    form->listWidget->setFocusPolicy(Qt::ClickFocus);
    form->listWidget->setSpacing(10);
    form->checkBox->setChecked(true);
    // setChecked emits nothing when the box is already checked, so the slot is called directly to
    // be certain that the path label and the change button get their styles.
    on_checkBox_stateChanged(Qt::Checked);
}

void SetupDialog::fill_folder_list()
{
    const QHash<QString, QString> folders = known_folders();
    // QHash has no fixed order, so the names are sorted to show the rows in the same order each
    // time.
    QStringList names = folders.keys();
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QString path = folders.value(name);
        // A folder that is not set or does not exist gets no row: an empty
        // path would stand for the process's current folder.
        if (path.isEmpty())
            continue;
        // Constructing the item with the list as its parent already appends it. The size hint must
        // be copied from the row, since the item does not take it from its widget.
        auto *item = new QListWidgetItem(form->listWidget);
        auto *row = new defaultfolderwidget(product(), name, path);
        item->setSizeHint(row->sizeHint());
        form->listWidget->setItemWidget(item, row);
        item->setTextAlignment(Qt::AlignCenter);
        // The list widget owns the row; this plain pointer lets add_selected_folders read the
        // ticks later. Removing an item from the list would leave a dangling pointer here.
        rows << row;
    }
    form->listWidget->adjustSize();
    form->listWidget->updateGeometry();
}

int SetupDialog::current_page() const
{
    return form->stackedWidget->currentIndex();
}

void SetupDialog::goto_page(int page)
{
    const int old = form->stackedWidget->currentIndex();
    // Read before the switch, because currentWidget refers to the new page afterwards.
    const QString oldName = form->stackedWidget->currentWidget()->objectName();
    form->stackedWidget->setCurrentIndex(page);
    const QString title = page_titles.value(page);
    setWindowTitle(title);
    YLOG_INFO(logger, "goto %1 => %2 (%3)", old, page, title);
    YLOG_DEBUG(logger, "go [%1(%2)] >> [%3(%4)]", old, oldName, page,
               form->stackedWidget->currentWidget()->objectName());
}

void SetupDialog::show_loading(const QString &text)
{
    form->loadingLabel->setText(text);
    goto_page(LoadingPage);
}

void SetupDialog::finish(const Error &err)
{
    // The wizard ends once: a close after its end reports nothing more.
    if (finished)
        return;
    // Set before the callback runs, so that a callback which closes this window comes back through
    // closeEvent and stops at the check above.
    finished = true;
    if (finish_callback)
        finish_callback(err);
}

namespace {

// Compares without an early exit, so that timing tells nothing of the state.
bool same_bytes(const QByteArray &a, const QByteArray &b)
{
    // Two empty values count as different, so a callback without a state can never match.
    if (a.size() != b.size() || a.isEmpty())
        return false;
    // Gathers the differing bits of all bytes; a single set bit anywhere leaves diff non-zero.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// An address for the log: no query (it holds the state and the challenge),
// no fragment, no user information.
QString loggable(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

} // namespace

// Draws from the operating system's random generator. bounded(62) gives 0 to 61, which covers the
// 62 letters and digits and never reaches the terminating zero. The 32 characters used for the
// state carry about 190 bits.
QString SetupDialog::random_string(int n)
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
    return out;
}

SetupDialog::Challenge SetupDialog::make_challenge()
{
    const yauth::pkce values = yauth::pkce::make();
    // The PKCE values are plain ASCII, so Latin-1 loses nothing. The challenge goes into the
    // address, while the verifier stays out of it until the code is exchanged.
    return {values.verifier.toLatin1(), values.challenge.toLatin1(), values.method.toLatin1()};
}

std::shared_ptr<SetupDialog::ChallengeRequest>
SetupDialog::authorize_url(const std::shared_ptr<yauth::openidcconfig> &cfg, const QString &ui_locale)
{
    // Callers must check for null: without an identity there is no endpoint to send the user to.
    if (!cfg || !cfg->identity)
        return nullptr;
    auto request = std::make_shared<ChallengeRequest>();
    // A copy, so that each attempt keeps its own verifier. Writing into the shared configuration
    // would let a second attempt change the values of one already handed out.
    request->cfg = std::make_shared<yauth::openidcconfig>(*cfg);
    const Challenge values = make_challenge();
    request->code_verifier = values.verifier;
    request->code_challenge = values.challenge;
    request->code_challenge_method = values.method;
    request->state = random_string(32).toLatin1();
    request->cfg->code_verifier = QString::fromLatin1(values.verifier);
    request->cfg->code_challenge = QString::fromLatin1(values.challenge);
    request->cfg->code_challenge_method = QString::fromLatin1(values.method);

    QUrl url(cfg->identity->authorization_endpoint, QUrl::TolerantMode);
    // An endpoint may bring a query of its own, which is kept. With "p=x" there, the result starts
    // "p=x&response_type=", and without it no leading ampersand is written.
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    const auto add = [&query](const char *key, const QString &value) {
        if (!query.isEmpty())
            query += '&';
        query += key;
        query += '=';
        // Encodes all reserved characters, so a scope "openid profile" becomes "openid%20profile"
        // and an ampersand inside a value cannot begin a new parameter.
        query += QUrl::toPercentEncoding(value);
    };
    add("response_type", cfg->identity->response_type());
    add("scope", cfg->identity->scope());
    add("redirect_uri", cfg->redirect_uri());
    add("client_id", cfg->clientid);
    add("state", QString::fromLatin1(request->state));
    add("code_challenge", QString::fromLatin1(request->code_challenge));
    add("code_challenge_method", QString::fromLatin1(request->code_challenge_method));
    if (!ui_locale.isEmpty())
        add("ui_locales", ui_locale);
    // The query is already encoded; StrictMode takes it as it is, where the tolerant mode would
    // try to repair it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    request->url = url;
    return request;
}

bool SetupDialog::has_embedded_view()
{
#ifdef YELVO_SETUP_WEBENGINE
    return true;
#else
    return false;
#endif
}

bool SetupDialog::has_usable_config() const
{
    // A positive port means the local server is listening. Without it the provider would have
    // nowhere to send its answer.
    return openid_config && config_loaded && openid_config->identity && server->port() > 0;
}

void SetupDialog::start_browser_login()
{
    // Replaces any earlier attempt, so a late callback from an older browser tab fails the state
    // check in on_callback.
    challenge = authorize_url(openid_config, settings->settings_language);
    if (!challenge) {
        YLOG_WARN(logger, "browser sign-in without a configuration");
        return;
    }
    YLOG_DEBUG(logger, "browser sign-in at %1", loggable(challenge->url));
    // FullyEncoded keeps the percent escapes; the default form of toString decodes some of them
    // for display.
    open_browser(challenge->url.toString(QUrl::FullyEncoded), product());
}

// Takes the answer to need_new_config. A usable configuration starts the server if it is not
// running yet, and then carries on a sign-in the user has already asked for.
void SetupDialog::start_local_server(std::shared_ptr<yauth::openidcconfig> cfg, bool loaded)
{
    openid_config = std::move(cfg);
    config_loaded = loaded && openid_config && openid_config->identity;
    if (!config_loaded) {
        YLOG_WARN(logger, "invalid config. retrying in 1s");
        // Each unusable answer leads to one new request a second later, so the asking goes on
        // until a usable configuration arrives. With this as the timer's context, the call is tied
        // to the window.
        yclock::singleShot(1000, this, [this] { emit need_new_config(); });
        return;
    }
    // The server starts only once; later configurations reuse its port. If the start fails,
    // waiting_for_config stays set, so a later configuration can still resume the sign-in.
    if (server->port() <= 0 && !server->start(openid_config->callback)) {
        config_loaded = false;
        show_error_text(form->welcomeErrorLabel, tr("Unable to start local server"));
        goto_page(WelcomePage);
        return;
    }
    // The redirect names this port; the client's token request repeats it.
    openid_config->port = server->port();
    // Nobody has pressed a sign-in button yet, so the configuration is just kept for start_login.
    if (!waiting_for_config)
        return;
    waiting_for_config = false;
    if (welcome_sign_in) {
        open_embedded_login();
    } else {
        start_browser_login();
        show_loading(tr("Waiting for login hint from browser"));
    }
}

// Answers one request from the browser. The checks run from the outside in: path, running sign-in,
// state, first use. Only a request that passes all of them can change the page or use up the
// attempt; the others merely get an error page.
yauth::httpserver::Answer SetupDialog::on_callback(const QString &method, const QString &path,
                                                   const QVariantMap &params)
{
    Q_UNUSED(method)
    const auto page = [](int status, const QString &title, const QString &text) {
        return yauth::httpserver::Answer{status, login_message_page(title, text)};
    };
    if (!openid_config || path != openid_config->callback) {
        YLOG_WARN(logger, "invalid callback [%1]", path);
        raise();
        return page(404, tr("Not found"), tr("This address is not part of the sign-in."));
    }
    if (!challenge) {
        YLOG_WARN(logger, "sign-in callback while no sign-in is running; ignored");
        return page(400, tr("No sign-in is running"), tr("Start the sign-in from the app."));
    }
    // A missing parameter becomes an empty string here, which same_bytes refuses.
    const QByteArray state = params.value(QStringLiteral("state")).toString().toUtf8();
    if (!same_bytes(state, challenge->state)) {
        YLOG_WARN(logger, "sign-in callback with another state; ignored");
        return page(400, tr("Sign-in not recognised"),
                    tr("This sign-in was not started by the app on this computer. Start it again from the app."));
    }
    if (challenge->answered) {
        YLOG_WARN(logger, "second callback for one sign-in; ignored");
        return page(400, tr("Sign-in already completed"),
                    tr("This sign-in has already been used. Start it again from the app to sign in once more."));
    }
    // Set before the result is looked at, so a refusal by the provider uses up the attempt just as
    // a code does, and the user has to start a new one.
    challenge->answered = true;
    const QString error = params.value(QStringLiteral("error")).toString();
    const QString code = params.value(QStringLiteral("code")).toString();
    // An answer with neither an error nor a code counts as failed too. The text shown is the
    // provider's description if there is one, then its error code, then the general sentence.
    if (!error.isEmpty() || code.isEmpty()) {
        QString text = params.value(QStringLiteral("error_description")).toString();
        if (text.isEmpty())
            text = error.isEmpty() ? tr("The sign-in returned no code.") : error;
        YLOG_WARN(logger, "sign-in failed at the provider: %1", error.isEmpty() ? QStringLiteral("no code") : error);
        sign_in_failed(tr("Sign-in failed: %1").arg(text));
        return page(200, tr("Login failed"), text);
    }
    // Runs from the event loop after this function has returned, so it does not hold up the page
    // for the browser.
    yclock::singleShot(100, this, [this] {
        show();
        raise();
        activateWindow();
    });
    // Comes before the signal, so a receiver that answers at once through login_response has its
    // page left in place.
    show_loading(tr("Configuring session"));
    // Passes the attempt's own copy of the configuration, which holds the verifier belonging to
    // this code. openid_config lacks it, and the exchange would fail.
    emit login_request(challenge->cfg, code);
    raise();
    return {200, login_success_page()};
}

void SetupDialog::sign_in_failed(const QString &text)
{
    // Both the label and the page follow reauth_mode; an error put into the other label would stay
    // out of sight.
    show_error_text(reauth_mode ? form->reauthErrorLabel : form->welcomeErrorLabel, text);
    goto_page(reauth_mode ? ReauthPage : WelcomePage);
    raise();
}

void SetupDialog::open_embedded_login()
{
#ifdef YELVO_SETUP_WEBENGINE
    form->reauthErrorLabel->clear();
    form->welcomeErrorLabel->clear();
    // The view is built on the first sign-in and reused by later ones.
    if (!view) {
        view = new QWebEngineView(form->webview);
        // A profile of its own that keeps nothing on disk: no cookies of an
        // earlier sign-in come back. The page owns it, so that the page has
        // gone before its profile does (a profile freed under a live page
        // leaves the page's engine half torn down).
        auto *profile = new QWebEngineProfile;
        auto *page = new QWebEnginePage(profile, view);
        profile->setParent(page);
        view->setPage(page);
        form->webview->layout()->addWidget(view);
        view->show();
    }
    challenge = authorize_url(openid_config, settings->settings_language);
    if (!challenge) {
        YLOG_WARN(logger, "embedded sign-in without a configuration");
        return;
    }
    YLOG_DEBUG(logger, "embedded sign-in at %1", loggable(challenge->url));
    // The view is reused, so old connections must go first or each retry would call the slots once
    // more. Disconnecting an empty connection does nothing.
    disconnect(load_finished_connection);
    disconnect(url_changed_connection);
    load_finished_connection =
        connect(view->page(), &QWebEnginePage::loadFinished, this, &SetupDialog::on_login_page_loaded);
    url_changed_connection = connect(view, &QWebEngineView::urlChanged, this, &SetupDialog::on_login_page_url_changed);
    view->load(challenge->url);
    view->show();
    show_loading(tr("Waiting for login hint from browser"));
#else
    // Without the web engine the sign-in from the welcome page goes through the browser as well.
    start_browser_login();
    show_loading(tr("Waiting for login hint from browser"));
#endif
}

void SetupDialog::on_login_page_url_changed(const QUrl &url)
{
    Q_UNUSED(url)
    goto_page(WebViewPage);
    // Only the first address change leaves the loading page. Later redirects must not pull the
    // user back here once on_callback has moved on.
    disconnect(url_changed_connection);
}

void SetupDialog::on_login_page_loaded(bool ok)
{
    if (ok)
        return;
#ifdef YELVO_SETUP_WEBENGINE
    const QUrl url = view ? view->url() : QUrl();
#else
    const QUrl url;
#endif
    // Logged without its query, which may carry the state.
    YLOG_WARN(logger, "error loading view: %1", loggable(url));
    const QString text = tr("Temporary server error. Please try again.");
    show_error_text(reauth_mode ? form->reauthErrorLabel : form->welcomeErrorLabel, text);
    goto_page(reauth_mode ? ReauthPage : WelcomePage);
    // One failure is enough: further failed loads of this attempt must not change the page again.
    // open_embedded_login connects anew.
    disconnect(load_finished_connection);
}

// Serves both sign-in buttons. The order of the tests counts: a locked account leads to the
// payment page and an unsupported system ends the wizard before the configuration is even looked
// at.
void SetupDialog::start_login(bool from_welcome)
{
    if (account_lock_error.isError()) {
        open_browser(error_button_url, product());
        return;
    }
    if (refuses_windows_xp()) {
        // After this the wizard counts as finished, so closing the window later reports nothing
        // more.
        finish(Error(Error::Cancelled, QString()));
        hide();
        return;
    }
    if (!has_usable_config()) {
        // The sign-in goes on once a usable configuration is here; from the
        // welcome page it then opens in the window.
        YLOG_DEBUG(logger, "sign-in waits for the configuration");
        waiting_for_config = true;
        if (from_welcome)
            welcome_sign_in = true;
        show_loading(tr("Waiting for login hint from browser"));
        return;
    }
    start_browser_login();
    show_loading(tr("Waiting for login hint from browser"));
}

void SetupDialog::show_error_text(QLabel *label, const QString &text)
{
    // The sign-in note shares these labels in the body's colour; an error
    // in them reads as one.
    label->setStyleSheet(setup_css::error_label_css(product()));
    label->setText(text);
}

void SetupDialog::on_pushButton_clicked()
{
    start_login(true);
}

void SetupDialog::on_reauthbutton_clicked()
{
    start_login(false);
}

void SetupDialog::login_response(const Error &err, const QString &errorbuttonurl, const QStringList &devicenames)
{
    // Stored for every answer, also a successful one, because the upgrade link on the backup page
    // needs it later.
    error_button_url = errorbuttonurl;
    const int back = reauth_mode ? ReauthPage : WelcomePage;
    if (is_account_lock(err.code())) {
        // From now on start_login opens error_button_url instead of a sign-in, which matches the
        // new button text below.
        account_lock_error = err;
        const QString locked = tr("Your account is locked. You can unlock it by updating your credit card");
        show_error_text(form->welcomeErrorLabel, locked);
        show_error_text(form->reauthErrorLabel, locked);
        form->pushButton->setText(tr("Update Credit Card"));
        form->reauthbutton->setText(tr("Update Credit Card"));
        goto_page(back);
        return;
    }
    if (err.isError()) {
        show_error_text(reauth_mode ? form->reauthErrorLabel : form->welcomeErrorLabel, err.message());
        goto_page(back);
        return;
    }
    // Kept for on_pushButton_5_clicked, which compares the typed name with the account's existing
    // devices.
    devices = devicenames;
    if (reauth_mode)
        finish(err);
    else
        goto_page(BackupInfoPage);
}

void SetupDialog::on_pushButton_4_clicked()
{
    // apply_styles gives the field click focus only, so the tab key does not reach it and the
    // focus has to be set by code.
    form->lineEdit->setFocus(Qt::OtherFocusReason);
    goto_page(BackupPage);
}

QString SetupDialog::invalid_device_characters()
{
    return InvalidDeviceCharacters;
}

// Only spaces at the end are cut; leading ones stay and count. "pc1 " shrinks to three characters
// and fails, while "Home PC " becomes "Home PC" and passes. Both limits, 4 and 64, are allowed
// lengths.
SetupDialog::DeviceName SetupDialog::validate_device_name(const QString &typed)
{
    QString cleaned = typed;
    while (!cleaned.isEmpty() && cleaned.back().isSpace())
        cleaned.chop(1);
    if (cleaned.size() < 4 || cleaned.size() > 64)
        return {};
    for (const QChar c : cleaned)
        if (InvalidDeviceCharacters.contains(c))
            return {};
    return {cleaned, true};
}

void SetupDialog::on_pushButton_5_clicked()
{
    form->backupErrorLabel->clear();
    const DeviceName name = validate_device_name(form->lineEdit->text());
    if (!name.valid) {
        QStringList characters;
        for (const QChar c : InvalidDeviceCharacters)
            characters << QString(c);
        form->backupErrorLabel->setText(
            tr("Devicename is invalid. Must be between 4 and 64 characters and not contain the following: %1")
                .arg(characters.join(QLatin1Char(' '))));
        return;
    }
    show_loading(tr("Connecting device and adding folders..."));
    // An existing device is addressed by its stored spelling, with the typed one as the display
    // name. If "Laptop" is stored and "laptop" is typed, the request carries "Laptop" and
    // "laptop"; a new device gets the typed name for both.
    for (const QString &stored : devices) {
        if (QString::compare(stored, name.cleaned, Qt::CaseInsensitive) == 0) {
            YLOG_WARN(logger, "Devicename case mismatch: [%1] != [%2]", name.cleaned, stored);
            emit device_create_request(stored, name.cleaned);
            return;
        }
    }
    emit device_create_request(name.cleaned, name.cleaned);
}

void SetupDialog::device_created(const Error &err)
{
    // Adding the folders waits for this answer, so that the device exists before anything is
    // attached to it.
    if (!err.isError()) {
        add_selected_folders();
        return;
    }
    if (err.code() == Error::CapacityError)
        form->backupErrorLabel->setText(tr("Your subscription does not allow additional devices. You can <a "
                                           "href=\"#\">upgrade</a> your subscription to get unlimited devices."));
    else
        form->backupErrorLabel->setText(err.message());
    goto_page(BackupPage);
}

void SetupDialog::add_selected_folders()
{
    QList<backup_folder> folders;
    for (const defaultfolderwidget *row : rows) {
        if (!row->isChecked())
            continue;
        backup_folder folder;
        folder.name = row->name();
        folder.path = row->path();
        folders << folder;
    }
    // With nothing ticked no request goes out, and so no answer would come to leave the loading
    // page; the wizard moves on by itself.
    if (folders.isEmpty()) {
        goto_page(SyncInfoPage);
        return;
    }
    show_loading(tr("Adding folders to backup"));
    emit add_backup_folders_request(folders);
}

void SetupDialog::added_backup_folders(const Error &err)
{
    // Back on the backup page the next button repeats the whole step, including the request to
    // create the device.
    if (err.isError()) {
        form->backupErrorLabel->setText(err.message());
        goto_page(BackupPage);
        return;
    }
    goto_page(SyncInfoPage);
}

void SetupDialog::on_pushButton_6_clicked()
{
    goto_page(SyncPage);
}

void SetupDialog::on_checkBox_stateChanged(int state)
{
    // A partly checked state changes nothing; the styles and the button keep their last setting.
    if (state == Qt::Checked) {
        form->syncLocationLabel->setStyleSheet(setup_css::enabled_location_css(product()));
        form->pushButton_7->setEnabled(true);
        form->pushButton_7->setStyleSheet(setup_css::enabled_change_button_css(product()));
    } else if (state == Qt::Unchecked) {
        form->syncLocationLabel->setStyleSheet(setup_css::disabled_location_css(product()));
        form->pushButton_7->setEnabled(false);
        form->pushButton_7->setStyleSheet(setup_css::disabled_change_button_css(product()));
    }
}

void SetupDialog::on_pushButton_7_clicked()
{
    QString path = prompt::askFolder({tr("Choose %1 sync folder").arg(product()), folder_chooser_start}, this);
    // An empty path means that no folder was chosen, so the old location stays.
    if (path.isEmpty())
        return;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString suffix = QStringLiteral("/") + settings->whitelabel_syncfolder_name;
    if (!path.endsWith(suffix))
        path += suffix;
    // One pass is not enough for longer runs: "a///b" first becomes "a//b" and only then "a/b".
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    form->syncLocationLabel->setText(path);
    // A refused path stays in the label beside its error; start_sync_setup checks it again before
    // anything is sent.
    if (validate_sync_folder(path))
        form->syncErrorLabel->clear();
    else
        form->syncErrorLabel->setText(tr("Invalid location for sync. Must be on an internal drive"));
}

void SetupDialog::on_pushButton_2_clicked()
{
    if (form->checkBox->isChecked()) {
        start_sync_setup(form->syncLocationLabel->text());
        return;
    }
    // Setup without a sync folder is a success, so an empty error is reported.
    finish(Error());
    hide();
}

void SetupDialog::start_sync_setup(const QString &path)
{
    show_loading(tr("Synchronizing setup to %1...").arg(path));
    // Checked again because the path from the settings may never have passed through the folder
    // chooser.
    if (!validate_sync_folder(path)) {
        form->syncErrorLabel->setText(tr("Invalid location for sync folder. Must be on an internal drive."));
        goto_page(SyncPage);
        return;
    }
    setup_sync_request request;
    request.local = path;
    emit setup_sync_request_please(request);
}

bool SetupDialog::validate_sync_folder(const QString &path)
{
    if (settings->settings_syncfolder_should_check_capabilities)
        return true;
    if (FileSystem::IsSubPath(QCoreApplication::applicationDirPath(), path)) {
        prompt::Message box;
        box.icon = prompt::Icon::Critical;
        box.text = tr("Invalid sync folder");
        box.informativeText = tr("The sync folder cannot be placed in the installation directory");
        prompt::ask(box);
        return false;
    }
    // Fixed and network drives are accepted, removable and read-only ones refused. For any other
    // type the decision rests on PathType.
    switch (drive_type_of(path)) {
    case Yelvo::DriveFixed:
    case Yelvo::DriveRemote:
        return true;
    case Yelvo::DriveRemovable:
    case Yelvo::DriveReadOnly:
        return false;
    default:
        return FileSystem::PathType(path) != 3;
    }
}

void SetupDialog::set_drive_type_source(drive_type_source source)
{
    // Affects every window of the process. An empty function brings back the real drive query.
    drive_source() = std::move(source);
}

void SetupDialog::setup_sync(const Error &err)
{
    if (err.isError()) {
        form->syncErrorLabel->setText(err.message());
        goto_page(SyncPage);
        return;
    }
    finish(err);
    hide();
}

void SetupDialog::ask_installation_code()
{
    // Nothing happens before the fifth click: two double clicks give four, and one more click
    // opens the question.
    if (install_code_clicks <= 4)
        return;
    // Reset before the question, so after a cancel five new clicks are needed.
    install_code_clicks = 0;
    prompt::TextQuestion question;
    question.title = tr("Installation Code");
    question.label = tr("Enter installation code");
    const std::optional<QString> answer = prompt::askText(question, this);
    if (!answer)
        return;
    QString code = *answer;
    // Dashes are only for reading: "123-456" becomes "123456", which has the required six
    // characters. The characters themselves are not checked here.
    code.remove(QLatin1Char('-'));
    if (code.size() == 6) {
        emit install_by_code_please(code);
        show_loading(tr("Performing auto setup..."));
        return;
    }
    prompt::Message box;
    box.text = tr("invalid code");
    box.informativeText = tr("please input a code in the correct format");
    box.escapeButton = 0;
    prompt::ask(box);
}

// Despite its name it also takes the success of the automatic setup: an empty error leads to the
// final page with its launch and exit buttons.
void SetupDialog::show_error(const Error &err)
{
    if (err.isError()) {
        show_error_text(form->welcomeErrorLabel, tr("Unknown error: %1").arg(err.message()));
        goto_page(WelcomePage);
        return;
    }
    // UniqueConnection keeps a second call from connecting the buttons twice. It works with member
    // functions but not with lambdas, so the two handlers are methods.
    connect(form->autosetup_finished_button, &QPushButton::clicked, this, &SetupDialog::finish_launch,
            Qt::UniqueConnection);
    connect(form->autosetup_finished_button_exit, &QPushButton::clicked, this, &SetupDialog::finish_exit,
            Qt::UniqueConnection);
    goto_page(FinishedAutoSetupPage);
}

void SetupDialog::finish_launch()
{
    hide();
    finish(Error());
}

void SetupDialog::finish_exit()
{
    hide();
    // ExitPlease lets the receiver of the callback tell this button from the launch button, which
    // reports an empty error.
    finish(Error(Error::ExitPlease, QString()));
}

void SetupDialog::confirm_auto_install(const QString &name, const QString &email, const Error &err)
{
    if (err.isError()) {
        show_error(err);
        return;
    }
    prompt::Message box;
    box.text = tr("Confirm auto install");
    box.informativeText = tr("You are about login \nUser : %1\nEmail: %2\nContinue?").arg(name, email);
    box.buttons = QStringList{tr("OK"), tr("Cancel")};
    box.defaultButton = 0;
    box.escapeButton = 1;
    // The answer is an index into the buttons: 0 is OK, 1 is Cancel, and escape counts as 1. A
    // refusal is sent as well, so the other side does not wait for an answer.
    const bool ok = prompt::ask(box) == 0;
    emit processInstallResponseNameOKResponse(ok);
}

void SetupDialog::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // Closing the window early counts as a cancel. After a regular end finish ignores this call,
    // so the first result stands.
    finish(Error(Error::Cancelled, QString()));
}
