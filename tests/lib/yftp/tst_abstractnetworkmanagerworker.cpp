/*
 * Runs a manager worker's reachability check with a faked answer and looks at when it sends, waits
 * or gives up. doWork() on the worker thread takes over a password that the test left under the
 * work mutex, calls checkConnection() and copies the outcome into atomics, which the test thread
 * polls. sendCheckRequest() counts each request and answers it with a FakeReply. A test that needs
 * a check changes the credentials before start(), because unchanged ones cause no request.
 */
#include "abstractnetworkmanagerworker.h"
#include "capturedlog.h"

#include <QNetworkReply>
#include <QtTest>

#include <atomic>

namespace {

constexpr int kFastTick = 5;

// --- the reachability check ----------------------------------------------------------

class FakeReply : public QNetworkReply
{
public:
    explicit FakeReply(bool fail)
    {
        setOpenMode(QIODevice::ReadOnly);
        if (fail)
            setError(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"));
        // Finishing waits for the event loop, because whoever asked for the reply can connect to
        // finished() only after the constructor has returned. The error is set before that, so a
        // slot on finished() already finds it.
        QTimer::singleShot(0, this, [this] {
            setFinished(true);
            emit finished();
        });
    }
    void abort() override {}

protected:
    // The reply has no body: -1 tells the reader that nothing will come.
    qint64 readData(char *, qint64) override { return -1; }
};

class CheckingWorker : public AbstractNetworkManagerWorker
{
public:
    CheckingWorker(const Yftp::Device &device, const QString &user = QStringLiteral("bob"))
        : AbstractNetworkManagerWorker(user, QStringLiteral("pw"), device)
    {
        setTickInterval(kFastTick);
        setCheckBaseUrl(QUrl(QStringLiteral("https://web.example.test")));
    }

    // Called on the test thread, so it only leaves the password behind; m_password itself changes
    // in doWork(). An empty password cannot be handed over this way, since empty means that
    // nothing is pending.
    void changeCredentials(const QString &password)
    {
        QMutexLocker lock(workMutex());
        pendingPassword = password;
    }

    // These four are atomic because one thread writes them while the other reads them without the
    // work mutex.
    std::atomic<bool> failChecks{true};
    std::atomic<int> sent{0};
    std::atomic<int> lastState{0};
    std::atomic<bool> verified{false};

protected:
    void doWork() override
    {
        {
            // The lock ends with this block, so changeCredentials() does not have to wait while a
            // check is running.
            QMutexLocker lock(workMutex());
            if (!pendingPassword.isEmpty()) {
                m_password = pendingPassword;
                pendingPassword.clear();
            }
        }
        checkConnection();
        lastState = checkState();
        verified = m_verifiedPassword == m_password;
    }
    bool isFinished() override { return true; }
    QNetworkReply *sendCheckRequest(const QNetworkRequest &) override
    {
        // Counted before failChecks is read, so a test that sees the new count may still be in
        // time to change the answer, or just too late.
        ++sent;
        return new FakeReply(failChecks);
    }

private:
    QString pendingPassword;
};

} // namespace

// The reachability check of a manager worker that talks to the file service.
class TestAbstractNetworkManagerWorker : public QObject
{
    Q_OBJECT

private slots:
    void checkRequestCarriesCredentials()
    {
        Yftp::Device laptop;
        laptop.name = QStringLiteral("laptop");
        CheckingWorker worker(laptop);
        QCOMPARE(worker.device().name, QStringLiteral("laptop"));
        const QNetworkRequest request = worker.checkRequest();
        QCOMPARE(request.url(), QUrl(QStringLiteral("https://web.example.test/yfs/bob")));
        QCOMPARE(request.rawHeader("Accept"), QByteArray("application/xml"));
        QCOMPARE(request.rawHeader("User-Agent"), QByteArray("Desktop_Client"));
        // Basic authentication: the Base64 form of "bob:pw", user and password joined by a colon.
        QCOMPARE(request.rawHeader("Authorization"), "Basic " + QByteArray("bob:pw").toBase64());

        // The user name is one path segment; "." and ".." would name another
        // path, and the password would go there.
        QCOMPARE(CheckingWorker(laptop, QStringLiteral("a/b?c")).checkRequest().url().toEncoded(),
                 QByteArray("https://web.example.test/yfs/a%2Fb%3Fc"));
        // An empty URL is how checkRequest() refuses a user name that cannot stand as one segment.
        for (const QString &user : {QStringLiteral("."), QStringLiteral(".."), QString()})
            QVERIFY2(CheckingWorker(laptop, user).checkRequest().url().isEmpty(), qPrintable(user));
    }

    void unchangedCredentialsSendNothing()
    {
        CheckingWorker worker(Yftp::Device{});
        worker.start();
        QTest::qWait(50);
        worker.stop(true);
        QCOMPARE(worker.sent.load(), 0);
        QCOMPARE(worker.lastState.load(), 0);
    }

    void checkNeverSendsThePasswordInTheClear()
    {
        CheckingWorker worker(Yftp::Device{});
        worker.setCheckBaseUrl(QUrl(QStringLiteral("http://web.example.test")));
        // Far longer than the 2000 ms wait below, so the quarantine cannot run out before the test
        // has seen it.
        worker.setQuarantineInterval(60000);
        worker.changeCredentials(QStringLiteral("new"));
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(worker.lastState.load(), int(AbstractNetworkManagerWorker::CheckQuarantined), 2000);
        worker.stop(true);
        QCOMPARE(worker.sent.load(), 0);
    }

    void failedCheckIsQuarantined()
    {
        CheckingWorker worker(Yftp::Device{});
        worker.setQuarantineInterval(800);
        worker.changeCredentials(QStringLiteral("new"));
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(worker.lastState.load(), int(AbstractNetworkManagerWorker::CheckQuarantined), 2000);
        QTest::qWait(100);
        QCOMPARE(worker.sent.load(), 1); // nothing sent while quarantined
        QTRY_COMPARE_WITH_TIMEOUT(worker.sent.load(), 2, 3000); // sent again afterwards
        // The second check may already have drawn a failing reply. Then a third one follows after
        // another quarantine of 800, which the 3000 ms wait below still covers.
        worker.failChecks = false;
        QTRY_VERIFY_WITH_TIMEOUT(worker.verified, 3000);
        // Whether two or three checks were needed depends on timing, so the count is compared with
        // itself and not with a fixed number.
        const int sent = worker.sent;
        QTest::qWait(50);
        QCOMPARE(worker.sent.load(), sent); // confirmed: no more checks
        QCOMPARE(worker.lastState.load(), 0);
        worker.stop(true);
    }

    // The check's timer and reply belong to the worker thread and end with
    // it; a quarantine outlives a restart and runs out again afterwards.
    void checkObjectsEndWithTheirThread()
    {
        CapturedLog log;
        auto *worker = new CheckingWorker(Yftp::Device{});
        worker->setQuarantineInterval(800);
        worker->changeCredentials(QStringLiteral("new"));
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(worker->lastState.load(), int(AbstractNetworkManagerWorker::CheckQuarantined), 2000);
        worker->stop(true);
        worker->start();
        QTest::qWait(100);
        // Still the one request from before the restart: a fresh thread does not start with a
        // fresh check.
        QCOMPARE(worker->sent.load(), 1);
        QCOMPARE(worker->lastState.load(), int(AbstractNetworkManagerWorker::CheckQuarantined));
        QTRY_COMPARE_WITH_TIMEOUT(worker->sent.load(), 2, 3000);
        worker->stop(true);
        // Deleted before the log is read, so that warnings from the destructor are caught too. Qt
        // writes "another thread" when a timer is stopped from a thread it does not belong to.
        delete worker;
        QVERIFY2(!log.contains("another thread"), qPrintable(log.lines().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestAbstractNetworkManagerWorker)
#include "tst_abstractnetworkmanagerworker.moc"
