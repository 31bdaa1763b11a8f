/*
 * Exercises the platform layer against the running system: private folders, descriptor locks, user
 * identity, socket options, memory counters, the first day of the week and the check for a
 * vanished volume. Sockets on the loopback address, temporary folders and lock files stand in for
 * real use, and helpers ask the kernel directly for modes and socket options, so results are not
 * judged by the code under test. Two parsers are also fed fixed input. Tests may change
 * XDG_RUNTIME_DIR, which is shared by the whole process and put back after each of them.
 */
#include "drives.h"
#include "lockfile.h"
#include "processmemory.h"
#include "runtimedirs.h"
#include "sessioninfo.h"
#include "systemlocale.h"
#include "tcpnodelay.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a link is described by itself and not by its target. The mask keeps the set-id
// and sticky bits, so a comparison with 0700 fails if one of them is set. A missing path gives -1.
int mode_of(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A listening TCP socket on 127.0.0.1 and its port.
int listener(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    // The port in the address is still 0, so bind() picks a free one and getsockname() tells
    // which. This keeps test runs from fighting over a fixed number.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        return -1;
    *port = ntohs(addr.sin_port);
    return fd;
}

int connectedTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The connection completes as soon as the listener has room in its queue, without an accept().
    // That is why tests can connect several times and accept once or not at all.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return -1;
    return fd;
}

int noDelayOf(int fd)
{
    // Starting at -1 keeps a failed query apart from an option that is off, which reads 0.
    int value = -1;
    socklen_t length = sizeof(value);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
}

} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void runtimeDirFromXdg();
    void runtimeDirFallback_data();
    void runtimeDirFallback();
    void privateDirRefusals();
    void tempDir();
    void lockConflicts();
    void identity();
    void lowDelayOnlyForThePeerPort();
    void lowDelayFindsNewConnections();
    void memoryCounters_data();
    void memoryCounters();
    void firstDayOfWeek_data();
    void firstDayOfWeek();
    void vanishedVolume();

private:
    // Taken when the test object is built, before a test can change the variable.
    QByteArray m_xdg = qgetenv("XDG_RUNTIME_DIR");
};

// Qt Test calls this after each test function and each data row, also after a failed one, so a
// changed variable does not reach the next.
void TestPlatform::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_xdg);
}

void TestPlatform::lowDelayOnlyForThePeerPort()
{
    quint16 port = 0, otherPort = 0;
    const int server = listener(&port);
    const int otherServer = listener(&otherPort);
    QVERIFY(server >= 0 && otherServer >= 0);
    const int a = connectedTo(port), b = connectedTo(port), other = connectedTo(otherPort);
    QVERIFY(a >= 0 && b >= 0 && other >= 0);
    // The accepted end has the listener's port as its local port and the client's port as its
    // peer. It therefore shows whether the match is made on the right side.
    const int accepted = ::accept(server, nullptr, nullptr);
    QVERIFY(accepted >= 0);

    // The two connections to the port; not the one elsewhere, nor the
    // accepted end, whose peer is a client's port.
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::NoDelay), 2);
    // Any value above 0 means on. The exact number is left to the system.
    QVERIFY(noDelayOf(a) > 0);
    QVERIFY(noDelayOf(b) > 0);
    QCOMPARE(noDelayOf(other), 0);
    QCOMPARE(noDelayOf(accepted), 0);
    // Set already: nothing changes; quick acknowledgements are set every time.
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::NoDelay), 0);
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::QuickAck), 2);
    // Port 0 belongs to no connection, so nothing matches and nothing is set.
    QCOMPARE(platform::lowDelayOnConnectionsTo(0, platform::NoDelay | platform::QuickAck), 0);
    // The function is given a port and no descriptors, so it has to find the sockets itself. One
    // left open could be counted by a later test that happens to get the same port.
    for (int fd : {a, b, other, accepted, server, otherServer})
        ::close(fd);
}

void TestPlatform::lowDelayFindsNewConnections()
{
    quint16 port = 0;
    const int server = listener(&port);
    QVERIFY(server >= 0);
    const int a = connectedTo(port);
    QVERIFY(a >= 0);
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::NoDelay), 1);

    // A connection that takes the number of a closed one is set at the next call.
    ::close(a);
    // The system hands out the lowest free descriptor number, so this connection gets the number
    // just closed. A record kept by number alone would take it for one that was already set.
    const int reused = connectedTo(port);
    QVERIFY(reused >= 0);
    // A new socket starts with the option off, so the count of 1 that follows is real work and not
    // a leftover.
    QCOMPARE(noDelayOf(reused), 0);
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::NoDelay), 1);
    QVERIFY(noDelayOf(reused) > 0);

    // One opened beside the known ones is found within a few calls.
    const int beside = connectedTo(port);
    QVERIFY(beside >= 0);
    int calls = 0;
    // A new connection need not be found by the very next call. The limit of 100 makes a
    // connection that is not found fail the test instead of hanging it.
    while (noDelayOf(beside) == 0 && calls < 100) {
        platform::lowDelayOnConnectionsTo(port, platform::NoDelay);
        ++calls;
    }
    QVERIFY2(noDelayOf(beside) > 0, qPrintable(QString::number(calls)));
    for (int fd : {reused, beside, server})
        ::close(fd);
    // Nothing left to set.
    QCOMPARE(platform::lowDelayOnConnectionsTo(port, platform::NoDelay | platform::QuickAck), 0);
}

void TestPlatform::runtimeDirFromXdg()
{
    QTemporaryDir xdg;
    // The folder has to be closed to others to be accepted. With looser rights the fallback would
    // be used, as the last row of the next test shows.
    QVERIFY(QFile::setPermissions(xdg.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(xdg.path()));
    const QString dir = platform::private_runtime_dir();
    QCOMPARE(dir, xdg.path() + QStringLiteral("/yelvo"));
    QCOMPARE(mode_of(dir), 0700);
    QCOMPARE(platform::private_runtime_dir(), dir); // stable
}

void TestPlatform::runtimeDirFallback_data()
{
    QTest::addColumn<QString>("xdg");
    QTest::newRow("unset") << QString();
    QTest::newRow("relative") << QStringLiteral("relative/run");
    QTest::newRow("missing") << QStringLiteral("/nonexistent/yelvo-run");
    // The word is a marker. The folder's path is known only when the test runs, and is put in its
    // place there.
    QTest::newRow("open to others") << QStringLiteral("LOOSE");
}

void TestPlatform::runtimeDirFallback()
{
    QFETCH(QString, xdg);
    QTemporaryDir loose;
    if (xdg == QLatin1String("LOOSE")) {
        xdg = loose.path();
        // chmod() is not narrowed by the umask, so the folder is really open to everyone.
        QVERIFY(::chmod(QFile::encodeName(xdg).constData(), 0777) == 0);
    }
    if (xdg.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(xdg));
    const QString dir = platform::private_runtime_dir();
    // The user's number is part of the name, so that users who share one temporary folder do not
    // meet in the same place.
    QCOMPARE(dir, QDir::tempPath() + QStringLiteral("/yelvo-runtime-%1").arg(::geteuid()));
    QCOMPARE(mode_of(dir), 0700);
}

void TestPlatform::privateDirRefusals()
{
    QTemporaryDir root;
    QString error;

    const QString loose = root.filePath(QStringLiteral("loose"));
    QVERIFY(QDir().mkdir(loose));
    QVERIFY(::chmod(QFile::encodeName(loose).constData(), 0755) == 0);
    // An existing folder of our own with rights too wide is put right instead of refused.
    QVERIFY(platform::ensure_private_dir(loose, &error)); // ours: tightened
    QCOMPARE(mode_of(loose), 0700);

    const QString link = root.filePath(QStringLiteral("link"));
    // The link leads to a folder that was accepted a moment ago, so the link itself is the only
    // ground for refusing it.
    QVERIFY(QFile::link(loose, link));
    QVERIFY(!platform::ensure_private_dir(link, &error));
    QVERIFY(error.contains(QStringLiteral("not a folder")));

    const QString file = root.filePath(QStringLiteral("file"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(!platform::ensure_private_dir(file, &error));
    QVERIFY(!platform::ensure_private_dir(QStringLiteral("relative"), &error));
    // The parent is a regular file, so the folder cannot be made below it.
    QVERIFY(!platform::ensure_private_dir(file + QStringLiteral("/below"), &error));
}

void TestPlatform::tempDir()
{
    const QString dir = platform::private_temp_dir();
    QCOMPARE(dir, QDir::tempPath() + QStringLiteral("/yelvo-%1").arg(::geteuid()));
    QCOMPARE(mode_of(dir), 0700);
}

void TestPlatform::lockConflicts()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("lock")));
    // Opening the file twice gives two independent holders within one process. The test relies on
    // locks that belong to the open file and not to the process, as otherwise a and b would not
    // conflict.
    const int a = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int b = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(a >= 0 && b >= 0);

    // With true as the second argument the lock is exclusive, with false it is shared. The third
    // argument is false throughout, and a conflict then comes back as a failed call.
    QVERIFY(platform::lock_descriptor(a, true, false));
    QVERIFY(!platform::lock_descriptor(b, true, false)); // another holder
    QVERIFY(!platform::lock_descriptor(b, false, false));
    QVERIFY(platform::unlock_descriptor(a));
    QVERIFY(platform::lock_descriptor(b, false, false)); // two readers may share
    QVERIFY(platform::lock_descriptor(a, false, false));
    // Both hold the shared lock now. One cannot turn its own into an exclusive lock while the
    // other still reads.
    QVERIFY(!platform::lock_descriptor(a, true, false));
    ::close(b); // closing releases the lock
    // The same request succeeds once the other descriptor is closed, without an explicit unlock.
    QVERIFY(platform::lock_descriptor(a, true, false));
    ::close(a);
    QVERIFY(!platform::lock_descriptor(-1, true, false));
}

void TestPlatform::identity()
{
    QCOMPARE(platform::session_id(), platform::session_id());
    QCOMPARE(platform::current_user_id(), uint(::geteuid()));

    int pair[2];
    // Both ends belong to this process, so the peer's user has to be our own.
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const std::optional<uint> peer = platform::peer_user_id(pair[0]);
    QVERIFY(peer.has_value());
    QCOMPARE(*peer, uint(::geteuid()));
    ::close(pair[0]);
    ::close(pair[1]);
    QVERIFY(!platform::peer_user_id(-1).has_value());
}

void TestPlatform::memoryCounters_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<qint64>("peak");
    // The figures are in kB and the results in bytes: 1024 kB becomes 1048576. The peak comes
    // first in the text, so the order of the lines must not matter.
    QTest::newRow("usual") << QByteArray("Name:\tyelvo\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n") << true
                           << qint64(1024 * 1024) << qint64(2048 * 1024);
    QTest::newRow("missing peak") << QByteArray("VmRSS:\t 10 kB\n") << false << qint64(0) << qint64(0);
    // One unreadable figure voids the whole result, and the valid peak of 5 kB is not passed on.
    QTest::newRow("garbage numbers") << QByteArray("VmRSS: x kB\nVmHWM: 5 kB\n") << false << qint64(0) << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0) << qint64(0);
    // Scaling by 1024 would pass the largest qint64 in both figures. The second is barely too big,
    // as 9007199254740992 times 1024 is already 2 to the 63rd. Both are held at the maximum, and
    // the parse still counts as good.
    QTest::newRow("overflows when scaled") << QByteArray("VmRSS:\t 9223372036854775807 kB\nVmHWM:\t 9007199254740993 kB\n")
                                           << true << std::numeric_limits<qint64>::max()
                                           << std::numeric_limits<qint64>::max();
}

void TestPlatform::memoryCounters()
{
    QFETCH(QByteArray, status);
    QFETCH(bool, ok);
    QFETCH(qint64, current);
    QFETCH(qint64, peak);
    platform::ProcessMemory memory;
    // A leftover value is planted, so a failed parse has to set the field to 0 and may not leave
    // it alone.
    memory.workingSet = 99;
    QCOMPARE(platform::parse_proc_status(status, &memory), ok);
    QCOMPARE(memory.workingSet, current);
    QCOMPARE(memory.peakWorkingSet, peak);

    platform::ProcessMemory live;
    QVERIFY(platform::read_process_memory(&live));
    QVERIFY(live.workingSet > 0 && live.peakWorkingSet >= live.workingSet);
}

// The date names the day from which the index counts, starting at 1, and the result runs from 1
// for Monday to 7 for Sunday. 30 November 1997 was a Sunday, so index 7 lies six days on, a
// Saturday, which gives 6. The day after was a Monday, so there index 1 gives 1.
void TestPlatform::firstDayOfWeek_data()
{
    QTest::addColumn<uint>("week1stday");
    QTest::addColumn<int>("firstWeekday");
    QTest::addColumn<int>("day");
    QTest::newRow("US: Sunday") << 19971130u << 1 << 7;
    QTest::newRow("Germany: Monday") << 19971130u << 2 << 1;
    QTest::newRow("Arabic: Saturday") << 19971130u << 7 << 6;
    QTest::newRow("Monday-based table") << 19971201u << 1 << 1;
    // An index or date that makes no sense gives 0, which is no weekday.
    QTest::newRow("bad index") << 19971130u << 0 << 0;
    QTest::newRow("bad date") << 0u << 1 << 0;
}

void TestPlatform::firstDayOfWeek()
{
    QFETCH(uint, week1stday);
    QFETCH(int, firstWeekday);
    QFETCH(int, day);
    QCOMPARE(platform::first_day_from_langinfo(week1stday, firstWeekday), day);
    const int system = platform::locale_first_day_of_week();
    // The result depends on the machine's locale, so just the range is checked, with 0 allowed for
    // unknown.
    QVERIFY(system >= 0 && system <= 7);
}

void TestPlatform::vanishedVolume()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Sync";
    QVERIFY(QDir().mkpath(folder));
    const platform::VolumeId recorded = platform::volumeIdOf(folder);
    QVERIFY(recorded.valid);
    QVERIFY(!platform::isVolumeMissing(folder, recorded));
    // With no volume recorded there is nothing to compare, and a folder that exists is not
    // missing.
    QVERIFY(!platform::isVolumeMissing(folder, platform::VolumeId()));

    // Another device than recorded: the folder is an empty mount point now.
    platform::VolumeId elsewhere = recorded;
    // A changed device number stands for a volume that is no longer mounted, without needing a
    // real mount.
    ++elsewhere.device;
    QVERIFY(platform::isVolumeMissing(folder, elsewhere));

    // A file where the folder was is no folder to sync into.
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(platform::isVolumeMissing(folder, recorded));
    QFile file(folder);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The file lies on the recorded device, so the device alone cannot decide: the path must also
    // be a folder.
    QVERIFY(platform::isVolumeMissing(folder, recorded));
    QVERIFY(!platform::volumeIdOf(folder).valid);
    // Having no recorded volume does not excuse an empty path, which counts as missing.
    QVERIFY(platform::isVolumeMissing(QString(), platform::VolumeId()));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
