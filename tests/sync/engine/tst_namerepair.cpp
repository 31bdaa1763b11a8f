// Names the service cannot carry, made in a real sync folder and seen by the
// real inotify watcher: the sync manager repairs them on disk before they
// become sync events, and only the repaired names reach the service emulator.

#include "downloadwiring.h"
#include "syncfixture.h"

#include "capturedlog.h"
#include "emulator.h"
#include "filefixtures.h"
#include "filesystem.h"
#include "store.h"
#include "selectiveindex.h"
#include "transformindex.h"
#include "yconfirmstateevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QUrlQuery>
#include <QtTest>

#include <cerrno>
#include <functional>

using namespace YSync;
using namespace syncfixture;
using testsupport::writeFile;

class TestNameRepair : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void badNamesAreRepairedBeforeTheyGoUp();
    void folderRenamedToABadNameGoesAlongOnTheService();
    void repairWaitingInAFolderFollowsItsRenameToABadName();
    void folderRenamedInAFolderRepairedMeanwhileGoesUp();
    void fileRenamedInANewFolderWithABadNameGoesUp();
    void remoteBadNamesAreRenamedOnTheService();
    void repairsThatLeaveTheirFolderAreNotMade();
    void decomposedNameOfATakenOneGoesUpBesideIt();
    void repairMadeByARetryIsLookedAtAtOnce();

private:
    bool startAndSettle(SyncFolder &folder);
    bool waitIdle(int ms = 60000);
    // Hands the manager a change of a path of the sync folder (and its new
    // path, for a move), as the intake would.
    void report(const SyncFolder &folder, int type, const QString &path, bool isDir, const QString &to = QString());

    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
};

void TestNameRepair::init()
{
    reconciliationLog().clear();
    g_emulator->clearFaults();
    // What an earlier test left in the sync area would come down at start.
    QVERIFY(clearSyncArea());
    transforms::index::instance()->remove(QStringLiteral("/"));
}

void TestNameRepair::cleanup()
{
    QVERIFY(stopWired(m_manager, m_downloads));
}

bool TestNameRepair::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

void TestNameRepair::decomposedNameOfATakenOneGoesUpBesideIt()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QString composed = QStringLiteral("Caf\u00e9.txt");
    const QString decomposed = QStringLiteral("Cafe\u0301.txt");
    const QByteArray synced = content(1200, 11);
    QVERIFY(writeFile(folder.path(composed), synced));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(composed), md5(synced), 60000);
    QVERIFY(waitIdle());
    // The same name in the other Unicode form, with other content: it cannot
    // take the composed name, which is taken, so it goes up beside it.
    const QByteArray other = content(1300, 12);
    QVERIFY(writeFile(folder.path(decomposed), other));
    QTRY_VERIFY_WITH_TIMEOUT(serviceTree().values().contains(md5(other)), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(composed), md5(synced));
    QCOMPARE(testsupport::readFile(folder.path(composed)), synced);
}

namespace {

// Renames as the disk does, except that a rename of the named entry, once
// armed, returns only when `until` holds (events are handled meanwhile):
// the watcher's report of it is taken in first, and the repair is done
// after it.
class HeldRename : public yfs::FaultyFileSystem
{
public:
    explicit HeldRename(QString name) : m_name(std::move(name)) {}
    Error renameBelow(const QString &root, const QString &from, const QString &to, bool replace) override
    {
        const Error err = yfs::FaultyFileSystem::renameBelow(root, from, to, replace);
        if (!err.isError() && from.endsWith(m_name) && until) {
            const std::function<bool()> condition = std::exchange(until, {});
            if (!QTest::qWaitFor(condition, 30000))
                heldTooLong = true;
        }
        return err;
    }
    std::function<bool()> until;
    // The held rename gave up waiting: the repair ran before the report.
    bool heldTooLong = false;

private:
    const QString m_name;
};

} // namespace

// A repair the disk refused at first is made by a retry, after the
// watcher reported its rename: what it renamed goes up at once, with no
// other change of the user's to carry it.
void TestNameRepair::repairMadeByARetryIsLookedAtAtOnce()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    auto disk = std::make_shared<HeldRename>(QStringLiteral("/a:b.txt"));
    yfs::FaultyFileSystem::Rule busy;
    busy.op = yfs::FaultyFileSystem::OpRename;
    busy.pathContains = QStringLiteral("a:b.txt");
    busy.err = EBUSY;
    disk->addRule(busy);
    FileSystem::ScopedBackend backend(disk);
    CapturedLog log;
    const QByteArray bytes = content(1500, 21);
    QVERIFY(writeFile(folder.path(QStringLiteral("a:b.txt")), bytes));
    QTRY_VERIFY_WITH_TIMEOUT(disk->fired() > 0, 30000);
    QVERIFY(waitIdle());
    QVERIFY(QFileInfo::exists(folder.path(QStringLiteral("a:b.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("a_b.txt")).isEmpty());

    // The index's next retry makes the rename; its report is taken in
    // before the retry is done.
    const QString reported = QStringLiteral("intercepted : Moved file [%1]").arg(folder.path(QStringLiteral("a:b.txt")));
    disk->until = [&log, reported] { return log.contains(reported); };
    disk->clearRules();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(reported), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a_b.txt")), md5(bytes), 20000);
    QVERIFY(waitIdle());
    QVERIFY(!disk->heldTooLong);
    QVERIFY(!serviceSawName(QStringLiteral("a:b.txt")));
}

void TestNameRepair::report(const SyncFolder &folder, int type, const QString &path, bool isDir, const QString &to)
{
    m_manager->local_filesystem_event(
        make_event(type, folder.path(path), isDir, to.isEmpty() ? QString() : folder.path(to)));
}

bool TestNameRepair::startAndSettle(SyncFolder &folder)
{
    if (!folder.make())
        return false;
    m_manager = makeWiredManager(m_downloads);
    const Error err = m_manager->start(folder.settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    if (!QTest::qWaitFor([] { return !reconciliationLog().isEmpty(); }, 30000))
        return false;
    return waitIdle();
}

void TestNameRepair::badNamesAreRepairedBeforeTheyGoUp()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));

    // A new file whose name holds a control character, one with a
    // character the service forbids, one whose name ends in a blank, and a
    // folder whose name ends in a blank made together with a file in it.
    const QByteArray tab = content(2000, 1);
    const QByteArray colon = content(3000, 2);
    const QByteArray blank = content(2500, 4);
    const QByteArray inner = content(700, 5);
    QVERIFY(writeFile(folder.path(QStringLiteral("no\ttes.txt")), tab));
    QVERIFY(writeFile(folder.path(QStringLiteral("a:b.txt")), colon));
    QVERIFY(writeFile(folder.path(QStringLiteral("trail.txt ")), blank));
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("odd "))));
    QVERIFY(writeFile(folder.path(QStringLiteral("odd /in.txt")), inner));
    // A folder with a forbidden character made together with a file whose
    // name has one too: the folder's repair comes before the file's.
    const QByteArray both = content(800, 7);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("x:y"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("x:y/a?b.txt")), both));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("no_tes.txt")), md5(tab), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a_b.txt")), md5(colon), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("trail.txt")), md5(blank), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("odd/in.txt")), md5(inner), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y/a_b.txt")), md5(both), 60000);
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("trail.txt "))));
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("no\ttes.txt"))));
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("a:b.txt"))));
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("no_tes.txt"))), tab);
    QVERIFY(waitIdle());
    const auto db = m_manager->context()->database();
    QCOMPARE(db->getFileByLocalPath(folder.path(QStringLiteral("a_b.txt"))).state(), int(YSyncFile::UpdatedFileState));

    // A file in step renamed to a bad name: it leaves the service under its
    // old name and arrives under the repaired one.
    const QByteArray good = content(1500, 3);
    QVERIFY(writeFile(folder.path(QStringLiteral("good.txt")), good));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("good.txt")), md5(good), 60000);
    QVERIFY(waitIdle());
    QVERIFY(QFile::rename(folder.path(QStringLiteral("good.txt")), folder.path(QStringLiteral("why?.txt"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("why_.txt")), md5(good), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("good.txt")), QString(), 60000);
    QVERIFY(QFileInfo::exists(folder.path(QStringLiteral("why_.txt"))));

    // A bad name the user changes to a good one before the repair saw it:
    // the file goes up under the user's name.
    const QByteArray quick = content(900, 6);
    QVERIFY(writeFile(folder.path(QStringLiteral("e:f.txt")), quick));
    QVERIFY(QFile::rename(folder.path(QStringLiteral("e:f.txt")), folder.path(QStringLiteral("ef.txt"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("ef.txt")), md5(quick), 60000);

    // The bad names never reached the service, and nothing waits for a repair.
    QVERIFY(waitIdle());
    QVERIFY(!serviceSawName(QStringLiteral("no\ttes")));
    QVERIFY(!serviceSawName(QStringLiteral("a:b")));
    QVERIFY(!serviceSawName(QStringLiteral("why?")));
    QVERIFY(!serviceSawName(QStringLiteral("trail.txt ")));
    QVERIFY(!serviceSawName(QStringLiteral("odd /")));
    QVERIFY(!serviceSawName(QStringLiteral("x:y")));
    QVERIFY(!serviceSawName(QStringLiteral("a?b")));
    QVERIFY(transforms::index::instance()->entries().empty());
}

void TestNameRepair::folderRenamedToABadNameGoesAlongOnTheService()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray top = content(1200, 11);
    const QByteArray deep = content(1300, 12);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("d1/sub"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("d1/top.txt")), top));
    QVERIFY(writeFile(folder.path(QStringLiteral("d1/sub/deep.txt")), deep));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d1/sub/deep.txt")), md5(deep), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d1/top.txt")), md5(top), 60000);
    QVERIFY(waitIdle());

    // The user renames the folder in step to a name the service forbids: it
    // is repaired here and moves on the service with all it holds.
    QVERIFY(QDir().rename(folder.path(QStringLiteral("d1")), folder.path(QStringLiteral("x:y 2"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 2/sub/deep.txt")), md5(deep), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 2/top.txt")), md5(top), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!serviceHasFolder(QStringLiteral("d1")), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("x_y 2/sub/deep.txt"))), deep);
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("x_y 2/top.txt"))), top);
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("d1"))));
    QVERIFY(!serviceSawName(QStringLiteral("x:y 2")));
}

// A file whose name ends in a blank is made in a folder in step, and the
// folder is renamed at once to a name the service forbids: the file's
// repair, which could not be done under the folder's old name, follows the
// folder to its repaired name, and the file goes up there.
void TestNameRepair::repairWaitingInAFolderFollowsItsRenameToABadName()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray kept = content(1100, 21);
    const QByteArray blank = content(1400, 22);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("D"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("D/kept.txt")), kept));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("D/kept.txt")), md5(kept), 60000);
    QVERIFY(waitIdle());
    QTest::qWait(1500);
    QVERIFY(waitIdle());

    // The intake hands on the new file after the folder's rename, under the
    // folder's old name, where it cannot be repaired.
    QVERIFY(writeFile(folder.path(QStringLiteral("D/trail 4.txt ")), blank));
    QVERIFY(QDir().rename(folder.path(QStringLiteral("D")), folder.path(QStringLiteral("x:y 4"))));
    report(folder, Event::Added, QStringLiteral("D/trail 4.txt "), false);
    report(folder, Event::Moved, QStringLiteral("D"), true, QStringLiteral("x:y 4"));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 4/trail 4.txt")), md5(blank), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 4/kept.txt")), md5(kept), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("D")));
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("x_y 4/trail 4.txt"))), blank);
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("x_y 4/trail 4.txt "))));
    QVERIFY(!serviceSawName(QStringLiteral("x:y 4")));
    QTRY_VERIFY_WITH_TIMEOUT(transforms::index::instance()->entries().empty(), 30000);
}

// A folder made in a folder with a forbidden character and renamed at once:
// the intake hands on the rename, and what the folder holds, under the outer
// folder's bad name after the repair of that name renamed it. They are
// followed into the repaired folder, and all goes up under the new name.
void TestNameRepair::folderRenamedInAFolderRepairedMeanwhileGoesUp()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray one = content(1100, 31);
    const QByteArray quoted = content(1200, 32);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("x:y 7/A"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("x:y 7/A/one.txt")), one));
    QVERIFY(writeFile(folder.path(QStringLiteral("x:y 7/A/q\"7\".txt")), quoted));
    QVERIFY(QDir().rename(folder.path(QStringLiteral("x:y 7/A")), folder.path(QStringLiteral("x:y 7/B"))));
    report(folder, Event::Added, QStringLiteral("x:y 7"), true);
    report(folder, Event::Moved, QStringLiteral("x:y 7/A"), true, QStringLiteral("x:y 7/B"));
    report(folder, Event::Added, QStringLiteral("x:y 7/B"), true);
    report(folder, Event::Added, QStringLiteral("x:y 7/B/one.txt"), false);
    report(folder, Event::Added, QStringLiteral("x:y 7/B/q\"7\".txt"), false);

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 7/B/one.txt")), md5(one), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 7/B/q_7_.txt")), md5(quoted), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("x_y 7/B/q_7_.txt"))), quoted);
    QVERIFY(!serviceHasFolder(QStringLiteral("x_y 7/A")));
    QVERIFY(!serviceSawName(QStringLiteral("x:y 7")));
    QVERIFY(!serviceSawName(QStringLiteral("q\"7\"")));
    QTRY_VERIFY_WITH_TIMEOUT(transforms::index::instance()->entries().empty(), 30000);
}

// A file made in a new folder with a forbidden character and renamed at
// once to a name that needs a repair too: the intake hands on the rename
// before the folder. The file goes up under its repaired name, in the
// repaired folder.
void TestNameRepair::fileRenamedInANewFolderWithABadNameGoesUp()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray bytes = content(1300, 33);
    const QString decomposed = QString::fromUtf8("Cafe\xcc\x81 9.txt");
    const QString composed = decomposed.normalized(QString::NormalizationForm_C);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("x:y 9"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("x:y 9/a.txt")), bytes));
    QVERIFY(QFile::rename(folder.path(QStringLiteral("x:y 9/a.txt")), folder.path(QStringLiteral("x:y 9/") + decomposed)));
    report(folder, Event::Moved, QStringLiteral("x:y 9/a.txt"), false, QStringLiteral("x:y 9/") + decomposed);
    report(folder, Event::Added, QStringLiteral("x:y 9"), true);
    report(folder, Event::Added, QStringLiteral("x:y 9/") + decomposed, false);

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y 9/") + composed), md5(bytes), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("x_y 9/") + composed)), bytes);
    QVERIFY(!serviceSawName(QStringLiteral("x:y 9")));
    QVERIFY(!serviceSawName(decomposed));
    QTRY_VERIFY_WITH_TIMEOUT(transforms::index::instance()->entries().empty(), 30000);
}

namespace {

bool asPhone(const QString &op, const QString &path, const QByteArray &bytes = QByteArray())
{
    yemu::DeviceChange c;
    c.user = QStringLiteral("alice");
    c.device = QStringLiteral("Phone");
    c.op = op;
    c.path = path;
    c.content = bytes;
    QString why;
    if (!g_emulator->changeAsDevice(c, &why)) {
        qWarning("changeAsDevice %s %s: %s", qPrintable(op), qPrintable(path), qPrintable(why));
        return false;
    }
    return true;
}

// Whether the service holds a live folder at an absolute path.
bool folderAt(const QString &absolute)
{
    bool out = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(absolute);
        out = node && !node->deleted && node->kind == yemu::NodeKind::Folder;
    });
    return out;
}

} // namespace

void TestNameRepair::remoteBadNamesAreRenamedOnTheService()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray inside = content(1100, 8);
    const QByteArray dir = content(500, 9);
    // A file name not in Unicode form C and a folder name with a trailing
    // blank are renamed on the service (names the name checks refuse, such
    // as a file with a trailing blank or a character of the illegal list,
    // are left out instead). A bad name outside the sync folder is not the
    // client's to rename.
    const QString decomposed = QString::fromUtf8("cafe\xcc\x81.txt");
    const QString composed = decomposed.normalized(QString::NormalizationForm_C);
    QVERIFY(decomposed != composed);
    bool made = false;
    g_emulator->withStore([&](yemu::Store &store) {
        yemu::Node mp;
        made = store.createMountpoint(QStringLiteral("alice"), QStringLiteral("Yelvo"), QStringLiteral("Elsewhere"), &mp);
    });
    QVERIFY(made);
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("/alice/Yelvo/Elsewhere/far dir ")));
    QVERIFY(asPhone(QStringLiteral("put"), decomposed, inside));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("odd dir ")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("odd dir /in.txt"), dir));

    // The client renames the items on the service to their repaired names.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(composed), md5(inside), 60000);
    QCOMPARE(serviceMd5(decomposed), QString());
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("odd dir")), 60000);
    QCOMPARE(serviceMd5(QStringLiteral("odd dir/in.txt")), md5(dir));
    QVERIFY(!serviceHasFolder(QStringLiteral("odd dir ")));
    QVERIFY(folderAt(QStringLiteral("/alice/Yelvo/Elsewhere/far dir ")));
    QVERIFY(!folderAt(QStringLiteral("/alice/Yelvo/Elsewhere/far dir")));

    // Nothing with a bad name was made in the sync folder. (The download of
    // the repaired file waits for the application here, which this test
    // does not wire.)
    QVERIFY(!QFileInfo::exists(folder.path(decomposed)));
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("odd dir "))));
}

namespace {

// Whether a request of the client named a path in the sync area with an
// empty, "." or ".." section (in its path or as a query value).
QString requestLeavingAFolder()
{
    const QString area = RemoteRoot + QLatin1Char('/');
    for (const auto &request : g_emulator->requests()) {
        QStringList texts{request.path};
        for (const auto &item : QUrlQuery(request.query).queryItems(QUrl::FullyDecoded))
            texts << item.second;
        for (const QString &text : qAsConst(texts)) {
            const int at = text.indexOf(area);
            if (at < 0)
                continue;
            QStringList sections = text.mid(at + area.size()).split(QLatin1Char('/'));
            if (sections.size() > 1 && sections.last().isEmpty())
                sections.removeLast();
            for (const QString &section : qAsConst(sections)) {
                if (section.isEmpty() || section == QLatin1String(".") || section == QLatin1String(".."))
                    return request.method + QLatin1Char(' ') + request.path + QLatin1Char('?') + request.query;
            }
        }
    }
    return QString();
}

bool unsoundRepairShown(const QString &source)
{
    for (const transforms::transform_ptr &t : transforms::index::instance()->entries()) {
        if (t->source() == source)
            return true;
    }
    return false;
}

} // namespace

// Names whose repair would leave an empty, "." or ".." name (a blank-only
// name, ".. ", ". "), on the service (listed at the start, and pushed while
// the sync runs) and here: none is renamed anywhere, the client never asks
// the service to move anything there, and each is left out of sync and
// shown (the service's among the names left out, the local ones among the
// repairs that could not be done). A repair beside them is made.
void TestNameRepair::repairsThatLeaveTheirFolderAreNotMade()
{
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral(".. ")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral(".. /in.txt"), "inside"));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("A")));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("A/ ")));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("B")));
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("B/. ")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("B/.. "), "file"));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("ok dir ")));

    // Made here: a folder ".. " with a file in it and a file named " ".
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("L/.. "))));
    QVERIFY(writeFile(folder.path(QStringLiteral("L/.. /in.txt")), "local"));
    QVERIFY(writeFile(folder.path(QStringLiteral("L/ ")), "blank"));
    QVERIFY(writeFile(folder.path(QStringLiteral("L/real.txt")), "real"));

    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("ok dir")), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("L/real.txt")), md5("real"), 60000);
    QVERIFY(waitIdle());
    QString leaving = requestLeavingAFolder();
    QVERIFY2(leaving.isEmpty(), qPrintable(leaving));
    const QString area = RemoteRoot + QLatin1Char('/');
    QTRY_VERIFY_WITH_TIMEOUT(SelectiveIndex::folders().contains(area + QStringLiteral(".. ")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(SelectiveIndex::folders().contains(area + QStringLiteral("A/ ")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(SelectiveIndex::folders().contains(area + QStringLiteral("B/. ")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(SelectiveIndex::files().contains(area + QStringLiteral("B/.. ")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(unsoundRepairShown(folder.path(QStringLiteral("L/.. "))), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(unsoundRepairShown(folder.path(QStringLiteral("L/ "))), 60000);
    // A retry of the local repairs changes nothing either.
    transforms::index::instance()->retry();
    QVERIFY(unsoundRepairShown(folder.path(QStringLiteral("L/.. "))));

    leaving = requestLeavingAFolder();
    QVERIFY2(leaving.isEmpty(), qPrintable(leaving));
    QVERIFY(serviceHasFolder(QStringLiteral(".. ")));
    QVERIFY(serviceHasFolder(QStringLiteral("A/ ")));
    QVERIFY(serviceHasFolder(QStringLiteral("B/. ")));
    QCOMPARE(serviceMd5(QStringLiteral("B/.. ")), md5("file"));
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("L/.. /in.txt"))), QByteArray("local"));
    QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("L/ "))), QByteArray("blank"));
    QCOMPARE(QDir(folder.path(QStringLiteral("L"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({QStringLiteral(" "), QStringLiteral(".. "), QStringLiteral("real.txt")}));
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral(".. "))));
    QVERIFY(!serviceSawName(QStringLiteral("L/.. ")));
    QVERIFY(!serviceSawName(QStringLiteral("L/ ")));
    // Gone here, the local ones are no longer shown.
    QVERIFY(QDir(folder.path(QStringLiteral("L/.. "))).removeRecursively());
    QVERIFY(QFile::remove(folder.path(QStringLiteral("L/ "))));
    QTRY_VERIFY_WITH_TIMEOUT(!unsoundRepairShown(folder.path(QStringLiteral("L/.. "))), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!unsoundRepairShown(folder.path(QStringLiteral("L/ "))), 60000);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-namerepair-test"), [&] {
        TestNameRepair test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_namerepair.moc"
