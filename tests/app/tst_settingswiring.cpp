// The Settings page over the application's own wiring against the service
// emulator: the rate limits set on the page reach the upload engine's rate
// controller and the download manager's worker, and a language chosen there
// installs its catalogue so that the window speaks it (this test program
// carries a German catalogue of one text).

#include "../lib/yupl/emulatorwiring.h"
#include "pagewiring.h"

#include "appservices.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "clock.h"
#include "downloadmanager.h"
#include "emulator.h"
#include "prompt.h"
#include "ratecontroller.h"
#include "utils.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "ywguiform.h"
#include "ywgui.h"
#include "ywsettings.h"

#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

namespace {

constexpr int kWork = 120000;
yemu::Emulator *g_emulator = nullptr;

} // namespace

class TestSettingsWiring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void ratesReachTheEngines();
    void languageInstallsItsCatalogue();

private:
    ywGui *window();
    qint64 downloadRateInForce() const;

    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<prompt::ScopedScriptedPrompter> m_prompter;
    YelvoWorld *m_world = nullptr;
};

ywGui *TestSettingsWiring::window()
{
    return pagewiring::mainWindow(m_world);
}

qint64 TestSettingsWiring::downloadRateInForce() const
{
    auto *dlm = qobject_cast<Downloadmanager *>(m_world->backupManager()->manager(Message::Downloader));
    return dlm ? dlm->downloadWorker()->downloadRateInForce() : -2;
}

void TestSettingsWiring::initTestCase()
{
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    YWSettings *s = YWSettings::instance();
    s->setUploadRate(0);
    s->setDownloadRate(0);
    s->setLanguage(QStringLiteral("en"));
    QVERIFY(pagewiring::prepareInstallation(g_emulator, kWork));

    m_prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
    // The start-up's steps, in its order.
    m_world = new YelvoWorld(nullptr, std::make_shared<pagewiring::Factory>());
    m_world->setup_errorhub();
    m_world->setup_language();
    m_world->setup_ynote();
    m_world->setup_rates();
    m_world->startWorkerThreads();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_window_manager();
    const QString why = pagewiring::startBackup(m_world, kWork);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(window());
}

void TestSettingsWiring::cleanupTestCase()
{
    const bool stopped = pagewiring::stopAndDelete(m_world, kWork);
    m_prompter.reset();
    QVERIFY(stopped);
}

void TestSettingsWiring::ratesReachTheEngines()
{
    Ui::ywGui *ui = window()->form();
    RateController *uploads = RateController::instance();
    QVERIFY(uploads);
    QCOMPARE(uploads->rate(), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(downloadRateInForce(), qint64(0), kWork);

    // The sliders: the engines take the limits once the page's timers ran.
    ui->horizontalSlider_3->setValue(10);
    ui->horizontalSlider_2->setValue(60);
    const qint64 upRate = qint64(slider_position_to_rate(10) * 1024);
    const qint64 downRate = qint64(4 * slider_position_to_rate(60) * 1024);
    QTRY_COMPARE(uploads->rate(), upRate);
    QTRY_COMPARE(downloadRateInForce(), downRate);

    // A rate typed into the editors.
    emit ui->ulRateChanger->setBytes(300 * 1024);
    emit ui->dlRateChanger->setBytes(700 * 1024);
    QTRY_COMPARE(uploads->rate(), qint64(300 * 1024));
    QTRY_COMPARE(downloadRateInForce(), qint64(700 * 1024));

    // The top of the sliders lifts the limits.
    ui->horizontalSlider_3->setValue(100);
    ui->horizontalSlider_2->setValue(100);
    QTRY_COMPARE(uploads->rate(), qint64(0));
    QTRY_COMPARE(downloadRateInForce(), qint64(0));
}

void TestSettingsWiring::languageInstallsItsCatalogue()
{
    ywGui *w = window();
    Ui::ywGui *ui = w->form();
    QComboBox *combo = ui->s_languageCombobox;
    QCOMPARE(ui->label_2->text(), QStringLiteral("Language: "));

    combo->setCurrentIndex(combo->findData(QStringLiteral("de")));
    QCOMPARE(YWSettings::instance()->language(), QStringLiteral("de"));
    QTRY_COMPARE(ui->label_2->text(), QStringLiteral("Sprache: "));
    QCOMPARE(combo->currentData().toString(), QStringLiteral("de"));

    // A language without a catalogue brings the built-in English texts back.
    combo->setCurrentIndex(combo->findData(QStringLiteral("fr")));
    QTRY_COMPARE(ui->label_2->text(), QStringLiteral("Language: "));
    QCOMPARE(QCoreApplication::translate("ywGui", "Language: "), QStringLiteral("Language: "));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    return runWiredToEmulator(g_emulator, [&] {
        TestSettingsWiring test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_settingswiring.moc"
