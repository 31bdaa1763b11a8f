// Renames of names on the service through the file-service client, against
// the emulator: "mv" and "mvDir", conflict names for a taken target, a missing
// source tried three times, and the bound on conflict names.

#include "../../lib/yftp/emulatorclient.h"

#include "capturedlog.h"
#include "clock.h"
#include "remotetransformer.h"
#include "tokenstore.h"
#include "transformindex.h"
#include "ywsettings.h"

using namespace transforms;

namespace {

// The answers a rename's callback got.
struct Answers
{
    // One entry per call of the callback, so the size tells how often an answer came and not
    // merely what the last one was.
    QList<Error> errors;
    std::function<void(Error)> callback()
    {
        // The lambda holds a pointer to this object. An Answers must therefore stay where it is,
        // and stay alive, until the last answer has come; a copy would not receive what the
        // callback adds.
        return [this](Error err) { errors << err; };
    }
};

} // namespace

class TestRemoteTransformer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    // Qt Test runs the slots in the order they are declared here. This one has to stay first: it
    // needs the real clock and leaves the fast one behind for the tests after it.
    void folderRenameTakesThePlaceOfQueuedRenamesBelowIt();
    void renamesReachTheService_data();
    void renamesReachTheService();
    void takenTargetIsRetriedUnderTheNextConflictName();
    void conflictNamesAreBounded();
    void missingSourceIsTriedThreeTimes();
    void renameDoneMeanwhileCountsAsDone();

private:
    yemu::Emulator &emu() { return m_client.emulator(); }
    QString sync(const QString &rest) const { return QStringLiteral("/alice/Yelvo/Sync/") + rest; }
    // Callers pass a path relative to the sync folder, such as "C/x?.txt", which is later looked
    // up as sync("C/x?.txt"), or the full path. The change is made as another device, so it does
    // not pass through the transformer.
    bool put(const QString &path)
    {
        QString why;
        const bool ok = emu().changeAsDevice({"alice", "Phone", "put", path, QString(), QByteArray("content")}, &why);
        if (!ok)
            qWarning("put %s: %s", qPrintable(path), qPrintable(why));
        return ok;
    }
    // A name whose entry is marked deleted counts as gone. The flag starts as true, so a lookup
    // that leaves it unset gives false too.
    bool there(const QString &path)
    {
        bool deleted = true;
        return m_client.exists(path, &deleted) && !deleted;
    }
    // The values of the rename fields the service received for the source.
    QStringList renamesOf(const QString &source);

    EmulatorClient m_client;
    // Empty until the first test ends, then kept to the end of the run, so the later tests share
    // one fast clock.
    std::unique_ptr<yclock::ScopedClock> m_clock;
};

void TestRemoteTransformer::initTestCase()
{
    qRegisterMetaType<transform_ptr>("transforms::transform_ptr");
    // The tests run on a clock where 30 seconds pass in 30 ms; the
    // emulator's tokens live on it too.
    yemu::Options options;
    // Ten years are 315,360,000 seconds, which still fits a 32-bit int. At a thousandfold speed
    // that is about three and a half days of real time, so no token runs out during the tests.
    options.accessTokenSecs = 10 * 365 * 24 * 3600;
    QVERIFY(m_client.start(false, options));
    // The URL is read from the running emulator, so this has to follow start().
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, emu().httpUrl().toString());
    TokenStore::create([] { return QStringLiteral("alice"); });
    Yftp::stub::initialize();
}

void TestRemoteTransformer::cleanupTestCase()
{
    // Null if the first test failed before its last line; the reset does nothing then.
    m_clock.reset();
    Yftp::stub::shutdown();
}

void TestRemoteTransformer::init()
{
    // The emulator is shared by the tests. A fault left over from one would refuse the renames of
    // the next, and old requests would spoil the counts taken with renamesOf().
    emu().clearFaults();
    emu().clearRequests();
}

QStringList TestRemoteTransformer::renamesOf(const QString &source)
{
    QStringList out;
    for (const yemu::LoggedRequest &r : emu().requests()) {
        // Compares the end of the request path, which names the source. The query carries the
        // field and the target, for example "mv=" followed by the full new path.
        if (r.method == QLatin1String("POST") && r.path.endsWith(source))
            out << r.query;
    }
    return out;
}

void TestRemoteTransformer::folderRenameTakesThePlaceOfQueuedRenamesBelowIt()
{
    // Runs first, on the real clock: nothing is sent for 30 seconds.
    const auto transformer = remotetransformer::instance();
    QCOMPARE(remotetransformer::instance(), transformer);
    // The file lies in the folder renamed below; the other one lies beside that folder and must
    // keep its place in the queue.
    const transform_ptr file = detect(sync("Q/F?/a.txt"));
    const transform_ptr other = detect(sync("Q/b?.txt"));
    const transform_ptr folder = detect(sync("Q/F?"));
    push_remote(file, nullptr);
    push_remote(other, nullptr);
    QVERIFY(transformer->isTimerActive());
    push_remote(folder, nullptr);
    std::vector<transform_ptr> queued;
    for (const auto &item : transformer->queued())
        queued.push_back(item->transform);
    // The rename of a.txt is gone, because its path no longer holds once the folder has its new
    // name. The folder is queued at the end and does not take over the position of the entry it
    // replaces.
    QCOMPARE(queued, (std::vector<transform_ptr>{other, folder}));
    QVERIFY(transformer->queued().back()->sequence > transformer->queued().front()->sequence);

    // From here on 30 seconds pass in 30 ms.
    m_clock = std::make_unique<yclock::ScopedClock>(1000.0);
}

void TestRemoteTransformer::renamesReachTheService_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("field");
    QTest::newRow("file") << false << "mv";
    QTest::newRow("folder") << true << "mvDir";
}

void TestRemoteTransformer::renamesReachTheService()
{
    QFETCH(bool, folder);
    QFETCH(QString, field);
    // The field is part of the folder name, giving "Rmv" and "RmvDir", so the two rows do not meet
    // on the shared emulator.
    const QString bad = sync(QString("R%1/a:b").arg(field));
    QVERIFY(put(folder ? bad + "/inner.txt" : bad));
    const transform_ptr t = detect(bad);
    QCOMPARE(t->action(), int(RemoveInvalidWindowsChars));
    // The path exists on the service and not on this disk, so the test states the kind itself. The
    // flag decides between "mv" and "mvDir".
    t->setFolder(folder);
    Answers answers;
    push_remote(t, answers.callback());
    QTRY_COMPARE_WITH_TIMEOUT(answers.errors.size(), 1, 20000);
    QCOMPARE(answers.errors.first().code(), 0);
    const QString good = sync(QString("R%1/a_b").arg(field));
    QVERIFY(there(folder ? good + "/inner.txt" : good));
    QVERIFY(!there(bad));
    // Exactly one request, with the full target path as its value.
    QCOMPARE(renamesOf(bad), QStringList{field + "=" + good});
}

void TestRemoteTransformer::takenTargetIsRetriedUnderTheNextConflictName()
{
    QVERIFY(put("C/x?.txt"));
    QVERIFY(put("C/x_.txt"));
    QVERIFY(put("C/x_(Conflicted).txt"));
    const transform_ptr t = detect(sync("C/x?.txt"));
    Answers answers;
    CapturedLog log;
    push_remote(t, answers.callback());
    QTRY_COMPARE_WITH_TIMEOUT(answers.errors.size(), 1, 20000);
    QCOMPARE(answers.errors.first().code(), 0);
    // The transformer writes the name it settled on back into the transform. A repair on disk
    // differs: there the target stays as detected and the result carries the final name.
    QCOMPARE(t->target(), sync("C/x_(Conflicted 1).txt"));
    QVERIFY(there(sync("C/x_(Conflicted 1).txt")));
    QVERIFY(!there(sync("C/x?.txt")));
    // One try each for "x_.txt", "x_(Conflicted).txt" and "x_(Conflicted 1).txt". The first two
    // are taken, hence two resolutions in the log.
    QCOMPARE(renamesOf(sync("C/x?.txt")).size(), 3);
    QCOMPARE(log.count("Attempting conflict name resolution"), 2);
    // The names that were taken are left alone.
    QVERIFY(there(sync("C/x_.txt")) && there(sync("C/x_(Conflicted).txt")));
}

void TestRemoteTransformer::conflictNamesAreBounded()
{
    QVERIFY(put("B/y?.txt"));
    // Answers each rename of this source with a conflict, whatever the target. It is limited to
    // POST so that the lookups made by there() still get through.
    yemu::Fault fault = yemu::Fault::withStatus("/Sync/B/y", 409);
    fault.method = "POST";
    emu().addFault(fault);
    const transform_ptr t = detect(sync("B/y?.txt"));
    Answers answers;
    CapturedLog log;
    push_remote(t, answers.callback());
    QTRY_COMPARE_WITH_TIMEOUT(answers.errors.size(), 1, 30000);
    QVERIFY(answers.errors.first().message().contains("Constraint violation"));
    // The plain name comes first, then the conflict names. With a bound of 20 that makes 21
    // requests; the conflict names run from "(Conflicted)" over "(Conflicted 1)" to "(Conflicted
    // 19)", which is the target left at the end.
    QCOMPARE(renamesOf(sync("B/y?.txt")).size(), remotetransformer::MaxConflictNames + 1);
    QVERIFY(log.contains("Giving up transform after 20 conflict names"));
    QCOMPARE(t->target(), sync("B/y_(Conflicted 19).txt"));
    QVERIFY(there(sync("B/y?.txt")));
}

void TestRemoteTransformer::missingSourceIsTriedThreeTimes()
{
    QVERIFY(put("M/z?.txt"));
    yemu::Fault fault = yemu::Fault::withStatus("/Sync/M/z", 404);
    fault.method = "POST";
    emu().addFault(fault);
    const transform_ptr t = detect(sync("M/z?.txt"));
    Answers answers;
    CapturedLog log;
    push_remote(t, answers.callback());
    // A missing source is reported on each attempt, so three answers come. Conflicts are
    // different: the callback hears of them once, at the end.
    QTRY_COMPARE_WITH_TIMEOUT(answers.errors.size(), 3, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Giving up transform after 3 attempts : RemoveInvalidWindowsChars " + sync("M/z?.txt")), 20000);
    for (const Error &err : answers.errors)
        QCOMPARE(err.code(), int(Error::DoesNotExist));
    // Nothing more is sent for it.
    QTest::qWait(300);
    // The 300 ms just waited are 300 seconds on the fast clock, ten times the transformer's delay,
    // so a fourth attempt would have shown by now.
    QCOMPARE(answers.errors.size(), 3);
    QCOMPARE(renamesOf(sync("M/z?.txt")).size(), 3);
    QCOMPARE(log.lines().filter("Giving up transform after").filter("/M/z?.txt").size(), 1);
}

void TestRemoteTransformer::renameDoneMeanwhileCountsAsDone()
{
    // Another device made the rename before ours arrived.
    QVERIFY(put("D/w_.txt"));
    // This source was not put on the service; the target alone exists there. That pair is taken as
    // a finished rename, while a missing source without the target, as in the test before, is an
    // error.
    const transform_ptr t = detect(sync("D/w?.txt"));
    Answers answers;
    CapturedLog log;
    push_remote(t, answers.callback());
    QTRY_COMPARE_WITH_TIMEOUT(answers.errors.size(), 1, 20000);
    QCOMPARE(answers.errors.first().code(), 0);
    QTest::qWait(300);
    QCOMPARE(answers.errors.size(), 1);
    QVERIFY(log.lines().filter("Giving up").filter("/D/w?.txt").isEmpty());
}

QTEST_GUILESS_MAIN(TestRemoteTransformer)
#include "tst_remotetransformer.moc"
