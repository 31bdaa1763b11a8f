// The extension's log stays below its cap, with one older file beside it,
// and names the user's paths only while debug logging is on.

#include "extlog.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace shellext;

class TestExtLog : public QObject
{
    Q_OBJECT

private slots:
    void staysWithinItsCap()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.path() + QStringLiteral("/Yelvo/overlayshim.log");
        const qint64 cap = 16 * 1024;
        {
            CappedLog log(path, cap);
            const QByteArray line = QByteArray(100, 'x') + '\n';
            for (int i = 0; i < 1000; ++i)
                log.append(QByteArray::number(i) + ' ' + line);
        }
        QVERIFY(QFileInfo(path).size() <= cap);
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() <= cap);
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() > cap / 2);
        QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
        // The newest line is in the current file, whole.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.endsWith(QByteArray("999 ") + QByteArray(100, 'x') + '\n'));
        // Only the user may read it.
        QCOMPARE(int(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup)), 0);
    }

    void unwritableFolderLosesLinesQuietly()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile blocker(dir.path() + QStringLiteral("/Yelvo"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        CappedLog log(dir.path() + QStringLiteral("/Yelvo/overlayshim.log"), 1024);
        log.append("a line\n");
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/Yelvo/overlayshim.log")));
    }

    void pathsOnlyWithDebugLogging()
    {
        // The variable is read once per process: this process runs without it.
        QVERIFY(qgetenv("YELVO_OVERLAY_DEBUG").isEmpty());
        QVERIFY(!debug_logging());
        QCOMPARE(shown(QStringLiteral("/home/u/secret.txt")), QStringLiteral("<path>"));
    }

    void logLivesInTheUsersStateFolder()
    {
        qputenv("XDG_STATE_HOME", "/s/state");
        QCOMPARE(log_path(), QStringLiteral("/s/state/Yelvo/overlayshim.log"));
        qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", "/h/u");
        QCOMPARE(log_path(), QStringLiteral("/h/u/.local/state/Yelvo/overlayshim.log"));
    }
};

QTEST_GUILESS_MAIN(TestExtLog)
#include "tst_extlog.moc"
