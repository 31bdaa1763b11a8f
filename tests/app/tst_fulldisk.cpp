// The real client with its data folder on a small volume that fills up: at
// start, or in the middle of a backup. It must keep running while the disk is
// full (its log drops lines, its stores report the full disk), and once the
// space is back it finishes the backup and says how many log lines it lost.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "smallvolume.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUser = QStringLiteral("alice");

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clientOutlivesAFullDisk_data();
    void clientOutlivesAFullDisk();

private:
    QTemporaryDir m_emulatorDir;
    std::unique_ptr<yemu::Emulator> m_emulator;
};

void TestFullDisk::initTestCase()
{
    QVERIFY(m_emulatorDir.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_emulatorDir.path(), &why);
    QVERIFY2(m_emulator, qPrintable(why));
}

void TestFullDisk::cleanupTestCase()
{
    if (m_emulator)
        m_emulator->stop();
}

void TestFullDisk::clientOutlivesAFullDisk_data()
{
    QTest::addColumn<bool>("fullAtStart");
    QTest::addColumn<int>("files");
    QTest::newRow("full at start") << true << 40;
    QTest::newRow("fills during a backup") << false << 40;
    // Many small files: most of them wait in the queues when the disk fills.
    QTest::newRow("fills during a backup of many files") << false << 600;
}

void TestFullDisk::clientOutlivesAFullDisk()
{
    QFETCH(bool, fullAtStart);
    QFETCH(int, files);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    testsupport::SmallVolume volume(root.path() + QStringLiteral("/data"), 16 * 1024 * 1024);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    QString why;
    QVERIFY2(testsupport::makeClientTree(root.path(), m_emulator->settingsLine(false), &why), qPrintable(why));

    const QString device = fullAtStart ? QStringLiteral("AtStart") : QStringLiteral("During%1").arg(files);
    QMap<QString, QByteArray> expected;
    for (int i = 0; i < files; ++i) {
        // Enough files, and a few large ones, for the backup to be under way when the disk fills.
        const QByteArray bytes = testsupport::noise(i % 8 == 0 && i < 40 ? 2 * 1024 * 1024 : (files > 40 ? 2048 : 16 * 1024) + i,
                                                    quint32(i + 1));
        const QString relative = QStringLiteral("Documents/f%1/file%2.bin").arg(i % 4).arg(i);
        QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/home/Documents/f%1").arg(i % 4)));
        QVERIFY(testsupport::writeFile(root.path() + QStringLiteral("/home/") + relative, bytes));
        expected.insert(relative, testsupport::md5Hex(bytes));
    }
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), root.path(), kUser,
                                                    m_emulator->createOneTimeToken(kUser), device,
                                                    {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    const auto differences = [&] {
        QStringList out;
        m_emulator->withStore([&](yemu::Store &store) {
            out = testsupport::serviceDifferences(store, QStringLiteral("/%1/%2").arg(kUser, device), expected);
        });
        return out;
    };

    if (fullAtStart)
        QVERIFY(volume.fill());
    QProcess client;
    const QString output = root.path() + QStringLiteral("/client.out");
    client.setProcessEnvironment(testsupport::isolatedEnvironment(root.path()));
    client.setStandardOutputFile(output);
    client.setStandardErrorFile(output, QIODevice::Append);
    client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(client.waitForStarted(30000));
    const auto outputTail = [&] { return testsupport::readFile(output).right(4000); };
    if (fullAtStart) {
        // The while on the full disk counts from the client's first log line
        // (its output goes to the console too), not from its start: a slow
        // start could otherwise spend the whole while before it writes a line.
        QTRY_VERIFY2_WITH_TIMEOUT(testsupport::readFile(output).contains("Logging to ")
                                      || client.state() != QProcess::Running,
                                  outputTail().constData(), 120000);
    } else {
        // Each upload takes a while, so that most of the backup runs on the full disk:
        // with two places sending and the next two files allocating meanwhile, 40
        // files take at least 20 s, well past the while on the full disk below.
        yemu::Fault slow;
        slow.kind = yemu::Fault::Delay;
        slow.pathPattern = QStringLiteral("/files/v1/allocate");
        slow.delayMs = 2000;
        m_emulator->addFault(slow);
        // The first files are up: the disk fills under the running backup.
        QTRY_VERIFY2_WITH_TIMEOUT(differences().size() < expected.size() || client.state() != QProcess::Running,
                                  outputTail().constData(), 120000);
        QVERIFY(volume.fill());
    }
    // A while on the full disk: the client goes on running.
    QTest::qWait(8000);
    QVERIFY2(client.state() == QProcess::Running, outputTail().constData());

    QVERIFY2(!differences().isEmpty(), "the backup ended before the disk was full");
    volume.release();
    m_emulator->clearFaults();
    // A deadline of its own: each look at the service over hundreds of files
    // takes a while, which a QTRY timeout does not count.
    QDeadlineTimer deadline(180000);
    while (!deadline.hasExpired() && !differences().isEmpty() && client.state() == QProcess::Running)
        QTest::qWait(250);
    QVERIFY2(client.state() == QProcess::Running, outputTail().constData());
    QVERIFY2(differences().isEmpty(), outputTail().constData());
    const QByteArray log = testsupport::readFile(testsupport::clientAppData(root.path())
                                                 + QStringLiteral("/log/yelvocloud.log"));
    QVERIFY2(log.contains("log lines were dropped"), log.right(3000).constData());

    client.terminate();
    QVERIFY(client.waitForFinished(40000));
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
