/*
 * Drives the server search from end to end: a seeded account on an emulated service, a parser on
 * its own thread, and the tree model that shows the result. Tests that wait for an answer go
 * through run(), which starts a parser, spins the event loop until the parser and its thread are
 * destroyed, and returns what the signal carried. Account, emulator and network manager are shared
 * by the tests, so a test sets its own faults and token errors and cleanup() takes them away
 * again. The files stored once in initTestCase() give the paging test more than one page.
 */
#include "browserfixture.h"

#include "searchresultparser.h"
#include "treemodel.h"
#include "ynetworkaccessmanager.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QtTest>

using namespace browsertest;

namespace {

// What run() copies out of completedSearch. A false ok means a failed search only when arrived is
// true; with arrived false the signal never came and the defaults still stand.
struct Outcome
{
    QList<YWFile *> files;
    bool ok = false;
    QString message;
    bool arrived = false;
    bool gone = false; // the parser and its thread
};

} // namespace

// The server search: a parser on a thread of its own asks the emulator for
// a page of results; the answer becomes the tree's search node. However a
// parser ends, it and its thread are gone afterwards.
class TestSearchParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void searchBecomesTheSearchNode();
    void laterPageStartsWhereTheFirstEnded();
    void failuresEndWithOkFalse_data();
    void failuresEndWithOkFalse();
    void stoppedParserSaysNothingAndGoes_data();
    void stoppedParserSaysNothingAndGoes();
    void answerPastTheCapFails();
    void oneSearchNodeAtATime();

private:
    // Runs a parser to its end; checks that it and its thread are gone.
    Outcome run(const QString &query, int first = 0, int max = 100, treeItem *node = nullptr);

    SeededAccount m_account;
    std::unique_ptr<YNetworkAccessManager> m_network;
};

void TestSearchParser::initTestCase()
{
    QVERIFY(m_account.startSeeded());
    m_network = std::make_unique<YNetworkAccessManager>();
    // Many files named alike, for the pages.
    m_account.emulator().withStore([](yemu::Store &store) {
        yemu::Node node;
        QString md5, why;
        store.putBlob("same", &md5);
        // The number is padded to three digits, so pic000.txt to pic129.txt sort by name as they
        // do by number and the second page of 100 starts at pic100.txt. All 130 revisions share
        // the one blob stored above, whose four bytes are the size given here.
        for (int i = 0; i < 130; ++i)
            store.addRevision("alice", {"alice", "Phone", "Camera", QStringLiteral("pic%1.txt").arg(i, 3, 10, QChar('0'))},
                              md5, 4, kModified, kModified, &node, &why, "Phone");
    });
}

void TestSearchParser::cleanupTestCase()
{
    ImageLoader::releaseGlobal();
    m_network.reset();
    Yftp::stub::shutdown();
}

// Runs after every test function and every data row, also after a failed one, so a held token or a
// fault cannot reach the next search.
void TestSearchParser::cleanup()
{
    m_account.tokens.error = Error();
    m_account.tokens.hold = false;
    m_account.emulator().clearFaults();
    // Objects released with deleteLater are destroyed here and not in the middle of the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The connection names this as its context, so the lambda runs on the test's thread, delivered by
// the event loop that the wait below spins. That is why out needs no lock, and why blocking here
// without an event loop would never see the answer.
Outcome TestSearchParser::run(const QString &query, int first, int max, treeItem *node)
{
    Outcome out;
    auto *parser = new searchResultParser;
    parser->query = query;
    parser->first = first;
    parser->max = max;
    parser->searchNode = node;
    QPointer<searchResultParser> watched(parser);
    connect(parser, &searchResultParser::completedSearch, this,
            [&out](QList<YWFile *> files, bool ok, QString message) {
                out.files = files;
                out.ok = ok;
                out.message = message;
                out.arrived = true;
            });
    QPointer<QThread> thread(searchResultParser::start(parser));
    // Without a thread of its own there is nothing to wait for. The outcome goes back with arrived
    // and gone both false, so a caller that checks them fails.
    if (!thread || thread == QThread::currentThread()) {
        qWarning("the parser runs on no thread of its own");
        return out;
    }
    (void)QTest::qWaitFor([&] { return out.arrived && !watched && !thread; }, 20000);
    // The result of the wait is dropped because this line repeats the check: if the 20 seconds ran
    // out with the parser or its thread alive, gone is false.
    out.gone = !watched && !thread;
    return out;
}

void TestSearchParser::searchBecomesTheSearchNode()
{
    // The service's answer read the way the parser reads it.
    const QList<YWFile *> direct =
        searchResultParser::readAnswer(m_account.raw("/alice", {{"search", "JPG"}, {"first", "0"}, {"max", "100"}}));
    QCOMPARE(direct.size(), 3);
    // readAnswer hands out plain heap pointers, which the test has to free itself.
    qDeleteAll(direct);
    // The request made by raw() must not count, since exactly one request is expected from run()
    // below.
    m_account.emulator().clearRequests();
    const Outcome out = run("JPG");
    QVERIFY(out.arrived && out.gone);
    QVERIFY2(out.ok, qPrintable(out.message));
    // After a success the message carries the query; after a failure it carries the error text.
    QCOMPARE(out.message, QStringLiteral("JPG"));
    QStringList paths;
    for (const YWFile *f : out.files)
        paths << f->path + '/' + f->name;
    // The upper-case query finds names ending in .jpg, so case does not matter, and the order is
    // ascending by path, in line with asc=true in the request.
    QCOMPARE(paths, (QStringList{"/alice/Office PC/Documents/broken.jpg", "/alice/Office PC/Documents/photo.jpg",
                                 "/alice/Phone/Camera/beach.jpg"}));
    const QList<yemu::LoggedRequest> requests = m_account.emulator().requests();
    QCOMPARE(requests.size(), 1);
    for (const char *item : {"search=JPG", "first=0", "max=100", "asc=true"})
        QVERIFY2(requests.first().query.contains(item), qPrintable(requests.first().query));

    treeModel model(m_network.get(), m_account.list("/alice"));
    QAbstractItemModelTester tester(&model);
    ywModelFilterProxy list(ywModelFilterProxy::BrowserList);
    list.setSourceModel(&model);
    QAbstractItemModelTester listTester(&list);
    const int row = model.insertSearch(out.files, "JPG");
    QCOMPARE(row, 5); // after the devices and the roots
    const QModelIndex node = model.index(row, 0);
    treeItem *item = model.getItem(node);
    QVERIFY(item->isSearchNode());
    QCOMPARE(model.rowCount(node), 3);
    QCOMPARE(item->title(), QStringLiteral("Found 3 files for \"JPG\""));
    QCOMPARE(node.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QVERIFY(list.flags(list.mapFromSource(node)) & Qt::ItemIsUserCheckable);
    treeItem *photo = item->child(1);
    QVERIFY(photo->isSearchResult());
    // The tree's rootPath has no leading slash, unlike the path of the YWFile it came from. Child
    // 1 is the photo, second in the order checked above.
    QCOMPARE(photo->rootPath(), QStringLiteral("alice/Office PC/Documents/photo.jpg"));
    QCOMPARE(photo->md5(), m_account.md5s.value("Office PC/Documents/photo.jpg"));

    // Unchecking the node removes the search.
    QSignalSpy removed(&model, &treeModel::removedSearch);
    // The uncheck goes in through the proxy, as a view would send it, and must reach the source
    // model: the sixth top row goes and five are left.
    QVERIFY(list.setData(list.mapFromSource(node), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model.rowCount(), 5);
    QVERIFY(model.searches().isEmpty());
}

// Searches for 130 files in pages of 100. Asking an item for its decoration stands in for a view
// painting it, and the node answers with searchMorePlease when the item is near the end of a full
// page.
void TestSearchParser::laterPageStartsWhereTheFirstEnded()
{
    treeModel model(m_network.get(), m_account.list("/alice"));
    QAbstractItemModelTester tester(&model);
    Outcome first = run("pic");
    QVERIFY(first.ok);
    QCOMPARE(first.files.size(), 100);
    const int row = model.insertSearch(first.files, "pic");
    treeItem *node = model.getItem(model.index(row, 0));
    QSignalSpy more(node, &treeItem::searchMorePlease);

    // A view near the end of a full page asks for more, outside its paint.
    model.index(94, 0, model.index(row, 0)).data(Qt::DecorationRole);
    // A signal sent from within data() would be counted already. It has to wait for the event
    // loop, because changing the model during a paint would disturb the view.
    QCOMPARE(more.size(), 0);
    QTRY_VERIFY(more.size() >= 1);
    more.clear();
    model.index(50, 0, model.index(row, 0)).data(Qt::DecorationRole);
    // One pass of the event loop gives a request that was put off its chance to arrive, so the
    // zero below means that row 50 asked for nothing.
    QTest::qWait(0);
    QCOMPARE(more.size(), 0);

    m_account.emulator().clearRequests();
    // The number of children is the offset of the next page: 100 rows are there, so the request
    // carries first=100 and 130 - 100 = 30 files come back.
    Outcome second = run("pic", node->childCount(), 100, node);
    QVERIFY(second.ok && second.gone);
    QVERIFY(m_account.emulator().requests().first().query.contains("first=100"));
    QCOMPARE(second.files.size(), 30);
    QCOMPARE(second.files.first()->name, QStringLiteral("pic100.txt"));
    model.appendSearchResults(node, second.files);
    QCOMPARE(node->childCount(), 130);
    // Not a full page: no further one.
    model.index(125, 0, model.index(row, 0)).data(Qt::DecorationRole);
    // Row 125 is as close to the end of 130 as row 94 was to the end of 100, but the last page
    // brought only 30 of the 100 asked for.
    QTest::qWait(0);
    QCOMPARE(more.size(), 0);
}

void TestSearchParser::failuresEndWithOkFalse_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("no token") << 0;
    QTest::newRow("service error") << 1;
    QTest::newRow("connection dropped") << 2;
}

void TestSearchParser::failuresEndWithOkFalse()
{
    QFETCH(int, kind);
    if (kind == 0)
        m_account.tokens.error = Error(Error::AuthenticationError, QStringLiteral("sign in again"));
    // Kind 1 answers with status 500 and kind 2 drops the connection. For kind 0 the fault is
    // built but not installed, so the token error alone ends the search and its text must come
    // through unchanged.
    yemu::Fault fault;
    fault.pathPattern = QStringLiteral("^/yfs/alice$");
    fault.kind = kind == 1 ? yemu::Fault::Status : yemu::Fault::DropConnection;
    fault.status = 500;
    if (kind != 0)
        m_account.emulator().addFault(fault);
    const Outcome out = run("photo");
    QVERIFY(out.arrived);
    QVERIFY(out.gone);
    QVERIFY(!out.ok);
    QVERIFY(!out.message.isEmpty());
    if (kind == 0)
        QCOMPARE(out.message, QStringLiteral("sign in again"));
    QVERIFY(out.files.isEmpty());
}

void TestSearchParser::stoppedParserSaysNothingAndGoes_data()
{
    QTest::addColumn<bool>("whileTokenPending");
    QTest::newRow("while the token is awaited") << true;
    QTest::newRow("while the request runs") << false;
}

// Stops a parser at two points and expects it to go without a signal. The delay of three seconds
// keeps the request open while the stop arrives; a held token keeps the request from starting at
// all.
void TestSearchParser::stoppedParserSaysNothingAndGoes()
{
    QFETCH(bool, whileTokenPending);
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/yfs/alice$");
    slow.delayMs = 3000;
    m_account.emulator().addFault(slow);
    m_account.tokens.hold = whileTokenPending;
    // Taken before the start, so that tokens asked for by earlier tests do not end the wait below
    // too soon.
    const int asked = m_account.tokens.askCount();
    auto *parser = new searchResultParser;
    parser->query = QStringLiteral("photo");
    QPointer<searchResultParser> watched(parser);
    bool said = false;
    connect(parser, &searchResultParser::completedSearch, this, [&said] { said = true; });
    QPointer<QThread> thread(searchResultParser::start(parser));
    // Once the token was asked for, its answer is queued on the parser's
    // thread before the stop.
    QTRY_VERIFY_WITH_TIMEOUT(m_account.tokens.askCount() > asked, 20000);
    // Queued, so the stop runs on the parser's own thread. In the held case it is posted before
    // release(), so the parser meets the stop before the token.
    QMetaObject::invokeMethod(parser, &searchResultParser::stoprightnow, Qt::QueuedConnection);
    if (whileTokenPending)
        m_account.tokens.release();
    QTRY_VERIFY_WITH_TIMEOUT(!watched && !thread, 20000);
    // A signal sent just before the parser was destroyed could still be waiting in this thread's
    // queue; it is delivered here, before said is read.
    QCoreApplication::processEvents();
    QVERIFY(!said);
}

void TestSearchParser::answerPastTheCapFails()
{
    // A rewrite that blows every file element up past the cap.
    yemu::Fault big;
    big.kind = yemu::Fault::Rewrite;
    big.pathPattern = QStringLiteral("^/yfs/alice$");
    big.find = QStringLiteral("<files>");
    // The padding alone is ten bytes over the cap, so the answer is too large whatever the rest of
    // it measures.
    big.replace = QStringLiteral("<files><pad>%1</pad>").arg(QString(searchResultParser::MaxAnswerBytes + 10, 'x'));
    m_account.emulator().addFault(big);
    const Outcome out = run("photo");
    QVERIFY(out.arrived && out.gone);
    QVERIFY(!out.ok);
    QVERIFY2(out.message.contains("larger"), qPrintable(out.message));
}

void TestSearchParser::oneSearchNodeAtATime()
{
    treeModel model(m_network.get(), m_account.list("/alice"));
    QAbstractItemModelTester tester(&model);
    // Adds a search with a single made-up file and returns the row of its node, without asking the
    // service.
    const auto node = [&model](const QString &query) {
        auto *file = new YWFile;
        file->name = query + ".txt";
        file->path = "/alice/Phone";
        return model.insertSearch({file}, query);
    };
    QCOMPARE(node("a"), 5);
    // The search for b takes the place of the one for a, so the row is 5 again and the count stays
    // at five fixed rows plus one.
    QCOMPARE(node("b"), 5);
    QCOMPARE(model.rowCount(), 6);
    QCOMPARE(model.searches(), QStringList{"b"});
    QCOMPARE(node("a"), 5);
    QCOMPARE(model.rowCount(), 6);
    QCOMPARE(model.getItem(model.index(5, 0))->searchText(), QStringLiteral("a"));
    // The same query again replaces its node in place.
    QCOMPARE(node("a"), 5);
    QCOMPARE(model.rowCount(), 6);
    QCOMPARE(model.searches(), QStringList{"a"});
}

QTEST_MAIN(TestSearchParser)
#include "tst_searchparser.moc"
