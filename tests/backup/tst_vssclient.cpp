// Shadow copies: the include list, the helper's answers, and the client with
// its requester against a fake helper on loopback.

#include "clock.h"
#include "fakevsshelper.h"
#include "fileio.h"
#include "vssclient.h"
#include "vssincludes.h"
#include "vssprotocol.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace YVss;

namespace {

// Helpers on consecutive ports base, base + 1, ...; false when none could be had.
bool startHelpers(std::vector<std::unique_ptr<FakeVssHelper>> &helpers, int count, int *base,
                  const std::function<void(int, FakeVssHelper &)> &configure)
{
    // A port in the range may be taken by another program, so a whole run of ports is tried up to
    // 50 times, each time from a new random base.
    for (int tries = 0; tries < 50; ++tries) {
        // Destroys the helpers of the failed round before new ones are started, so they do not
        // pile up over the tries.
        helpers.clear();
        *base = 30000 + int(QRandomGenerator::global()->bounded(20000));
        // The first port that cannot be had ends the inner loop, because the helpers are needed on
        // consecutive ports. With base 31000 and count 3 they must get 31000, 31001 and 31002.
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            auto h = std::make_unique<FakeVssHelper>();
            // Configured before start(), so a helper already behaves as the test wants when the
            // first client reaches it.
            configure(i, *h);
            ok = h->start(*base + i);
            helpers.push_back(std::move(h));
        }
        if (ok)
            return true;
    }
    return false;
}

std::shared_ptr<CopyRequest> completed(QSignalSpy &spy, int timeoutMs = 20000)
{
    // The signal may have come already. wait() waits for a further one, so calling it then would
    // use up the whole timeout.
    if (spy.isEmpty())
        spy.wait(timeoutMs);
    if (spy.isEmpty())
        return nullptr;
    // The entry is taken out of the spy, so the next call with the same spy gives the next
    // request. The shared pointer keeps the request alive after the signal's arguments are gone.
    // The result is null when nothing came in time, which is why callers check it first.
    return spy.takeFirst().at(0).value<std::shared_ptr<CopyRequest>>();
}

} // namespace

// The tests share one temporary directory: the source file in it is made once, while the copies go
// to its subdirectory "private", which is emptied after every test. Most of them follow one
// pattern: start helpers, point a client at their ports, request a copy, let completed() run the
// event loop, then compare what the client reports with what the helpers saw.
class TestVssClient : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Path of the 5000 byte file that most tests ask a copy of; its size is what a finished copy
    // is measured against.
    QString source;

    // Both ends of the port range belong to it, so base, base means a single port. It has to be
    // called before the first request, which already needs the range and the place for the copies.
    void setUpClient(Client &client, int first, int last)
    {
        client.requester()->setPortRange(first, last);
        const QString base = dir.path() + QStringLiteral("/private");
        QDir().mkpath(base);
        // Leaves access to the owner alone, whatever the umask of the test run is.
        QFile::setPermissions(base, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The list has this one place in it, so whatever a client leaves behind shows up in
        // leftovers(). base is captured by value because the function is called after this method
        // has returned.
        client.setTempCandidates([base] { return QStringList{base}; });
    }

    // Names of whatever lies in the private directory. Hidden entries are not listed, and a
    // directory that does not exist gives an empty list.
    QStringList leftovers() const { return QDir(dir.path() + QStringLiteral("/private")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        source = dir.path() + QStringLiteral("/mail.pst");
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file is closed, and so written out, when f goes out of scope at the end of this
        // method.
        f.write(QByteArray(5000, 'x'));
    }

    // Qt Test calls this after each test function and each data row, also after a failed one, so a
    // copy left by one row cannot spoil leftovers() in the next. setUpClient() makes the directory
    // again.
    void cleanup() { QDir(dir.path() + QStringLiteral("/private")).removeRecursively(); }

    void includeList()
    {
        const QString path = dir.path() + QStringLiteral("/vss_includes");
        // The set belongs to the process and not to an object, so the test starts from the
        // defaults and puts them back at the end.
        vss_set_includes(vss_default_includes());
        vss_load_includes(path); // missing: the current set is written
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        f.close();
        // A comma follows each entry, the last one too, so the nine commas counted below stand for
        // nine entries.
        QVERIFY(text.endsWith(','));
        QCOMPARE(vss_parse_includes(text), vss_default_includes());
        QCOMPARE(text.count(','), 9);

        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // One text with every special case: the repeated pst counts once, the empty entry between
        // two commas is dropped, and the blank before log is kept as part of the entry.
        f.write("pst,pst,,db, log");
        f.close();
        vss_load_includes(path);
        QCOMPARE(vss_includes(), (QSet<QString>{QStringLiteral("pst"), QStringLiteral("db"), QStringLiteral(" log")}));
        QVERIFY(vss_is_included(QStringLiteral("pst")));
        // The comparison is by exact case; a caller that wants PST to match has to lower the case
        // itself.
        QVERIFY(!vss_is_included(QStringLiteral("PST")));
        // The set holds " log" with its blank, so plain "log" is not found.
        QVERIFY(!vss_is_included(QStringLiteral("log")));
        vss_set_includes(vss_default_includes());
    }

    void statusFrames_data()
    {
        QTest::addColumn<QList<QByteArray>>("frames");
        QTest::addColumn<int>("state");
        // Builds the frame list from plain literals to keep the rows short.
        auto l = [](std::initializer_list<const char *> words) {
            QList<QByteArray> out;
            for (const char *w : words)
                out.append(QByteArray(w));
            return out;
        };
        QTest::newRow("success") << l({"MSG_HELLOWORK_RESPONSE_SUCCESS"}) << int(Copied);
        QTest::newRow("partial") << l({"MSG_HELLOWORK_RESPONSE_PARTIAL_SUCCESS"}) << int(PartlyCopied);
        QTest::newRow("location") << l({"MSG_HELLOWORK_RESPONSE_INVALID_COPYLOCATION"}) << int(InvalidLocation);
        QTest::newRow("nofiles") << l({"MSG_HELLOWORK_RESPONSE_NOFILESTOCOPY"}) << int(NothingToCopy);
        QTest::newRow("fail") << l({"MSG_HELLOWORK_RESPONSE_FAIL"}) << int(CopyFailed);
        QTest::newRow("vssfail") << l({"MSG_HELLOWORK_RESPONSE_VSSFAIL"}) << int(ShadowCopyFailed);
        // This answer is not a final one. Alone it leaves the reader without a result; in the next
        // row the success after it decides.
        QTest::newRow("initialfail alone") << l({"MSG_HELLOWORK_RESPONSE_INITIALFAIL"}) << int(NoResult);
        QTest::newRow("initialfail then success")
            << l({"MSG_HELLOWORK_RESPONSE_INITIALFAIL", "MSG_HELLOWORK_RESPONSE_SUCCESS"}) << int(Copied);
        // Here reading ends at the first frame: the success that follows no longer changes the
        // outcome.
        QTest::newRow("unknown error stops") << l({"MSG_UNKNOWN_ERROR", "MSG_HELLOWORK_RESPONSE_SUCCESS"}) << int(BadAnswer);
        // The other way round a success does not end the reading, so a strange frame after it
        // still spoils the answer.
        QTest::newRow("other text") << l({"MSG_HELLOWORK_RESPONSE_SUCCESS", "hello"}) << int(BadAnswer);
        QTest::newRow("empty frame") << QList<QByteArray>{QByteArray()} << int(BadAnswer);
    }

    void statusFrames()
    {
        QFETCH(QList<QByteArray>, frames);
        QFETCH(int, state);
        QCOMPARE(readStatusFrames(frames), state);
    }

    void protocolTexts()
    {
        // The lengths are fixed by the helper at the other end, so a changed text must fail here
        // and not first in a real exchange. Identity counts 11 bytes because its closing zero byte
        // is sent as well.
        QCOMPARE(Identity.size(), 11);
        QCOMPARE(Identity.at(10), '\0');
        QCOMPARE(Greeting.size(), 29);
        QCOMPARE(Answer.size(), 34);
        QCOMPARE(WorkHeader.size(), 28);
        // The target comes first, then the source, with "?" between the fields and a closing 0.
        QCOMPARE(workBody(QStringLiteral("/t/f"), QStringLiteral("/h/a.pst")), WorkHeader + "?/t/f?/h/a.pst?0");
        // A "?" inside a path would shift the fields, so there is no body for such a path. The
        // client refuses it before queuing, as the bad path test below shows.
        QVERIFY(workBody(QStringLiteral("/t/f"), QStringLiteral("/h/what?.pst")).isEmpty());
    }

    void listenerTable_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QList<uint>>("owners");
        // The rest of a row in the form of Linux's /proc/net/tcp: the remote address, state 0A for
        // listening, and further on the uid, here 1000.
        const QByteArray tail = " 00000000:00000000 0A 00000000:00000000 00:00000000 00000000  1000        0 12345 1";
        // The kernel prints the address as a hexadecimal word, on a little endian machine with the
        // bytes reversed, so loopback reads 0100007F. The port is in plain order: AE16 is 44566.
        QTest::newRow("loopback") << ("   0: 0100007F:AE16" + tail) << QList<uint>{1000};
        // A listener on any address can be reached over loopback too, so its owner counts.
        QTest::newRow("any address") << ("   0: 00000000:AE16" + tail) << QList<uint>{1000};
        QTest::newRow("other address") << ("   0: 0101A8C0:AE16" + tail) << QList<uint>{};
        QTest::newRow("other port") << ("   0: 0100007F:AE17" + tail) << QList<uint>{};
        // Address, port and uid would fit, but state 01 is an established connection and not a
        // listener.
        QTest::newRow("not listening")
            << QByteArray("   0: 0100007F:AE16 0100007F:1234 01 00000000:00000000 00:00000000 00000000  1000 0 1 1")
            << QList<uint>{};
        QTest::newRow("v6 any") << ("   0: 00000000000000000000000000000000:AE16" + tail) << QList<uint>{1000};
        // The row ends before the uid column. It has to be passed over, not read beyond its end.
        QTest::newRow("short line") << QByteArray("   0: 0100007F:AE16 00") << QList<uint>{};
    }

    void listenerTable()
    {
        QFETCH(QByteArray, line);
        QFETCH(QList<uint>, owners);
        // The heading is part of the table as the kernel gives it, so the parser has to get past
        // it as well.
        const QByteArray table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                                 + line + "\n";
        QCOMPARE(listenerOwners(table, 0xAE16), owners);
    }

    // Discovery walks the range past a wrong greeting and a silent listener
    // to the helper, whose copy is then checked and handed over.
    void discoveryAndCopy()
    {
        yclock::ScopedClock clock(20);
        std::vector<std::unique_ptr<FakeVssHelper>> helpers;
        int base = 0;
        // The first helper greets wrongly, the second stays silent and the third answers, so the
        // client has to pass two different obstacles in port order.
        QVERIFY(startHelpers(helpers, 3, &base, [](int i, FakeVssHelper &h) {
            h.hello = i == 0 ? FakeVssHelper::WrongHello : i == 1 ? FakeVssHelper::SilentHello : FakeVssHelper::AnswerHello;
        }));
        Client client;
        // The range has one more port at each end where none of these helpers listens, so unused
        // ports have to be passed too.
        setUpClient(client, base - 1, base + 3);
        QSignalSpy spy(&client, &Client::requestCompleted);
        const auto [err, id] = client.requestCopy(QFileInfo(source));
        QVERIFY(!err.isError());
        QCOMPARE(id, 2);
        // The first request for this source is still open, so a second one is refused at once.
        // After completion the same source is accepted again, as the end of this test shows.
        QCOMPARE(client.requestCopy(QFileInfo(source)).first.code(), int(Error::AlreadyExists));
        const auto req = completed(spy);
        QVERIFY(req);
        QVERIFY2(!req->error.isError(), qPrintable(req->error.message()));
        // attempts counts failures, not tries: a copy that works the first time has 0, one that is
        // given up has 4.
        QCOMPARE(req->attempts, 0);
        // Each of the two wrong ports was greeted once and then left behind.
        QCOMPARE(helpers[0]->hellos(), 1);
        QCOMPARE(helpers[1]->hellos(), 1);
        QCOMPARE(helpers[2]->workBodies().size(), 1);
        QCOMPARE(helpers[2]->workBodies().first(), workBody(req->tempLocation, source));
        QCOMPARE(helpers[2]->lastIdentity(), Identity);
        // The requester remembers the port that answered. This is what lets the second request
        // below skip the first two helpers.
        QCOMPARE(client.requester()->port(), base + 2);
        QVERIFY(req->result.startsWith(dir.path() + QStringLiteral("/private/vsscopy-")));
        QCOMPARE(QFileInfo(req->result).size(), QFileInfo(source).size());
        // The mask 0x0077 covers the group bits (0x0070) and the bits of others (0x0007) in Qt's
        // permission flags; none of them may be set on the copy.
        QCOMPARE(QFile(req->tempLocation).permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(client.openCount(), 0);
        // After a successful request the receiver has to remove the copy. Nothing may remain in
        // the private directory afterwards, neither the file nor anything made around it.
        vss_remove_copy(req->result);
        QVERIFY(leftovers().isEmpty());

        // The next request starts where the helper answered.
        QSignalSpy spy2(&client, &Client::requestCompleted);
        client.requestCopy(QFileInfo(source));
        QVERIFY(completed(spy2));
        // Still 1 after two requests: the search did not begin again at the start of the range.
        QCOMPARE(helpers[0]->hellos(), 1);
        QCOMPARE(helpers[2]->workBodies().size(), 2);
    }

    // Every outcome but a good copy is retried after 1000 ms and given up at
    // the fourth failure, without a copy left behind.
    void failures_data()
    {
        QTest::addColumn<QList<QByteArray>>("status");
        QTest::addColumn<int>("hello");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<bool>("otherUser");
        // For rows where the helper reports success and the failure has to come from somewhere
        // else: the greeting, the size of the copy or the owner of the port.
        const QList<QByteArray> ok{"MSG_HELLOWORK_RESPONSE_SUCCESS"};
        QTest::newRow("partial") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_PARTIAL_SUCCESS"} << 0 << QByteArray() << false;
        QTest::newRow("location") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_INVALID_COPYLOCATION"} << 0 << QByteArray() << false;
        QTest::newRow("nofiles") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_NOFILESTOCOPY"} << 0 << QByteArray() << false;
        QTest::newRow("fail") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_FAIL"} << 0 << QByteArray() << false;
        QTest::newRow("vssfail") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_VSSFAIL"} << 0 << QByteArray() << false;
        QTest::newRow("initialfail") << QList<QByteArray>{"MSG_HELLOWORK_RESPONSE_INITIALFAIL"} << 0 << QByteArray() << false;
        QTest::newRow("unknown") << QList<QByteArray>{"MSG_UNKNOWN_ERROR"} << 0 << QByteArray() << false;
        QTest::newRow("garbage") << QList<QByteArray>{"OK"} << 0 << QByteArray() << false;
        // An empty list means that the helper takes the work but sends no status. The test
        // shortens the work timeout for this row.
        QTest::newRow("no final answer") << QList<QByteArray>{} << 0 << QByteArray() << false;
        QTest::newRow("silent helper") << ok << int(FakeVssHelper::SilentHello) << QByteArray() << false;
        QTest::newRow("wrong greeting") << ok << int(FakeVssHelper::WrongHello) << QByteArray() << false;
        // The helper adds these four bytes to its copy, so 5004 bytes arrive for a source of 5000.
        QTest::newRow("copy of wrong size") << ok << 0 << QByteArray("more") << false;
        QTest::newRow("listener of another user") << ok << 0 << QByteArray() << true;
    }

    void failures()
    {
        QFETCH(QList<QByteArray>, status);
        QFETCH(int, hello);
        QFETCH(QByteArray, extra);
        QFETCH(bool, otherUser);
        // The helper's time to answer is scaled only where the test is about it: a silent helper.
        yclock::ScopedClock clock(100, hello == int(FakeVssHelper::SilentHello) ? yclock::Limits::Scaled
                                                                                : yclock::Limits::Real);
        std::vector<std::unique_ptr<FakeVssHelper>> helpers;
        int base = 0;
        QVERIFY(startHelpers(helpers, 1, &base, [&](int, FakeVssHelper &h) {
            h.status = status;
            h.hello = FakeVssHelper::Hello(hello);
            h.extraBytes = extra;
        }));
        Client client;
        setUpClient(client, base, base);
        if (status.isEmpty())
            client.requester()->setWorkTimeout(300); // the final answer that never comes
        // The helper really runs as this user, so the check is asked about the next uid instead.
        // That makes the listener look foreign without needing a second account.
        if (otherUser)
            client.requester()->setListenerCheck([](quint16 port) { return listenerBelongsTo(port, geteuid() + 1); });
        else
            QVERIFY(listenerBelongsTo(quint16(base), geteuid()));
        QSignalSpy spy(&client, &Client::requestCompleted);
        // Taken from the same clock that the client waits on, so the comparison with RetryDelayMs
        // holds even though the clock is scaled.
        const qint64 t0 = yclock::steadyMs();
        QVERIFY(!client.requestCopy(QFileInfo(source)).first.isError());
        const auto req = completed(spy, 60000);
        QVERIFY(req);
        // A copy of the wrong size has a message of its own that names the size found; the other
        // rows end with the general one.
        if (extra.isEmpty())
            QCOMPARE(req->error.message(), QStringLiteral("Vss copy error"));
        else
            QVERIFY2(req->error.message().startsWith(QLatin1String("The shadow copy has 5004 bytes")),
                     qPrintable(req->error.message()));
        QCOMPARE(req->attempts, 4);
        // Four failures have three waits between them, so with a delay of 1000 ms at least 3000 ms
        // must have passed.
        QVERIFY(yclock::steadyMs() - t0 >= 3 * Client::RetryDelayMs);
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char(','))));
        // Work is sent after a good greeting, so a silent, wrong or foreign helper gets none. Any
        // other row gets one order for each of the four attempts.
        if (otherUser || hello != 0)
            QCOMPARE(helpers[0]->workBodies().size(), 0);
        else
            QCOMPARE(helpers[0]->workBodies().size(), 4);
        // The owner of the port is checked before anything is sent, so a foreign listener does not
        // even see a greeting.
        if (otherUser)
            QCOMPARE(helpers[0]->hellos(), 0);
    }

    // A helper run by another user of the machine is never talked to.
    void helperOfAnotherUser()
    {
        // Switching to another uid takes root, so the test is skipped in an ordinary run; the
        // foreign listener row of failures() covers the same rule there.
        if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv to run the helper as another user");
        QProcess other;
        other.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                QStringLiteral("--clear-groups"), QStringLiteral(YELVO_FAKE_VSS_HELPER)});
        QVERIFY(other.waitForStarted(10000));
        // The helper prints its port once it is ready. Waiting for that line also makes sure that
        // it listens before the client looks for it.
        QTRY_VERIFY_WITH_TIMEOUT(other.canReadLine(), 10000);
        const QByteArray first = other.readLine().trimmed();
        QVERIFY2(first.startsWith("port "), first.constData());
        // Skips the five characters of "port "; a text that is not a number gives 0 and fails the
        // next check.
        const int port = first.mid(5).toInt();
        QVERIFY(port > 0);
        // Confirms the precondition with the real table of the system: the port belongs to uid
        // 65534. Here the client keeps its own listener check.
        QCOMPARE(localListenerOwners(quint16(port)), QList<uint>{65534});

        yclock::ScopedClock clock(100);
        Client client;
        setUpClient(client, port, port);
        QSignalSpy spy(&client, &Client::requestCompleted);
        client.requestCopy(QFileInfo(source));
        const auto req = completed(spy);
        QVERIFY(req);
        QCOMPARE(req->error.message(), QStringLiteral("Vss copy error"));
        // The end of its input tells the helper to finish, and it then prints how many greetings
        // it got.
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(10000));
        QCOMPARE(other.readAll().trimmed(), QByteArray("hellos 0"));
    }

    void noHelperOutOfSpaceAndBadPaths()
    {
        yclock::ScopedClock clock(1000, yclock::Limits::Scaled); // no helper ever answers
        Client client;
        setUpClient(client, 1, 3); // nothing of ours listens there
        QSignalSpy spy(&client, &Client::requestCompleted);
        client.requestCopy(QFileInfo(source));
        auto req = completed(spy);
        QVERIFY(req);
        QCOMPARE(req->error.message(), QStringLiteral("Vss copy error"));

        // A file system that reports as free just the spare room. The client wants more than that,
        // so the equal case already counts as full.
        auto fs = std::make_shared<yfs::FaultyFileSystem>();
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpFreeSpace;
        rule.freeSpace = Client::SpareBytes; // not more than the spare room
        fs->addRule(rule);
        client.setFileSystem(fs);
        client.requestCopy(QFileInfo(source));
        req = completed(spy);
        QVERIFY(req);
        QCOMPARE(req->error.message(), QStringLiteral("Out of space"));
        // Lack of space is retried like any other failure and given up at the fourth.
        QCOMPARE(req->attempts, 4);

        // ZeroMQ refuses the endpoint: the request ends as without a helper.
        Client broken;
        // Ports end at 65535, so no endpoint can be made from these numbers.
        setUpClient(broken, 70000, 70001);
        // Without this the request could already end at the owner check and ZeroMQ would not be
        // asked at all.
        broken.requester()->setListenerCheck([](quint16) { return true; });
        QSignalSpy brokenSpy(&broken, &Client::requestCompleted);
        broken.requestCopy(QFileInfo(source));
        req = completed(brokenSpy);
        QVERIFY(req);
        QCOMPARE(req->error.message(), QStringLiteral("Vss copy error"));

        // The file does not have to exist: the "?" in the name is reason enough to refuse it at
        // once with InvalidRequest.
        const QString odd = dir.path() + QStringLiteral("/what?.pst");
        QCOMPARE(client.requestCopy(QFileInfo(odd)).first.code(), int(Error::InvalidRequest));
        // Given up and refused requests both leave nothing open behind them.
        QCOMPARE(client.openCount(), 0);
    }

    // One request runs at a time; the newest waiting one goes next.
    void newestWaitingRunsFirst()
    {
        yclock::ScopedClock clock(20);
        std::vector<std::unique_ptr<FakeVssHelper>> helpers;
        int base = 0;
        QVERIFY(startHelpers(helpers, 1, &base, [](int, FakeVssHelper &) {}));
        Client client;
        setUpClient(client, base, base);
        QStringList files;
        // Three different sources are needed, since a second request for a source that is still
        // open would be refused.
        for (const char *name : {"a.db", "b.db", "c.db"}) {
            files << dir.path() + QLatin1Char('/') + QLatin1String(name);
            QFile f(files.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(name);
        }
        QSignalSpy spy(&client, &Client::requestCompleted);
        for (const QString &f : files)
            client.requestCopy(QFileInfo(f));
        // The first request has started and the other two wait. This is checked before the event
        // loop runs again, so none can have finished yet.
        QCOMPARE(client.waitingCount(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 3, 20000);
        QStringList order;
        for (const auto &args : spy) {
            auto r = args.at(0).value<std::shared_ptr<CopyRequest>>();
            order << QFileInfo(r->source).fileName();
            vss_remove_copy(r->result);
        }
        // a.db was already running when the others came. Of the two waiting, c.db is newer and
        // goes before b.db.
        QCOMPARE(order, (QStringList{"a.db", "c.db", "b.db"}));
    }
};

QTEST_GUILESS_MAIN(TestVssClient)
#include "tst_vssclient.moc"
