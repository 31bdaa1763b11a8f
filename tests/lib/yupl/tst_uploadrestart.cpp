// Killing the client in the middle of an upload and starting it again: the
// queue stores are sound and start empty, and the file queued again resumes
// at the position the service holds, sending only the missing tail.

#include "emulator.h"
#include "filefixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestUploadRestart : public QObject
{
    Q_OBJECT

private slots:
    void killedDuringUploadResumesAfterRestart();

private:
    QStringList run(QProcess &child, const QStringList &args);
};

namespace {

// Reading consumes the output, so a line is returned once and callers have to collect the results.
// Empty pieces are dropped, such as the one split leaves after the last line break.
QStringList lines(QProcess &p)
{
    QStringList out;
    for (const QByteArray &l : p.readAllStandardOutput().split('\n')) {
        if (!l.isEmpty())
            out << QString::fromUtf8(l);
    }
    return out;
}

} // namespace

// The service is emulated inside the test process and the client runs as a child, so the client
// can be killed without taking the test along. What the client did is read from its standard
// output and from the emulator's request log.
void TestUploadRestart::killedDuringUploadResumesAfterRestart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    yemu::Options options;
    options.dataDir = dir.filePath(QStringLiteral("emulator"));
    options.accessTokenSecs = 86400;
    yemu::Emulator emulator(options);
    QVERIFY(emulator.start());
    QVERIFY(emulator.addAccount(QStringLiteral("alice"), QStringLiteral("pw")));
    const QString token = emulator.createAccessToken(QStringLiteral("alice"));

    const qint64 size = 8 * 1024 * 1024;
    // At 2000000 bytes a second the whole file takes about 4.2 seconds and these 3 MiB about 1.6,
    // which leaves some 2.6 seconds to kill the child in.
    const qint64 kept = 3 * 1024 * 1024; // sent before the kill
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((quint32(i) * 7919u) >> 5); // wraps, never overflows
    const QString root = dir.filePath(QStringLiteral("files"));
    QVERIFY(QDir().mkpath(root));
    const QString local = root + QStringLiteral("/big.bin");
    QVERIFY(testsupport::writeFile(local, bytes));
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : emulator.environmentLine(true).split(QLatin1Char(' '))) {
        // Each pair is cut at its first equals sign, so A=b=c gives the name A and the value b=c.
        // Values must not hold spaces, as the line is split on them.
        const int eq = pair.indexOf(QLatin1Char('='));
        env.insert(pair.left(eq), pair.mid(eq + 1));
    }
    // Both runs get the same folder, so the second one finds the stores that the killed one left.
    const QString appDir = dir.filePath(QStringLiteral("app"));
    // Slow enough (2 MB/s) to be killed in the middle of the body.
    const QStringList args{appDir, local, root, token, emulator.caCertificatePath(), QStringLiteral("2000000")};

    QProcess first;
    first.setProcessEnvironment(env);
    // Errors of the child go straight to the test's own output, which leaves standard output to
    // the lines parsed here.
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(YELVO_UPLOAD_CHILD), args);
    QVERIFY(first.waitForStarted(10000));
    // Killed once 3 MiB have gone out.
    QStringList before;
    // Adds the new output to before and returns the highest second field of the PROGRESS lines so
    // far, or 0 if there are none. The lines are kept because they are searched again after the
    // kill.
    auto sent = [&] {
        before << lines(first);
        qint64 most = 0;
        for (const QString &l : before) {
            if (l.startsWith(QLatin1String("PROGRESS ")))
                most = qMax(most, l.section(QLatin1Char(' '), 1, 1).toLongLong());
        }
        return most;
    };
    QTRY_VERIFY_WITH_TIMEOUT(sent() >= kept, 30000);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill(); // SIGKILL
    QVERIFY(first.waitForFinished(10000));
    // Fetches what was still in the pipe when the child died; a DONE line in there would mean the
    // upload had finished.
    before << lines(first);
    QVERIFY2(before.contains(QStringLiteral("QUEUE 0 0")), qPrintable(before.join('|')));
    QVERIFY(before.filter(QStringLiteral("DONE")).isEmpty());
    // The service keeps what reached it before the connection died.
    auto held = [&] {
        qint64 received = 0;
        emulator.withStore([&](yemu::Store &store) {
            for (const auto &u : store.uploadsBelow(QStringLiteral("alice"), QStringLiteral("/alice/Yelvo/Sync")))
                received = qMax(received, u.received);
        });
        return received;
    };
    QTRY_VERIFY_WITH_TIMEOUT(held() > 0, 15000);
    const qint64 resume = held();
    // Bytes sent need not have arrived, so the position may lie below 3 MiB. It is read once, and
    // the range and tail length expected below are worked out from it.
    QVERIFY(resume < size);
    auto uploadLogged = [&] {
        for (const auto &r : emulator.requests()) {
            if (r.endpoint == QLatin1String("upload"))
                return true;
        }
        return false;
    };
    // The interrupted request has to be in the log before the log is cleared. Logged later, it
    // would be counted with the second run and give two posts.
    QTRY_VERIFY_WITH_TIMEOUT(uploadLogged(), 10000);
    emulator.clearRequests();

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(YELVO_UPLOAD_CHILD), args);
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    const QStringList after = lines(second);
    // The killed run's stores are sound; the new ones are fresh and empty.
    QVERIFY2(after.contains(QStringLiteral("FOUND c ok")), qPrintable(after.join('|')));
    QVERIFY2(after.contains(QStringLiteral("FOUND u ok")), qPrintable(after.join('|')));
    QVERIFY(after.contains(QStringLiteral("QUEUE 0 0")));
    QVERIFY(after.contains(QStringLiteral("STORE c ok")));
    QVERIFY(after.contains(QStringLiteral("STORE u ok")));
    // Whole lines are compared, so the trailing space belongs to the match and nothing may follow
    // it.
    QVERIFY2(after.contains(QStringLiteral("DONE 0 ")), qPrintable(after.join('|')));

    // Only the tail went the second time.
    QList<yemu::LoggedRequest> posts;
    for (const auto &r : emulator.requests()) {
        if (r.endpoint == QLatin1String("upload"))
            posts << r;
    }
    QCOMPARE(posts.size(), 1);
    // Both ends of a byte range are inclusive, hence size - 1. Resuming at 3145728 would give
    // bytes=3145728-8388607, a tail of 5242880 bytes.
    QCOMPARE(posts.first().headers.value(QStringLiteral("range")),
             QStringLiteral("bytes=%1-%2").arg(resume).arg(size - 1));
    QCOMPARE(posts.first().received, size - resume);
    QVERIFY(posts.first().tls);
    // This stays empty if the file or its current version is missing, and the comparison then
    // fails. A match with the local checksum shows that the part kept from the first run and the
    // tail fit together.
    QString storedMd5;
    emulator.withStore([&](yemu::Store &store) {
        if (const auto node = store.node(QStringLiteral("/alice/Yelvo/Sync/big.bin")))
            storedMd5 = node->current() ? node->current()->md5 : QString();
    });
    QCOMPARE(storedMd5, md5);
}

QTEST_GUILESS_MAIN(TestUploadRestart)
#include "tst_uploadrestart.moc"
