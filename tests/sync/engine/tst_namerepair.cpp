// Names the service cannot carry, made in a real sync folder and seen by the
// real inotify watcher: the sync manager repairs them on disk before they
// become sync events, and only the repaired names reach the service emulator.

#include "syncfixture.h"

#include "emulator.h"
#include "filefixtures.h"
#include "transformindex.h"
#include "yconfirmstateevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QtTest>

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

private:
    bool startAndSettle(SyncFolder &folder);
    bool waitIdle(int ms = 60000);
    // Whether the service ever saw a request naming the text.
    bool serviceSawName(const QString &name) const;

    std::unique_ptr<YSyncManager> m_manager;
};

void TestNameRepair::init()
{
    reconciliationLog().clear();
    g_emulator->clearFaults();
    transforms::index::instance()->remove(QStringLiteral("/"));
}

void TestNameRepair::cleanup()
{
    if (m_manager && m_manager->context() && !m_manager->isStopped()) {
        bool done = false;
        m_manager->stop([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }
    m_manager.reset();
}

bool TestNameRepair::waitIdle(int ms)
{
    return QTest::qWaitFor(
        [this] { return m_manager->queue() && !m_manager->queue()->isProcessing() && !m_manager->queue()->hasWaitingEvents(); },
        ms);
}

bool TestNameRepair::startAndSettle(SyncFolder &folder)
{
    if (!folder.make())
        return false;
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    const Error err = m_manager->start(folder.settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    if (!QTest::qWaitFor([] { return !reconciliationLog().isEmpty(); }, 30000))
        return false;
    return waitIdle();
}

bool TestNameRepair::serviceSawName(const QString &name) const
{
    for (const auto &change : g_emulator->changes()) {
        if (change.path.contains(name) || change.target.contains(name))
            return true;
    }
    for (const auto &request : g_emulator->requests()) {
        if (request.path.contains(name) || request.query.contains(name))
            return true;
    }
    return false;
}

void TestNameRepair::badNamesAreRepairedBeforeTheyGoUp()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));

    // A new file whose name holds a control character, and one with a
    // character the service forbids. (Trailing blanks never get this far:
    // the intake's black list drops them, and the folder walk repairs them.)
    const QByteArray tab = content(2000, 1);
    const QByteArray colon = content(3000, 2);
    QVERIFY(writeFile(folder.path(QStringLiteral("no\ttes.txt")), tab));
    QVERIFY(writeFile(folder.path(QStringLiteral("a:b.txt")), colon));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("no_tes.txt")), md5(tab), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a_b.txt")), md5(colon), 60000);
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

    // The bad names never reached the service, and nothing waits for a repair.
    QVERIFY(waitIdle());
    QVERIFY(!serviceSawName(QStringLiteral("no\ttes")));
    QVERIFY(!serviceSawName(QStringLiteral("a:b")));
    QVERIFY(!serviceSawName(QStringLiteral("why?")));
    QVERIFY(transforms::index::instance()->entries().empty());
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
