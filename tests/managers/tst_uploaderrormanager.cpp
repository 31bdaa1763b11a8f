// The upload error manager fed with upload ends as the engine reports them:
// what it records, when it asks for rescans (the 600 s and 30 s rules, user
// retries, the capacity retry, the write lock) and the counts it pushes.

#include "managerbus.h"

#include "clock.h"
#include "uploaddata.h"
#include "uploaderrormanager.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The tests hand finished uploads and bus messages to an upload error manager and read its
// reactions from signals, from its getters and from the messages a listening peer has recorded.
// Most failures go in through fail(), which builds the request with upload() and ids(). Time comes
// from a scoped clock that runs ten times as fast as real time and can be pushed forward, so waits
// of many minutes pass in under a second. Reactions to a direct call or a bus message are compared
// at once, while periodic retries and pushed counts need the event loop and are waited for.
std::shared_ptr<yupl::uploadrequest> upload(const QString &path, int tag, const QVariantMap &extra)
{
    auto data = std::make_shared<yupl::uploaddata>();
    data->localpath = path;
    data->remotepath = QStringLiteral("/r") + path;
    data->tag = tag;
    data->extraData = extra;
    return std::make_shared<yupl::uploadrequest>(data);
}

// The manager finds the file and its parent folder under these two keys of extraData. A failure
// that lacks either key is not recorded, as the "no id" and "no parent" rows show.
QVariantMap ids(int id, int parent)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("parent"), parent}};
}

} // namespace

class TestUploadErrorManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordsOnlyBackupFailures_data();
    void recordsOnlyBackupFailures();
    void failingAgainUpdatesAndSuccessClears();
    void periodicRetryWaitsForQuietCodeAndSpacesFolders();
    void fullLocalDiskIsRetriedSoon();
    void rescanRequestGroupsFolders();
    void userRetryIgnoresTheWaitingRule();
    void capacityErrorsWaitForTheCapacityRetry();
    void writeLockedErrorsWaitForTheLockToGo();
    void scannerFindingsResolveErrors();
    void stoppedFolderForgetsItsErrors();
    void countsArePushedAtMostOnceASecond();

private:
    void fail(int id, int parent, int code, int mountpoint = 3, const QString &path = QString());
    // Both helpers return everything the peer has recorded since init(), not just what is new.
    // Tests therefore compare totals, such as 1 and then 3, or note the size before a step.
    QList<Seen> rescans() const { return m_peer->seen(Message::UploadError, UploadErrorManagerMessage::RescanRequests); }
    QList<Seen> pushes() const { return m_peer->seen(Message::UploadError, UploadErrorManagerMessage::ErrorCounts); }

    // init() makes the clock first and cleanup() drops it last, so the manager spends its whole
    // life on the test's time.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<UploadErrorManager> m_manager;
    // This peer sends nothing. It joins the bus as the Downloader so that the manager's rescan
    // requests and counts have a receiver that rescans() and pushes() can ask.
    std::unique_ptr<BusPeer> m_peer;
    std::unique_ptr<BusPeer> m_scan;
    std::unique_ptr<BusPeer> m_exceptions;
    std::unique_ptr<BusPeer> m_mountpoints;
};

void TestUploadErrorManager::init()
{
    // With the factor 10, 100 ms of real waiting count as 1 s for the manager. advance() adds to
    // that, in milliseconds of the manager's time.
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    m_manager = std::make_unique<UploadErrorManager>();
    m_peer = std::make_unique<BusPeer>(Message::Downloader);
    m_scan = std::make_unique<BusPeer>(Message::ScanManager);
    m_exceptions = std::make_unique<BusPeer>(Message::ExceptionManager);
    m_mountpoints = std::make_unique<BusPeer>(Message::MountpointMessage);
    // The peers are on the bus before the manager starts, so the listener is there for whatever
    // the manager sends from start() on.
    connectAll({m_manager.get(), m_peer.get(), m_scan.get(), m_exceptions.get(), m_mountpoints.get()});
    m_manager->start();
}

void TestUploadErrorManager::cleanup()
{
    // The manager is stopped and destroyed before its peers, so it does not outlive the objects it
    // is connected to.
    m_manager->stop(true);
    m_manager.reset();
    m_peer.reset();
    m_scan.reset();
    m_exceptions.reset();
    m_mountpoints.reset();
    m_clock.reset();
}

// The mountpoint travels as the tag of the upload, which is where the manager takes it from.
// Without a path, id 1 becomes /home/a/f1, the path the tests use again when they report on the
// same file later.
void TestUploadErrorManager::fail(int id, int parent, int code, int mountpoint, const QString &path)
{
    const QString p = path.isEmpty() ? QStringLiteral("/home/a/f%1").arg(id) : path;
    m_manager->onUploadFinished(upload(p, mountpoint, ids(id, parent)), Error(code, QStringLiteral("boom")));
}

void TestUploadErrorManager::recordsOnlyBackupFailures_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<QVariantMap>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("recorded");
    // This row meets every condition: a tag that names a mountpoint, both ids and an error that
    // counts. Each row below breaks just one of them, so a wrong result points to the condition
    // that failed.
    QTest::newRow("backup failure") << 3 << ids(1, 2) << int(Error::ConnectionError) << true;
    QTest::newRow("no parent") << 3 << QVariantMap{{QStringLiteral("id"), 1}} << int(Error::ConnectionError) << false;
    QTest::newRow("no id") << 3 << QVariantMap{{QStringLiteral("parent"), 1}} << int(Error::ConnectionError) << false;
    QTest::newRow("not a backup upload") << -1 << ids(1, 2) << int(Error::ConnectionError) << false;
    QTest::newRow("cancelled") << 3 << ids(1, 2) << int(Error::Cancelled) << false;
    QTest::newRow("file gone") << 3 << ids(1, 2) << int(Error::DoesNotExist) << false;
}

void TestUploadErrorManager::recordsOnlyBackupFailures()
{
    QFETCH(int, tag);
    QFETCH(QVariantMap, extra);
    QFETCH(int, code);
    QFETCH(bool, recorded);
    QSignalSpy added(m_manager.get(), &UploadErrorManager::addedError);
    m_manager->onUploadFinished(upload(QStringLiteral("/home/a/x"), tag, extra), Error(code, QStringLiteral("e")));
    QCOMPARE(added.count(), recorded ? 1 : 0);
    // For the row with tag -1 this asks for the count of mountpoint -1, which must be 0 too.
    QCOMPARE(m_manager->errorCount(tag), recorded ? 1 : 0);
    if (recorded) {
        // The signal carries the whole record: id and parent come from extraData, the mountpoint
        // from the tag and the path from the local path of the upload.
        const auto e = added.first().first().value<UploadErrorManager::UploadError>();
        QCOMPARE(e.id, 1);
        QCOMPARE(e.parent, 2);
        QCOMPARE(e.mountpoint, 3);
        QCOMPARE(e.path, QStringLiteral("/home/a/x"));
        QCOMPARE(e.attempts, 1);
        // A first failure has state 0. The later tests see 1 after a repeated failure and 2 once
        // the scanner reports the file as found again.
        QCOMPARE(e.state, 0);
        QCOMPARE(e.error.code(), code);
    }
}

void TestUploadErrorManager::failingAgainUpdatesAndSuccessClears()
{
    QSignalSpy added(m_manager.get(), &UploadErrorManager::addedError);
    QSignalSpy updated(m_manager.get(), &UploadErrorManager::updatedError);
    QSignalSpy cleared(m_manager.get(), &UploadErrorManager::clearedError);
    fail(1, 10, Error::ConnectionError);
    fail(1, 10, Error::Timeout); // the stored error keeps the first failure
    fail(2, 10, Error::ConnectionError);
    // Three failures of two files give two records and one update, so addedError counts files and
    // not failed attempts.
    QCOMPARE(added.count(), 2);
    QCOMPARE(updated.count(), 1);
    const auto again = updated.first().first().value<UploadErrorManager::UploadError>();
    QCOMPARE(again.attempts, 2);
    QCOMPARE(again.state, 1);
    QCOMPARE(again.error.code(), int(Error::ConnectionError));
    // A push may come later than the failures it counts, so the event loop runs here until one has
    // arrived.
    QTRY_VERIFY_WITH_TIMEOUT(!pushes().isEmpty(), 5000);
    QCOMPARE(pushes().last().errorCounts.value(3), 2);

    m_manager->onUploadFinished(upload(QStringLiteral("/home/a/f1"), 3, ids(1, 10)), Error());
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(cleared.first().first().toInt(), 1);
    // The last push so far still says 2. Only a push made after this point can show the drop to 1,
    // so the test waits for the total to grow before it reads the count.
    const int before = pushes().size();
    QTRY_VERIFY_WITH_TIMEOUT(pushes().size() > before, 5000);
    QCOMPARE(pushes().last().errorCounts.value(3), 1);
    // A success of a file that never failed changes nothing.
    m_manager->onUploadFinished(upload(QStringLiteral("/home/a/f9"), 3, ids(9, 10)), Error());
    QCOMPARE(cleared.count(), 1);
}

void TestUploadErrorManager::periodicRetryWaitsForQuietCodeAndSpacesFolders()
{
    fail(1, 10, Error::ConnectionError);
    // Within 600 s of the last error of the code, no retry.
    m_clock->clock().advance(590 * 1000);
    // 700 ms are 7 s at this clock, which makes 590 + 7 = 597 s since the error, just short of the
    // limit.
    QTest::qWait(700); // more than one check at this clock
    QCOMPARE(rescans().size(), 0);
    // A new error of the code starts the wait again.
    fail(2, 11, Error::ConnectionError);
    // The second file is now about 597 s old and the first about 1194 s. There is still no
    // request, because the wait runs from the last error of the code and not from each file's own
    // failure.
    m_clock->clock().advance(590 * 1000);
    QTest::qWait(700);
    QCOMPARE(rescans().size(), 0);
    // This takes the time since the last error to about 617 s, past the limit of 600 s.
    m_clock->clock().advance(20 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(rescans().size(), 1, 5000);
    // Both files share the code, so they become due together, and their parents 10 and 11 go out
    // in one message for mountpoint 3.
    QCOMPARE(rescans().first().scanRequests.value(3), (QSet<int>{10, 11}));
    // The folder is asked again only after 30 s, and only for files that
    // are not being uploaded again.
    QTest::qWait(1000); // 10 s at this clock
    QCOMPARE(rescans().size(), 1);
    // With the 10 s already waited, about 40 s have passed since the first request, more than the
    // 30 s between two requests for a folder.
    m_clock->clock().advance(30 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(rescans().size(), 2, 5000);
}

void TestUploadErrorManager::fullLocalDiskIsRetriedSoon()
{
    // The upload queue could not store the files: the client's disk was full.
    fail(1, 10, Error::NoSpaceOnDevice);
    fail(2, 11, Error::NoSpaceOnDevice);
    m_clock->clock().advance(20 * 1000);
    // 20 s pushed forward and 7 s of waiting make 27 s since the errors, which is still too early.
    QTest::qWait(700);
    QCOMPARE(rescans().size(), 0);
    // Well before the 600 s of a per-file error, once the disk error has not come for a while.
    m_clock->clock().advance(20 * 1000);
    // The time since the errors is now at least 47 s, enough for this code, while a
    // ConnectionError would have to wait for more than ten times as long.
    QTRY_COMPARE_WITH_TIMEOUT(rescans().size(), 1, 5000);
    QCOMPARE(rescans().first().scanRequests.value(3), (QSet<int>{10, 11}));
}

void TestUploadErrorManager::rescanRequestGroupsFolders()
{
    fail(1, 10, Error::ConnectionError);
    fail(2, 10, Error::ConnectionError);
    fail(3, 20, Error::ConnectionError);
    fail(4, 30, Error::ConnectionError, 5);
    // The request goes out within the call, so nothing has to be waited for. Files 1 and 2 share
    // parent 10 and give one entry, file 3 adds parent 20, and the error in mountpoint 5 is left
    // out.
    m_manager->retryRequested(3);
    QCOMPARE(rescans().size(), 1);
    QCOMPARE(rescans().first().scanRequests.size(), 1);
    QCOMPARE(rescans().first().scanRequests.value(3), (QSet<int>{10, 20}));
    // -1 means all mountpoints: 3 and 5 get a message each, which takes the total from 1 to 3.
    // Mountpoint 3 is asked again at once, so the 30 s between periodic requests do not bind this
    // call.
    m_manager->retryRequested(-1);
    QCOMPARE(rescans().size(), 3);
    // One message per folder, in no particular order.
    QSet<int> folders;
    // mid(1) skips the first request, which was checked above.
    for (const Seen &s : rescans().mid(1)) {
        QCOMPARE(s.scanRequests.size(), 1);
        folders << s.scanRequests.keys().first();
        if (s.scanRequests.contains(5))
            QCOMPARE(s.scanRequests.value(5), QSet<int>{30});
    }
    QCOMPARE(folders, (QSet<int>{3, 5}));
}

void TestUploadErrorManager::userRetryIgnoresTheWaitingRule()
{
    fail(1, 10, Error::ConnectionError);
    // A file that the scanner is uploading again is left alone.
    m_scan->send(foundMessage(3, {finding("/home/a/f1", 1, ScanManagerMessage::Updated, 3, 1, 10)}));
    m_manager->retryRequested(3);
    QCOMPARE(rescans().size(), 0);
    // The new upload fails as well, so the file is no longer under way and can be asked for again.
    // The clock has not been pushed forward, which shows that a user's retry does not wait for the
    // 600 s.
    fail(1, 10, Error::ConnectionError);
    m_manager->retryRequested(3);
    QCOMPARE(rescans().size(), 1);
    // An unknown folder is only logged.
    m_manager->retryRequested(42);
    QCOMPARE(rescans().size(), 1);
}

void TestUploadErrorManager::capacityErrorsWaitForTheCapacityRetry()
{
    fail(1, 10, Error::CapacityError);
    // An hour is six times the usual wait, so it is the error code that holds this file back and
    // not the time.
    m_clock->clock().advance(3600 * 1000);
    QTest::qWait(700);
    QCOMPARE(rescans().size(), 0);
    // Space came free: the capacity retry selects them.
    m_manager->retry_requested([](Error::ErrorType c) { return c == Error::CapacityError; });
    // The predicate sees just the error code. A code it accepts is retried within the call,
    // without a wait.
    QCOMPARE(rescans().size(), 1);
    QCOMPARE(rescans().first().scanRequests.value(3), QSet<int>{10});
    // A predicate that selects nothing retries nothing that is not due.
    m_manager->retry_requested([](Error::ErrorType) { return false; });
    QCOMPARE(rescans().size(), 1);
    // A retry by the user takes in capacity errors too, although the periodic check leaves them
    // alone.
    m_manager->retryRequested(-1);
    QCOMPARE(rescans().size(), 2);
}

void TestUploadErrorManager::writeLockedErrorsWaitForTheLockToGo()
{
    // The lock is announced before the upload fails, so the manager knows of it when the error
    // comes in.
    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountLocked,
                                                   Error(Error::WriteExpireLock, QStringLiteral("expired"))));
    fail(1, 10, Error::WriteExpireLock);
    // 700 s are past the limit and the call below is a user's retry for all mountpoints. Either
    // would bring a rescan for an ordinary error, so the lock must be what stops it.
    m_clock->clock().advance(700 * 1000);
    m_manager->retryRequested(-1);
    QCOMPARE(rescans().size(), 0);
    // The lock goes: every folder gets a retry pass under the waiting rule.
    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountState, Error()));
    // The account state without an error ends the lock. The error is more than 600 s old by now,
    // so the pass finds it due and asks for the rescan within the send. Without the advance above
    // it would still have to wait.
    QCOMPARE(rescans().size(), 1);
    QCOMPARE(rescans().first().scanRequests.value(3), QSet<int>{10});
}

void TestUploadErrorManager::scannerFindingsResolveErrors()
{
    QSignalSpy cleared(m_manager.get(), &UploadErrorManager::clearedError);
    QSignalSpy updated(m_manager.get(), &UploadErrorManager::updatedError);
    fail(1, 10, Error::ConnectionError, 3, QStringLiteral("/home/a/d/x"));
    fail(2, 10, Error::ConnectionError, 3, QStringLiteral("/home/a/d/sub/y"));
    fail(3, 11, Error::ConnectionError, 3, QStringLiteral("/home/a/dd/z")); // a namesake, not below /home/a/d
    fail(4, 11, Error::ConnectionError, 3, QStringLiteral("/home/a/w"));
    // The scanner has found file 4 again, so its upload is on the way. That changes the state of
    // the error but does not clear it, since the new upload may fail as well.
    m_scan->send(foundMessage(3, {finding("/home/a/w", 1, ScanManagerMessage::Added, 3, 4, 11)}));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.first().first().value<UploadErrorManager::UploadError>().state, 2);
    // The removed folder has id 99, which no stored error carries, so the match has to go by path.
    // /home/a/d takes /home/a/d/x and /home/a/d/sub/y with it. /home/a/dd/z begins with the same
    // letters and must stay, so a plain prefix test without the slash would be wrong.
    m_scan->send(foundMessage(3, {finding("/home/a/d", 2, ScanManagerMessage::Removed, 3, 99, 1)}));
    QCOMPARE(cleared.count(), 2);
    QCOMPARE(m_manager->errorCount(3), 2);
    // An error goes when its file is removed, even one already marked as being uploaded again. Of
    // the four errors the one for /home/a/dd/z is left.
    m_scan->send(foundMessage(3, {finding("/home/a/w", 1, ScanManagerMessage::Removed, 3, 4, 11)}));
    QCOMPARE(cleared.count(), 3);
    QCOMPARE(m_manager->errors(3).first().path, QStringLiteral("/home/a/dd/z"));
}

void TestUploadErrorManager::stoppedFolderForgetsItsErrors()
{
    QSignalSpy cleared(m_manager.get(), &UploadErrorManager::clearedError);
    fail(1, 10, Error::ConnectionError, 3);
    fail(2, 10, Error::ConnectionError, 3);
    // This error has the same parent 10 as the other two but lies in mountpoint 4. It must survive
    // the stop, so errors have to be dropped by mountpoint and not by parent.
    fail(3, 10, Error::ConnectionError, 4);
    m_mountpoints->send(new MountpointMessage(MountpointMessage::Stop, 3));
    QCOMPARE(cleared.count(), 2);
    QCOMPARE(m_manager->errorCount(3), 0);
    QCOMPARE(m_manager->errorCount(4), 1);
    // Errors that come and go in quick succession still lead to at least one push.
    QTRY_VERIFY_WITH_TIMEOUT(!pushes().isEmpty(), 5000);
}

void TestUploadErrorManager::countsArePushedAtMostOnceASecond()
{
    // The stopwatch comes from the same clock module as the scoped clock, so the limit below is
    // counted in the manager's seconds and not in real ones.
    yclock::Stopwatch elapsed;
    elapsed.start();
    for (int i = 0; i < 20; ++i) {
        fail(i + 1, 10, Error::ConnectionError);
        QTest::qWait(10); // about 100 ms at this clock
    }
    QTRY_VERIFY_WITH_TIMEOUT(!pushes().isEmpty(), 5000);
    // The limit may hold a push back but must not lose the last state, so the final push has to
    // show all 20 errors.
    QTRY_COMPARE_WITH_TIMEOUT(pushes().last().errorCounts.value(3), 20, 5000);
    // One push per second of nominal time at most, never one per error.
    const qint64 seconds = elapsed.elapsed() / 1000;
    // The division rounds down, and the extra one allows for a push right at the start: after 4.9
    // s the value is 4, and up to 5 pushes pass.
    QVERIFY2(pushes().size() <= seconds + 1, qPrintable(QStringLiteral("%1 pushes in %2 s").arg(pushes().size()).arg(seconds)));
    // The bound above grows with the time spent waiting and could reach 20 on a slow machine. This
    // check still holds then that errors share pushes.
    QVERIFY(pushes().size() < 20);
}

// The tests need an event loop but no windows, so a core application is enough. The include below
// is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUploadErrorManager)
#include "tst_uploaderrormanager.moc"
