/*
 * Runs the intake of local changes on a real folder and checks which events it hands over, how
 * often and in what order. Each test gets a fresh root and a new intake; the callback given to
 * watch() appends to m_got, and the checks wait until the expected event is there. To show that
 * something does not arrive, a test writes a sentinel file last or waits a fixed time before it
 * looks. The table-driven tests at the end do not watch at all: they ask the intake's path filter
 * directly which events and remote entries it claims, meaning holds back.
 */
#include "fsevents.h"
#include "yftptypes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using YSync::FSEvents;

namespace {

// Real changes need the watcher's poll, the compactor's second and the
// intake's ticks: a few seconds on a loaded machine, never a fixed figure.
constexpr int WaitMs = 30000;

// Opens for appending, so a further call on the same path changes the file in place, without a
// delete or a second add.
void writeFile(const QString &path, const QByteArray &content = "content")
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(f.write(content), qint64(content.size()));
}

// Holds the events in the order of their arrival, which the order checks depend on.
struct Delivered
{
    std::vector<std::shared_ptr<Event>> events;

    int count(int type, const QString &path) const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const std::shared_ptr<Event> &e) { return e->type == type && e->path == path; }));
    }
    // Compares the beginning of both the old and the new path, so "/~" below the root finds
    // ~lock.doc, and ~a or ~b on either side of a rename.
    bool any(const QString &path) const
    {
        return std::any_of(events.begin(), events.end(), [&](const std::shared_ptr<Event> &e) {
            return e->path.startsWith(path) || e->newPath.startsWith(path);
        });
    }
    // Gives the first match. The -1 for no match is smaller than any position, so a comparison of
    // two results does not prove by itself that both events arrived.
    int indexOf(const QString &path) const
    {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i]->path == path)
                return int(i);
        }
        return -1;
    }
};

} // namespace

class TestFSEvents : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void changesArriveOnceAfterTheHold();
    void blackListedNamesAreDropped();
    void folderMovedInIsReportedWithContent();
    void stopDeliversNothingMore();
    void refusedRoot();
    void interceptors_data();
    void interceptors();
    void remoteListingChecks_data();
    void remoteListingChecks();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    std::shared_ptr<FSEvents> m_intake;
    Delivered m_got;
};

void TestFSEvents::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_root = m_dir->path() + QStringLiteral("/Sync");
    QVERIFY(QDir().mkpath(m_root));
    m_got = Delivered();
    m_intake = std::make_shared<FSEvents>();
}

void TestFSEvents::cleanup()
{
    // The intake stops before the directory is removed; otherwise the removal of the tree would
    // itself be a change to report.
    if (m_intake)
        m_intake->stop();
    m_intake.reset();
    m_dir.reset();
}

void TestFSEvents::changesArriveOnceAfterTheHold()
{
    // m_got has no lock, so the events have to arrive on the test's own thread, while the waits
    // below run its event loop.
    QVERIFY(m_intake->watch(m_root, [this](std::shared_ptr<Event> e) { m_got.events.push_back(e); }).code() == 0);
    QVERIFY(m_intake->isWatching());
    const QString a = m_root + QStringLiteral("/a.txt");
    const QString b = m_root + QStringLiteral("/b.txt");
    writeFile(a);
    writeFile(a, "more");
    writeFile(a, "and more");
    QVERIFY(m_got.events.empty()); // nothing arrives inside the change itself
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, a) == 1, WaitMs);
    // Repeats and the updates of a file just added are merged into the add.
    writeFile(b);
    // The counts for a are taken only after b has arrived, which gives a stray second event for a
    // time to show up.
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, b) == 1, WaitMs);
    QCOMPARE(m_got.count(Event::Added, a), 1);
    QCOMPARE(m_got.count(Event::Updated, a), 0);

    // Re-created: added, deleted and added again all arrive, in order.
    m_got.events.clear();
    QVERIFY(QFile::remove(b));
    writeFile(b);
    const QString sentinel = m_root + QStringLiteral("/sentinel");
    writeFile(sentinel);
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, sentinel) == 1, WaitMs);
    // The list was cleared after the first add of b, so these counts cover the delete and the
    // second add alone.
    QCOMPARE(m_got.count(Event::Deleted, b), 1);
    QCOMPARE(m_got.count(Event::Added, b), 1);
    // Stops at the first event for b, whatever other files have reported in between.
    for (const auto &e : m_got.events) {
        if (e->path == b) {
            QCOMPARE(e->type, int(Event::Deleted)); // the delete comes first
            break;
        }
    }
    // A folder's own change (its times) never arrives; a file's update does.
    m_got.events.clear();
    QVERIFY(QDir(m_root).mkdir(QStringLiteral("Folder")));
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, m_root + QStringLiteral("/Folder")) == 1, WaitMs);
    QTest::qWait(1500); // the first update of a, below, must not merge with the add
    writeFile(a, "changed later");
    // Changes the folder's own attributes without touching its content, so there is an update of a
    // folder for the intake to leave out.
    QVERIFY(::chmod(QFile::encodeName(m_root + QStringLiteral("/Folder")).constData(), 0700) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Updated, a) == 1, WaitMs);
    for (const auto &e : m_got.events)
        QVERIFY2(!(e->isDir && e->type == Event::Updated), qPrintable(e->path));
}

void TestFSEvents::blackListedNamesAreDropped()
{
    QVERIFY(m_intake->watch(m_root, [this](std::shared_ptr<Event> e) { m_got.events.push_back(e); }).code() == 0);
    writeFile(m_root + QStringLiteral("/~lock.doc"));
    writeFile(m_root + QStringLiteral("/draft.tmp"));
    writeFile(m_root + QStringLiteral("/~a"));
    // Both names are black-listed, so neither side of this rename may show.
    QVERIFY(QFile::rename(m_root + QStringLiteral("/~a"), m_root + QStringLiteral("/~b")));
    QVERIFY(QFile::rename(m_root + QStringLiteral("/draft.tmp"), m_root + QStringLiteral("/draft.doc")));
    const QString sentinel = m_root + QStringLiteral("/sentinel");
    writeFile(sentinel);
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, sentinel) == 1, WaitMs);
    // Leaves time after the sentinel for an unwanted event that might still be held.
    QTest::qWait(1500);
    QVERIFY(!m_got.any(m_root + QStringLiteral("/~")));
    // The temporary file renamed to a real name arrives.
    QVERIFY(std::any_of(m_got.events.begin(), m_got.events.end(), [this](const std::shared_ptr<Event> &e) {
        // Either form will do: a move onto draft.doc or a plain add of it.
        return e->newPath == m_root + QStringLiteral("/draft.doc") || e->path == m_root + QStringLiteral("/draft.doc");
    }));
    // A .tmp path may appear only as the old name of a move, as with draft.tmp.
    for (const auto &e : m_got.events)
        QVERIFY2(e->type == Event::Moved || !e->path.endsWith(QLatin1String(".tmp")), qPrintable(e->path));
}

void TestFSEvents::folderMovedInIsReportedWithContent()
{
    const QString outside = m_dir->path() + QStringLiteral("/Outside");
    // Ordered from the top down, so that last() is the deepest file, the one the wait below looks
    // for.
    const QStringList files{QStringLiteral("/x"), QStringLiteral("/sub/y"), QStringLiteral("/sub/deeper/z")};
    for (const QString &f : files) {
        QVERIFY(QDir().mkpath(QFileInfo(outside + f).path()));
        writeFile(outside + f);
    }
    // Watching starts once the tree is complete and still outside the root. Its files then cause
    // no changes of their own under the root, and the intake has to find them after the rename.
    QVERIFY(m_intake->watch(m_root, [this](std::shared_ptr<Event> e) { m_got.events.push_back(e); }).code() == 0);
    const QString folder = m_root + QStringLiteral("/Moved");
    // One rename brings in six entries: Moved, sub, deeper and the three files.
    QVERIFY(QDir().rename(outside, folder));
    // Accepts more than one, so that a duplicate ends the wait too. The exact counts come after a
    // further pause, in which repeats can still arrive.
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, folder + files.last()) >= 1, WaitMs);
    QTest::qWait(2500);
    QCOMPARE(m_got.count(Event::Added, folder), 1);
    for (const QString &f : files) {
        QCOMPARE(m_got.count(Event::Added, folder + f), 1);
        // A parent has to be reported before its content: for /sub/deeper/z the event of
        // /sub/deeper comes first.
        QVERIFY(m_got.indexOf(folder + f) > m_got.indexOf(QFileInfo(folder + f).path()));
    }
    QCOMPARE(m_got.count(Event::Added, folder + QStringLiteral("/sub")), 1);
}

void TestFSEvents::stopDeliversNothingMore()
{
    QVERIFY(m_intake->watch(m_root, [this](std::shared_ptr<Event> e) { m_got.events.push_back(e); }).code() == 0);
    writeFile(m_root + QStringLiteral("/early"));
    // Shorter than the compactor's second, so the change may have been noticed but is still held
    // when stop() is called.
    QTest::qWait(200);
    m_intake->stop();
    QVERIFY(!m_intake->isWatching());
    writeFile(m_root + QStringLiteral("/late"));
    // Long enough for a held event, or one for the late file, to come through if stop() had not
    // ended the delivery.
    QTest::qWait(3500);
    QVERIFY(m_got.events.empty());
    m_intake->tick(); // held events stay undelivered
    QVERIFY(m_got.events.empty());
    // It may watch again.
    QVERIFY(m_intake->watch(m_root, [this](std::shared_ptr<Event> e) { m_got.events.push_back(e); }).code() == 0);
    writeFile(m_root + QStringLiteral("/again"));
    QTRY_VERIFY_WITH_TIMEOUT(m_got.count(Event::Added, m_root + QStringLiteral("/again")) == 1, WaitMs);
}

void TestFSEvents::refusedRoot()
{
    // A folder that is missing is refused with an error code, and the intake must not count as
    // watching afterwards.
    const Error error = m_intake->watch(m_root + QStringLiteral("/missing"), [](std::shared_ptr<Event>) {});
    QVERIFY(error.code() != 0);
    QVERIFY(!m_intake->isWatching());
}

void TestFSEvents::interceptors_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("newPath");
    QTest::addColumn<bool>("claimed");

    QTest::newRow("folder updated") << int(Event::Updated) << true << "Folder" << "" << true;
    QTest::newRow("file updated") << int(Event::Updated) << false << "file.txt" << "" << false;
    QTest::newRow("folder added") << int(Event::Added) << true << "Folder" << "" << false;
    QTest::newRow("temporary file added") << int(Event::Added) << false << "~$doc.docx" << "" << true;
    QTest::newRow("journal deleted") << int(Event::Deleted) << false << "db-journal" << "" << true;
    // The black list holds back files, not folders: a file with such a name is claimed, as two
    // rows above, and this folder is let through.
    QTest::newRow("folder named like a temporary file") << int(Event::Added) << true << "~folder" << "" << false;
    // Nothing in the name or in the event gives a pipe away, so the filter has to look at the
    // disk.
    QTest::newRow("pipe added") << int(Event::Added) << false << "pipe" << "" << true;
    QTest::newRow("temporary renamed to temporary") << int(Event::Moved) << false << "a.tmp" << "b.tmp" << true;
    // One real name on either side lets a move through: here a real file comes into being, and in
    // the next row one goes away. Only a move between two temporary names is claimed.
    QTest::newRow("temporary renamed to a real name") << int(Event::Moved) << false << "a.tmp" << "a.doc" << false;
    QTest::newRow("real name renamed to temporary") << int(Event::Moved) << false << "a.doc" << "a.tmp" << false;
    QTest::newRow("folder renamed") << int(Event::Moved) << true << "~a" << "~b" << false;
    // A blank at the end of a name is the name repair's to fix, unless the
    // repaired name is black-listed too.
    QTest::newRow("name ending in a blank") << int(Event::Added) << false << "a.txt " << "" << false;
    QTest::newRow("file in a folder ending in a blank") << int(Event::Added) << false << "d /a.txt" << "" << false;
    QTest::newRow("temporary name ending in a blank") << int(Event::Added) << false << "a.tmp " << "" << true;
    QTest::newRow("renamed between names ending in blanks") << int(Event::Moved) << false << "a " << "b " << false;
}

void TestFSEvents::interceptors()
{
    QFETCH(int, type);
    QFETCH(bool, isDir);
    QFETCH(QString, path);
    QFETCH(QString, newPath);
    QFETCH(bool, claimed);

    // Makes a real pipe for its row; the other rows need nothing on disk.
    if (path == QLatin1String("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(m_root + QStringLiteral("/pipe")).constData(), 0600) == 0);
    // An empty newPath stays empty. Joined to the root like the others, it would name the root
    // itself as the target of a move.
    const auto event = make_event(type, m_root + QLatin1Char('/') + path, isDir,
                                  newPath.isEmpty() ? QString() : m_root + QLatin1Char('/') + newPath);
    // watch() is not called first: the filter answers on an intake that has only been created.
    QCOMPARE(m_intake->pathFilter()->claimsEvent(event), claimed);
}

void TestFSEvents::remoteListingChecks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fileClaimed");
    QTest::addColumn<bool>("folderClaimed");

    QTest::newRow("ordinary") << "/u/Yelvo/Sync/a.txt" << false << false;
    QTest::newRow("illegal character") << "/u/Yelvo/Sync/a:b" << true << true;
    // Windows reserves its device names with a suffix as well, so com1.txt is refused just like
    // com1.
    QTest::newRow("reserved name with a suffix") << "/u/Yelvo/Sync/com1.txt" << true << true;
    QTest::newRow("reserved name alone") << "/u/Yelvo/Sync/lpt1" << true << true;
    // The one row where the two answers differ: as with local events, the black list applies to
    // files and not to folders.
    QTest::newRow("black-listed name") << "/u/Yelvo/Sync/x.tmp" << true << false;
}

void TestFSEvents::remoteListingChecks()
{
    QFETCH(QString, path);
    QFETCH(bool, fileClaimed);
    QFETCH(bool, folderClaimed);

    // Only the path is filled in, and the same path is tried as a file and as a folder, so a
    // difference between the answers comes from the kind of entry.
    Yftp::File file;
    file.path = path;
    Yftp::ModeListFolder folder;
    folder.path = path;
    QCOMPARE(m_intake->pathFilter()->claimsFile(file), fileClaimed);
    QCOMPARE(m_intake->pathFilter()->claimsFolder(folder), folderClaimed);
}

QTEST_GUILESS_MAIN(TestFSEvents)
#include "tst_fsevents.moc"
