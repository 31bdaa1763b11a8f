/*
 * Moves files, folders and links to the trash, then checks the two halves of each entry: the item
 * under files and its record under info. Each test gets a fresh temporary folder from init(), and
 * cleanup() deletes that folder and the whole home trash. The run therefore needs a data home of
 * its own, set through XDG_DATA_HOME. The tests on a second volume work in /dev/shm, outside both
 * folders, so they tidy up themselves and skip when the machine does not fit.
 */
#include "trash.h"

#include "filefixtures.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::writeFile;


// Reads a .trashinfo file into key and value pairs, and gives an empty map if the first line is
// not the expected header. A line is split at its first '=', so "Path=/tmp/a=b" gives the value
// "/tmp/a=b". If a key comes twice, the last one wins.
QMap<QByteArray, QByteArray> infoFields(const QString &path)
{
    QMap<QByteArray, QByteArray> fields;
    const QList<QByteArray> lines = readFile(path).split('\n');
    if (lines.value(0) != "[Trash Info]")
        return fields;
    for (const QByteArray &line : lines.mid(1)) {
        const int eq = line.indexOf('=');
        // indexOf gives -1 for a line without '=' and 0 for one without a key; both are skipped.
        if (eq > 0)
            fields.insert(line.left(eq), line.mid(eq + 1));
    }
    return fields;
}

} // namespace

class TestTrash : public QObject
{
    Q_OBJECT

private:
    // Only set between init() and cleanup(), so path() must not be used outside a test.
    QTemporaryDir *tmp = nullptr;
    QString path(const QString &name) const { return tmp->path() + QLatin1Char('/') + name; }

private slots:
    void init()
    {
        tmp = new QTemporaryDir;
        QVERIFY(tmp->isValid());
    }
    // Runs after failed and skipped tests too. The emptied trash lets each test expect its file
    // names to be free, and lets refusals() count from zero.
    void cleanup()
    {
        delete tmp;
        QDir(platform::homeTrashPath()).removeRecursively();
    }

    void homeTrashFollowsXdgDataHome()
    {
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        if (dataHome.isEmpty())
            QSKIP("run through the isolating runner");
        QCOMPARE(platform::homeTrashPath(), QString::fromLocal8Bit(dataHome) + QStringLiteral("/Trash"));
    }

    void trashedFileIsRecoverable()
    {
        // The space and the '#' both need encoding in the info file's Path, yet stay as they are
        // in the names under files and info.
        const QString original = path(QStringLiteral("report #1.txt"));
        QVERIFY(writeFile(original, "content"));
        QString trashedAs;
        QVERIFY(platform::moveToTrash(original, &trashedAs));
        QVERIFY(!QFileInfo::exists(original));

        const QString trash = platform::homeTrashPath();
        QCOMPARE(trashedAs, trash + QStringLiteral("/files/report #1.txt"));
        QCOMPARE(readFile(trashedAs), QByteArray("content"));
        const auto fields = infoFields(trash + QStringLiteral("/info/report #1.txt.trashinfo"));
        QCOMPARE(QUrl::fromPercentEncoding(fields.value("Path")), original);
        QVERIFY(!fields.value("Path").contains(' ')); // encoded as in URLs
        QVERIFY(QDateTime::fromString(QString::fromLatin1(fields.value("DeletionDate")),
                                      QStringLiteral("yyyy-MM-ddThh:mm:ss")).isValid());
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(trash).constData(), &st) == 0);
        // The mask drops the file type bits. Only the owner may enter the trash.
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }

    void sameNameTwiceKeepsBoth()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("a"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("b"))));
        QVERIFY(writeFile(path(QStringLiteral("a/x")), "first"));
        QVERIFY(writeFile(path(QStringLiteral("b/x")), "second"));
        QString first, second;
        QVERIFY(platform::moveToTrash(path(QStringLiteral("a/x")), &first));
        QVERIFY(platform::moveToTrash(path(QStringLiteral("b/x")), &second));
        // Both files are called x, so the second must be stored under another name.
        QVERIFY(first != second);
        QCOMPARE(readFile(first), QByteArray("first"));
        QCOMPARE(readFile(second), QByteArray("second"));
        // The info file is named after the stored name, not the original one, while its Path still
        // leads back to b/x.
        const QString info = platform::homeTrashPath() + QStringLiteral("/info/") + QFileInfo(second).fileName()
                             + QStringLiteral(".trashinfo");
        QCOMPARE(QUrl::fromPercentEncoding(infoFields(info).value("Path")), path(QStringLiteral("b/x")));
    }

    void foldersAndLinksMoveWhole()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("folder/sub"))));
        QVERIFY(writeFile(path(QStringLiteral("folder/sub/f")), "f"));
        QVERIFY(writeFile(path(QStringLiteral("target")), "t"));
        QVERIFY(QFile::link(path(QStringLiteral("target")), path(QStringLiteral("link"))));
        QString folder, link;
        QVERIFY(platform::moveToTrash(path(QStringLiteral("folder")), &folder));
        QCOMPARE(readFile(folder + QStringLiteral("/sub/f")), QByteArray("f"));
        // The link must be moved as a link: following it would take the target away or store a
        // copy of its content.
        QVERIFY(platform::moveToTrash(path(QStringLiteral("link")), &link));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readFile(path(QStringLiteral("target"))), QByteArray("t")); // the link went, not its target
    }

    void otherVolumeUsesItsOwnTrash()
    {
        // /dev/shm is a memory volume on most systems; use it when it is one.
        struct stat shm, home;
        const QString trash = platform::homeTrashPath();
        // cleanup() removed the trash after the previous test, and stat needs it to exist.
        QVERIFY(QDir().mkpath(trash));
        // Differing device numbers show that /dev/shm is a separate volume from the home trash.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(trash).constData(), &home) != 0
            || shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0)
            QSKIP("no second writable volume");
        // For uid 1000 this is /dev/shm/.Trash-1000.
        const QString volumeTrash = QStringLiteral("/dev/shm/.Trash-%1").arg(::getuid());
        // This folder may already be in use on the machine, so it is only removed below if the
        // test brought it into being.
        const bool hadTrash = QFileInfo::exists(volumeTrash);
        QTemporaryDir dir(QStringLiteral("/dev/shm/yelvo-trash-test-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString file = dir.path() + QStringLiteral("/on other volume");
        QVERIFY(writeFile(file, "elsewhere"));
        QString trashedAs;
        // The outcome is collected first, then the volume is tidied, and only then do the checks
        // run. A failed check returns at once and would otherwise leave files in /dev/shm.
        const bool moved = platform::moveToTrash(file, &trashedAs);
        const QString info = volumeTrash + QStringLiteral("/info/") + QFileInfo(trashedAs).fileName()
                             + QStringLiteral(".trashinfo");
        const QByteArray recorded = infoFields(info).value("Path");
        const QByteArray content = readFile(trashedAs);
        QFile::remove(trashedAs);
        QFile::remove(info);
        if (!hadTrash)
            QDir(volumeTrash).removeRecursively();
        QVERIFY(moved);
        QVERIFY(trashedAs.startsWith(volumeTrash + QStringLiteral("/files/")));
        QCOMPARE(content, QByteArray("elsewhere"));
        // Recorded relative to the top of its volume.
        QCOMPARE(QUrl::fromPercentEncoding(recorded), file.mid(QStringLiteral("/dev/shm/").size()));
    }

    void foreignTrashFolderIsNotUsed()
    {
        // Someone else made the volume trash that bears our uid: nothing goes there.
        const QString volumeTrash = QStringLiteral("/dev/shm/.Trash-%1").arg(::getuid());
        struct stat shm, home;
        const QString trash = platform::homeTrashPath();
        QVERIFY(QDir().mkpath(trash));
        // Only the superuser can give folders to another user. An existing volume trash makes the
        // test skip, because the test deletes that folder at the end.
        if (::geteuid() != 0 || ::stat("/dev/shm", &shm) != 0
            || ::stat(QFile::encodeName(trash).constData(), &home) != 0 || shm.st_dev == home.st_dev
            || QFileInfo::exists(volumeTrash))
            QSKIP("needs the superuser and a second volume without a trash of ours");
        QVERIFY(QDir().mkpath(volumeTrash + QStringLiteral("/files")));
        QVERIFY(QDir().mkpath(volumeTrash + QStringLiteral("/info")));
        // The subfolders change owner along with the top, so the whole trash belongs to uid 65534
        // while the test runs as 0.
        for (const QString &folder : {volumeTrash, volumeTrash + QStringLiteral("/files"),
                                      volumeTrash + QStringLiteral("/info")})
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        QTemporaryDir dir(QStringLiteral("/dev/shm/yelvo-trash-test-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString file = dir.path() + QStringLiteral("/private");
        QVERIFY(writeFile(file, "mine"));
        const bool moved = platform::moveToTrash(file);
        // count() includes "." and "..", so an empty folder gives 2 - 2 = 0.
        const int filesLeft = QDir(volumeTrash + QStringLiteral("/files")).count() - 2;
        QDir(volumeTrash).removeRecursively();
        // The move must fail outright and leave the file where it was.
        QVERIFY(!moved);
        QCOMPARE(readFile(file), QByteArray("mine"));
        QCOMPARE(filesLeft, 0);
    }

    void refusals()
    {
        QVERIFY(!platform::moveToTrash(path(QStringLiteral("missing"))));
        QVERIFY(!platform::moveToTrash(QString()));
        QVERIFY(writeFile(path(QStringLiteral("f")), "f"));
        QString trashed;
        // The one move here that succeeds; it supplies the trashed item for the next check and the
        // single info file counted at the end.
        QVERIFY(platform::moveToTrash(path(QStringLiteral("f")), &trashed));
        QVERIFY(!platform::moveToTrash(trashed)); // never trash the trash
        QVERIFY(!platform::moveToTrash(platform::homeTrashPath()));
        // A failed move leaves no info file behind.
        QCOMPARE(QDir(platform::homeTrashPath() + QStringLiteral("/info")).count() - 2, 1u);
    }
};

// Runs without a display, under a QCoreApplication.
QTEST_GUILESS_MAIN(TestTrash)
#include "tst_trash.moc"
