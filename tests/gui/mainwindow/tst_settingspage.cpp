// The Backup and Settings pages of the main window offscreen over a real
// mount point model: the folder menu by state, the removal question, the
// options, rates and their timers, the proxy check against loopback proxies,
// the schedule editor, and the sync folder switch and move.

#include "applicationstate.h"
#include "clock.h"
#include "filesystem.h"
#include "httpproxy.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "servicehosts.h"
#include "syncdata.h"
#include "utils.h"
#include "whitelabel.h"
#include "ywguiform.h"
#include "ywgui.h"
#include "ywsettings.h"

#include <QAbstractItemModelTester>
#include <QMenu>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Period = YScheduler::YSchedulerPeriod;

// Days run from 1 for Monday to 7 for Sunday. The end may have a smaller day than the start when
// the period runs over the end of the week, as in day 7 23:30 to day 1 0:30.
Period period(int day, int h, int m, int eday, int eh, int em)
{
    Period p;
    p.start.day = day;
    p.start.hour = h;
    p.start.minute = m;
    p.end.day = eday;
    p.end.hour = eh;
    p.end.minute = em;
    return p;
}

// Gives a healthy folder that exists and is up to date. Tests change single fields from there
// before handing it to the model.
Mountpoint folder(int id, const QString &name, const QString &path)
{
    Mountpoint mp(name, path, Mountpoint::BackupFolder);
    mp.id = id;
    mp.exists = true;
    mp.status = Mountpoint::AllGood;
    return mp;
}

// Flattens a menu into strings so that order, separators and disabled entries can be compared in
// one step: a separator becomes "--" and a disabled entry gets " (off)" at its end.
QStringList texts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("--") : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return out;
}

} // namespace

// The window, model and prompter are new for each test and for each data row, because init() and
// cleanup() run around every one. The settings object is shared by all of them, so each test sets
// the values it relies on before it opens the window.
class TestSettingsPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void folderMenuFollowsTheFolderState_data();
    void folderMenuFollowsTheFolderState();
    void removalAsksAndOnlyCancelKeeps();
    void optionsWriteAtOnceAndConstructionWritesNothing();
    void ratesReachTheSettingsAfterTheirTimers();
    void typedRatesPlaceTheSliders_data();
    void typedRatesPlaceTheSliders();
    void rateUnitRewritesTheScale();
    void proxyIsStoredOnlyAfterACheckThatPasses();
    void weeklyScheduleIsAppliedAndReloads();
    void durationsLoadAsStored_data();
    void durationsLoadAsStored();
    void presetsAndAutomaticBackup();
    void weekdayNames();
    void resetAsksFirst();
    void syncSwitchEmitsAndWaitsForTheResult();
    void firstSwitchOnSetsSyncUp();
    void moveIsRefusedBeforeAnythingIsDisabled_data();
    void moveIsRefusedBeforeAnythingIsDisabled();
    void failedMoveSwitchesSyncBackOn();

private:
    // Valid only after openWindow(). The same holds for ui().
    ywGui *window() { return m_window.get(); }
    Ui::ywGui *ui() { return m_window->form(); }
    void openWindow();

    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::unique_ptr<yclock::ScopedClock> m_clock;
    // One directory serves the whole run, so folders made by one test or row are still there for
    // the next.
    QTemporaryDir m_dir;
    std::unique_ptr<MountpointModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    std::unique_ptr<ywGui> m_window;
    std::unique_ptr<prompt::ScopedScriptedPrompter> m_prompter;
};

void TestSettingsPage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Only one application state is wanted, so one is made here just when none exists yet.
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    // Held by the fixture so that it stays in force for all tests, including those that wait for
    // timers.
    m_clock = std::make_unique<yclock::ScopedClock>(20.0);
    // The name becomes part of the remote sync path, which firstSwitchOnSetsSyncUp() expects to
    // start with /alice.
    YWSettings::instance()->setUname(QStringLiteral("alice"));
}

// The window is not opened here: it reads the settings and the model while it is built, so a test
// has to prepare both first.
void TestSettingsPage::init()
{
    // In place before any window exists, so that questions go to the script and not to a real box.
    // A new one per test starts its count at 0.
    m_prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
    m_model = std::make_unique<MountpointModel>();
    // Watches the model during the test and reports a breach of the item model rules, such as
    // wrong row signals, as a test failure.
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model.get(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
}

// Takes things down in the reverse order of init(): the window and the tester hold plain pointers
// to the model and must go before it.
void TestSettingsPage::cleanup()
{
    m_window.reset();
    m_tester.reset();
    m_model.reset();
    m_prompter.reset();
    // The hook is static and outlives the window. A test may have installed a lambda that refers
    // to its own local variables, which must not be called by a later test.
    ywGui::setDriveTypeOf(nullptr);
}

// Call it after settings and model are prepared. The window gets only the model; its other
// collaborators are null, so tests play the engine's part by calling the result slots themselves.
void TestSettingsPage::openWindow()
{
    m_window = std::make_unique<ywGui>(nullptr, nullptr, m_model.get(), nullptr, nullptr, nullptr);
    m_window->show();
    // Waits until the window is on screen, because positions such as visualRect() are reliable
    // only after layout.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestSettingsPage::folderMenuFollowsTheFolderState_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("suspended");
    QTest::addColumn<int>("errors");
    QTest::addColumn<QStringList>("menu");
    // The complete menu of a healthy folder in the order it must appear. Other rows are described
    // by how they differ from it.
    const QStringList full{"Scan 'Docs'", "Exclude subfolders in 'Docs'", "Delete 'Docs'", "Suspend backup of 'Docs'"};
    QTest::newRow("all good") << int(Mountpoint::AllGood) << false << 0 << full;
    // While the folder waits for its schedule the scan entry stays in place but is disabled.
    QTest::newRow("waiting for the schedule")
        << int(Mountpoint::ScheduleWaiting) << false << 0
        << QStringList{"Scan 'Docs' (off)", "Exclude subfolders in 'Docs'", "Delete 'Docs'", "Suspend backup of 'Docs'"};
    // Suspending removes scan and exclude altogether, and the last entry turns from Suspend into
    // Resume.
    QTest::newRow("suspended") << int(Mountpoint::AllGood) << true << 0
                               << QStringList{"Delete 'Docs'", "Resume backup of 'Docs'"};
    QTest::newRow("suspended with errors") << int(Mountpoint::AllGood) << true << 3
                                           << QStringList{"Delete 'Docs'", "Resume backup of 'Docs'", "--", "Show errors"};
    QTest::newRow("with errors") << int(Mountpoint::AllGood) << false << 2 << (full + QStringList{"--", "Show errors"});
    // An empty list stands for no menu at all. It applies to the three states in which the folder
    // is still being added or removed.
    QTest::newRow("being added") << int(Mountpoint::Added) << false << 0 << QStringList();
    QTest::newRow("added remotely") << int(Mountpoint::AddingRemotely) << false << 0 << QStringList();
    QTest::newRow("being deleted") << int(Mountpoint::Deleting) << false << 0 << QStringList();
}

void TestSettingsPage::folderMenuFollowsTheFolderState()
{
    QFETCH(int, status);
    QFETCH(bool, suspended);
    QFETCH(int, errors);
    QFETCH(QStringList, menu);
    Mountpoint mp = folder(1, QStringLiteral("Docs"), m_dir.path());
    mp.status = Mountpoint::StatusName(status);
    mp.suspended = suspended;
    // The entry is written even when there are 0 errors, so the rows without "Show errors" also
    // prove that a zero count adds no such entry.
    mp.uploadErrors.counts.insert(Mountpoint::UploadErrorCount, Count(errors, errors * 10));
    m_model->added(mp, Error());
    openWindow();

    // An empty area of the list has no menu.
    QListView *view = ui()->folderView;
    // With a single folder, everything in the viewport below this rectangle is empty area.
    const QRect row = view->visualRect(m_model->index(0, 0));
    QVERIFY(!row.isEmpty());
    // The point lies 2 pixels above the lower edge of the viewport, in the same column as the row
    // but beneath it.
    emit view->customContextMenuRequested(QPoint(row.center().x(), view->viewport()->height() - 2));
    // The menu may not have been built yet or may exist hidden. Both count as no menu.
    QVERIFY(!window()->folderMenu() || !window()->folderMenu()->isVisible());

    emit view->customContextMenuRequested(row.center());
    if (menu.isEmpty()) {
        QVERIFY(!window()->folderMenu() || !window()->folderMenu()->isVisible());
        return;
    }
    QVERIFY(window()->folderMenu());
    QTRY_VERIFY(window()->folderMenu()->isVisible());
    QCOMPARE(texts(window()->folderMenu()), menu);
    // A popup left open would still hold the input grab when the window is destroyed.
    window()->folderMenu()->hide();
}

void TestSettingsPage::removalAsksAndOnlyCancelKeeps()
{
    m_model->added(folder(1, QStringLiteral("Docs"), m_dir.path()), Error());
    openWindow();
    // Removing needs a current folder, so the button is off until a row is selected.
    QVERIFY(!ui()->pushButton_2->isEnabled());
    ui()->folderView->setCurrentIndex(m_model->index(0, 0));
    QVERIFY(ui()->pushButton_2->isEnabled());
    QVERIFY(ui()->pushButton_3->isEnabled());
    QSignalSpy removals(m_model.get(), &MountpointModel::del);

    (*m_prompter)->answer(QStringLiteral("Cancel"));
    ui()->pushButton_2->click();
    // The count is already 1 when click() returns, so the question is answered within the click.
    // That is why the answer has to be queued before it.
    QCOMPARE((*m_prompter)->count(), 1);
    const prompt::Message asked = (*m_prompter)->asked().at(0).message;
    QCOMPARE(asked.text, QStringLiteral("Do you really want to remove this folder from backup?"));
    QCOMPARE(asked.title, WhiteLabel::instance()->productNameShort());
    QCOMPARE(removals.count(), 0);

    // Closing the box any other way than Cancel goes on.
    (*m_prompter)->answer(QVariant());
    ui()->pushButton_2->click();
    // An empty answer is not Cancel, so the removal goes ahead: the count rises from 0 to 1.
    QCOMPARE(removals.count(), 1);
    QCOMPARE(removals.at(0).at(0).value<Mountpoint>().id, 1);
}

void TestSettingsPage::optionsWriteAtOnceAndConstructionWritesNothing()
{
    YWSettings *s = YWSettings::instance();
    // A code that the language box does not offer. It shows whether filling the box writes its
    // fallback choice back into the settings.
    s->setLanguage(QStringLiteral("xx"));
    s->setUseProxy(1);
    s->setUseKiloBits(true);
    s->setMaxUploads(3);
    s->setMaxDownloads(5);
    // The spies are created after the setters above, so whatever they count comes from building
    // the window.
    QSignalSpy languages(s, &YWSettings::languageChanged);
    QSignalSpy uploads(s, &YWSettings::maxUploadsChanged);
    openWindow();
    // Filling the page wrote nothing; an unknown language shows the first item.
    QCOMPARE(languages.count(), 0);
    QCOMPARE(uploads.count(), 0);
    // The box shows English while the setting keeps the unknown code: display and stored value may
    // differ until the user picks something.
    QCOMPARE(s->language(), QStringLiteral("xx"));
    QCOMPARE(s->useProxy(), 1);
    QCOMPARE(ui()->s_languageCombobox->currentText(), QStringLiteral("English"));
    QCOMPARE(ui()->s_languageCombobox->count(), 10);
    QCOMPARE(ui()->s_transferrateCombobox->currentIndex(), 1);
    // comboBox_3 belongs to the uploads and comboBox to the downloads. The different values 3 and
    // 5 would expose a mix-up.
    QCOMPARE(ui()->comboBox_3->currentText(), QStringLiteral("3"));
    QCOMPARE(ui()->comboBox->currentText(), QStringLiteral("5"));
    // A stored proxy mode of 1 means no proxy. Mode 0 is automatic, as the click further down
    // shows, and mode 2 is manual.
    QVERIFY(ui()->s_p_noproxyRadiobutton->isChecked());
    QVERIFY(ui()->s_p_manualproxyBox->isHidden());

    // The item is found by its data, the language code, so the order of the list does not matter.
    ui()->s_languageCombobox->setCurrentIndex(ui()->s_languageCombobox->findData(QStringLiteral("de")));
    QCOMPARE(s->language(), QStringLiteral("de"));
    QCOMPARE(languages.count(), 1);
    QCOMPARE(ui()->s_languageCombobox->currentText(), QStringLiteral("Deutsch"));

    // The starting value may be either one, so the test checks that the click flips it.
    const bool hidden = s->includeHidden();
    ui()->s_includehiddenfilesCheckbox->click();
    QCOMPARE(s->includeHidden(), !hidden);
    const bool notify = s->notifyOnCompletedTransfer();
    ui()->s_notifyOnCompletedTransferCheckBox->click();
    QCOMPARE(s->notifyOnCompletedTransfer(), !notify);
    // The items count from 1, so index 5 stands for 6 transfers and index 0 for 1.
    ui()->comboBox_3->setCurrentIndex(5);
    QCOMPARE(s->maxUploads(), 6);
    ui()->comboBox->setCurrentIndex(0);
    QCOMPARE(s->maxDownloads(), 1);
    ui()->s_p_automaticproxyRadioButton->click();
    QCOMPARE(s->useProxy(), 0);
    // The settings outlive this test, so the language goes back to one that later windows know.
    s->setLanguage(QStringLiteral("en"));
}

void TestSettingsPage::ratesReachTheSettingsAfterTheirTimers()
{
    YWSettings *s = YWSettings::instance();
    // A stored rate of 0 means unlimited, which the slider shows as its top position, 100.
    s->setUploadRate(0);
    s->setDownloadRate(0);
    openWindow();
    QCOMPARE(ui()->horizontalSlider_3->value(), 100);
    QSignalSpy up(s, &YWSettings::uploadRateChanged);
    QSignalSpy down(s, &YWSettings::downloadRateChanged);

    ui()->horizontalSlider_3->setValue(10);
    ui()->horizontalSlider_2->setValue(60);
    // The helper gives KB/s and the settings hold bytes, hence the 1024. The download slider
    // covers four times the range of the upload slider. The cast comes last, so a fraction of a KB
    // still counts and only a fraction of a byte is lost.
    const qint64 upRate = qint64(slider_position_to_rate(10) * 1024);
    const qint64 downRate = qint64(4 * slider_position_to_rate(60) * 1024);
    // The editors show the rate at once; the settings wait for the timers.
    QCOMPARE(ui()->ulRateChanger->rate(), upRate);
    // Read before the event loop runs again, so the timer cannot have fired and the old value must
    // still be there.
    QCOMPARE(s->uploadRate(), qint64(0));
    QTRY_COMPARE(s->uploadRate(), upRate);
    QTRY_COMPARE(s->downloadRate(), downRate);
    // One move of the slider must lead to a single write.
    QCOMPARE(up.count(), 1);

    // The top of the slider is unlimited.
    ui()->horizontalSlider_3->setValue(100);
    QCOMPARE(ui()->ulRateChanger->rate(), qint64(0));
    QTRY_COMPARE(s->uploadRate(), qint64(0));
}

void TestSettingsPage::typedRatesPlaceTheSliders_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<int>("upload");
    QTest::addColumn<int>("download");
    // The same rate sits lower on the download scale, which reaches four times as far: a million
    // bytes is position 48 for uploads and 12 for downloads, and 40000 bytes drops from 1 to 0.
    QTest::newRow("40000") << qint64(40000) << 1 << 0;
    QTest::newRow("unlimited") << qint64(0) << 100 << 100;
    QTest::newRow("a million") << qint64(1000000) << 48 << 12;
}

void TestSettingsPage::typedRatesPlaceTheSliders()
{
    QFETCH(qint64, rate);
    QFETCH(int, upload);
    QFETCH(int, download);
    YWSettings *s = YWSettings::instance();
    // A start value that differs from each row, so the waits at the end can pass only once the new
    // rate has been written.
    s->setUploadRate(12345);
    s->setDownloadRate(12345);
    openWindow();
    emit ui()->ulRateChanger->setBytes(rate);
    emit ui()->dlRateChanger->setBytes(rate);
    // The sliders follow at once, while the settings below need their timers. A rate such as 40000
    // must also survive unchanged and not snap to what slider position 1 stands for.
    QCOMPARE(ui()->horizontalSlider_3->value(), upload);
    QCOMPARE(ui()->horizontalSlider_2->value(), download);
    QTRY_COMPARE(s->uploadRate(), rate);
    QTRY_COMPARE(s->downloadRate(), rate);
}

void TestSettingsPage::rateUnitRewritesTheScale()
{
    YWSettings *s = YWSettings::instance();
    s->setUseKiloBits(false);
    s->setUploadRate(40960);
    openWindow();
    // Labels show bytes first. After the switch the same mark reads eight times as much: 32 KB/s
    // becomes 256 Kbit/s.
    QCOMPARE(ui()->l_bw_u_8->text(), QStringLiteral("32 KB/s"));
    QCOMPARE(ui()->l_bw_d_2560->text(), QStringLiteral(" 10.24 MB/s"));
    ui()->s_transferrateCombobox->setCurrentIndex(1);
    QVERIFY(s->useKiloBits());
    QCOMPARE(ui()->l_bw_u_8->text(), QStringLiteral(" 256 Kbit/s"));
    QCOMPARE(ui()->l_bw_u_655->text(), QStringLiteral(" 20.48 Mbit/s"));
    QCOMPARE(ui()->l_bw_d_2560->text(), QStringLiteral(" 81.91 Mbit/s"));
    // Only the display changes with the unit. The stored rate and the one in the editor stay in
    // bytes.
    QCOMPARE(s->uploadRate(), qint64(40960));
    QCOMPARE(ui()->ulRateChanger->rate(), qint64(40960));
    s->setUseKiloBits(false);
}

void TestSettingsPage::proxyIsStoredOnlyAfterACheckThatPasses()
{
    // The check reaches the service's web host through the proxy.
    QTcpServer web;
    // A plain listener is enough although the address says https: nothing here ever answers on the
    // connection, it only has to be reachable through the proxy.
    QVERIFY(web.listen(QHostAddress::LocalHost));
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.web = QStringLiteral("https://127.0.0.1:%1").arg(web.serverPort());
    // Must come before the check, which takes the address of the web host from here.
    setServiceHosts(hosts);
    HttpConnectProxy proxy;
    QVERIFY(proxy.listen());
    proxy.requireCredentials(QStringLiteral("bob"), QStringLiteral("s3cret"));

    YWSettings *s = YWSettings::instance();
    // Starts from the automatic mode with no host and no password, so that anything stored too
    // early shows up in the checks below.
    s->setUseProxy(0);
    s->setProxyHost(QString());
    s->setProxyPass(QString());
    openWindow();
    ui()->s_p_manualproxyRadioButton->click();
    QVERIFY(!ui()->s_p_manualproxyBox->isHidden());
    QCOMPARE(s->useProxy(), 0); // manual is stored only after a check
    QCOMPARE(ui()->s_p_passwordLineedit->echoMode(), QLineEdit::Password);

    ui()->s_p_hostLineedit->setText(QStringLiteral("127.0.0.1"));
    ui()->s_p_portLineedit->setText(QString::number(proxy.port()));
    ui()->s_p_authenticationCheckbox->click();
    QVERIFY(ui()->s_p_passwordLineedit->isEnabled());
    ui()->s_p_usernameLineedit->setText(QStringLiteral("bob"));
    ui()->s_p_passwordLineedit->setText(QStringLiteral("wrong"));

    // A proxy that refuses: a warning, nothing stored.
    ui()->s_p_manualProxyApplyButton->click();
    // While the check runs, the button tells so and the fields are locked, which keeps the input
    // equal to what is being checked.
    QCOMPARE(ui()->s_p_manualProxyApplyButton->text(), QStringLiteral("Verifying proxy settings..."));
    QVERIFY(!ui()->s_p_hostLineedit->isEnabled());
    // The check goes through real sockets and ends with a message, so the test waits for that
    // message for up to 15 seconds.
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 1, 15000);
    QCOMPARE((*m_prompter)->asked().at(0).message.text, QStringLiteral("Could not connect to proxy"));
    QCOMPARE(ui()->s_p_manualProxyApplyButton->text(), QStringLiteral("Apply"));
    QVERIFY(ui()->s_p_hostLineedit->isEnabled());
    QCOMPARE(s->useProxy(), 0);
    QVERIFY(s->proxyHost().isEmpty());
    // Proves that the refusal came from the proxy and its credentials and not from a connection
    // that was never made.
    QVERIFY(proxy.refusedAuth() >= 1);

    // One that forwards: verified and stored.
    ui()->s_p_passwordLineedit->setText(QStringLiteral("s3cret"));
    ui()->s_p_manualProxyApplyButton->click();
    // Only the password was changed. The other fields must have kept their text through the failed
    // attempt for this one to pass.
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 2, 15000);
    QCOMPARE((*m_prompter)->asked().at(1).message.text, QStringLiteral("Proxy settings verified"));
    // Mode 2, manual, is stored together with host, port and credentials, and only now.
    QCOMPARE(s->useProxy(), 2);
    QCOMPARE(s->proxyHost(), QStringLiteral("127.0.0.1"));
    QCOMPARE(s->proxyPort(), int(proxy.port()));
    QVERIFY(s->useProxyAuth());
    QCOMPARE(s->proxyUname(), QStringLiteral("bob"));
    QCOMPARE(s->proxyPass(), QStringLiteral("s3cret"));
    QVERIFY(ui()->s_p_manualProxyApplyButton->isHidden());

    // A new window never shows the stored password; an apply with the field
    // untouched checks and keeps it.
    m_window.reset();
    openWindow();
    QVERIFY(ui()->s_p_manualproxyRadioButton->isChecked());
    QVERIFY(ui()->s_p_passwordLineedit->text().isEmpty());
    // The placeholder is the only hint that a password is stored, since the field itself stays
    // empty.
    QVERIFY(!ui()->s_p_passwordLineedit->placeholderText().isEmpty());
    // Taken before the click so that the message can be tied to a new connection and not to a
    // remembered result.
    const int connectsBefore = proxy.connectRequests();
    ui()->s_p_manualProxyApplyButton->click();
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 3, 15000);
    QCOMPARE((*m_prompter)->asked().at(2).message.text, QStringLiteral("Proxy settings verified"));
    QVERIFY(proxy.connectRequests() > connectsBefore);
    // An untouched empty field means keep the password, not clear it.
    QCOMPARE(s->proxyPass(), QStringLiteral("s3cret"));
    // Leaves the shared settings without a proxy that dies at the end of this function.
    s->setUseProxy(0);
}

void TestSettingsPage::weeklyScheduleIsAppliedAndReloads()
{
    openWindow();
    QVERIFY(ui()->s_p_automaticBackup->isChecked());
    QVERIFY(ui()->s_ScheduledBackupBox->isHidden());
    ui()->s_p_scheduledBackup->click();
    QVERIFY(!ui()->s_ScheduledBackupBox->isHidden());
    // set_schedules is the model's request to the engine. No engine answers here, so the test
    // gives the reply itself through gotschedules().
    QSignalSpy sent(m_model.get(), &MountpointModel::set_schedules);

    // The check boxes are found by object name, weekday_1 for Monday to weekday_7 for Sunday, the
    // same numbering as in a period.
    QCheckBox *monday = ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_1"));
    QCheckBox *sunday = ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_7"));
    QVERIFY(monday && sunday);
    monday->click();
    sunday->click();
    // Monday with Sunday matches none of the ready-made choices, so the box moves to its last
    // entry, index 3.
    QCOMPARE(ui()->comboBox_2->currentIndex(), 3);
    ui()->s_ScheduledStartAtTimeEdit->setTime(QTime(23, 30));
    // This field is a duration and not a time of day: starting at 23:30, one hour ends at 0:30 on
    // the next day.
    ui()->s_ScheduledStopAfterNHoursTimeEdit->setTime(QTime(1, 0));
    QVERIFY(!ui()->s_UseScheduleApplyButtonWidget->isHidden());
    ui()->s_ScheduledBackupApplyButton->click();
    QCOMPARE(sent.count(), 1);
    const QList<Period> periods = sent.at(0).at(0).value<QList<Period>>();
    // One period for each checked day, in the order of the week.
    QCOMPARE(periods.size(), 2);
    QCOMPARE(periods.at(0), period(1, 23, 30, 2, 0, 30));
    QCOMPARE(periods.at(1), period(7, 23, 30, 1, 0, 30)); // Sunday 23:30 + 1:00 is Monday 0:30

    // A refused change is told in a notice that goes by itself; the editor
    // stays in schedule mode.
    m_model->gotschedules(periods, Error(Error::UnkownError, QStringLiteral("refused")));
    // The notice may come after gotschedules() has returned, so the test waits for it.
    QTRY_COMPARE((*m_prompter)->count(), 1);
    QCOMPARE((*m_prompter)->asked().at(0).message.text, QStringLiteral("Error setting schedules"));
    // The box closes itself after 10 seconds, so an unattended machine is not left with an open
    // dialog.
    QCOMPARE((*m_prompter)->asked().at(0).message.answerAfterMs, 10000);
    QVERIFY(ui()->s_p_scheduledBackup->isChecked());
    QVERIFY(ui()->s_UseScheduleApplyButtonWidget->isHidden());

    // The engine's answer reloads the editor: unchanged, so no apply bar.
    m_model->gotschedules(periods, Error());
    QVERIFY(ui()->s_UseScheduleApplyButtonWidget->isHidden());
    QVERIFY(ui()->s_p_scheduledBackup->isChecked());
    // The new window can know the schedule only from the model, so this checks loading and not
    // leftover widget state.
    m_window.reset();
    openWindow();
    QVERIFY(ui()->s_p_scheduledBackup->isChecked());
    // The old check box was destroyed with its window, so the pointer has to be fetched again.
    monday = ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_1"));
    QVERIFY(monday->isChecked());
    QCOMPARE(ui()->s_ScheduledStartAtTimeEdit->time(), QTime(23, 30));
    QCOMPARE(ui()->s_ScheduledStopAfterNHoursTimeEdit->time(), QTime(1, 0));
    // A change shows the bar; Cancel puts the stored schedule back.
    ui()->s_ScheduledStartAtTimeEdit->setTime(QTime(8, 0));
    QVERIFY(!ui()->s_UseScheduleApplyButtonWidget->isHidden());
    ui()->s_ScheduledBackupCancelChangesButton->click();
    QCOMPARE(ui()->s_ScheduledStartAtTimeEdit->time(), QTime(23, 30));
    QVERIFY(ui()->s_UseScheduleApplyButtonWidget->isHidden());
    // Unchecking every day hides the bar: no empty list from the editor.
    monday->click();
    ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_7"))->click();
    QVERIFY(ui()->s_UseScheduleApplyButtonWidget->isHidden());
}

void TestSettingsPage::durationsLoadAsStored_data()
{
    QTest::addColumn<Period>("stored");
    QTest::addColumn<QTime>("duration");
    // A QTime ends before 24:00, so a full day cannot be shown as such and appears as 23:00.
    QTest::newRow("24 hours") << period(3, 10, 0, 4, 10, 0) << QTime(23, 0);
    // The minutes borrow from the hour: 10:50 to 11:10 is 20 minutes, although the hours differ by
    // one.
    QTest::newRow("20 minutes") << period(3, 10, 50, 3, 11, 10) << QTime(0, 20);
    // The end has the smaller day number, 1 after 7. The difference must wrap around the week to
    // give one hour.
    QTest::newRow("over midnight") << period(7, 23, 30, 1, 0, 30) << QTime(1, 0);
}

void TestSettingsPage::durationsLoadAsStored()
{
    QFETCH(Period, stored);
    QFETCH(QTime, duration);
    // The schedule is in the model before the window exists, so the editor gets it while it is
    // built.
    m_model->gotschedules({stored}, Error());
    openWindow();
    QCOMPARE(ui()->s_ScheduledStopAfterNHoursTimeEdit->time(), duration);
}

void TestSettingsPage::presetsAndAutomaticBackup()
{
    m_model->gotschedules({period(2, 9, 0, 2, 11, 0)}, Error());
    openWindow();
    QSignalSpy sent(m_model.get(), &MountpointModel::set_schedules);
    // Writes the seven boxes as one string from Monday to Sunday, x for checked, so Tuesday alone
    // reads ".x.....".
    auto boxes = [this] {
        QString out;
        for (int d = 1; d <= 7; ++d)
            out += ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_%1").arg(d))->isChecked()
                       ? QLatin1Char('x')
                       : QLatin1Char('.');
        return out;
    };
    QCOMPARE(boxes(), QStringLiteral(".x....."));
    QCOMPARE(ui()->comboBox_2->currentIndex(), 3);
    // The order of the rows matters: entry 3 leaves the days as they are, so it still shows the
    // weekend chosen by entry 2 just before it.
    const struct
    {
        int preset;
        const char *days;
    } rows[] = {{1, "xxxxx.."}, {2, ".....xx"}, {3, ".....xx"}, {0, "xxxxxxx"}};
    for (const auto &row : rows) {
        // Changing the index in code does not emit activated(), which Qt reserves for a choice by
        // the user. Both forms of the signal are sent by hand to act as one.
        ui()->comboBox_2->setCurrentIndex(row.preset);
        emit ui()->comboBox_2->activated(row.preset);
        emit ui()->comboBox_2->activated(ui()->comboBox_2->currentText());
        QCOMPARE(boxes(), QString::fromLatin1(row.days));
    }
    // Monday to Saturday is no preset.
    ui()->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_7"))->click();
    // The last row left all seven days checked. Taking Sunday away gives six days, and the box
    // must fall back to index 3.
    QCOMPARE(ui()->comboBox_2->currentIndex(), 3);

    ui()->s_p_automaticBackup->click();
    QCOMPARE(sent.count(), 1); // one clear request
    QVERIFY(sent.at(0).at(0).value<QList<Period>>().isEmpty());
    // The model is already empty although no answer from an engine has been given.
    QVERIFY(m_model->storedSchedules().isEmpty());
    QVERIFY(ui()->s_ScheduledBackupBox->isHidden());
    QCOMPARE(boxes(), QStringLiteral("......."));
}

void TestSettingsPage::weekdayNames()
{
    // Counts from 0, unlike the days of a period and the check box names, which start at 1.
    // Numbers outside 0 to 6 get a fallback text instead of reading past the names.
    QCOMPARE(ywGui::weekdayName(0), QStringLiteral("Monday"));
    QCOMPARE(ywGui::weekdayName(6), QStringLiteral("Sunday"));
    QCOMPARE(ywGui::weekdayName(7), QStringLiteral("Someday?"));
    QCOMPARE(ywGui::weekdayName(-1), QStringLiteral("Someday?"));
}

void TestSettingsPage::resetAsksFirst()
{
    openWindow();
    // The window only asks for the reset by signal, so counting the signal is enough and nothing
    // is really reset.
    QSignalSpy resets(window(), &ywGui::resetRequested);
    (*m_prompter)->answer(QStringLiteral("Cancel"));
    ui()->s_unlinkPushbutton->click();
    QCOMPARE(resets.count(), 0);
    // The message is read after Cancel, which also shows that the question was asked and not
    // skipped.
    const prompt::Message asked = (*m_prompter)->asked().at(0).message;
    QCOMPARE(asked.icon, prompt::Icon::Critical);
    QCOMPARE(asked.text, QStringLiteral("Do you really want to reset %1?").arg(WhiteLabel::instance()->productName()));
    (*m_prompter)->answer(QStringLiteral("OK"));
    ui()->s_unlinkPushbutton->click();
    QCOMPARE(resets.count(), 1);
}

void TestSettingsPage::syncSwitchEmitsAndWaitsForTheResult()
{
    YWSettings *s = YWSettings::instance();
    // With sync marked as set up, the switch does not ask for a folder. The first switch on has
    // its own test.
    s->setSyncSetup(true);
    s->setSyncEnabled(true);
    s->setSyncLocalLocation(m_dir.filePath(QStringLiteral("Sync")));
    openWindow();
    QVERIFY(ui()->syncToggleCheckbox->isChecked());
    QCOMPARE(ui()->SyncFolderLocationLineedit->text(), m_dir.filePath(QStringLiteral("Sync")));
    QVERIFY(ui()->SyncFolderLocationLineedit->isReadOnly());
    QCOMPARE(ui()->tabWidget_2->tabText(4), QStringLiteral("Sync"));
    QSignalSpy toggled(window(), &ywGui::sync_toggled);

    ui()->syncToggleCheckbox->click();
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.at(0).at(0).toBool(), false);
    // Both controls are locked from the click until sync_toggle_result(), so no second request can
    // start while one is open.
    QVERIFY(!ui()->syncToggleCheckbox->isEnabled());
    QVERIFY(!ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
    window()->sync_toggle_result(Error());
    QVERIFY(ui()->syncToggleCheckbox->isEnabled());
    // After a successful switch off the check box is free again, but the folder cannot be changed
    // while sync is off.
    QVERIFY(!ui()->ChangeSyncFolderSelectLocationButton->isEnabled());

    // No engine is behind the window, so the test sets the off state itself before it switches on
    // again.
    s->setSyncEnabled(false);
    ui()->syncToggleCheckbox->click();
    QCOMPARE(toggled.count(), 2);
    QCOMPARE(toggled.at(1).at(0).toBool(), true);
    // A failed switch says so.
    window()->sync_toggle_result(Error(Error::UnkownError, QStringLiteral("engine refused")));
    QTRY_COMPARE((*m_prompter)->count(), 1);
    QCOMPARE((*m_prompter)->asked().at(0).message.text, QStringLiteral("Unable to perform action"));
    // The engine's own text goes into the second line of the message, below the general one.
    QCOMPARE((*m_prompter)->asked().at(0).message.informativeText, QStringLiteral("engine refused"));
    QVERIFY(ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
}

void TestSettingsPage::firstSwitchOnSetsSyncUp()
{
    YWSettings *s = YWSettings::instance();
    s->setSyncSetup(false);
    s->setSyncEnabled(false);
    s->setSyncLocalLocation(QString());
    s->setSyncDbPath(m_dir.filePath(QStringLiteral("db/sync.db")));
    // The directories are made beforehand, so the switch finds a place for its database. mkpath()
    // also succeeds when they already exist.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("db"))));
    QVERIFY(QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    openWindow();
    QVERIFY(!ui()->syncToggleCheckbox->isChecked());
    QSignalSpy toggled(window(), &ywGui::sync_toggled);

    // Cancelled: the box goes back.
    ui()->syncToggleCheckbox->click();
    // No answer was queued, which the folder question takes as cancelled.
    QCOMPARE((*m_prompter)->count(), 1);
    QCOMPARE((*m_prompter)->asked().at(0).kind, prompt::Asked::Folder);
    QVERIFY(!ui()->syncToggleCheckbox->isChecked());
    QCOMPARE(toggled.count(), 0);

    const QString place = m_dir.filePath(QStringLiteral("place"));
    QVERIFY(QDir().mkpath(place));
    (*m_prompter)->answer(place);
    ui()->syncToggleCheckbox->click();
    // The user picks the parent. The sync folder itself is a subfolder with the product's name for
    // it, so the two paths must not be confused.
    const QString local = place + QLatin1Char('/') + WhiteLabel::instance()->syncFolderName();
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.at(0).at(0).toBool(), true);
    QVERIFY(s->isSyncSetup());
    QVERIFY(s->isSyncEnabled());
    QCOMPARE(s->syncLocalLocation(), local);
    // The switch creates the folder on disk and does not merely store its path.
    QVERIFY(QFileInfo(local).isDir());
    // Reads back the state file that belongs to the new folder. Its first part is empty when
    // loading fails, so it is checked before the remote path is read from it.
    const auto loaded = YSync::syncdata::load(YSync::syncdata::stateFilePathOf(local));
    QVERIFY(loaded.first);
    QCOMPARE(loaded.first->remote, QStringLiteral("/alice/Yelvo/Sync"));
    QCOMPARE(ui()->SyncFolderLocationLineedit->text(), local);
    QVERIFY(ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
}

void TestSettingsPage::moveIsRefusedBeforeAnythingIsDisabled_data()
{
    QTest::addColumn<QString>("target"); // below the test folder; "@app" for the program's folder
    QTest::addColumn<int>("drive");
    QTest::addColumn<QString>("refusal");
    // The folder Docs is in backup, so a place at any depth below it is refused, and the next row
    // shows that Docs itself is refused too.
    QTest::newRow("inside a backup folder") << "Docs/inner" << int(Yelvo::DriveFixed)
                                            << "The sync folder cannot be placed within a backup folder";
    QTest::newRow("the backup folder itself") << "Docs" << int(Yelvo::DriveFixed)
                                              << "The sync folder cannot be placed within a backup folder";
    QTest::newRow("program folder") << "@app" << int(Yelvo::DriveFixed)
                                    << "The sync folder cannot be placed in the installation directory";
    // Three kinds of drive share one refusal. The same target passes on a fixed or other drive, so
    // it is the drive that decides.
    QTest::newRow("removable") << "elsewhere" << int(Yelvo::DriveRemovable) << "The sync folder must be on a internal drive";
    QTest::newRow("read-only") << "elsewhere" << int(Yelvo::DriveReadOnly) << "The sync folder must be on a internal drive";
    QTest::newRow("remote") << "elsewhere" << int(Yelvo::DriveRemote) << "The sync folder must be on a internal drive";
    QTest::newRow("fixed") << "elsewhere" << int(Yelvo::DriveFixed) << "";
    QTest::newRow("other, local") << "elsewhere" << int(Yelvo::DriveOther) << "";
    // Backup covers Docs, not docs. The comparison must respect case, or a different folder would
    // be refused.
    QTest::newRow("a name that only differs in case") << "docs" << int(Yelvo::DriveFixed) << "";
}

void TestSettingsPage::moveIsRefusedBeforeAnythingIsDisabled()
{
    QFETCH(QString, target);
    QFETCH(int, drive);
    QFETCH(QString, refusal);
    YWSettings *s = YWSettings::instance();
    s->setSyncSetup(true);
    s->setSyncEnabled(true);
    const QString docs = m_dir.filePath(QStringLiteral("Docs"));
    QVERIFY(QDir().mkpath(docs + QStringLiteral("/inner")));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("docs"))));
    m_model->added(folder(1, QStringLiteral("Docs"), docs), Error());
    QStringList asked;
    // Replaces the question to the system, so a row can claim any kind of drive for a folder that
    // really lies in the temporary directory.
    ywGui::setDriveTypeOf([&](const QString &path) {
        asked << path;
        return drive;
    });
    openWindow();
    QSignalSpy moves(window(), &ywGui::move_sync_to);
    // The program's folder is known only at run time, so the row carries a marker that is replaced
    // here.
    const QString path = target == QLatin1String("@app") ? QCoreApplication::applicationDirPath()
                                                         : m_dir.filePath(target);
    (*m_prompter)->answer(path);
    ui()->ChangeSyncFolderSelectLocationButton->click();
    // An accepted target is passed on unchanged, and both controls stay locked until
    // move_sync_result() is called. This test ends before that.
    if (refusal.isEmpty()) {
        QCOMPARE(moves.count(), 1);
        QCOMPARE(moves.at(0).at(0).toString(), path);
        QVERIFY(!ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
        QVERIFY(!ui()->syncToggleCheckbox->isEnabled());
        return;
    }
    // The first prompt was the folder choice and the second is the refusal.
    QTRY_COMPARE((*m_prompter)->count(), 2);
    QCOMPARE((*m_prompter)->asked().at(1).message.informativeText, refusal);
    QCOMPARE(moves.count(), 0);
    // A refused move gets no result later that could unlock the controls, so they must never have
    // been disabled.
    QVERIFY(ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
    QVERIFY(ui()->syncToggleCheckbox->isEnabled());
}

void TestSettingsPage::failedMoveSwitchesSyncBackOn()
{
    YWSettings *s = YWSettings::instance();
    s->setSyncSetup(true);
    s->setSyncEnabled(true);
    s->setSyncLocalLocation(m_dir.filePath(QStringLiteral("Sync")));
    // Every path counts as a fixed drive, so the outcome does not depend on where the temporary
    // directory lies.
    ywGui::setDriveTypeOf([](const QString &) { return int(Yelvo::DriveFixed); });
    openWindow();
    QSignalSpy toggled(window(), &ywGui::sync_toggled);
    (*m_prompter)->answer(m_dir.path());
    ui()->ChangeSyncFolderSelectLocationButton->click();
    QVERIFY(!ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
    window()->move_sync_result(Error(Error::UnkownError, QStringLiteral("target busy")));
    // The failed move must ask for sync to be switched on again, once and with true. Otherwise
    // sync would stay off after an error.
    QCOMPARE(toggled.count(), 1);
    QVERIFY(toggled.at(0).at(0).toBool());
    // One prompt is the folder choice, the other the message about the failure.
    QTRY_COMPARE((*m_prompter)->count(), 2);
    QCOMPARE((*m_prompter)->asked().at(1).message.text, QStringLiteral("Unable to move the sync folder"));
    QVERIFY(ui()->ChangeSyncFolderSelectLocationButton->isEnabled());
    QVERIFY(ui()->syncToggleCheckbox->isEnabled());

    // A move that worked shows the new place.
    s->setSyncLocalLocation(m_dir.filePath(QStringLiteral("Moved")));
    // The new place is in the settings before the result arrives, and the window takes the text
    // for its field from there.
    window()->move_sync_result(Error());
    QCOMPARE(ui()->SyncFolderLocationLineedit->text(), m_dir.filePath(QStringLiteral("Moved")));
}

// Creates the QApplication that the widgets need and runs the class. The moc file has to be
// included after it, since the class with Q_OBJECT is declared in this source and not in a header.
QTEST_MAIN(TestSettingsPage)
#include "tst_settingspage.moc"
