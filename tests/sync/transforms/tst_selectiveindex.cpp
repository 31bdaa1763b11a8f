// The remote paths that sync leaves out for their names.

#include "selectiveindex.h"

#include <QSignalSpy>
#include <QtTest>

using YSync::SelectiveIndex;

class TestSelectiveIndex : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void addingPublishesOnlyNewEntries();
    void clearingRemovesThePathAndWhatLiesBelow();

private:
    std::unique_ptr<QSignalSpy> m_spy;
    // The signal carries the complete lists after the change, folders first and files second, and
    // not just what was added. Both helpers need at least one recorded signal, since last() has no
    // answer for an empty spy.
    QStringList lastFolders() const { return m_spy->last().at(0).toStringList(); }
    QStringList lastFiles() const { return m_spy->last().at(1).toStringList(); }
};

void TestSelectiveIndex::init()
{
    // The index outlives a single test, and everything recorded lies below "/". The spy is made
    // afterwards so that this clearing is not counted.
    SelectiveIndex::clear("/");
    QVERIFY(SelectiveIndex::folders().isEmpty() && SelectiveIndex::files().isEmpty());
    m_spy = std::make_unique<QSignalSpy>(SelectiveIndex::instance(), &SelectiveIndex::StateChanged);
}

void TestSelectiveIndex::addingPublishesOnlyNewEntries()
{
    SelectiveIndex::addFolder("/u/Sync/a:b");
    QCOMPARE(m_spy->count(), 1);
    QCOMPARE(lastFolders(), QStringList{"/u/Sync/a:b"});
    QCOMPARE(lastFiles(), QStringList());

    // Already recorded, or below a recorded folder: nothing.
    SelectiveIndex::addFolder("/u/Sync/a:b");
    // The recorded folder already covers the file, so neither the lists nor the count change.
    SelectiveIndex::addFile("/u/Sync/a:b/c?.txt");
    QCOMPARE(m_spy->count(), 1);

    SelectiveIndex::addFile("/u/Sync/x|y.txt");
    QCOMPARE(m_spy->count(), 2);
    QCOMPARE(lastFiles(), QStringList{"/u/Sync/x|y.txt"});

    // A folder above recorded entries is added; they stay.
    SelectiveIndex::addFolder("/u/Sync");
    QCOMPARE(m_spy->count(), 3);
    QStringList folders = lastFolders();
    folders.sort();
    QCOMPARE(folders, (QStringList{"/u/Sync", "/u/Sync/a:b"}));
    QCOMPARE(lastFiles(), QStringList{"/u/Sync/x|y.txt"});
    // Letter case counts on this platform.
    SelectiveIndex::addFile("/U/Sync/z*.txt");
    // Were case ignored, this file would lie below the recorded "/u/Sync" and the count would stay
    // at 3.
    QCOMPARE(m_spy->count(), 4);
}

void TestSelectiveIndex::clearingRemovesThePathAndWhatLiesBelow()
{
    SelectiveIndex::addFolder("/u/S/a:b");
    // Begins with the text of the folder "/u/S/a:b" but is not below it, so it is recorded as an
    // entry of its own.
    SelectiveIndex::addFile("/u/S/a:bc.txt");
    SelectiveIndex::addFile("/u/T/d?.txt");
    // Added last on purpose: with "/u/S" recorded first, the two entries inside it would have been
    // ignored.
    SelectiveIndex::addFolder("/u/S");
    m_spy->clear();

    SelectiveIndex::clear("/u/none");
    // A clear that matches nothing sends no signal.
    QCOMPARE(m_spy->count(), 0);

    SelectiveIndex::clearChildren("/u/S");
    // Two entries went, with a single signal for both; the path itself stays.
    QCOMPARE(m_spy->count(), 1);
    QCOMPARE(lastFolders(), QStringList{"/u/S"});
    QCOMPARE(lastFiles(), QStringList{"/u/T/d?.txt"});

    SelectiveIndex::clearExact("/u/S");
    QCOMPARE(m_spy->count(), 2);
    QCOMPARE(lastFolders(), QStringList());

    SelectiveIndex::addFolder("/u/T");
    SelectiveIndex::clear("/u/T");
    QCOMPARE(m_spy->count(), 4); // one for the add, one for the clear of both
    QCOMPARE(lastFolders(), QStringList());
    QCOMPARE(lastFiles(), QStringList());
}

QTEST_GUILESS_MAIN(TestSelectiveIndex)
#include "tst_selectiveindex.moc"
