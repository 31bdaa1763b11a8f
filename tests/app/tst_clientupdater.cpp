/*
 * Runs ClientUpdater against an emulated update service over plain HTTP and checks what it offers,
 * downloads, refuses and installs. One emulator serves the whole run, while init() gives a test
 * its own download folder, start and quit counters and an empty request log. A test usually
 * publishes a channel document with two files, calls check(), waits for updateAvailiable, and then
 * looks at the signal's arguments, the folder and the requests the emulator logged. makeUpdater()
 * replaces the worker's starting and quitting with counting callbacks, so an install in these
 * tests runs no script.
 */
#include "capturedlog.h"
#include "clientupdater.h"
#include "clientversion.h"
#include "clock.h"
#include "emulator.h"
#include "updateworker.h"
#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// The digest is lower-case hex, the form in which it goes into the md5 elements of the channel
// document.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Builds the XML a channel answers with. The pc part describes the two files passed in, and the
// mac part is a fixed filler whose size 3 and digest both fit the text "abc". Sizes and digests
// are taken as given, so a test can also announce files that were never added.
QByteArray channelDocument(const QString &version, const QString &installerMd5, qint64 installerSize,
                           const QString &scriptMd5, qint64 scriptSize, const QString &folder = QStringLiteral("files"))
{
    // Filled in two steps: the three-argument arg() replaces %1 to %3 in one pass, and the two
    // later calls take the lowest marker left, first %4 for the size, then %5 for the digest.
    // Swapping those two calls would swap size and digest. With "bin", "files" and "setup.bin" the
    // url becomes /update/files/setup.bin.
    const QString entry = QStringLiteral("<%1><url>/update/%2/%3</url><size>%4</size><md5>%5</md5><name>%3</name></%1>");
    const QString mac = QStringLiteral("<mac><bin><url>/update/mac/x.dmg</url><size>3</size><md5>%1</md5><name>x.dmg</name></bin>"
                                       "<script><url>/update/mac/u.sh</url><size>3</size><md5>%1</md5><name>u.sh</name></script></mac>")
                            .arg(md5("abc"));
    // The version is put in before the pieces are joined, so its %1 cannot mix with markers of the
    // other parts.
    return (QStringLiteral("<channel><version>%1</version><pc>").arg(version)
            + entry.arg(QStringLiteral("bin"), folder, QStringLiteral("setup.bin")).arg(installerSize).arg(installerMd5)
            + entry.arg(QStringLiteral("script"), folder, QStringLiteral("update.sh")).arg(scriptSize).arg(scriptMd5)
            + QStringLiteral("</pc>") + mac + QStringLiteral("</channel>"))
        .toUtf8();
}

// What the replaced starter and quitter record. The counters are atomic so that the callbacks may
// run on another thread than the test. The list is not, but it is written before starts goes up,
// so a test that has seen the count may read it.
struct Started
{
    std::atomic<int> starts{0};
    std::atomic<int> quits{0};
    // The program comes first, then its arguments; a later start overwrites the list.
    QStringList arguments;
};

} // namespace

// Qt Test runs the slots in the order of their declaration, with init() and cleanup() around each
// test and around each row of a test with data. Moving a slot therefore changes what has already
// happened in the process when it runs.
class TestClientUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versions_data();
    void versions();

    void newerVersionIsDownloadedVerifiedAndAnnounced();
    void corruptDownloadIsRefusedAndFetchedAgain();
    void forcedUpdateInstallsOnlyVerifiedFiles();
    void installRunsOnceAndOnlyAfterDownload();
    void sameVersionIsNotNewer();
    void newerOfferInTheSameRunIsDownloaded();
    void checkDuringDownloadKeepsTheOffer();
    void failedChecksStillReport_data();
    void failedChecksStillReport();
    void downloadRetriesStopAfterBound();
    void periodicCheckIsDueAfterAnHour();
    // Last: it turns network access off for the rest of the process.
    void checkWithNetworkTurnedOffStillReports();

private:
    std::unique_ptr<ClientUpdater> makeUpdater(const QString &current, const QString &base = QString());
    // Publishes a version with its two files; returns the document.
    void publish(const QString &version, const QByteArray &installer, const QByteArray &script, bool force = false,
                 const QString &folder = QStringLiteral("files"));
    int requestsFor(const QString &pathPart) const;

    // Declared before the emulator, and so destroyed after it: the emulator's data folder lies
    // inside and must outlive it.
    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QString m_tempDir;
    // Shared with the callbacks of the updaters made during the same test. A late call from an
    // earlier updater counts on its own old object, not on the next test's.
    std::shared_ptr<Started> m_started;
};

void TestClientUpdater::initTestCase()
{
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    options.https = false;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
}

// No channel document is set here, so a test has to set its own before it checks.
void TestClientUpdater::init()
{
    // The number keeps growing over the run (tmp1, tmp2 and so on), so a test does not find files
    // that an earlier one downloaded and take them for its own.
    static int round = 0;
    m_tempDir = m_dir.path() + QStringLiteral("/tmp%1").arg(++round);
    QVERIFY(QDir().mkpath(m_tempDir));
    m_emulator->clearFaults();
    m_emulator->clearRequests();
    m_started = std::make_shared<Started>();
}

void TestClientUpdater::cleanup() { m_emulator->clearFaults(); }

// An empty base means the emulator's address. The updater works in the current m_tempDir, so two
// updaters made in one test see the same files, as two runs of the client would.
std::unique_ptr<ClientUpdater> TestClientUpdater::makeUpdater(const QString &current, const QString &base)
{
    auto updater = std::make_unique<ClientUpdater>(ClientVersion::fromString(current), QStringLiteral("Desktop"),
                                                   QStringLiteral("Release"), m_tempDir, QByteArray("yelvo-test/1.0"),
                                                   nullptr, base.isEmpty() ? m_emulator->httpUrl().toString() : base);
    // The callbacks capture this local copy by value and so keep the counters alive, even after
    // init() has replaced m_started.
    auto started = m_started;
    updater->worker()->setStarter([started](const QString &program, const QStringList &arguments, const QString &) {
        started->arguments = QStringList{program} + arguments;
        ++started->starts;
        return true;
    });
    updater->worker()->setQuitter([started] { ++started->quits; });
    return updater;
}

// Adds both files first and then the document that names them, using the digests addUpdateFile()
// returns and the real sizes, so the offer matches what is served. The channel path is lower case
// although makeUpdater() passes "Desktop" and "Release". Another folder lets a second version lie
// beside the first.
void TestClientUpdater::publish(const QString &version, const QByteArray &installer, const QByteArray &script,
                                bool force, const QString &folder)
{
    const QString a = m_emulator->addUpdateFile(folder + QStringLiteral("/setup.bin"), installer);
    const QString b = m_emulator->addUpdateFile(folder + QStringLiteral("/update.sh"), script);
    m_emulator->setUpdateDocument(QStringLiteral("desktop/release"),
                                  channelDocument(version, a, installer.size(), b, script.size(), folder), force);
}

// Matches any part of the path: "/update/files/" counts installer and script together, but not
// requests below "/update/files2/".
int TestClientUpdater::requestsFor(const QString &pathPart) const
{
    int n = 0;
    for (const yemu::LoggedRequest &r : m_emulator->requests())
        n += r.path.contains(pathPart) ? 1 : 0;
    return n;
}

void TestClientUpdater::versions_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<bool>("newer");
    QTest::newRow("build ahead") << "3.2.98.1071" << "3.2.98.1072" << "3.2.98.1072" << true;
    QTest::newRow("same") << "3.2.98.1071" << "3.2.98.1071" << "3.2.98.1071" << false;
    // The minor number decides before the patch: 2 is below 3, so 9 against 0 no longer matters.
    QTest::newRow("older minor, larger patch") << "3.3.0.5" << "3.2.9.5" << "3.2.9.5" << false;
    QTest::newRow("newer major") << "3.9.9.9" << "4.0.0.0" << "4.0.0.0" << true;
    QTest::newRow("numbers not text") << "3.2.9.5" << "3.2.10.0" << "3.2.10.0" << true;
    // Exactly four numeric parts make a version. This and the next three rows print as "Unknown"
    // and are not newer than anything, even where the leading numbers are higher.
    QTest::newRow("three parts") << "3.2.98.1071" << "3.2.99" << "Unknown" << false;
    QTest::newRow("five parts") << "3.2.98.1071" << "3.2.99.1.1" << "Unknown" << false;
    QTest::newRow("not a number") << "3.2.98.1071" << "4.x.1.1" << "Unknown" << false;
    QTest::newRow("empty") << "3.2.98.1071" << "" << "Unknown" << false;
    // A client that does not know its own version is not older than any offer, so it is not
    // offered an update.
    QTest::newRow("current unknown") << "dev" << "9.9.9.9" << "9.9.9.9" << false;
}

void TestClientUpdater::versions()
{
    QFETCH(QString, current);
    QFETCH(QString, announced);
    QFETCH(QString, printed);
    QFETCH(bool, newer);
    const ClientVersion a = ClientVersion::fromString(announced);
    QCOMPARE(a.toString(), printed);
    QCOMPARE(ClientVersion::fromString(current).isOlderThan(a), newer);
    // Parts that parse keep their numbers and the bad one becomes -1. A major of 4 is thus not
    // enough to make "4.x.1.1" newer than 3.2.98.1071.
    if (announced == QLatin1String("4.x.1.1")) {
        QCOMPARE(a.major, 4);
        QCOMPARE(a.minor, -1);
        QCOMPARE(a.build, 1);
    }
}

void TestClientUpdater::newerVersionIsDownloadedVerifiedAndAnnounced()
{
    const QByteArray installer(200000, 'i');
    publish(QStringLiteral("3.2.99.1100"), installer, "echo update\n");
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QList<QPair<bool, QString>> results;
    // The callback and the signal both report a check. The size is compared right after the wait,
    // so the callback must have run by the time the signal is seen, and just once.
    updater->setCallback([&results](bool newer, ClientVersion v) { results.append(qMakePair(newer, v.toString())); });
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(10000));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first(), qMakePair(true, QStringLiteral("3.2.99.1100")));
    QCOMPARE(available.first().at(0).toBool(), true);
    const ClientVersion v = available.first().at(1).value<ClientVersion>();
    QCOMPARE(v.toString(), QStringLiteral("3.2.99.1100"));
    QVERIFY(!v.forced);
    QVERIFY(updater->isDownloaded());

    QFile file(m_tempDir + QStringLiteral("/setup.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), installer);
    QVERIFY(file.permissions() & QFileDevice::ReadOwner);
    // The folder holds a program that will be run, so other users get no read access to it.
    QVERIFY(!(file.permissions() & QFileDevice::ReadOther));
    // No partial file is left behind.
    QCOMPARE(QDir(m_tempDir).entryList(QDir::Files | QDir::Hidden), (QStringList{"setup.bin", "update.sh"}));
    // The check carried the user agent and no token.
    const auto log = m_emulator->requests();
    QVERIFY(!log.isEmpty());
    QCOMPARE(log.first().path, QStringLiteral("/update/desktop/release"));
    QCOMPARE(log.first().headers.value(QStringLiteral("user-agent")), QStringLiteral("yelvo-test/1.0"));

    // A second check of the same offer announces it at once, with no new download.
    m_emulator->clearRequests();
    available.clear();
    updater->check();
    QVERIFY(available.wait(10000));
    QCOMPARE(available.first().at(0).toBool(), true);
    QCOMPARE(requestsFor(QStringLiteral("/update/files/")), 0);

    // A new process finds the files in place and does not fetch them again.
    updater.reset();
    // The old updater was reset beforehand because assignment alone would build the new one while
    // the old one still existed, with both working in one folder.
    updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy again(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(again.wait(10000));
    QCOMPARE(again.first().at(0).toBool(), true);
    QCOMPARE(requestsFor(QStringLiteral("/update/files/")), 0);
}

void TestClientUpdater::corruptDownloadIsRefusedAndFetchedAgain()
{
    // The clock runs a hundred times faster, so a pause of one second before the next attempt
    // takes about ten milliseconds.
    yclock::ScopedClock clock(100.0);
    const QByteArray installer(5000, 'c');
    publish(QStringLiteral("3.2.99.1100"), installer, "echo x\n");
    yemu::Fault fault;
    fault.kind = yemu::Fault::WrongMd5;
    fault.pathPattern = QStringLiteral("/update/files/setup.bin");
    // The fault hits one answer. The second fetch gets the right bytes and the update can succeed.
    fault.times = 1;
    m_emulator->addFault(fault);
    // A stale, half-written file under the final name is not trusted either.
    QFile stale(m_tempDir + QStringLiteral("/setup.bin"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write(installer.left(100));
    stale.close();
    // A piece an interrupted run left behind goes as well.
    QFile piece(m_tempDir + QStringLiteral("/.setup.bin.0123456789abcdef.part"));
    QVERIFY(piece.open(QIODevice::WriteOnly));
    piece.close();

    CapturedLog log;
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(15000));
    QCOMPARE(available.first().at(0).toBool(), true);
    // The stale file of 100 bytes does not spare the first request, and the wrong digest of that
    // answer causes the second.
    QCOMPARE(requestsFor(QStringLiteral("/update/files/setup.bin")), 2);
    QVERIFY(log.contains(QStringLiteral("Refusing")));
    QVERIFY(log.contains(QStringLiteral("Download of update failed")));
    QFile file(m_tempDir + QStringLiteral("/setup.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), installer);
    // Just setup.bin and update.sh remain. The Hidden filter matters, as the leftover piece starts
    // with a dot and would otherwise go unnoticed.
    QCOMPARE(QDir(m_tempDir).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestClientUpdater::forcedUpdateInstallsOnlyVerifiedFiles()
{
    publish(QStringLiteral("3.2.99.1100"), QByteArray(3000, 'f'), "echo forced\n", true);
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    QSignalSpy failed(updater.get(), &ClientUpdater::updateError);
    updater->check();
    QVERIFY(available.wait(10000));
    QVERIFY(available.first().at(1).value<ClientVersion>().forced);

    // The installer changed on disk after the download: nothing is started.
    QFile file(m_tempDir + QStringLiteral("/setup.bin"));
    // ReadWrite keeps the content, where WriteOnly would truncate it. One byte at offset 10
    // changes and the size stays 3000, so a comparison of sizes would not notice; the digest has
    // to be computed again at install time.
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.seek(10);
    file.write("X");
    file.close();
    updater->install();
    QVERIFY(failed.wait(5000));
    QCOMPARE(m_started->starts.load(), 0);
    QCOMPARE(m_started->quits.load(), 0);
    // The failed install also drops the downloaded state, which is what makes the next check fetch
    // the file again.
    QVERIFY(!updater->isDownloaded());

    // The next check fetches it again; the install then starts the script and quits.
    available.clear();
    updater->check();
    QVERIFY(available.wait(10000));
    QVERIFY(available.first().at(0).toBool());
    updater->install();
    QTRY_COMPARE_WITH_TIMEOUT(m_started->quits.load(), 1, 5000);
    QCOMPARE(m_started->starts.load(), 1);
    // The script runs through /bin/sh and gets the path of the installer as its argument.
    QCOMPARE(m_started->arguments, (QStringList{"/bin/sh", m_tempDir + "/update.sh", m_tempDir + "/setup.bin"}));
}

void TestClientUpdater::installRunsOnceAndOnlyAfterDownload()
{
    publish(QStringLiteral("3.2.99.1100"), QByteArray(100, 'o'), "echo once\n");
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    // Nothing has been downloaded yet, so this call must leave no install pending that would start
    // once the files arrive.
    updater->install();
    QVERIFY(!updater->isInstalling());
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(10000));
    updater->install();
    updater->install();
    QTRY_COMPARE_WITH_TIMEOUT(m_started->quits.load(), 1, 5000);
    // Gives a second start, if the repeated call caused one, time to show up in the counter.
    QTest::qWait(100);
    QCOMPARE(m_started->starts.load(), 1);
}

void TestClientUpdater::sameVersionIsNotNewer()
{
    publish(QStringLiteral("3.2.98.1071"), QByteArray(100, 's'), "echo same\n");
    CapturedLog log;
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    // The spy is not cleared between the rounds, so index 1 below is the answer to the second
    // check.
    for (int i = 0; i < 2; ++i) {
        updater->check();
        QVERIFY(available.wait(10000));
    }
    QCOMPARE(available.at(1).at(0).toBool(), false);
    QCOMPARE(available.at(1).at(1).value<ClientVersion>().toString(), QStringLiteral("3.2.98.1071"));
    // Both checks report, but the log line for the same version is written once, so repeated
    // checks do not fill the log.
    QCOMPARE(log.count(QStringLiteral("Already updated 3.2.98.1071 >= 3.2.98.1071")), 1);
    QCOMPARE(requestsFor(QStringLiteral("/update/files/")), 0);
}

void TestClientUpdater::newerOfferInTheSameRunIsDownloaded()
{
    publish(QStringLiteral("3.2.99.1100"), QByteArray(100, '1'), "echo one\n");
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(10000));

    const QByteArray second(150, '2');
    // The folder differs so that the new requests can be counted apart, but the file name is the
    // same: the 150 new bytes must replace the 100 old ones under setup.bin.
    publish(QStringLiteral("3.2.99.1200"), second, "echo two\n", false, QStringLiteral("files2"));
    available.clear();
    updater->check();
    QVERIFY(available.wait(10000));
    QCOMPARE(available.first().at(1).value<ClientVersion>().toString(), QStringLiteral("3.2.99.1200"));
    QCOMPARE(requestsFor(QStringLiteral("/update/files2/setup.bin")), 1);
    QFile file(m_tempDir + QStringLiteral("/setup.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), second);
}

void TestClientUpdater::checkDuringDownloadKeepsTheOffer()
{
    publish(QStringLiteral("3.2.99.1100"), QByteArray(100, 'd'), "echo d\n");
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("/update/files/setup.bin");
    // Holds back the installer while the script is answered normally. The delay has to outlast the
    // second check below, or the two reports would come in the other order.
    slow.delayMs = 800;
    m_emulator->addFault(slow);
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    // Once the script has been asked for, the first document has been read and its downloads are
    // under way, so replacing the document no longer affects them.
    QTRY_COMPARE_WITH_TIMEOUT(requestsFor(QStringLiteral("/update/files/update.sh")), 1, 5000);
    // A check that answers nothing useful while the installer still arrives.
    m_emulator->setUpdateDocument(QStringLiteral("desktop/release"), "<channel/>");
    updater->check();
    QVERIFY(available.wait(5000));
    QCOMPARE(available.last().at(0).toBool(), false);
    // No further check is made: this second report comes from the download that the first check
    // began.
    QVERIFY(available.wait(10000));
    QCOMPARE(available.last().at(0).toBool(), true);
    QCOMPARE(available.last().at(1).value<ClientVersion>().toString(), QStringLiteral("3.2.99.1100"));
    QVERIFY(updater->isDownloaded());
}

// The rows fail at different points: a scheme that is not HTTP, a port where the connection is
// refused, and, with the empty base, the emulator itself asked for a channel that has no document.
void TestClientUpdater::failedChecksStillReport_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("cannot start") << "ftp://127.0.0.1:1";
    QTest::newRow("nobody listens") << "http://127.0.0.1:1";
    QTest::newRow("no such channel") << "";
}

void TestClientUpdater::failedChecksStillReport()
{
    QFETCH(QString, base);
    m_emulator->setUpdateDocument(QStringLiteral("desktop/release"), "<error/>");
    // Built by hand because makeUpdater() fixes the channel to "Release", while here it must be
    // one that was never set. The worker keeps its real starter, so install() must not be called
    // in this test.
    auto updater = std::make_unique<ClientUpdater>(ClientVersion::fromString("3.2.98.1071"), QStringLiteral("Desktop"),
                                                   QStringLiteral("Nowhere"), m_tempDir, QByteArray("agent"), nullptr,
                                                   base.isEmpty() ? m_emulator->httpUrl().toString() : base);
    int calls = 0;
    updater->setCallback([&calls](bool newer, ClientVersion v) {
        ++calls;
        // Inside the lambda a failed QVERIFY marks the test as failed but returns from the lambda
        // alone; the test function goes on.
        QVERIFY(!newer);
        QCOMPARE(v.toString(), QStringLiteral("Unknown"));
    });
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(20000));
    QCOMPARE(calls, 1);
    QCOMPARE(available.first().at(0).toBool(), false);
    QVERIFY(!updater->isBusy());
}

void TestClientUpdater::downloadRetriesStopAfterBound()
{
    yclock::ScopedClock clock(1000.0); // the back-off between attempts passes in milliseconds
    // The channel names files that the server does not have.
    m_emulator->setUpdateDocument(QStringLiteral("desktop/release"),
                                  channelDocument(QStringLiteral("3.2.99.1100"), md5("a"), 1, md5("b"), 1,
                                                  QStringLiteral("gone")));
    // A slow answer (a loaded machine) stays within the check's time-out,
    // which a fast clock does not shorten.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/update/desktop/release");
    slow.delayMs = 300;
    m_emulator->addFault(slow);
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(20000));
    QCOMPARE(available.first().at(0).toBool(), false);
    QCOMPARE(available.first().at(1).value<ClientVersion>().toString(), QStringLiteral("Unknown"));
    // The first attempt is not a retry, hence one more than the bound.
    QCOMPARE(updater->downloadAttempts(), ClientUpdater::MaxDownloadRetries + 1);
    QCOMPARE(requestsFor(QStringLiteral("/update/gone/setup.bin")), ClientUpdater::MaxDownloadRetries + 1);
    // On the clock of factor 1000 this is about 200 seconds, so a further attempt after a pause
    // shorter than that would show in the count.
    QTest::qWait(200);
    QCOMPARE(requestsFor(QStringLiteral("/update/gone/setup.bin")), ClientUpdater::MaxDownloadRetries + 1);
}

void TestClientUpdater::periodicCheckIsDueAfterAnHour()
{
    // The arguments are the time now and the time of the last check. The bound lies one second
    // below the hour: 3598 seconds are not enough, 3599 are.
    QVERIFY(!ClientUpdater::isDue(1000 + 3598, 1000));
    QVERIFY(ClientUpdater::isDue(1000 + 3599, 1000));

    yclock::ScopedClock clock(1.0);
    // The offer equals the client's own version, so the check reports without a download.
    publish(QStringLiteral("3.2.98.1071"), QByteArray(10, 'p'), "echo p\n");
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->start(); // never checked: due at once
    QVERIFY(available.wait(10000));
    updater->start(); // just checked: the timer waits
    QVERIFY(updater->isTimerActive());
    QTest::qWait(100);
    // Still one report: the second start() armed the timer and did not check again.
    QCOMPARE(available.size(), 1);
    updater->stop();
    QVERIFY(!updater->isTimerActive());
}

void TestClientUpdater::checkWithNetworkTurnedOffStillReports()
{
    yclock::ScopedClock clock(100.0);
    publish(QStringLiteral("3.2.99.1100"), QByteArray(10, 'n'), "echo n\n");
    YNetworkAccessManager::disable_network();
    auto updater = makeUpdater(QStringLiteral("3.2.98.1071"));
    QSignalSpy available(updater.get(), &ClientUpdater::updateAvailiable);
    updater->check();
    QVERIFY(available.wait(10000));
    QCOMPARE(available.first().at(0).toBool(), false);
    QVERIFY(!updater->isBusy());
    QTest::qWait(100);
    // The check reports exactly once, although it could not send anything.
    QCOMPARE(available.size(), 1);
    // init() emptied the log, so zero means that not even the request for the channel document
    // reached the service.
    QCOMPARE(m_emulator->requests().size(), 0);
}

// Runs under a QCoreApplication, which gives the spies and the network their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestClientUpdater)
#include "tst_clientupdater.moc"
