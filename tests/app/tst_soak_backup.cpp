// The reliability soak: the real client backs a tree up while it is killed
// (SIGKILL) at random moments and started again, and the real service
// emulator is killed and started again on the same state and ports. In the
// end every file must be on the service with the right MD5, and every SQLite
// file of the client must pass its integrity check after every kill.
//
// Seeded and bounded. The environment sets the run (scripts/soak-backup.sh
// passes its options this way):
//   YELVO_SOAK_SEED      the seed (default: a fresh one, printed)
//   YELVO_SOAK_SECONDS   how long the killing goes on (default 45)
//   YELVO_SOAK_FILES     files in the tree at the start (default 60)
//   YELVO_SOAK_SETTLE    seconds the end may take to bring everything up (default 240)
// A failure names the seed that repeats it.

#include "clientfixture.h"
#include "filefixtures.h"
#include "store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

namespace {

const QString kUser = QStringLiteral("soak");
const QString kDevice = QStringLiteral("SoakBox");

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

} // namespace

class TestSoakBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void survivesKillsAndOutages();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString emulatorData() const { return m_root.path() + QStringLiteral("/emulator"); }
    QString clientOutput() const { return m_root.path() + QStringLiteral("/client.out"); }
    // Starts the emulator (on the ports of its first start, once known); an
    // empty text when it is ready.
    QString startEmulator();
    void killEmulator();
    void startClient();
    // SIGKILL; false when the client had already ended by itself.
    bool killClient();
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
    void writeTreeFile(const QString &relative, const QByteArray &bytes);
    // Changes the tree the way a user does between two runs.
    void changeTree();
    QStringList differences();
    QString tail() const;
    QString seedText() const { return QStringLiteral("seed %1 (YELVO_SOAK_SEED=%1 repeats it)").arg(m_seed); }

    QTemporaryDir m_root;
    quint32 m_seed = 0;
    std::mt19937 m_rng;
    QProcess m_emulator;
    QProcess m_client;
    QByteArray m_emulatorOutput;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
    QString m_token;
    int m_nextFile = 0;
    // Path below the backed-up folder's place on the service -> MD5.
    QMap<QString, QByteArray> m_expected;
};

void TestSoakBackup::initTestCase()
{
    QVERIFY(m_root.isValid());
    bool given = false;
    m_seed = quint32(qEnvironmentVariableIntValue("YELVO_SOAK_SEED", &given));
    if (!given)
        m_seed = QRandomGenerator::system()->generate() % 1000000000u;
    m_rng.seed(m_seed);
    qInfo("soak: %s", qPrintable(seedText()));

    const QString why = startEmulator();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QString settings;
    for (const QByteArray &line : m_emulatorOutput.split('\n')) {
        if (line.startsWith("settings: "))
            settings = QString::fromUtf8(line.mid(10));
    }
    QString treeWhy;
    QVERIFY2(testsupport::makeClientTree(m_root.path(), settings, &treeWhy), qPrintable(treeWhy));

    const int files = envInt("YELVO_SOAK_FILES", 60);
    for (int i = 0; i < files; ++i) {
        // Mostly small files, some of a few megabytes so that kills fall into uploads.
        const int size = pick(0, 9) < 8 ? pick(0, 64 * 1024) : pick(1, 6) * 1024 * 1024 + pick(0, 4096);
        const QString folder = QStringLiteral("d%1/e%2").arg(pick(0, 4)).arg(pick(0, 2));
        writeTreeFile(QStringLiteral("%1/f%2.bin").arg(folder).arg(m_nextFile++), testsupport::noise(size, m_rng()));
    }
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), kUser, m_token,
                                                    kDevice, {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
}

void TestSoakBackup::cleanupTestCase()
{
    for (QProcess *process : {&m_client, &m_emulator}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
}

QString TestSoakBackup::startEmulator()
{
    QStringList args{QStringLiteral("--data"), emulatorData(), QStringLiteral("--seed-account"), kUser,
                     QStringLiteral("--password"), QStringLiteral("soak-password")};
    if (m_httpPort != 0) {
        args << QStringLiteral("--http-port") << QString::number(m_httpPort) << QStringLiteral("--https-port")
             << QString::number(m_httpsPort);
    } else {
        args << QStringLiteral("--one-time-token");
    }
    // A port of a killed emulator can take a moment to be free again.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        m_emulatorOutput.clear();
        m_emulator.setProcessChannelMode(QProcess::MergedChannels);
        m_emulator.start(QStringLiteral(YELVO_EMULATOR_PATH), args);
        if (!m_emulator.waitForStarted(30000))
            return QStringLiteral("the emulator did not start: %1").arg(m_emulator.errorString());
        while (!m_emulatorOutput.contains("\nready\n") && m_emulator.state() == QProcess::Running
               && timer.elapsed() < 60000) {
            m_emulator.waitForReadyRead(1000);
            m_emulatorOutput += m_emulator.readAll();
        }
        if (m_emulatorOutput.contains("\nready\n"))
            break;
        if (m_emulator.state() == QProcess::Running || timer.elapsed() >= 60000) {
            m_emulator.kill();
            m_emulator.waitForFinished(10000);
            return QStringLiteral("the emulator did not get ready: %1").arg(QString::fromUtf8(m_emulatorOutput));
        }
        QTest::qWait(250);
    }
    for (const QByteArray &line : m_emulatorOutput.split('\n')) {
        if (line.startsWith("http: "))
            m_httpPort = quint16(QUrl(QString::fromUtf8(line.mid(6))).port());
        else if (line.startsWith("https: "))
            m_httpsPort = quint16(QUrl(QString::fromUtf8(line.mid(7))).port());
        else if (line.startsWith("one-time-token: "))
            m_token = QString::fromUtf8(line.mid(16));
    }
    return QString();
}

void TestSoakBackup::killEmulator()
{
    m_emulator.kill();
    m_emulator.waitForFinished(30000);
}

void TestSoakBackup::startClient()
{
    m_client.setProcessEnvironment(testsupport::isolatedEnvironment(m_root.path()));
    m_client.setStandardOutputFile(clientOutput(), QIODevice::Append);
    m_client.setStandardErrorFile(clientOutput(), QIODevice::Append);
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    m_client.waitForStarted(30000);
}

bool TestSoakBackup::killClient()
{
    const bool running = m_client.state() == QProcess::Running;
    m_client.kill();
    m_client.waitForFinished(30000);
    return running;
}

void TestSoakBackup::writeTreeFile(const QString &relative, const QByteArray &bytes)
{
    const QString path = home() + QStringLiteral("/Documents/") + relative;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(testsupport::writeFile(path, bytes));
    m_expected.insert(QStringLiteral("Documents/") + relative, testsupport::md5Hex(bytes));
}

void TestSoakBackup::changeTree()
{
    switch (pick(0, 2)) {
    case 0: {
        // A file gets new contents.
        const QStringList names = m_expected.keys();
        const QString name = names.at(pick(0, names.size() - 1)).mid(int(qstrlen("Documents/")));
        writeTreeFile(name, testsupport::noise(pick(0, 256 * 1024), m_rng()));
        break;
    }
    case 1:
        writeTreeFile(QStringLiteral("new%1/f%2.bin").arg(pick(0, 2)).arg(m_nextFile++),
                      testsupport::noise(pick(0, 512 * 1024), m_rng()));
        break;
    default:
        break;
    }
}

QStringList TestSoakBackup::differences()
{
    yemu::Store store;
    QString why;
    if (!store.open(emulatorData(), &why))
        return {QStringLiteral("the emulator's state cannot be read: ") + why};
    return testsupport::serviceDifferences(store, QStringLiteral("/%1/%2").arg(kUser, kDevice), m_expected);
}

QString TestSoakBackup::tail() const
{
    QString out;
    QFile output(clientOutput());
    if (output.open(QIODevice::ReadOnly))
        out += QStringLiteral("client output:\n") + QString::fromUtf8(output.readAll().right(2500));
    QFile log(testsupport::clientAppData(m_root.path()) + QStringLiteral("/log/yelvocloud.log"));
    if (log.open(QIODevice::ReadOnly))
        out += QStringLiteral("\nclient log:\n") + QString::fromUtf8(log.readAll().right(5000));
    return out;
}

void TestSoakBackup::survivesKillsAndOutages()
{
    const qint64 chaosMs = qint64(envInt("YELVO_SOAK_SECONDS", 45)) * 1000;
    const qint64 settleMs = qint64(envInt("YELVO_SOAK_SETTLE", 240)) * 1000;
    QElapsedTimer wall;
    wall.start();
    int runs = 0;
    int clientKills = 0;
    int emulatorKills = 0;
    int checkedFiles = 0;
    const QString appData = testsupport::clientAppData(m_root.path());

    QElapsedTimer chaos;
    chaos.start();
    while (chaos.elapsed() < chaosMs) {
        startClient();
        ++runs;
        int remaining = pick(300, 10000);
        if (pick(0, 99) < 35) {
            // The service goes away for a moment while the client runs.
            const int at = pick(0, remaining);
            QTest::qWait(at);
            killEmulator();
            ++emulatorKills;
            QTest::qWait(pick(100, 3000));
            const QString why = startEmulator();
            QVERIFY2(why.isEmpty(), qPrintable(why + QLatin1Char(' ') + seedText()));
            remaining -= at;
        }
        QTest::qWait(remaining);
        if (!killClient()) {
            QFAIL(qPrintable(QStringLiteral("the client ended by itself (status %1, %2); %3\n%4")
                                 .arg(m_client.exitCode())
                                 .arg(m_client.exitStatus() == QProcess::CrashExit ? "crashed" : "exited")
                                 .arg(seedText(), tail())));
        }
        ++clientKills;
        int checked = 0;
        const QStringList broken = testsupport::sqliteIntegrityFailures(appData, &checked);
        checkedFiles += checked;
        QVERIFY2(broken.isEmpty(), qPrintable(QStringLiteral("after kill %1: %2; %3")
                                                   .arg(clientKills)
                                                   .arg(broken.join(QLatin1Char('\n')), seedText())));
        if (pick(0, 99) < 30)
            changeTree();
    }
    const qint64 chaosTook = chaos.elapsed();

    // Left alone with the service up, the client brings everything up.
    startClient();
    ++runs;
    QElapsedTimer settle;
    settle.start();
    QStringList missing = differences();
    while (!missing.isEmpty() && m_client.state() == QProcess::Running && settle.elapsed() < settleMs) {
        QTest::qWait(1000);
        missing = differences();
    }
    const qint64 settleTook = settle.elapsed();
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("after %1 s not everything is on the service (client %2):\n%3\n%4\n%5")
                                               .arg(settleTook / 1000)
                                               .arg(m_client.state() == QProcess::Running ? "running" : "ended")
                                               .arg(missing.mid(0, 20).join(QLatin1Char('\n')), seedText(), tail())));
    QVERIFY2(killClient(), qPrintable(seedText()));
    ++clientKills;
    int checked = 0;
    const QStringList broken = testsupport::sqliteIntegrityFailures(appData, &checked);
    checkedFiles += checked;
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QLatin1Char('\n')) + QLatin1Char(' ') + seedText()));
    QVERIFY2(checked > 0, "no SQLite file of the client was found");

    qInfo("soak figures: seed=%u runs=%d client-kills=%d emulator-kills=%d files=%d integrity-checks=%d "
          "chaos=%llds settle=%llds wall=%llds",
          m_seed, runs, clientKills, emulatorKills, int(m_expected.size()), checkedFiles,
          static_cast<long long>(chaosTook / 1000), static_cast<long long>(settleTook / 1000),
          static_cast<long long>(wall.elapsed() / 1000));
}

QTEST_GUILESS_MAIN(TestSoakBackup)
#include "tst_soak_backup.moc"
