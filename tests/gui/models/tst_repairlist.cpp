// The name-repair list fed by the real sync facade running its engine
// against the service emulator, under the item model tester: a name the
// service cannot carry, registered in the transforms index while its repair
// waits, and a blocked upload of the engine, become rows with their texts.
#include "syncfixture.h"

#include "blockindex.h"
#include "filefixtures.h"
#include "syncfacade.h"
#include "transformindex.h"
#include "transformmodel.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;

class TestRepairList : public QObject
{
    Q_OBJECT

private slots:
    void blocksAndUnrepairableNamesReachTheList();
};

void TestRepairList::blocksAndUnrepairableNamesReachTheList()
{
    QTemporaryDir dir;
    const QString appdata = dir.filePath(QStringLiteral("appdata"));
    QVERIFY(QDir().mkpath(appdata));
    const QString local = dir.filePath(QStringLiteral("Yelvocloud"));
    auto settings = std::make_shared<syncdata>(RemoteRoot, local, QStringLiteral("alice"), appdata,
                                               appdata + QStringLiteral("/dlsq.db"));
    const QString locked = local + QStringLiteral("/locked");

    transformmodel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.productName = QStringLiteral("Yelvo");
    model.setBlockTexts([](blockitem::block_action a) { return QStringLiteral("short %1").arg(int(a)); },
                        [](blockitem::block_action a) { return QStringLiteral("long %1").arg(int(a)); });
    Sync sync(QStringLiteral("default"), QStringLiteral("default"), QStringLiteral("web"));
    sync.connectBlockIndex(&model);
    QCOMPARE(sync.setup(settings).code(), 0);
    bool started = false;
    sync.start([&](Error err) { started = !err.isError(); });
    QTRY_VERIFY_WITH_TIMEOUT(started, 60000);

    // The repair that cannot be made is listed with the file text.
    auto rowFor = [&](const QString &path) {
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.index(row, transformmodel::PathColumn).data().toString() == path)
                return row;
        }
        return -1;
    };
    // A repair the local check could not make waits in the index, where the
    // check's walker leaves it (tst_syncproblems has the engine make it, with
    // the disk refusing the rename).
    const QString bad = locked + QStringLiteral("/note.txt ");
    const transforms::transform_ptr waiting = transforms::detect(bad);
    QVERIFY(waiting);
    transforms::index::instance()->check(waiting);
    QTRY_VERIFY_WITH_TIMEOUT(rowFor(bad) >= 0, 10000);
    const transformmodeliteminterface *repair = model.itemAt(rowFor(bad));
    QCOMPARE(repair->type(), int(transformmodeliteminterface::TransformRow));
    QCOMPARE(repair->data(transformmodeliteminterface::ShortTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("Filename contains trailing whitespace"));
    QVERIFY(repair->data(transformmodeliteminterface::LongTextKey, Qt::DisplayRole)
                .toString()
                .contains(QLatin1String("compatible with Yelvo")));

    // A blocked upload of the engine.
    const QString blocked = local + QStringLiteral("/stuck.txt");
    QMetaObject::invokeMethod(
        BlockIndex::instance(), [blocked] { BlockIndex::addBlock(Block(Block::BlockedUploadFile, blocked)); },
        Qt::BlockingQueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(rowFor(blocked) >= 0, 10000);
    const transformmodeliteminterface *block = model.itemAt(rowFor(blocked));
    QCOMPARE(block->type(), int(transformmodeliteminterface::BlockRow));
    QCOMPARE(block->data(transformmodeliteminterface::ShortTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("short 3"));
    QCOMPARE(block->data(transformmodeliteminterface::LongTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("long 3"));
    QCOMPARE(model.errorCounts(), (QList<int>{0, 0, 0, 1, 0}));

    // The repair leaves the index: its row goes, announced first.
    QSignalSpy removedId(&model, &transformmodel::removed_id);
    transforms::index::instance()->removeWithin(bad);
    QTRY_COMPARE_WITH_TIMEOUT(removedId.count(), 1, 10000);
    QCOMPARE(rowFor(bad), -1);

    bool stopped = false;
    sync.stop([&](Error) { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runAgainstEmulator(QStringLiteral("yelvo-repair-list-test"), [&] {
        TestRepairList test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_repairlist.moc"
