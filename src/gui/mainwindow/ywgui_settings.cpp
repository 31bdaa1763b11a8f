// The Settings page: general options, language, rate unit and limits,
// parallel transfers, proxy, log folder and crash reporter, reset; the backup
// schedule editor and the sync folder controls. Each control writes its
// setting at once (rates after their timers, the proxy after its check); the
// settings' own signals carry the change to the engines.

#include "ywgui.h"
#include "ui_ywgui.h"

#include "clock.h"
#include "crashreporttask.h"
#include "filesystem.h"
#include "flowlayout.h"
#include "logging.h"
#include "mountpointmodel.h"
#include "proxyverifier.h"
#include "shellutil.h"
#include "syncdata.h"
#include "syncsetup.h"
#include "timeutils.h"
#include "utils.h"
#include "whitelabel.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIntValidator>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace {

// The logger is fetched on first use and then kept, so nothing here depends on the order in which
// global objects are initialised.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("GUI");
    return l;
}

// The order here is the order in the language combo. The first entry doubles as the fallback
// selection when the stored language is not in the list. Each code also needs an entry in
// languageName, or its row stays blank.
const char *const kLanguages[] = {"en", "nb", "sv", "da", "fi", "de", "nl", "cs", "sr", "fr"};

QString languageName(const QString &code)
{
    // The names are in their own language and are not passed through tr(). Two literals are split
    // after a hex escape because C++ lets an escape swallow every following hex digit: without the
    // split, the "e" of "esko" and the "a" of "ais" would become part of the preceding byte.
    static const QHash<QString, QString> names{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("nb"), QStringLiteral("Norsk")},
        {QStringLiteral("sv"), QStringLiteral("Svenska")},
        {QStringLiteral("da"), QStringLiteral("Dansk")},
        {QStringLiteral("fi"), QStringLiteral("Suomi")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("cs"), QString::fromUtf8("\xc4\x8c" "esko")},
        {QStringLiteral("sr"), QString::fromUtf8("\xd0\xa1\xd1\x80\xd0\xbf\xd1\x81\xd0\xba\xd0\xb0")},
        {QStringLiteral("fr"), QString::fromUtf8("Fran\xc3\xa7" "ais")},
    };
    // An unknown code yields an empty string.
    return names.value(code);
}

// Bytes per second of a slider position; 0 (unlimited) at the top.
qint64 sliderRate(int position, int multiplier)
{
    // The top position is tested first because 0 means unlimited here, so it cannot come out of
    // the rate formula as the largest number.
    if (position >= 100)
        return 0;
    // The multiplier is 1 for upload and 4 for download, so one slider position stands for four
    // times the rate when downloading. The fraction is cut off; setSliderFromRate repeats the same
    // arithmetic and must stay in step with it.
    return qint64(double(multiplier) * slider_position_to_rate(position) * 1024.0);
}

// Holds the replaceable drive type lookup. It is empty until setDriveTypeOf fills it, and it is
// shared by the whole process, not kept per window.
ywGui::DriveTypeOf &driveTypeOf()
{
    static ywGui::DriveTypeOf fn;
    return fn;
}

// Asks the replacement lookup if one is set and falls back to Yelvo::get_drive_type otherwise.
int driveType(const QString &path)
{
    if (driveTypeOf())
        return driveTypeOf()(path);
    return Yelvo::get_drive_type(path);
}

// Builds a notice with a single OK button. The escape button is index 0, that same OK, so
// dismissing the box and confirming it give one answer. The translation context is spelled out
// because a free function has no tr() of the class.
prompt::Message box(prompt::Icon icon, const QString &text, const QString &informative, const QString &title = QString())
{
    prompt::Message message;
    message.icon = icon;
    message.title = title;
    message.text = text;
    message.informativeText = informative;
    message.buttons = QStringList{QCoreApplication::translate("ywGui", "OK")};
    message.escapeButton = 0;
    return message;
}

} // namespace

// Replaces the lookup used by driveType. Passing an empty one brings back Yelvo::get_drive_type.
void ywGui::setDriveTypeOf(DriveTypeOf fn)
{
    driveTypeOf() = std::move(fn);
}

// The index is zero-based from Monday, matching positions in m_dayBoxes, while stored schedules
// number the days from 1. An index outside 0 to 6 gets an untranslated placeholder text.
QString ywGui::weekdayName(int index)
{
    switch (index) {
    case 0: return tr("Monday");
    case 1: return tr("Tuesday");
    case 2: return tr("Wednesday");
    case 3: return tr("Thursday");
    case 4: return tr("Friday");
    case 5: return tr("Saturday");
    case 6: return tr("Sunday");
    default: return QStringLiteral("Someday?");
    }
}

// Fills the controls from the settings and wires up what the form does not connect by itself.
// Setting a control here can fire the same slots as a user's action, so the guards m_filling and
// m_rateComboGuard, or connecting after the value is set, keep the initial values from being
// written back. The day boxes have to exist before loadScheduleEditor runs, since it ticks them.
void ywGui::setupSettingsPage()
{
    YWSettings *settings = YWSettings::instance();
    m_proxyVerifier = std::make_shared<ProxyVerifier>();

    // Sync folder.
    const bool syncOn = settings->isSyncSetup() && settings->isSyncEnabled();
    ui->syncToggleCheckbox->setChecked(syncOn);
    ui->SyncFolderLocationLineedit->setText(settings->syncLocalLocation());
    ui->SyncFolderLocationLineedit->setReadOnly(true);
    ui->SyncFolderLocationLineedit->setEnabled(syncOn);
    ui->ChangeSyncFolderSelectLocationButton->setEnabled(syncOn);

    connect(ui->showLogButton, &OnHoverButton::ctrl_clicked, this, &ywGui::show_crash_reporter);
    if (m_mountpoints)
        m_connections << connect(m_mountpoints, &MountpointModel::schedules, this, &ywGui::schedules);
    connect(ui->comboBox_2, QOverload<int>::of(&QComboBox::activated), this,
            QOverload<int>::of(&ywGui::checkSetChanged));

    // Rates and parallel transfers.
    auto timer = [this](int ms, void (ywGui::*slot)()) {
        // Each timer fires once per start and belongs to the window. A slider move passes through
        // two of them, one second on the trigger and then 250 ms on the perform timer, while a
        // rate entered in the edit goes straight to the 250 ms one.
        auto *t = new QTimer(this);
        t->setSingleShot(true);
        t->setInterval(ms);
        connect(t, &QTimer::timeout, this, slot);
        return t;
    };
    m_uploadTrigger = timer(1000, &ywGui::s_uploadRateChangeTrigger);
    m_uploadPerform = timer(250, &ywGui::rateChangePerformUpload);
    m_downloadTrigger = timer(1000, &ywGui::s_downloadRateChangeTrigger);
    m_downloadPerform = timer(250, &ywGui::rateChangePerformDownload);
    connect(ui->ulRateChanger, &BandwidthLineEdit::setBytes, this, &ywGui::ulRateChangedByChanger);
    connect(ui->dlRateChanger, &BandwidthLineEdit::setBytes, this, &ywGui::dlRateChangedByChanger);
    m_uploadRate = settings->uploadRate();
    m_downloadRate = settings->downloadRate();
    ui->ulRateChanger->setRate(m_uploadRate);
    ui->dlRateChanger->setRate(m_downloadRate);
    // The sliders have about a hundred steps, so they show an approximation; the exact stored
    // rates stay in m_uploadRate and m_downloadRate.
    setSliderFromRate(ui->horizontalSlider_3, m_uploadRate, 1);
    setSliderFromRate(ui->horizontalSlider_2, m_downloadRate, 4);
    // Without the guard, selecting the initial entry would write the transfer counts back to the
    // settings.
    m_rateComboGuard = true;
    // Index 0 stands for one transfer. The stored count is clamped to 1 to 6 for display: a stored
    // 9 selects index 5, shown as the sixth entry, and the setting itself keeps its 9.
    ui->comboBox_3->setCurrentIndex(qBound(1, settings->maxUploads(), 6) - 1);
    ui->comboBox->setCurrentIndex(qBound(1, settings->maxDownloads(), 6) - 1);
    m_rateComboGuard = false;

    // General.
    ui->s_notifyOnCompletedTransferCheckBox->setChecked(settings->notifyOnCompletedTransfer());
    // From here until it is cleared below, the language and rate unit slots return early and
    // loadProxyPage does not store the mode.
    m_filling = true;
    fillLanguageCombo();
    ui->s_transferrateCombobox->setCurrentIndex(settings->useKiloBits() ? 1 : 0);
    // Called directly because the combo's own slot is held back by m_filling.
    retranslateRates();
    ui->s_includehiddenfilesCheckbox->setChecked(settings->includeHidden());
    ui->s_launchatStartUpCheckbox->setEnabled(true);
    ui->s_launchatStartUpCheckbox->setChecked(settings->runAtStartUp());

    // Proxy.
    ui->s_p_portLineedit->setValidator(new QIntValidator(0, 65535, ui->s_p_portLineedit));
    ui->s_p_passwordLineedit->setEchoMode(QLineEdit::Password);
    loadProxyPage(settings->useProxy());
    // Connected after loadProxyPage so that filling in the stored values does not count as an
    // edit.
    for (QLineEdit *edit : {ui->s_p_hostLineedit, ui->s_p_passwordLineedit, ui->s_p_portLineedit,
                            ui->s_p_usernameLineedit})
        connect(edit, &QLineEdit::textChanged, this, &ywGui::manualProxyChanged);
    connect(ui->s_p_authenticationCheckbox, &QCheckBox::clicked, ui->s_p_manualProxyApplyButton, &QWidget::show);

    // Schedule editor: Monday to Sunday in a flowing row.
    auto *flow = new FlowLayout(0);
    ui->s_WeekDayWidget->setLayout(flow);
    // The position in m_dayBoxes is the weekday, Monday at 0. The schedule code relies on this
    // order, adding 1 to get a stored day number.
    for (int i = 0; i < 7; ++i) {
        auto *day = new QCheckBox(weekdayName(i), ui->s_WeekDayWidget);
        day->setObjectName(QStringLiteral("weekday_%1").arg(i + 1));
        day->setFocusPolicy(Qt::NoFocus);
        // clicked fires for the user's own clicks and not for setChecked, so the loader and the
        // presets can tick boxes without running this for each one.
        connect(day, &QCheckBox::clicked, this, [this] {
            s_UpdateWeekDaySelector(true);
        });
        flow->addWidget(day);
        m_dayBoxes << day;
    }
    toggleSchedulingWigdets(true);
    loadScheduleEditor(false);
    ui->s_ScheduleStatusLastCompletedUploadLabel->hide();
    ui->s_ScheduleStatusLastCompletedLabel->hide();
    ui->s_ScheduleStatusNextScheduledLabel->hide();

    // Loading the editor ends in checkSetChanged, which can decide on the visibility of this row.
    // It is hidden afterwards because nothing has been edited yet.
    ui->s_UseScheduleApplyButtonWidget->hide();
    m_filling = false;
    connect(ui->hovertab, &OnHoverWidget::key_toggle, this, &ywGui::key_toggle);

    // The state is set before the connection is made. The other way round, opening the window with
    // scaling on would store the setting again and show the restart notice.
    ui->s_use_windows_scaling_checkbox->setChecked(settings->useDesktopScaling());
    connect(ui->s_use_windows_scaling_checkbox, &QCheckBox::toggled, this, &ywGui::desktopScalingToggled);
    ui->tabWidget_2->setCurrentIndex(0);
}

// Sets the texts that depend on the product name or on current state, which the form's own
// translation cannot supply. It can run before setupSettingsPage has made the day boxes; the loop
// and the preset step then do nothing.
void ywGui::retranslateSettings()
{
    const QString product = productName();
    ui->tabWidget_2->setTabText(ui->tabWidget_2->indexOf(ui->syncTab), tr("Sync"));
    // Named for this desktop rather than another system's.
    ui->s_use_windows_scaling_checkbox->setText(tr("Use the desktop's display scaling"));
    ui->s_notifyOnCompletedTransferCheckBox->setText(tr("Notify when a transfer completes"));
    ui->run_scheduled_backup_for_label->setText(tr("Run for"));
    ui->l_bw_d_u->setText(tr("Unlimited"));
    ui->l_bw_u_u->setText(tr("Unlimited"));
    ui->syncToggleGroupBox->setTitle(tr("Enable the %1 Sync folder on this computer").arg(product));
    ui->syncToggleCheckbox->setText(tr("Sync %1 to this computer").arg(product));
    ui->syncFolderLocationGroupBox->setTitle(tr("Location of the sync folder"));
    ui->ChangeSyncFolderSelectLocationButton->setText(tr("Change..."));
    for (int i = 0; i < m_dayBoxes.size(); ++i)
        m_dayBoxes.at(i)->setText(weekdayName(i));
    ui->s_launchatStartUpCheckbox->setText(tr("Launch %1 at startup").arg(product));
    ui->label_3->setText(tr("At startup: "));
    // The caption depends on whether Ctrl is held, so a language change in that moment keeps the
    // crash reporter wording.
    ui->showLogButton->setText(OnHoverButton::crashReporterMenu(ui->showLogButton->isCtrlDown()));
    if (m_proxyPasswordStored)
        ui->s_p_passwordLineedit->setPlaceholderText(tr("(stored password)"));
    // The form's retranslation refills the preset combo: show the boxes' preset again.
    if (!m_dayBoxes.isEmpty()) {
        // The previous value is restored rather than plain false, so a caller that is itself
        // filling the page stays guarded.
        const bool filling = m_filling;
        m_filling = true;
        s_UpdateWeekDaySelector(true);
        m_filling = filling;
    }
}

// General options.

void ywGui::on_s_launchatStartUpCheckbox_clicked(bool checked)
{
    YWSettings::instance()->setRunAtStartUp(checked);
}

void ywGui::on_s_includehiddenfilesCheckbox_clicked(bool checked)
{
    YWSettings::instance()->setIncludeHidden(checked);
}

void ywGui::on_s_notifyOnCompletedTransferCheckBox_clicked(bool checked)
{
    YWSettings::instance()->setNotifyOnCompletedTransfer(checked);
}

// Stores the choice first and then tells the user that it needs a restart, so it is kept however
// the notice is closed.
void ywGui::desktopScalingToggled(bool on)
{
    YWSettings::instance()->setUseDesktopScaling(on);
    prompt::ask(box(prompt::Icon::Information, tr("Restart required"),
                    tr("This change will not take effect until you restart %1").arg(productName())),
                this);
}

// Rebuilds the language list with the language code as item data, which is what the selection slot
// stores. Callers must have m_filling set: clearing and refilling a combo changes its current
// index, and the first item added becomes current, so an unguarded refill would switch the
// language to the first entry.
void ywGui::fillLanguageCombo()
{
    const QString current = YWSettings::instance()->language();
    QComboBox *combo = ui->s_languageCombobox;
    combo->clear();
    for (const char *code : kLanguages)
        combo->addItem(QIcon(), QString(), QString::fromLatin1(code));
    // Rows are found by their code and not by position, so the label lands on the right row even
    // if the combo orders its items differently.
    for (const char *code : kLanguages) {
        const int at = combo->findData(QString::fromLatin1(code));
        if (at >= 0)
            combo->setItemText(at, languageName(QString::fromLatin1(code)));
    }
    // A stored language that is not offered selects the first row; the setting is left as it was.
    const int selected = combo->findData(current);
    combo->setCurrentIndex(selected >= 0 ? selected : 0);
}

void ywGui::on_s_languageCombobox_currentIndexChanged(int index)
{
    // A negative index is reported when the combo is emptied and carries no language.
    if (m_filling || index < 0)
        return;
    const QString code = ui->s_languageCombobox->itemData(index).toString();
    YLOG_TRACE(logger(), "setting language %1", code);
    YWSettings::instance()->setLanguage(code);
    YLOG_TRACE(logger(), "finished setting language");
}

void ywGui::on_s_transferrateCombobox_currentIndexChanged(int index)
{
    if (m_filling || index < 0)
        return;
    // Entry 0 is bytes and the other entry is bits, the same mapping setupSettingsPage uses to
    // select the row.
    YWSettings::instance()->setUseKiloBits(index != 0);
    retranslateRates();
}

// Switches the scale labels under the sliders and the two rate edits between bits and bytes. The
// labels are fixed text, so they must be changed by hand if the slider curve changes. Each
// download label is four times the upload label in the same place, for example 32 KB/s beside 128
// KB/s, matching the sliders' multipliers of 1 and 4.
void ywGui::retranslateRates()
{
    const bool kilobits = YWSettings::instance()->useKiloBits();
    struct Scale
    {
        QLabel *label;
        const char *bits;
        const char *bytes;
    };
    const Scale scales[] = {
        {ui->l_bw_u_8, " 256 Kbit/s", "32 KB/s"},        {ui->l_bw_u_128, "4 Mbit/s", " 512 KB/s"},
        {ui->l_bw_u_256, " 8 Mbit/s", "  1024 KB/s"},    {ui->l_bw_u_655, " 20.48 Mbit/s", "  2.56 MB/s"},
        {ui->l_bw_d_32, "1024 Kbit/s", "128 KB/s"},       {ui->l_bw_d_512, "16 Mbit/s", "2.00 MB/s"},
        {ui->l_bw_d_1024, "  32 Mbit/s", " 4.00 MB/s"},   {ui->l_bw_d_2560, " 81.91 Mbit/s", " 10.24 MB/s"},
    };
    for (const Scale &s : scales)
        s.label->setText(QString::fromLatin1(kilobits ? s.bits : s.bytes));
    ui->ulRateChanger->setRate(YWSettings::instance()->uploadRate());
    ui->dlRateChanger->setRate(YWSettings::instance()->downloadRate());
}

// Rate limits.

void ywGui::on_horizontalSlider_3_valueChanged(int value)
{
    // Skips moves made by setSliderFromRate, and signals that arrive before setupSettingsPage has
    // made the timers.
    if (m_sliderGuard || !m_uploadTrigger)
        return;
    // The edit follows the slider at once, but m_uploadRate is left alone until the timer fires,
    // so a drag does not write a setting for every position it crosses.
    yclock::start(m_uploadTrigger, 1000);
    ui->ulRateChanger->setRate(sliderRate(value, 1));
}

void ywGui::on_horizontalSlider_2_valueChanged(int value)
{
    // The download side works like the upload slider, with its own timers and a multiplier of 4.
    if (m_sliderGuard || !m_downloadTrigger)
        return;
    yclock::start(m_downloadTrigger, 1000);
    ui->dlRateChanger->setRate(sliderRate(value, 4));
}

// Reads the slider when the timer fires, so the position it has come to rest at counts, not the
// one that started the timer. The write itself follows after the perform timer.
void ywGui::s_uploadRateChangeTrigger()
{
    m_uploadRate = sliderRate(ui->horizontalSlider_3->value(), 1);
    yclock::start(m_uploadPerform, 250);
}

void ywGui::s_downloadRateChangeTrigger()
{
    m_downloadRate = sliderRate(ui->horizontalSlider_2->value(), 4);
    yclock::start(m_downloadPerform, 250);
}

// Takes a rate from the edit exactly as given and moves the slider to match. The slider is moved
// under m_sliderGuard; otherwise its slot would work out a new rate from the rounded position and
// replace the exact one.
void ywGui::ulRateChangedByChanger(qint64 rate)
{
    m_uploadRate = rate;
    yclock::start(m_uploadPerform, 250);
    setSliderFromRate(ui->horizontalSlider_3, rate, 1);
}

void ywGui::dlRateChangedByChanger(qint64 rate)
{
    m_downloadRate = rate;
    yclock::start(m_downloadPerform, 250);
    setSliderFromRate(ui->horizontalSlider_2, rate, 4);
}

// The last step of both paths, slider and edit: whatever m_uploadRate holds when the timer fires
// is stored.
void ywGui::rateChangePerformUpload()
{
    YWSettings::instance()->setUploadRate(m_uploadRate);
}

void ywGui::rateChangePerformDownload()
{
    YWSettings::instance()->setDownloadRate(m_downloadRate);
}

// Finds the lowest position whose rate reaches the given one, so a rate between two steps shows at
// the upper step. Rate 0, which means unlimited, goes to 100, and so does a rate that no position
// below 100 reaches.
void ywGui::setSliderFromRate(QSlider *slider, qint64 rate, int multiplier)
{
    int position = 100;
    if (rate > 0) {
        for (position = 0; position < 100; ++position) {
            // This is sliderRate's conversion, including the cut to a whole number. A rate that
            // came from the slider therefore compares equal at its own position instead of landing
            // one step higher.
            if (qint64(double(multiplier) * slider_position_to_rate(position) * 1024.0) >= rate)
                break;
        }
    }
    // One flag covers both sliders. It is cleared unconditionally, so calls must not be nested.
    m_sliderGuard = true;
    slider->setValue(position);
    m_sliderGuard = false;
}

void ywGui::on_comboBox_3_currentIndexChanged(int index)
{
    if (index < 0 || m_rateComboGuard)
        return;
    // Index 0 is one transfer, so the fourth entry, index 3, stores 4.
    YWSettings::instance()->setMaxUploads(index + 1);
}

void ywGui::on_comboBox_currentIndexChanged(int index)
{
    if (index < 0 || m_rateComboGuard)
        return;
    YWSettings::instance()->setMaxDownloads(index + 1);
}

// Proxy.

void ywGui::on_s_p_automaticproxyRadioButton_clicked()
{
    loadProxyPage(0);
}

void ywGui::on_s_p_noproxyRadiobutton_clicked()
{
    loadProxyPage(1);
}

void ywGui::on_s_p_manualproxyRadioButton_clicked()
{
    loadProxyPage(2);
}

// Shows the page for a proxy mode: 0 is automatic, 1 is no proxy, and any other value is treated
// as manual. Automatic and no proxy take effect at once. Manual only opens the fields; the stored
// mode stays what it was until the Apply button has verified the entries, so an unfinished form
// does not replace a working setup.
void ywGui::loadProxyPage(int mode)
{
    YWSettings *settings = YWSettings::instance();
    m_proxyMode = mode;
    if (mode == 0 || mode == 1) {
        ui->s_p_manualproxyBox->hide();
        (mode == 0 ? ui->s_p_automaticproxyRadioButton : ui->s_p_noproxyRadiobutton)->setChecked(true);
        // While the page is being filled the mode came from the settings, so there is nothing to
        // store.
        if (!m_filling)
            settings->setUseProxy(mode);
        return;
    }
    ui->s_p_manualproxyRadioButton->setChecked(true);
    ui->s_p_manualproxyBox->show();
    ui->s_p_hostLineedit->setText(settings->proxyHost());
    // No port stored yet: an empty field, not a 0.
    ui->s_p_portLineedit->setText(settings->proxyPort() > 0 ? QString::number(settings->proxyPort()) : QString());
    // User name and password can be edited only with authentication on; the stored user name is
    // shown either way.
    const bool auth = settings->useProxyAuth();
    ui->s_p_authenticationCheckbox->setChecked(auth);
    ui->s_p_passwordLineedit->setEnabled(auth);
    ui->s_p_usernameLineedit->setEnabled(auth);
    // The stored password never comes back into the field: an untouched
    // field keeps it.
    m_proxyPasswordStored = !settings->proxyPass().isEmpty();
    ui->s_p_passwordLineedit->clear();
    ui->s_p_passwordLineedit->setPlaceholderText(m_proxyPasswordStored ? tr("(stored password)") : QString());
    ui->s_p_usernameLineedit->setText(settings->proxyUname());
    // Shown even though nothing has been edited, because choosing manual is itself a change that
    // still has to be applied.
    ui->s_p_manualProxyApplyButton->show();
}

// Changes the fields only; the choice is stored by a successful Apply.
void ywGui::on_s_p_authenticationCheckbox_clicked(bool checked)
{
    ui->s_p_passwordLineedit->setEnabled(checked);
    ui->s_p_usernameLineedit->setEnabled(checked);
}

void ywGui::manualProxyChanged(QString)
{
    // isHidden reports the button's own state. isVisible would also be false whenever the tab or
    // window around it is not showing.
    if (ui->s_p_manualProxyApplyButton->isHidden())
        ui->s_p_manualProxyApplyButton->show();
}

// Locks the manual fields during a check and releases them afterwards. The user name and password
// are touched only when authentication is ticked, so releasing the form does not enable them when
// it is off.
void ywGui::setProxyEditsEnabled(bool enabled)
{
    ui->s_p_hostLineedit->setEnabled(enabled);
    ui->s_p_portLineedit->setEnabled(enabled);
    ui->s_p_authenticationCheckbox->setEnabled(enabled);
    if (ui->s_p_authenticationCheckbox->isChecked()) {
        ui->s_p_usernameLineedit->setEnabled(enabled);
        ui->s_p_passwordLineedit->setEnabled(enabled);
    }
}

// Checks the entered proxy and stores it only if the check succeeds. The fields are locked
// meanwhile, and the values are copied into the callback, so what gets stored is what was
// verified.
void ywGui::on_s_p_manualProxyApplyButton_clicked()
{
    ui->s_p_manualProxyApplyButton->setText(tr("Verifying proxy settings..."));
    ui->s_p_manualProxyApplyButton->setEnabled(false);
    setProxyEditsEnabled(false);

    const QString host = ui->s_p_hostLineedit->text();
    // An empty or unreadable port becomes 0.
    const int port = ui->s_p_portLineedit->text().toInt(nullptr, 10);
    const bool auth = ui->s_p_authenticationCheckbox->isChecked();
    const QString user = ui->s_p_usernameLineedit->text();
    const QString typed = ui->s_p_passwordLineedit->text();
    // An empty password field with a password stored means "unchanged": the stored one is used for
    // the check and is not written again. With nothing stored, an empty field is an empty
    // password.
    const bool keepStored = typed.isEmpty() && m_proxyPasswordStored;
    const QString password = keepStored ? YWSettings::instance()->proxyPass() : typed;

    // Each check gets a fresh verifier. The member holds a reference to it, so it outlives this
    // method while the check is running.
    m_proxyVerifier = std::make_shared<ProxyVerifier>();
    m_proxyVerifier->setHost(host);
    m_proxyVerifier->setPort(port);
    if (auth)
        m_proxyVerifier->setCredentials(user, password);
    // The answer may come after the window has been destroyed. The QPointer is then null and the
    // callback returns before touching any widget.
    QPointer<ywGui> self(this);
    m_proxyVerifier->verify([self, host, port, auth, user, password, keepStored](Error err) {
        if (!self)
            return;
        ywGui *w = self;
        w->ui->s_p_manualProxyApplyButton->setText(tr("Apply"));
        w->ui->s_p_manualProxyApplyButton->setEnabled(true);
        w->setProxyEditsEnabled(true);
        const QString title = WhiteLabel::instance()->productNameShort();
        // On failure the fields are open again with their contents and the Apply button stays, so
        // the user can correct an entry and retry; no setting has been touched.
        if (err.code() != 0) {
            YLOG_INFO(logger(), "Proxy check failed: %1", err.message());
            prompt::ask(box(prompt::Icon::Warning, tr("Could not connect to proxy"),
                            tr("Please check your proxy settings and try again"), title),
                        w);
            return;
        }
        w->ui->s_p_manualProxyApplyButton->hide();
        prompt::ask(box(prompt::Icon::Information, tr("Proxy settings verified"),
                        tr("The client was able to reach the server using these proxy settings"), title),
                    w);
        YWSettings *settings = YWSettings::instance();
        settings->setProxyHost(host);
        settings->setProxyPort(port);
        settings->setUseProxyAuth(auth);
        if (!keepStored)
            settings->setProxyPass(password);
        settings->setProxyUname(user);
        // The mode is written last, so whatever reacts to it finds the new host, port and
        // credentials already in the settings.
        settings->setUseProxy(2);
        // Read back from the settings because either the kept or the newly typed password may be
        // the one in place now.
        w->m_proxyPasswordStored = !settings->proxyPass().isEmpty();
        w->ui->s_p_passwordLineedit->clear();
        w->ui->s_p_passwordLineedit->setPlaceholderText(w->m_proxyPasswordStored ? tr("(stored password)")
                                                                                 : QString());
        // Hidden a second time because clearing a typed password fires textChanged, and
        // manualProxyChanged then shows the button again.
        w->ui->s_p_manualProxyApplyButton->hide();
    });
}

// Log folder, crash reporter, reset.

void ywGui::key_toggle(Qt::Key key, bool down)
{
    // Other keys do not affect the log button; Ctrl switches its caption to and from the crash
    // reporter.
    if (key != Qt::Key_Control)
        return;
    ui->showLogButton->setText(OnHoverButton::crashReporterMenu(down));
}

void ywGui::on_showLogButton_clicked()
{
    // A Ctrl-click is the crash reporter's (show_crash_reporter).
    if (ui->showLogButton->isCtrlDown())
        return;
    const QUrl url(QStringLiteral("file:///") + QDir(YWSettings::instance()->appDir() + QStringLiteral("/log/"))
                                                    .absolutePath()
                                                    .mid(1)
                   + QLatin1Char('/'));
    if (QDesktopServices::openUrl(url))
        YLOG_TRACE(logger(), "Opened log file location %1", url.toString());
    else
        YLOG_TRACE(logger(), "Failed to open log file location %1", url.toString());
}

void ywGui::show_crash_reporter(bool force)
{
    auto *task = new YFTP::ReportCrashTask(nullptr, YWSettings::instance()->appDir(), QThread::currentThread(), force,
                                           true, nullptr);
    // Marked before start, so the task already knows that the user asked for it when it begins to
    // work.
    task->setUserRequested(true);
    task->start();
}

void ywGui::on_s_unlinkPushbutton_clicked()
{
    prompt::Message message;
    message.icon = prompt::Icon::Critical;
    message.title = WhiteLabel::instance()->productNameShort();
    message.text = tr("Do you really want to reset %1?").arg(productName());
    message.informativeText = tr("\nThis will remove all local settings and backup folders. \n\nIf you want to "
                                 "continue using %1 after the reset you will have to 're-add' your backupfolders etc..")
                                  .arg(productName());
    message.buttons = QStringList{tr("OK"), tr("Cancel")};
    message.escapeButton = -1;
    if (prompt::ask(message, this) == 1)
        return;
    // Nothing is cleared in this method; the reset is left to whatever is connected to this
    // signal.
    emit resetRequested();
}

// The schedule editor. Days are numbered 1 (Monday) to 7 (Sunday) throughout;
// the boxes sit in that order.

void ywGui::loadScheduleEditor(bool force)
{
    // Fills the editor from the stored schedules, dropping unsaved edits. With force the schedule
    // box stays open even if nothing is stored, which is how a first schedule can be entered;
    // without it, an empty list puts the page back to automatic backup.
    const QList<YScheduler::YSchedulerPeriod> stored =
        m_mountpoints ? m_mountpoints->storedSchedules() : QList<YScheduler::YSchedulerPeriod>();
    m_scheduleMode = force || !stored.isEmpty();
    for (int day = 1; day <= 7; ++day) {
        QCheckBox *dayBox = m_dayBoxes.value(day - 1);
        if (!dayBox)
            continue;
        dayBox->setChecked(false);
        // There is one start time and one duration for all days. With differing periods stored,
        // the last one visited, going from Monday to Sunday, is the one shown.
        for (const YScheduler::YSchedulerPeriod &p : stored) {
            if (p.start.day != day)
                continue;
            dayBox->setChecked(true);
            ui->s_ScheduledStartAtTimeEdit->setTime(QTime(p.start.hour, p.start.minute));
            // Turns start and end into a duration, borrowing an hour for negative minutes and a
            // day for negative hours. From 22:30 to 06:15 the differences are -16 hours and -15
            // minutes; the borrow makes that -17 and 45, and adding 24 hours gives 7:45.
            int hours = p.end.hour - p.start.hour;
            int minutes = p.end.minute - p.start.minute;
            if (minutes < 0) {
                minutes += 60;
                hours -= 1;
            }
            if (hours < 0)
                hours += 24;
            if ((hours == 0 && p.start.day != p.end.day) || hours > 23)
                hours = 23;
            ui->s_ScheduledStopAfterNHoursTimeEdit->setTime(QTime(hours, qMin(minutes, 59)));
        }
        // Remembers the ticks as loaded, Monday at index 0.
        m_dayChecked[day - 1] = dayBox->isChecked();
    }
    if (m_scheduleMode) {
        ui->s_ScheduledBackupBox->show();
        ui->s_p_scheduledBackup->setChecked(true);
    } else {
        ui->s_ScheduledBackupBox->hide();
        ui->s_p_automaticBackup->setChecked(true);
    }
    // Runs last, when boxes and times are settled, so that the preset and the Apply row are judged
    // on the final state and not on a half-filled editor.
    s_UpdateWeekDaySelector(true);
}

// Derives the preset from the ticked boxes: 0 for all days, 1 for exactly Monday to Friday, 2 for
// exactly Saturday and Sunday, 3 for anything else, such as Monday and Wednesday. The argument is
// not used. Setting the index from code does not emit activated, so the boxes are not rewritten in
// return.
void ywGui::s_UpdateWeekDaySelector(bool)
{
    bool on[7];
    // A box that does not exist counts as not ticked, so this can run before the boxes are made.
    for (int i = 0; i < 7; ++i)
        on[i] = m_dayBoxes.value(i) && m_dayBoxes.at(i)->isChecked();
    const bool all = std::all_of(on, on + 7, [](bool b) { return b; });
    const bool weekdays = on[0] && on[1] && on[2] && on[3] && on[4] && !on[5] && !on[6];
    const bool weekends = !on[0] && !on[1] && !on[2] && !on[3] && !on[4] && on[5] && on[6];
    ui->comboBox_2->setCurrentIndex(all ? 0 : weekdays ? 1 : weekends ? 2 : 3);
    checkSetChanged();
}

void ywGui::on_comboBox_2_activated(QString)
{
    const int preset = ui->comboBox_2->currentIndex();
    // Only the first three entries stand for a set of days; choosing the last one leaves the boxes
    // as they are.
    if (preset < 0 || preset > 2)
        return;
    for (int i = 0; i < m_dayBoxes.size(); ++i) {
        const bool weekend = i >= 5;
        m_dayBoxes.at(i)->setChecked(preset == 0 || (preset == 1 && !weekend) || (preset == 2 && weekend));
    }
}

// Takes the index of the combo's signal and discards it; the check looks at the controls
// themselves.
void ywGui::checkSetChanged(int)
{
    checkSetChanged();
}

void ywGui::on_s_ScheduledStartAtTimeEdit_timeChanged(QTime)
{
    checkSetChanged();
}

void ywGui::on_s_ScheduledStopAfterNHoursTimeEdit_timeChanged(QTime)
{
    checkSetChanged();
}

// Decides whether the row with the Apply controls is offered. Both buttons are made visible and
// enabled here as a side effect, so code that wants them disabled has to do that after its last
// call that leads here.
void ywGui::checkSetChanged()
{
    for (QPushButton *b : {ui->s_ScheduledBackupApplyButton, ui->s_ScheduledBackupCancelChangesButton}) {
        if (b->isHidden())
            b->show();
        b->setEnabled(true);
    }
    const bool anyDay = std::any_of(m_dayBoxes.cbegin(), m_dayBoxes.cend(), [](QCheckBox *b) { return b->isChecked(); });
    // With no day ticked there is no schedule to apply, so the row is hidden; going without a
    // schedule is done through the automatic backup button.
    if (!anyDay) {
        ui->s_UseScheduleApplyButtonWidget->hide();
        return;
    }
    ui->s_UseScheduleApplyButtonWidget->setVisible(scheduleEditorChanged());
}

// Compares the editor with what is stored. Times are checked against the first stored period,
// since the editor has one time for all days. With nothing stored the times do not matter, and any
// ticked day counts as a change.
bool ywGui::scheduleEditorChanged() const
{
    const QList<YScheduler::YSchedulerPeriod> stored =
        m_mountpoints ? m_mountpoints->storedSchedules() : QList<YScheduler::YSchedulerPeriod>();
    if (!stored.isEmpty()) {
        const YScheduler::YSchedulerPeriod &p = stored.first();
        const QTime start = ui->s_ScheduledStartAtTimeEdit->time();
        if (start.hour() != p.start.hour || start.minute() != p.start.minute)
            return true;
        const QTime duration = ui->s_ScheduledStopAfterNHoursTimeEdit->time();
        // Works in minutes of the day and wraps at midnight: 22:00 plus 9:30 is 1320 + 570 = 1890,
        // and 1890 modulo 1440 is 450, or 07:30. The day of the end is not compared.
        const int stop = (p.start.hour * 60 + p.start.minute + duration.hour() * 60 + duration.minute()) % (24 * 60);
        if (stop != p.end.hour * 60 + p.end.minute)
            return true;
    }
    // Sets are used so that neither the order of the stored periods nor several on one day affects
    // the comparison.
    QSet<int> checked;
    for (int i = 0; i < m_dayBoxes.size(); ++i) {
        if (m_dayBoxes.at(i)->isChecked())
            checked.insert(i + 1);
    }
    QSet<int> storedDays;
    for (const YScheduler::YSchedulerPeriod &p : stored)
        storedDays.insert(p.start.day);
    return checked != storedDays;
}

// Makes one period per ticked day, in order from Monday, all with the same start and duration. No
// ticked day gives an empty list.
QList<YScheduler::YSchedulerPeriod> ywGui::editorSchedule() const
{
    const QTime start = ui->s_ScheduledStartAtTimeEdit->time();
    const QTime duration = ui->s_ScheduledStopAfterNHoursTimeEdit->time();
    QList<YScheduler::YSchedulerPeriod> periods;
    for (int i = 0; i < m_dayBoxes.size(); ++i) {
        if (!m_dayBoxes.at(i)->isChecked())
            continue;
        const ScheduleTime from{i + 1, start.hour(), start.minute()};
        // The end can fall on another weekday than the start, so its day is taken from this result
        // and not from the box.
        const ScheduleTime to = schedule_time_add(from, duration);
        YScheduler::YSchedulerPeriod p;
        p.start.day = from.weekday;
        p.start.hour = from.hour;
        p.start.minute = from.minute;
        p.end.day = to.weekday;
        p.end.hour = to.hour;
        p.end.minute = to.minute;
        p.mountpoint = -1;
        periods << p;
    }
    return periods;
}

void ywGui::on_s_ScheduledBackupApplyButton_clicked()
{
    const QList<YScheduler::YSchedulerPeriod> periods = editorSchedule();
    for (int i = 0; i < m_dayBoxes.size(); ++i)
        m_dayChecked[i] = m_dayBoxes.at(i)->isChecked();
    if (!m_mountpoints)
        return;
    // The slot is disconnected around the call, so an update signalled while the model is applying
    // the list does not reload the editor. Later updates, including errors, reach it again through
    // the new connection.
    disconnect(m_mountpoints, &MountpointModel::schedules, this, &ywGui::schedules);
    m_mountpoints->applySchedules(periods);
    m_connections << connect(m_mountpoints, &MountpointModel::schedules, this, &ywGui::schedules);
}

void ywGui::on_s_ScheduledBackupCancelChangesButton_clicked()
{
    // Goes back to the stored schedules; with none stored this also returns the page to automatic
    // backup.
    loadScheduleEditor(false);
}

void ywGui::on_s_p_automaticBackup_clicked()
{
    // One clear request: the model stores the empty list and tells the engine.
    if (m_mountpoints)
        m_mountpoints->clearSchedules();
    m_scheduleMode = false;
    for (QCheckBox *dayBox : qAsConst(m_dayBoxes))
        dayBox->setChecked(false);
    loadScheduleEditor(false);
    ui->s_ScheduleStatusNextScheduledLabel->hide();
    // Loading the editor ends in checkSetChanged, which enables both buttons, so they have to be
    // disabled after it.
    ui->s_ScheduledBackupApplyButton->setEnabled(false);
    ui->s_ScheduledBackupCancelChangesButton->setEnabled(false);
}

void ywGui::on_s_p_scheduledBackup_clicked()
{
    ui->s_ScheduledBackupApplyButton->setEnabled(false);
    if (!m_scheduleMode)
        ui->s_UseScheduleApplyButtonWidget->show();
    m_scheduleMode = true;
    // Forced, so the editor opens although there may be no schedule yet.
    loadScheduleEditor(true);
    ui->s_ScheduleStatusNextScheduledLabel->hide();
    // Needed after the load, which enables the buttons again on its way through checkSetChanged.
    ui->s_ScheduledBackupApplyButton->setEnabled(false);
    ui->s_ScheduledBackupCancelChangesButton->setEnabled(false);
}

// Receives the model's answer about schedules and reloads the editor from what is stored. After an
// error the load is forced, so the schedule box stays open for another try even with nothing
// stored; after success an empty list closes it.
void ywGui::schedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error)
{
    ui->s_p_automaticBackup->setEnabled(true);
    ui->s_p_scheduledBackup->setEnabled(true);
    if (error.code() != 0) {
        prompt::Message message = box(prompt::Icon::Warning, tr("Error setting schedules"), error.message(),
                                      WhiteLabel::instance()->productNameShort());
        // The notice goes away by itself after ten seconds.
        message.answerAfterMs = 10000;
        prompt::askLater(message, this, [](int) {});
        YLOG_TRACE(logger(), "Error %1", error.message());
        loadScheduleEditor(true);
    } else {
        YLOG_TRACE(logger(), "Got schedules update %1", intervals.size());
        loadScheduleEditor(false);
    }
    // The editor now matches the stored schedules, so there is nothing to apply.
    ui->s_UseScheduleApplyButtonWidget->hide();
}

void ywGui::toggleSchedulingWigdets(bool enabled)
{
    for (QCheckBox *dayBox : qAsConst(m_dayBoxes))
        dayBox->setEnabled(enabled);
    // The list type is written out because the pointers are of different widget classes, from
    // which a plain braced list could not deduce a common type.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->s_p_automaticBackup, ui->s_p_scheduledBackup,
                                                       ui->comboBox_2, ui->s_ScheduledStartAtTimeEdit,
                                                       ui->s_ScheduledStopAfterNHoursTimeEdit})
        w->setEnabled(enabled);
}

// The sync folder.

void ywGui::registerShellFolder(const QString &location)
{
    WhiteLabel *brand = WhiteLabel::instance();
    // A failure here is only logged; the shell entry is an extra, and syncing does not wait for
    // it.
    if (!shellutil::setup_windows_shell_folder(brand->shellFolderGuid(), wl_yelvocloud::iconLocation(), location,
                                               brand->syncFolderName()))
        YLOG_WARN(logger(), "Unable to add sync folder to quick access");
}

void ywGui::clearShellFolder()
{
    // Uses the same identifier as registerShellFolder, which is how the entry is found again.
    shellutil::clear_windows_shell_folder(WhiteLabel::instance()->shellFolderGuid());
}

// Runs after the box has changed, so isChecked is the state the user wants. Once sync has been set
// up, a click only asks for it to start or pause; the first click also asks for a folder and
// performs the setup.
void ywGui::on_syncToggleCheckbox_clicked()
{
    YLOG_TRACE(logger(), "void ywGui::on_syncToggleCheckbox_clicked()");
    YWSettings *settings = YWSettings::instance();
    const bool checked = ui->syncToggleCheckbox->isChecked();
    YLOG_TRACE(logger(), "Checked: %1", checked ? QStringLiteral("True") : QStringLiteral("False"));
    if (settings->isSyncSetup()) {
        if (checked) {
            YLOG_DEBUG(logger(), "Starting/Resuming sync");
            // The controls are locked before the signal goes out. A directly connected receiver
            // may report its result during the emit, and locking afterwards would undo the release
            // in sync_toggle_result.
            ui->syncToggleCheckbox->setEnabled(false);
            ui->ChangeSyncFolderSelectLocationButton->setEnabled(false);
            emit sync_toggled(true);
            registerShellFolder(settings->syncLocalLocation());
        } else if (settings->isSyncEnabled()) {
            YLOG_DEBUG(logger(), "Pausing sync");
            ui->syncToggleCheckbox->setEnabled(false);
            ui->ChangeSyncFolderSelectLocationButton->setEnabled(false);
            emit sync_toggled(false);
            clearShellFolder();
        }
        return;
    }
    prompt::FolderQuestion question;
    question.title = tr("Choose where to put the syncronization folder");
    question.startFolder = QDir::homePath();
    const QString chosen = prompt::askFolder(question, this);
    // Cancelling, or picking something that is not a folder, takes the tick back so that the box
    // does not claim sync is on.
    if (chosen.isEmpty() || !FileSystem::IsDir(chosen)) {
        ui->syncToggleCheckbox->setChecked(false);
        return;
    }
    const QString user = settings->uname();
    const QString chosenDir = QDir::cleanPath(chosen);
    // The sync folder is made as a subfolder of the chosen one, unless the user picked the stored
    // sync location itself. Appending the name there too would nest a second folder inside the
    // first. Both paths are cleaned so that a trailing slash does not hide the match.
    const QString local = chosenDir == QDir::cleanPath(settings->syncLocalLocation())
                              ? chosenDir
                              : chosenDir + QLatin1Char('/') + WhiteLabel::instance()->syncFolderName();
    QString dbPath = settings->syncDbPath();
    if (dbPath.isEmpty())
        dbPath = settings->defaultSyncDbPath();
    auto data = std::make_shared<YSync::syncdata>(QStringLiteral("/") + user + QStringLiteral("/Yelvo/Sync"), local,
                                                  user, settings->appDir() + QStringLiteral("/db"), dbPath);
    YLOG_DEBUG(logger(), "Setting up sync in %1", local);
    YSync::SyncSetup setup;
    const Error err = setup.start(data);
    if (err.code() != 0) {
        YLOG_ERROR(logger(), "Unable to setup sync: %1", err.message());
        return;
    }
    YLOG_DEBUG(logger(), "Setup sync successfullt in %1", chosenDir);
    // Stored only once the setup has succeeded, and before sync_toggled is emitted, so a receiver
    // can read the location and the database path from the settings.
    settings->setSyncDbPath(dbPath);
    settings->setSyncLocalLocation(local);
    settings->setSyncSetup(true);
    settings->setSyncEnabled(true);
    ui->SyncFolderLocationLineedit->setText(local);
    ui->SyncFolderLocationLineedit->setEnabled(true);
    ui->ChangeSyncFolderSelectLocationButton->setEnabled(true);
    emit sync_toggled(true);
    registerShellFolder(local);
}

void ywGui::sync_toggle_result(Error err)
{
    YLOG_TRACE(logger(), "%1 %2", QStringLiteral("void ywGui::sync_toggle_result(Error)"), err.message());
    // Ends the lock set when the box was clicked. The location controls follow the box.
    ui->syncToggleCheckbox->setEnabled(true);
    const bool on = ui->syncToggleCheckbox->isChecked();
    ui->ChangeSyncFolderSelectLocationButton->setEnabled(on);
    ui->SyncFolderLocationLineedit->setEnabled(on);
    if (err.code() != 0) {
        YLOG_WARN(logger(), "Unable to perform sync_toggle: %1", err.message());
        // The notice is shown without waiting for an answer, and its answer is not used.
        prompt::Message message = box(prompt::Icon::None, tr("Unable to perform action"), err.message());
        prompt::askLater(message, this, [](int) {});
    }
}

// Returns the translated reason why a folder cannot hold the sync folder, or an empty string if no
// backup folder stands in the way. A path is refused when it equals a backup folder or lies below
// one; entries without a path are skipped. Without a model there is nothing to compare with.
QString ywGui::syncFolderRefusal(const QString &path) const
{
    if (m_mountpoints) {
        for (const Mountpoint &mp : m_mountpoints->mountpoints()) {
            if (mp.path.isEmpty())
                continue;
            if (QDir::cleanPath(path) == QDir::cleanPath(mp.path) || FileSystem::IsSubPath(mp.path, path))
                return tr("The sync folder cannot be placed within a backup folder");
        }
    }
    return QString();
}

void ywGui::on_ChangeSyncFolderSelectLocationButton_clicked()
{
    YLOG_TRACE(logger(), "void ywGui::on_ChangeSyncFolderSelectLocationButton_clicked()");
    prompt::FolderQuestion question;
    question.title = tr("Choose where to put the syncronization folder");
    question.startFolder = QDir::homePath();
    QString chosen = prompt::askFolder(question, this);
    if (chosen.isEmpty() || !FileSystem::Exists(chosen))
        return;
    // Before setup there is no folder to move, so the choice is shown in the field and not stored.
    if (!YWSettings::instance()->isSyncSetup()) {
        ui->SyncFolderLocationLineedit->setText(chosen);
        return;
    }
    const QString inBackup = syncFolderRefusal(chosen);
    if (!inBackup.isEmpty()) {
        prompt::askLater(box(prompt::Icon::Warning, tr("Invalid location"), inBackup), this, [](int) {});
        return;
    }
    // Must be decided before the slashes are tidied below, which removes the leading double slash
    // that marks a network path.
    const bool networkPath = chosen.startsWith(QLatin1String("//")) || chosen.startsWith(QLatin1String("\\\\"));
    chosen.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // One replace pass turns four slashes into two, so it repeats until no pair is left.
    while (chosen.contains(QLatin1String("//")))
        chosen.replace(QLatin1String("//"), QLatin1String("/"));
    const QString programDir = QDir::cleanPath(QCoreApplication::applicationDirPath());
    if (QDir::cleanPath(chosen) == programDir || FileSystem::IsSubPath(programDir, chosen)) {
        prompt::askLater(box(prompt::Icon::Critical, tr("Invalid sync folder"),
                             tr("The sync folder cannot be placed in the installation directory")),
                         this, [](int) {});
        return;
    }
    // Removable, read-only and remote drives are refused outright. A network path is also refused
    // unless its drive is reported as fixed. A local path on a drive of some other type passes.
    const int drive = driveType(chosen);
    if (drive == Yelvo::DriveRemovable || drive == Yelvo::DriveReadOnly || drive == Yelvo::DriveRemote
        || (drive != Yelvo::DriveFixed && networkPath)) {
        prompt::askLater(box(prompt::Icon::Warning, tr("Invalid location"),
                             tr("The sync folder must be on a internal drive")),
                         this, [](int) {});
        return;
    }
    // Stays locked until move_sync_result reports back; the shell entry for the old location is
    // removed before the move is requested.
    ui->ChangeSyncFolderSelectLocationButton->setEnabled(false);
    ui->syncToggleCheckbox->setEnabled(false);
    clearShellFolder();
    emit move_sync_to(chosen);
}

void ywGui::move_sync_result(Error err)
{
    if (err.code() != 0) {
        prompt::askLater(box(prompt::Icon::Warning, tr("Unable to move the sync folder"), err.message()), this,
                         [](int) {});
        // The move did not happen, so sync is asked to run again; the location field still shows
        // the folder in the settings.
        emit sync_toggled(true);
    } else {
        // The result carries no path, so the location is read from the settings for both the shell
        // entry and the field.
        const QString location = YWSettings::instance()->syncLocalLocation();
        registerShellFolder(location);
        ui->SyncFolderLocationLineedit->setText(location);
    }
    ui->ChangeSyncFolderSelectLocationButton->setEnabled(true);
    ui->syncToggleCheckbox->setEnabled(true);
}

// Updates the display only; the setting is not written here.
void ywGui::syncFolderLocationChange(QString path)
{
    ui->SyncFolderLocationLineedit->setText(path);
}
