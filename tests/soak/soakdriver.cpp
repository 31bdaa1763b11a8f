/*
 * Makes random changes in the clients' sync folders and on the service, then checks that they all
 * end up with the same tree and that no content was lost on the way. Driver::run() sets up an
 * emulated service and the client processes, alternates visibilityStep() and step(), ends the
 * faults and waits for the sides to agree, and judges the result in finalChecks(). A change goes
 * through a Side, which reports the MD5s it replaced, removed or moved; the Driver hands these to
 * m_oracle, the record of which contents must still exist. The draws come from m_ideal, a tree
 * that follows the seed and not the disks, so a seed gives the same operations whatever the
 * timing. Failures gather in m_failures, and an empty list at the end is a pass.
 */
#include "soakdriver.h"

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "service.h"
#include "smallvolume.h"
#include "store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace soak {

namespace {

// The device name put on the changes of the service side. checkHiddenDeletions() tells by the
// device name who deleted something, so a deletion made here is not laid to a client, whose device
// is "Soak" and its letter.
const QString kPhone = QStringLiteral("Phone");

// Gives "d1" for "d1/f2.txt" and an empty text for "f2.txt". The empty text stands for the sync
// folder itself throughout.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// The empty folder adds no slash: paths are keys in the trees and in m_ideal, and "/f1.txt" would
// not be found where "f1.txt" is held.
QString join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// Hex text, the form in which the trees hold their files' contents: observe() looks these values
// up among theirs to see an arrival.
QByteArray md5Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Takes the list by value, since it is sorted here and the caller's order stays as it was. An
// empty list gives -1, which shows in the figures as no measurement.
qint64 percentile(QVector<qint64> values, int p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest place in the sorted list. With 10 values, p 50 gives 9 * 0.5 + 0.5 =
    // 5, the sixth value, and p 95 gives 8.55 + 0.5 = 9.05, cut to 9, the largest.
    const int index = qBound(0, int((values.size() - 1) * p / 100.0 + 0.5), values.size() - 1);
    return values.at(index);
}

} // namespace

// One place the soak changes: a client's sync folder, or the service through
// another device of the account. Paths are relative to the sync folder. The
// changes return an empty text when made, else why not, and name the contents
// they replaced, removed or moved as they found them at that moment.
class Side
{
public:
    virtual ~Side() = default;
    virtual QString name() const = 0;
    // Decides which names newName() may draw for the side, and whether the rename to a
    // black-listed name and back can be played there.
    virtual bool isLocal() const = 0;
    virtual Tree tree() = 0;
    // Callers take an empty answer for a missing file. That holds for the soak's own files because
    // content() starts each of them with a head line, so none of them is empty.
    virtual QByteArray bytes(const QString &path) = 0;
    // `replaced`: the MD5 of the content overwritten, empty for a new file.
    virtual QString write(const QString &path, const QByteArray &bytes, QByteArray *replaced) = 0;
    // `removed`: path -> MD5 of every file that went.
    virtual QString remove(const QString &path, QMap<QString, QByteArray> *removed) = 0;
    // `moved`: new path -> MD5 of every file that moved.
    virtual QString rename(const QString &from, const QString &to, QMap<QString, QByteArray> *moved) = 0;
    // Makes one level only. A missing parent is an answer, not something to create: the folder may
    // not have been synced to this side yet.
    virtual QString mkdir(const QString &path) = 0;
};

namespace {

// Reads the file through the hash piece by piece rather than into memory at once. A file that
// cannot be opened gives an empty text.
QByteArray localMd5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

// Works on the disk while the client syncs the same folder, with no lock between them. So the
// state is looked at as close to the change as possible, and for folders after the move, when sync
// no longer reaches what is read.
class LocalSide : public Side
{
public:
    // scratch: a folder of the same file system outside the sync folder.
    LocalSide(QString name, QString root, QString scratch)
        : m_name(std::move(name)), m_root(std::move(root)), m_scratch(std::move(scratch))
    {
    }
    QString name() const override { return m_name; }
    bool isLocal() const override { return true; }
    Tree tree() override { return m_reader.read(m_root); }
    QByteArray bytes(const QString &path) override { return testsupport::readFile(full(path)); }

    QString write(const QString &path, const QByteArray &bytes, QByteArray *replaced) override
    {
        // Right for a parent that sync has not brought here yet, or that another side's deletion
        // has taken away: the change is refused with a reason and the operation counts as skipped.
        if (!parentExists(path))
            return QStringLiteral("no folder");
        const QFileInfo info(full(path));
        if (info.isDir())
            return QStringLiteral("a folder is there");
        // What is there right before it is overwritten in place, as an editor
        // that keeps the file does.
        *replaced = info.exists() ? localMd5(full(path)) : QByteArray();
        QFile file(full(path));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return file.errorString();
        return QString();
    }

    QString remove(const QString &path, QMap<QString, QByteArray> *removed) override
    {
        const QFileInfo info(full(path));
        // exists() follows a link and is false for one whose target is gone; the second test lets
        // such a link be removed all the same.
        if (!info.exists() && !info.isSymLink())
            return QStringLiteral("missing");
        if (!info.isDir()) {
            // Hashed before the removal, as nothing is left to read after it, but reported only
            // once the removal has worked.
            const QByteArray md5 = localMd5(full(path));
            if (!QFile::remove(full(path)))
                return QStringLiteral("cannot remove");
            removed->insert(path, md5);
            return QString();
        }
        // A folder goes out of the sync folder in one step, as to a Trash;
        // what it held then is exactly what was deleted.
        const QString out = m_scratch + QStringLiteral("/removed-%1").arg(++m_removals);
        QDir().mkpath(m_scratch);
        // rename() works within one file system only, which is why setUp() chooses a scratch
        // folder on the volume of the sync folder. The counter in the name gives every removal a
        // target of its own.
        if (::rename(QFile::encodeName(full(path)).constData(), QFile::encodeName(out).constData()) != 0)
            return QString::fromLocal8Bit(strerror(errno));
        TreeReader reader;
        // Read after the move, so a file sync adds or changes just before it is counted as it
        // really was, and nothing can be added while the tree is read.
        const Tree gone = reader.read(out);
        for (auto it = gone.files.cbegin(); it != gone.files.cend(); ++it)
            removed->insert(path + QLatin1Char('/') + it.key(), it.value());
        QDir(out).removeRecursively();
        return QString();
    }

    QString rename(const QString &from, const QString &to, QMap<QString, QByteArray> *moved) override
    {
        if (!QFileInfo::exists(full(from)))
            return QStringLiteral("missing");
        if (QFileInfo::exists(full(to)))
            return QStringLiteral("target exists");
        if (!parentExists(to))
            return QStringLiteral("no target folder");
        // Never over a file sync brought to that name since the look above.
        if (::renameat2(AT_FDCWD, QFile::encodeName(full(from)).constData(), AT_FDCWD,
                        QFile::encodeName(full(to)).constData(), RENAME_NOREPLACE)
            != 0)
            return errno == EEXIST ? QStringLiteral("target exists") : QString::fromLocal8Bit(strerror(errno));
        // What arrived at the new place.
        if (QFileInfo(full(to)).isDir()) {
            // The paths from the reader start at the moved folder, so the new folder's path goes
            // in front: moving d1 to d2 reports "a.txt" as "d2/a.txt".
            TreeReader reader;
            const Tree there = reader.read(full(to));
            for (auto it = there.files.cbegin(); it != there.files.cend(); ++it)
                moved->insert(to + QLatin1Char('/') + it.key(), it.value());
        } else {
            moved->insert(to, localMd5(full(to)));
        }
        return QString();
    }

    // Uses mkdir and not mkpath, so that a folder whose parent is missing here is refused instead
    // of bringing back a parent that was deleted.
    QString mkdir(const QString &path) override
    {
        if (!parentExists(path))
            return QStringLiteral("no folder");
        if (QFileInfo::exists(full(path)))
            return QStringLiteral("exists");
        return QDir().mkdir(full(path)) ? QString() : QStringLiteral("cannot make");
    }

private:
    QString full(const QString &path) const { return m_root + QLatin1Char('/') + path; }
    // An empty parent means the sync folder itself, which is taken as there without a look at the
    // disk.
    bool parentExists(const QString &path) const
    {
        const QString parent = parentOf(path);
        return parent.isEmpty() || QFileInfo(full(parent)).isDir();
    }

    QString m_name;
    QString m_root;
    QString m_scratch;
    // Numbers the folders moved to the scratch folder, so that two removals do not meet under one
    // name.
    int m_removals = 0;
    TreeReader m_reader;
};

// The other device: each change is read and made under the service's state
// lock, so that what it replaced or removed is exactly what was there.
class ServiceSide : public Side
{
public:
    // The emulator is borrowed: the Driver owns it and has to keep it for as long as this side is
    // used.
    ServiceSide(yemu::Emulator *emulator, QString user, QString remoteRoot)
        : m_emulator(emulator), m_user(std::move(user)), m_root(std::move(remoteRoot))
    {
    }
    QString name() const override { return QStringLiteral("S"); }
    bool isLocal() const override { return false; }

    Tree tree() override
    {
        // Filled as one whole tree under the lock and used after it is released, so a client's
        // request cannot leave it half old and half new.
        Tree t;
        m_emulator->withStore([&](yemu::Store &store) { t = serviceTree(store, m_root); });
        return t;
    }

    QByteArray bytes(const QString &path) override
    {
        // Under the lock the path is turned into its MD5 and that into the file the store keeps
        // the content in. The reading itself comes after the lock is released, so a large file
        // does not hold up the service.
        QString blob;
        m_emulator->withStore([&](yemu::Store &store) {
            const Tree t = serviceTree(store, m_root);
            if (t.files.contains(path))
                blob = store.blobPath(QString::fromLatin1(t.files.value(path)));
        });
        return blob.isEmpty() ? QByteArray() : testsupport::readFile(blob);
    }

    QString write(const QString &path, const QByteArray &bytes, QByteArray *replaced) override
    {
        if (!carried(path))
            return QStringLiteral("a name the service never holds");
        QString failed;
        m_emulator->withStore([&](yemu::Store &store) {
            const Tree t = serviceTree(store, m_root);
            if (!parentOf(path).isEmpty() && !t.folders.contains(parentOf(path)))
                failed = QStringLiteral("no folder");
            else if (t.folders.contains(path))
                failed = QStringLiteral("a folder is there");
            else
                failed = change(store, QStringLiteral("put"), path, QString(), bytes);
            // The tree was read before the change under the same lock, so it still gives the old
            // content. A path that was not in it gives an empty MD5, which means a new file.
            if (failed.isEmpty())
                *replaced = t.files.value(path);
        });
        return failed;
    }

    QString remove(const QString &path, QMap<QString, QByteArray> *removed) override
    {
        QString failed;
        m_emulator->withStore([&](yemu::Store &store) {
            const Tree t = serviceTree(store, m_root);
            // The return below leaves only the function run under the lock; remove() itself goes
            // on and hands back the reason.
            if (!t.files.contains(path) && !t.folders.contains(path)) {
                failed = QStringLiteral("missing");
                return;
            }
            // Once this has worked, the store no longer lists what went. The tree read before it
            // supplies the MD5s, of the file itself or of the files below a folder.
            failed = change(store, QStringLiteral("rm"), path);
            if (!failed.isEmpty())
                return;
            if (t.files.contains(path))
                removed->insert(path, t.files.value(path));
            const QMap<QString, QByteArray> below = t.filesBelow(path);
            for (auto it = below.cbegin(); it != below.cend(); ++it)
                removed->insert(it.key(), it.value());
        });
        return failed;
    }

    QString rename(const QString &from, const QString &to, QMap<QString, QByteArray> *moved) override
    {
        // Only the new name is looked at, as the old one has to be in the service's tree already.
        if (!carried(to))
            return QStringLiteral("a name the service never holds");
        QString failed;
        m_emulator->withStore([&](yemu::Store &store) {
            const Tree t = serviceTree(store, m_root);
            if (!t.files.contains(from) && !t.folders.contains(from))
                failed = QStringLiteral("missing");
            else if (t.files.contains(to) || t.folders.contains(to))
                failed = QStringLiteral("target exists");
            else if (!parentOf(to).isEmpty() && !t.folders.contains(parentOf(to)))
                failed = QStringLiteral("no target folder");
            else
                failed = change(store, QStringLiteral("mv"), from, to);
            if (!failed.isEmpty())
                return;
            if (t.files.contains(from))
                moved->insert(to, t.files.value(from));
            const QMap<QString, QByteArray> below = t.filesBelow(from);
            // Cuts the old folder's path off the front and keeps the slash: for d1 moved to d2/d3,
            // "d1/a.txt" leaves "/a.txt" and becomes "d2/d3/a.txt".
            for (auto it = below.cbegin(); it != below.cend(); ++it)
                moved->insert(to + it.key().mid(from.size()), it.value());
        });
        return failed;
    }

    QString mkdir(const QString &path) override
    {
        if (!carried(path))
            return QStringLiteral("a name the service never holds");
        QString failed;
        m_emulator->withStore([&](yemu::Store &store) {
            const Tree t = serviceTree(store, m_root);
            if (!parentOf(path).isEmpty() && !t.folders.contains(parentOf(path)))
                failed = QStringLiteral("no folder");
            else if (t.files.contains(path) || t.folders.contains(path))
                failed = QStringLiteral("exists");
            else
                failed = change(store, QStringLiteral("mkdir"), path);
        });
        return failed;
    }

private:
    // Names the clients repair before they send them never reach the service
    // from another device either.
    static bool carried(const QString &path)
    {
        // Looks at every section of the path and not just the last one, since a folder on the way
        // may be the one whose name would be repaired.
        for (const QString &name : path.split(QLatin1Char('/'))) {
            if (repairedName(name) != name)
                return false;
        }
        return true;
    }

    // The same change as Emulator::changeAsDevice, made under the lock the caller holds.
    QString change(yemu::Store &store, const QString &op, const QString &path, const QString &target = QString(),
                   const QByteArray &content = QByteArray())
    {
        yemu::DeviceChange c;
        c.user = m_user;
        c.device = kPhone;
        c.op = op;
        c.path = m_root + QLatin1Char('/') + path;
        // An operation without a target leaves the field unset. Adding the root to an empty text
        // would name the sync root as the target.
        if (!target.isEmpty())
            c.target = m_root + QLatin1Char('/') + target;
        c.content = content;
        QString why;
        // An empty text means success to the callers, so a refusal that came without a reason gets
        // a word of its own.
        if (!yemu::applyDeviceChange(store, c, &why))
            return why.isEmpty() ? QStringLiteral("refused") : why;
        return QString();
    }

    yemu::Emulator *m_emulator;
    QString m_user;
    QString m_root;
};

} // namespace

// The second generator starts from a seed changed by a constant, so the visibility draws neither
// repeat nor shift those of step(). The generators read the seed from the member, as the parameter
// has been moved from: m_options must stay declared ahead of them.
Driver::Driver(Options options)
    : m_options(std::move(options)), m_rng(m_options.seed), m_visibilityRng(m_options.seed ^ 0x5eed7157u)
{
    // Where the account's sync folder lies on the service. The sides' paths are relative to it,
    // and checkHiddenDeletions() cuts it off the paths of the service's changes.
    m_remoteRoot = QStringLiteral("/%1/Yelvo/Sync").arg(m_user);
}

// The clients end first, because they use both the service and the volumes. After a full run the
// volumes have been released already; the last call matters when run() returned early, where no
// copy is wanted.
Driver::~Driver()
{
    for (Client &client : m_clients) {
        if (client.process && client.process->state() != QProcess::NotRunning) {
            client.process->kill();
            client.process->waitForFinished(10000);
        }
    }
    if (m_emulator)
        m_emulator->stop();
    releaseVolumes(false);
}

// An index outside the list gives a null pointer from value() and so "?", which lets the failure
// texts be built without a check.
QString Driver::sideName(int index) const
{
    return m_sides.value(index) ? m_sides.at(index)->name() : QStringLiteral("?");
}

void Driver::wait(int ms)
{
    if (ms <= 0)
        return;
    // A nested event loop instead of a sleep, so that the emulator, the timers and the processes
    // go on. Whatever they trigger can run inside any wait: a caller must not expect m_hidden or
    // the end of m_log to be the same afterwards.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    // While the operations run, arrivals are looked for during the longer
    // waits too, so that a pause does not add to the times measured.
    QTimer look;
    // Set between the first operation and the last one only. Set-up and the quiet phase wait
    // without these looks, and the quiet phase calls observe() by itself.
    if (m_observing) {
        QObject::connect(&look, &QTimer::timeout, &loop, [this] { observe(); });
        look.start(300);
    }
    loop.exec();
}

// The order matters: the service must run before the clients sign in to it, and the clients' sides
// must be added before the service's. From then on m_sides[i] is the folder of m_clients[i], and
// the last side is the service. All clients are set up before the first is started.
bool Driver::setUp(QString *why)
{
    m_work = m_options.workDir;
    if (m_work.isEmpty()) {
        // The object only finds a free name; with its own removal off, the folder outlives it.
        // m_temporaryWork remembers that the soak made it, so run() may delete it after a pass or
        // a skip. A folder named by the user is kept.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/yelvo-soak-XXXXXX"));
        dir.setAutoRemove(false);
        if (!dir.isValid()) {
            *why = QStringLiteral("cannot make a work folder");
            return false;
        }
        m_work = dir.path();
        m_temporaryWork = true;
    } else if (!QDir().mkpath(m_work)) {
        *why = QStringLiteral("cannot make %1").arg(m_work);
        return false;
    }
    m_runtime = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/ysoak-XXXXXX"));
    yemu::Options options;
    options.dataDir = m_work + QStringLiteral("/emulator");
    // Access tokens outlast the run, so a client never refreshes its sign-in
    // during it. The service spends a refresh token when it answers it: a
    // kill that lands while a refresh is on its way leaves the client with a
    // spent one, and it stops for the user to sign in again, which no user
    // does here. The soak judges the sync, not that (the sign-in tests do).
    options.accessTokenSecs = 24 * 3600;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    if (!m_emulator->start(why))
        return false;
    if (!m_emulator->addAccount(m_user, QStringLiteral("soak-password"))) {
        *why = QStringLiteral("cannot make the account");
        return false;
    }
    for (int i = 0; i < m_options.clients; ++i) {
        Client client;
        // Index 0 gives A and index 1 gives B. The letter names the client's side, its folder and,
        // after "Soak", its device on the service.
        client.name = QString(QLatin1Char('A' + i));
        client.root = m_work + QStringLiteral("/client") + client.name;
        m_clients.push_back(std::move(client));
    }
    for (Client &client : m_clients) {
        if (!setUpClient(client, why))
            return false;
        // Folders deleted here leave in one step to a folder of the same volume.
        const QString scratch =
            client.root + (client.volume ? QStringLiteral("/home/.soak-scratch") : QStringLiteral("/scratch"));
        m_ownedSides.push_back(std::make_unique<LocalSide>(client.name, client.syncFolder(), scratch));
        // Keeps the side at the index of its client. m_goneBy, m_pending, heldBack() and
        // answerHeldDeletionsOnce() use one number for both.
        m_sides << m_ownedSides.back().get();
    }
    // One set for each client and none for the service, whose index lies just past the end.
    // removePath() and renamePath() therefore check the index before they write into it.
    m_goneBy.resize(int(m_clients.size()));
    m_ownedSides.push_back(std::make_unique<ServiceSide>(m_emulator.get(), m_user, m_remoteRoot));
    m_sides << m_ownedSides.back().get();
    if (m_options.visibility && ::geteuid() == 0) {
        // Only where dropping the capabilities works here (a container may not let it).
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const QString caps = QStringLiteral("-dac_override,-dac_read_search");
        // Tries the very arguments the clients will get on a harmless program. execute() gives a
        // negative number when the program cannot be started or crashes, so 0 is the one answer
        // that shows the capabilities can be dropped.
        if (!setpriv.isEmpty()
            && QProcess::execute(setpriv, {QStringLiteral("--bounding-set"), caps, QStringLiteral("--inh-caps"), caps,
                                           QStringLiteral("true")})
                   == 0)
            m_setpriv = setpriv;
        // Without setpriv a root client would read a folder whatever its permissions, and the
        // fault would test nothing. visibilityStep() then leaves the unreadable folders out; the
        // other visibility faults still run.
        m_clientsBypassPermissions = m_setpriv.isEmpty();
    }
    for (Client &client : m_clients)
        startClient(client);
    return true;
}

// The volume is bound over the home before the program's own set-up runs, so that the sync folder
// it makes lies on the volume. In the other order the folder would end up hidden below the mount.
bool Driver::setUpClient(Client &client, QString *why)
{
    if (!testsupport::makeClientTree(client.root, m_emulator->settingsLine(true), why))
        return false;
    if (m_options.visibility) {
        // The home, and with it the sync folder, on a volume of its own from
        // the set-up on, as on a drive the user mounts: unmounted, the home
        // holds an empty sync folder.
        QDir().mkpath(client.root + QStringLiteral("/home/Yelvocloud"));
        // 2 GiB. The cast comes first because 2 * 1024 * 1024 * 1024 is 2147483648, one more than
        // an int holds.
        client.volume = std::make_unique<testsupport::SmallVolume>(client.root + QStringLiteral("/volume"),
                                                                  qint64(2) * 1024 * 1024 * 1024);
        // A volume that cannot be had does not fail the set-up. The reason is kept, and hideRoot()
        // gives it in the log when it comes to unmount this client's volume.
        if (!client.volume->mounted()) {
            client.volumeWhy = client.volume->why();
            client.volume.reset();
        } else if (!client.volume->bindTo(client.root + QStringLiteral("/home"))) {
            client.volumeWhy = QStringLiteral("binding the volume onto %1/home was refused").arg(client.root);
            client.volume.reset();
        }
    }
    const QString token = m_emulator->createOneTimeToken(m_user);
    // The last name is the client's device on the service. checkHiddenDeletions() builds the same
    // text to find this client's deletions, so the two have to change together.
    const QString failed = testsupport::runAutoSetup(m_options.yelvo, client.root, m_user, token,
                                                     QStringLiteral("Soak") + client.name, QStringList());
    if (!failed.isEmpty()) {
        *why = QStringLiteral("set-up of client %1: %2").arg(client.name, failed);
        return false;
    }
    // The set-up starts the settings afresh; the log level is set after it.
    if (!m_options.logLevel.isEmpty()) {
        // The block ends right after the value is set: the settings object writes its file when it
        // is destroyed, and that must have happened before the client starts and reads it.
        QSettings settings(testsupport::clientSettingsFile(client.root), QSettings::IniFormat);
        settings.setValue(QStringLiteral("loglevel"), m_options.logLevel);
    }
    if (!QFileInfo(client.syncFolder()).isDir()) {
        *why = QStringLiteral("the set-up of client %1 made no sync folder %2").arg(client.name, client.syncFolder());
        return false;
    }
    // A folder beside the sync folder whose name starts like it: nothing may touch it.
    QDir().mkpath(client.canaryFolder() + QStringLiteral("/inner"));
    testsupport::writeFile(client.canaryFolder() + QStringLiteral("/keep.txt"), "canary\n");
    testsupport::writeFile(client.canaryFolder() + QStringLiteral("/inner/f0.txt"), "canary inner\n");
    TreeReader reader;
    // Kept from right after the files were made; finalChecks() reads the folder again and reports
    // every difference.
    client.canary = reader.read(client.canaryFolder());
    return true;
}

// Serves the first start and the later ones after a kill, a stop or a crash. It clears the killed
// mark, and from then on an end of the process counts as a crash in crashedClients().
void Driver::startClient(Client &client)
{
    client.process = std::make_unique<QProcess>();
    client.process->setProcessEnvironment(clientEnvironment(client));
    const QString out = client.root + QStringLiteral("/client.out");
    // Appended to and not begun anew, so the output of earlier starts is still there when
    // finalChecks() searches it for sanitizer reports.
    client.process->setStandardOutputFile(out, QIODevice::Append);
    client.process->setStandardErrorFile(out, QIODevice::Append);
    QString program;
    const QStringList arguments = clientProgram(&program);
    client.process->start(program, arguments);
    client.killed = false;
    client.restartAtOp = -1;
    if (!client.process->waitForStarted(30000)) {
        // A program that cannot be run (missing, or being rewritten by a build) is no client crash.
        m_failures << QStringLiteral("client %1 could not be started: %2 (%3)")
                          .arg(client.name, client.process->errorString(), m_options.yelvo);
        // Marked as down so that crashedClients() does not report the same failure again. No
        // operation is set for a restart, so the next try comes in quietPhase().
        client.killed = true;
    }
}

// Ends the client without a chance to tidy up, as a power cut or a crash would, and then looks at
// whether its databases are still whole.
void Driver::killClient(Client &client)
{
    // A client that has ended already is left unmarked. If it ended by itself, crashedClients()
    // still has to find it.
    if (!client.process || client.process->state() == QProcess::NotRunning)
        return;
    client.process->kill();
    client.process->waitForFinished(30000);
    client.killed = true;
    ++m_figures.clientsKilled;
    // Names this client alone, because the others still run and their databases must not be read
    // now.
    checkIntegrity(QStringLiteral("after client %1 was killed").arg(client.name), client.name);
}

// Used for the client and again for the second start that confirms deletions. Both need the same
// environment, or the second would not find the running client.
QProcessEnvironment Driver::clientEnvironment(const Client &client) const
{
    QProcessEnvironment env = testsupport::isolatedEnvironment(client.root);
    // A local socket's path has room for about a hundred bytes, which a work
    // folder in a build folder can use up on its own.
    if (m_runtime && m_runtime->isValid()) {
        const QString runtime = m_runtime->filePath(client.name);
        // The runtime folder has to belong to its user alone, mode 0700. If it cannot be made so,
        // the value from the isolated environment stays.
        if (QDir().mkpath(runtime) && QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    return env;
}

// With setpriv the client becomes its last argument. setpriv replaces itself with the program it
// runs, so the process id, the signals and the exit status are still the client's own.
QStringList Driver::clientProgram(QString *program) const
{
    // As root a client would read a folder whatever its permissions say: it
    // runs without the capabilities that pass them by, as a user's client does.
    if (!m_setpriv.isEmpty()) {
        *program = m_setpriv;
        const QString caps = QStringLiteral("-dac_override,-dac_read_search");
        return {QStringLiteral("--bounding-set"), caps, QStringLiteral("--inh-caps"), caps, m_options.yelvo};
    }
    *program = m_options.yelvo;
    return {};
}

// Leaves the client marked as killed, and clears the restart a kill may have planned. Whoever
// stops a client this way has to start it again, as the visibility faults do.
void Driver::stopClient(Client &client)
{
    const bool running = client.process && client.process->state() != QProcess::NotRunning;
    client.killed = true; // no crash, and no start by the kills' schedule
    client.restartAtOp = -1;
    if (!running)
        return;
    // The mark is set before the waits below: observe() may run inside them, and
    // answerHeldDeletionsOnce() then sends no confirmation to a client that is on its way out.
    client.process->terminate();
    // The emulator's event loop runs meanwhile: the client may talk to it while it stops.
    QElapsedTimer waited;
    waited.start();
    while (client.process->state() != QProcess::NotRunning && waited.elapsed() < 60000)
        wait(100);
    if (client.process->state() != QProcess::NotRunning) {
        m_failures << QStringLiteral("client %1 did not stop within a minute of SIGTERM").arg(client.name);
        client.process->kill();
        client.process->waitForFinished(10000);
    }
    checkIntegrity(QStringLiteral("after client %1 stopped").arg(client.name), client.name);
}

// False only when a client's log says that its sync does nothing. A client that ended or stayed
// silent still gives true; the run then goes on and the usual checks report it.
bool Driver::clientsSync()
{
    // Up to the client's report that it started its sync (real work: no short limit).
    QElapsedTimer waited;
    waited.start();
    for (const Client &client : m_clients) {
        const QString log = testsupport::clientAppData(client.root) + QStringLiteral("/log/yelvocloud.log");
        // The three minutes are shared, since the clock starts once for all clients. The loop also
        // ends when the process does, so a crash at the start does not use them up.
        while (!testsupport::readFile(log).contains("sync started") && waited.elapsed() < 180000
               && client.process->state() == QProcess::Running)
            wait(250);
        if (testsupport::readFile(log).contains("sync engine not built yet"))
            return false;
    }
    return true;
}

// A client counts as crashed when its process is gone and nobody here ended it, which the killed
// mark tells. Setting that mark keeps the report to once, and the client then stays down until
// quietPhase() starts it again.
QStringList Driver::crashedClients()
{
    QStringList out;
    for (Client &client : m_clients) {
        if (!client.process || client.killed || client.process->state() != QProcess::NotRunning)
            continue;
        out << QStringLiteral("client %1 ended by itself: %2").arg(client.name, howItEnded(client));
        out << lastLines(client.root + QStringLiteral("/client.out"), 10, QStringLiteral("its output"));
        out << lastLines(testsupport::clientAppData(client.root) + QStringLiteral("/log/yelvocloud.log"), 15,
                         QStringLiteral("its log"));
        client.killed = true; // reported once
    }
    return out;
}

// Needs a process that has ended: the exit code is read as a signal's number or as a status,
// depending on how it ended.
QString Driver::howItEnded(const Client &client) const
{
    const QProcess &process = *client.process;
    QString how;
    if (process.exitStatus() == QProcess::CrashExit) {
        // Qt gives the signal's number as the exit code of a process a signal ended.
        const int signal = process.exitCode();
        how = QStringLiteral("killed by signal %1 (%2)").arg(signal).arg(QString::fromLocal8Bit(strsignal(signal)));
    } else {
        how = QStringLiteral("exit status %1").arg(process.exitCode());
    }
    const QStringList dumps = QDir(testsupport::clientAppData(client.root) + QStringLiteral("/log"))
                                  .entryList({QStringLiteral("minidump_*.dmp")}, QDir::Files, QDir::Name);
    if (!dumps.isEmpty())
        how += QStringLiteral(", crash dump %1").arg(dumps.last());
    const QByteArray log = testsupport::readFile(testsupport::clientAppData(client.root) + QStringLiteral("/log/yelvocloud.log"));
    const int shutdown = log.lastIndexOf("Shutdown completed in");
    // True when the line break after the last shutdown message is the final byte, so nothing was
    // logged later. In a log of 100 bytes it must stand at 99. Without a line break indexOf()
    // gives -1 and nothing is added.
    if (shutdown >= 0 && log.indexOf('\n', shutdown) >= log.size() - 1)
        how += QStringLiteral(", after a stop it logged as complete");
    return how;
}

// Empty lines at the end are dropped first, as a closing line break would otherwise use up one of
// the lines asked for.
QStringList Driver::lastLines(const QString &path, int count, const QString &what)
{
    QList<QByteArray> lines = testsupport::readFile(path).split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QStringList out{QStringLiteral("  the end of %1 (%2):").arg(what, path)};
    // Of 25 lines with a count of 10 it shows those from index 15 on; of 3 lines it shows all,
    // since the start does not go below 0.
    for (const QByteArray &line : lines.mid(qMax(0, lines.size() - count)))
        out << QStringLiteral("    ") + QString::fromUtf8(line);
    return out;
}

// Looks at one client's databases, or at those of every client when no name is given. The second
// form is for the end, after all of them have been stopped.
void Driver::checkIntegrity(const QString &when, const QString &only)
{
    for (const Client &client : m_clients) {
        // A running client's databases are left alone: the check's read lock would get in its way.
        if (!only.isEmpty() && client.name != only)
            continue;
        int checked = 0;
        for (const QString &broken : testsupport::sqliteIntegrityFailures(client.root + QStringLiteral("/data"), &checked))
            m_failures << QStringLiteral("integrity %1: %2").arg(when, broken);
        m_figures.integrityChecks += checked;
    }
}

// The counter goes into each name, for files and folders alike, so two draws do not give the same
// name and a refused change cannot clash with a later one.
QString Driver::newName(bool folder, bool localSide)
{
    const int n = ++m_nameCounter;
    // The second half of each list only for the sync folders: names the
    // client repairs before they reach the service.
    static const char *const files[] = {"f%1.txt",          "Notiz %1.md",        "Übersicht März %1.txt",
                                        "naïve café %1.bin", "日本語 %1.txt",      "a:b %1.txt",
                                        "what? %1.txt",      "quote\"%1\".txt",    "Cafe\xcc\x81 %1.txt",
                                        "trail %1.txt "};
    static const char *const folders[] = {"d%1", "Ordner %1", "Ångström %1", "x:y %1", "Sp\xc3\xa4ter\xe2\x80\x8b %1"};
    const int plainFiles = 5;
    const int plainFolders = 3;
    // A local side draws from the full lists of 10 and 5, the service from the first 5 and 3. The
    // order in the lists is thus part of the rule: a name that needs a repair belongs behind the
    // plain ones.
    const int count = folder ? (localSide ? 5 : plainFolders) : (localSide ? 10 : plainFiles);
    const int i = pick(0, count - 1);
    return QString::fromUtf8(folder ? folders[i] : files[i]).arg(n);
}

// False in m_ideal marks a file and true a folder. The map is sorted, so the same draw gives the
// same file in a replay. Without files the result is empty and nothing is drawn.
QString Driver::pickFile()
{
    QStringList files;
    for (auto it = m_ideal.cbegin(); it != m_ideal.cend(); ++it) {
        if (!it.value())
            files << it.key();
    }
    return files.isEmpty() ? QString() : files.at(pick(0, files.size() - 1));
}

// The empty text means two things: with rootToo it is the sync folder itself, a valid choice, and
// without it there is no folder to pick.
QString Driver::pickFolder(bool rootToo)
{
    QStringList folders;
    if (rootToo)
        folders << QString();
    for (auto it = m_ideal.cbegin(); it != m_ideal.cend(); ++it) {
        if (it.value())
            folders << it.key();
    }
    return folders.isEmpty() ? QString() : folders.at(pick(0, folders.size() - 1));
}

// Operation, side and a fresh draw in the head make the contents differ from one another. They
// must, as the oracle and m_pending know a content by its MD5 alone. Two numbers are drawn
// whatever the size, so the size does not shift later draws.
QByteArray Driver::content(int op, const QString &side, int size)
{
    const QByteArray head = QStringLiteral("soak op %1 side %2 draw %3\n").arg(op).arg(side).arg(m_rng()).toUtf8();
    // A size below the head's length gives the head alone: asked for 0 bytes, the file still holds
    // its head line and is not empty.
    const QByteArray body = testsupport::noise(qMax(0, size - head.size()), m_rng());
    return head + body;
}

// Adds to the last line of the log, so the operation must have been noted before. A step that goes
// well may leave the text empty.
void Driver::outcome(const QString &text)
{
    if (!text.isEmpty()) {
        m_log.last() += QStringLiteral("  [") + text + QLatin1Char(']');
        if (m_options.verbose)
            std::printf("%s\n", qPrintable(m_log.last()));
    } else if (m_options.verbose) {
        std::printf("%s\n", qPrintable(m_log.last()));
    }
}

// All contents of the soak pass through here, so the oracle hears of each one. It is told after
// the side has made the change; a refused change leaves no trace but the reason and the skipped
// mark.
void Driver::writeFile(Side &side, const QString &path, const QByteArray &bytes, int op)
{
    if (heldBack(side, path))
        return;
    QByteArray replaced;
    const QString failed = side.write(path, bytes, &replaced);
    if (!failed.isEmpty()) {
        outcome(side.name() + QStringLiteral(": ") + failed);
        m_opSkipped = true;
        return;
    }
    // What was overwritten on purpose is reported as removed by this operation. Otherwise the
    // check at the end would miss it on every side.
    if (!replaced.isEmpty())
        m_oracle.removed(replaced, op);
    const QByteArray md5 = md5Of(bytes);
    m_oracle.written(md5, path, side.name(), op, replaced);
    // Starts the clock for the way to another client. The writer's index is kept so that observe()
    // does not take the writer's own copy for an arrival.
    m_pending.insert(md5, Pending{m_clock.elapsed(), m_sides.indexOf(&side)});
    m_lastChangeMs = m_clock.elapsed();
}

// Written as a whole new content, the old bytes with the new ones behind, because contents are
// known by the MD5 of the entire file.
void Driver::appendFile(Side &side, const QString &path, const QByteArray &bytes, int op)
{
    const QByteArray old = side.bytes(path);
    if (old.isEmpty()) {
        outcome(side.name() + QStringLiteral(": missing"));
        m_opSkipped = true;
        return;
    }
    writeFile(side, path, old + bytes, op);
}

// The side names the contents that really went, which may be more or fewer than m_ideal holds
// there. Only these may be missing at the end.
void Driver::removePath(Side &side, const QString &path, int op)
{
    if (heldBack(side, path))
        return;
    QMap<QString, QByteArray> removed;
    const QString failed = side.remove(path, &removed);
    if (!failed.isEmpty()) {
        outcome(side.name() + QStringLiteral(": ") + failed);
        m_opSkipped = true;
        return;
    }
    for (const QByteArray &md5 : removed)
        m_oracle.removed(md5, op);
    const int index = m_sides.indexOf(&side);
    // Remembers what the soak itself took away in a client's folder. madeHere() needs it to tell a
    // deletion the user made from one the client only believes in. The service has no set.
    if (index >= 0 && index < m_goneBy.size())
        m_goneBy[index].insert(path);
    m_lastChangeMs = m_clock.elapsed();
}

// Held back when either end touches what the client cannot see. The contents stay alive under
// their new paths, so they are reported as renamed and not as removed.
void Driver::renamePath(Side &side, const QString &from, const QString &to)
{
    if (heldBack(side, from) || heldBack(side, to))
        return;
    QMap<QString, QByteArray> moved;
    const QString failed = side.rename(from, to, &moved);
    if (!failed.isEmpty()) {
        outcome(side.name() + QStringLiteral(": ") + failed);
        m_opSkipped = true;
        return;
    }
    for (auto it = moved.cbegin(); it != moved.cend(); ++it) {
        m_oracle.renamed(it.value(), it.key(), side.name());
        // Works back from the new path to the old: for d1 renamed to d2, "d2/a.txt" gives "/a.txt"
        // behind the new name and so "d1/a.txt" as the path it left.
        m_oracle.pathRenamed(from + it.key().mid(to.size()), it.key(), side.name());
    }
    const int index = m_sides.indexOf(&side);
    if (index >= 0 && index < m_goneBy.size())
        m_goneBy[index].insert(from);
    m_lastChangeMs = m_clock.elapsed();
}

// A folder has no content for the oracle to follow. Its change still counts for the time the sides
// need to agree.
void Driver::makeFolder(Side &side, const QString &path)
{
    if (heldBack(side, path))
        return;
    const QString failed = side.mkdir(path);
    if (!failed.isEmpty()) {
        outcome(side.name() + QStringLiteral(": ") + failed);
        m_opSkipped = true;
        return;
    }
    m_lastChangeMs = m_clock.elapsed();
}

void Driver::idealWrite(const QString &path)
{
    // value() is true here only for a path held as a folder, which stays one. A new path or a
    // known file is set to a file.
    if (!m_ideal.value(path, false))
        m_ideal.insert(path, false);
}

void Driver::idealRemove(const QString &path)
{
    m_ideal.remove(path);
    const QString prefix = path + QLatin1Char('/');
    // The map is sorted, so the paths below stand together from the prefix on. The slash in the
    // prefix keeps "d10" out of the removal of "d1".
    for (auto it = m_ideal.lowerBound(prefix); it != m_ideal.end() && it.key().startsWith(prefix);)
        it = m_ideal.erase(it);
}

// Does nothing when the old path is missing or the new one is taken, which matches the refusals of
// the sides. The rotation in step() relies on that for names that do not exist yet.
void Driver::idealRename(const QString &from, const QString &to)
{
    if (!m_ideal.contains(from) || m_ideal.contains(to))
        return;
    // Collected first and put in last: new paths inserted during the walk could land in the range
    // still being walked, and the old ones have to be gone before.
    QMap<QString, bool> moved;
    moved.insert(to, m_ideal.value(from));
    const QString prefix = from + QLatin1Char('/');
    for (auto it = m_ideal.lowerBound(prefix); it != m_ideal.cend() && it.key().startsWith(prefix); ++it)
        moved.insert(to + it.key().mid(from.size()), it.value());
    idealRemove(from);
    for (auto it = moved.cbegin(); it != moved.cend(); ++it)
        m_ideal.insert(it.key(), it.value());
}

// Enters this path alone. Callers build it from a folder of m_ideal or enter the parent first.
void Driver::idealFolder(const QString &path)
{
    m_ideal.insert(path, true);
}

// Each case makes all its draws, notes the operation and only then leaves if there is nothing to
// do, so a break does not shift the draws that follow. m_ideal is changed whether or not the side
// can make the change: it supplies names and is not a record of any disk.
void Driver::step(int op)
{
    // Every draw below depends on the seed and the ideal tree only; what a
    // side holds decides only whether a change can be made there.
    const int sideCount = m_sides.size();
    const int clients = int(m_clients.size());
    const int sideIndex = pick(0, sideCount - 1);
    // Another side than the first, when there is one.
    int otherIndex = pick(0, qMax(0, sideCount - 2));
    // Draws from one number fewer and steps over the first side: with three sides and side 1
    // taken, 0 stays 0 and 1 becomes 2. With a single side both are the same, and the cases that
    // need two end early.
    if (sideCount > 1 && otherIndex >= sideIndex)
        ++otherIndex;
    Side &side = *m_sides.at(sideIndex);
    Side &other = *m_sides.at(otherIndex);
    // A client's folder for the cases that need a real one. Without clients it is the service, so
    // such a case still has to ask isLocal() where that matters.
    Side &local = clients > 0 ? *m_sides.at(pick(0, clients - 1)) : *m_sides.last();
    const QString s = side.name();

    // The place in the list is the case number below, the last one being the pause. The weights
    // add up to 92, so creating a file, with 14, comes up in about 15 of 100 draws.
    static const int weights[] = {14, 8, 8, 6, 6, 6, 5, 6, 4, 3, 3, 3, 4, 3, 2, 2, 2, 2, 2, 3};
    int total = 0;
    for (int w : weights)
        total += w;
    int roll = pick(0, total - 1);
    int kind = 0;
    // Takes the weights off one by one until the rest fits. A roll of 25 leaves 11 after the 14,
    // then 3 after the 8, which is below the next 8: case 2.
    while (roll >= weights[kind])
        roll -= weights[kind++];
    // While the tree holds few files, most draws make new ones.
    int fileCount = 0;
    for (const bool folder : m_ideal)
        fileCount += folder ? 0 : 1;
    // The draw stands before the count, so it is made at every operation. With fewer than 8 files
    // it turns the operation into a new file or, less often, a new tree, since the other cases
    // would mostly find nothing to work on.
    if (chance(60) && fileCount < 8)
        kind = chance(70) ? 0 : 10;

    // Of 100 draws 75 give at most 16 KiB, 23 give 16 to 128 KiB and 2 give 512 KiB to 2 MiB. It
    // takes two draws whichever range it is.
    auto sizeDraw = [this] {
        const int r = pick(0, 99);
        // Mostly small; now and then one large enough to be under way for a while.
        return r < 75 ? pick(0, 16 * 1024) : r < 98 ? pick(16 * 1024, 128 * 1024) : pick(512 * 1024, 2 * 1024 * 1024);
    };

    switch (kind) {
    case 0: { // create a file
        const QString path = join(pickFolder(true), newName(false, side.isLocal()));
        const QByteArray bytes = content(op, s, sizeDraw());
        note(QStringLiteral("#%1 %2 create %3 (%4 bytes)").arg(op).arg(s, path).arg(bytes.size()));
        // The name is new by its counter. It enters m_ideal before the write is tried, so a
        // refusal on this side does not change what later operations pick.
        idealWrite(path);
        writeFile(side, path, bytes, op);
        break;
    }
    case 1:
    case 2: { // edit: the same size, or another size
        const QString path = pickFile();
        const int otherSize = sizeDraw();
        note(QStringLiteral("#%1 %2 edit %3 (%4)").arg(op).arg(s, path, kind == 1 ? "same size" : "other size"));
        // What the side holds sets the size of a same-size edit. It changes the bytes but not the
        // number of draws, so a replay stays in step even if the file is missing this time.
        const int oldSize = path.isEmpty() ? 0 : side.bytes(path).size();
        const bool there = oldSize > 0; // every content written has a head line
        // Drawn whether or not the file is there, so that the draws stay those of the seed.
        const QByteArray bytes = content(op, s, kind == 1 ? oldSize : otherSize);
        if (path.isEmpty())
            break;
        if (!there) {
            outcome(s + QStringLiteral(": missing"));
            m_opSkipped = true;
            break;
        }
        writeFile(side, path, bytes, op);
        break;
    }
    case 3: { // append
        const QString path = pickFile();
        const QByteArray tail = content(op, s, pick(1, 8192));
        note(QStringLiteral("#%1 %2 append %3 (%4 bytes)").arg(op).arg(s, path).arg(tail.size()));
        if (!path.isEmpty())
            appendFile(side, path, tail, op);
        break;
    }
    case 4: { // delete a file
        const QString path = pickFile();
        note(QStringLiteral("#%1 %2 delete %3").arg(op).arg(s, path));
        if (path.isEmpty())
            break;
        idealRemove(path);
        removePath(side, path, op);
        break;
    }
    case 5:
    case 6: { // rename a file in its folder, or move it to another folder
        const QString path = pickFile();
        // A rename keeps the file's folder, a move draws one from m_ideal, the sync folder
        // included. Either way the file gets a new name.
        const QString folder = kind == 5 ? parentOf(path) : pickFolder(true);
        const QString to = join(folder, newName(false, side.isLocal()));
        note(QStringLiteral("#%1 %2 %3 %4 -> %5").arg(op).arg(s, kind == 5 ? "rename" : "move", path, to));
        if (path.isEmpty())
            break;
        idealRename(path, to);
        renamePath(side, path, to);
        break;
    }
    case 7: { // a folder, nested
        const QString path = join(pickFolder(true), newName(true, side.isLocal()));
        note(QStringLiteral("#%1 %2 mkdir %3").arg(op).arg(s, path));
        idealFolder(path);
        makeFolder(side, path);
        break;
    }
    case 8:
    case 9: { // rename a folder, or move it into another one (never into itself)
        const QString path = pickFolder(false);
        QString folder = kind == 8 ? parentOf(path) : pickFolder(true);
        // A folder cannot go into itself or below itself. Where the draw gave such a target, its
        // own parent is taken and the move becomes a plain rename.
        if (folder == path || folder.startsWith(path + QLatin1Char('/')))
            folder = parentOf(path);
        const QString to = join(folder, newName(true, side.isLocal()));
        note(QStringLiteral("#%1 %2 %3 folder %4 -> %5").arg(op).arg(s, kind == 8 ? "rename" : "move", path, to));
        if (path.isEmpty())
            break;
        idealRename(path, to);
        renamePath(side, path, to);
        break;
    }
    case 10: { // a tree of folders and files
        const QString top = join(pickFolder(true), newName(true, side.isLocal()));
        const QString inner = join(top, newName(true, side.isLocal()));
        QVector<QPair<QString, QByteArray>> files;
        const int count = pick(2, 6);
        // Odd numbers go to the inner folder and even ones to the top: of 4 files, 0 and 2 lie in
        // the top folder, 1 and 3 in the inner one. All contents are drawn before the first change
        // is made.
        for (int i = 0; i < count; ++i)
            files.append({join(i % 2 ? inner : top, newName(false, side.isLocal())), content(op, s, sizeDraw())});
        note(QStringLiteral("#%1 %2 create tree %3 (%4 files)").arg(op).arg(s, top).arg(count));
        idealFolder(top);
        idealFolder(inner);
        makeFolder(side, top);
        makeFolder(side, inner);
        for (const auto &f : files) {
            idealWrite(f.first);
            writeFile(side, f.first, f.second, op);
        }
        break;
    }
    case 11: { // delete a tree
        const QString path = pickFolder(false);
        note(QStringLiteral("#%1 %2 delete tree %3").arg(op).arg(s, path));
        if (path.isEmpty())
            break;
        idealRemove(path);
        removePath(side, path, op);
        break;
    }
    case 12: { // the same file edited on two sides at once
        const QString path = pickFile();
        const QByteArray first = content(op, s, sizeDraw());
        const QByteArray second = content(op, other.name(), sizeDraw());
        note(QStringLiteral("#%1 %2+%3 edit both %4").arg(op).arg(s, other.name(), path));
        // With one side there is no conflict to make. The two writes follow each other without a
        // wait, so sync has hardly any time to carry the first one over.
        if (path.isEmpty() || &side == &other)
            break;
        writeFile(side, path, first, op);
        writeFile(other, path, second, op);
        break;
    }
    case 13: { // a folder deleted on one side while a file in it is edited on the other
        const QString file = pickFile();
        const QString folder = parentOf(file);
        const QByteArray bytes = content(op, other.name(), sizeDraw());
        const int gap = pick(0, 1500);
        note(QStringLiteral("#%1 %2 delete folder %3, %4 edits %5 after %6 ms")
                 .arg(op)
                 .arg(s, folder, other.name(), file)
                 .arg(gap));
        if (folder.isEmpty() || &side == &other)
            break;
        // The edit comes first, the deletion after the gap. If the edit has reached the deleting
        // side by then, remove() reports its content as removed; if not, the content was not
        // deleted by anyone and has to survive.
        idealRemove(folder);
        writeFile(other, file, bytes, op);
        wait(gap);
        removePath(side, folder, op);
        break;
    }
    case 14: { // names rotated as backup scripts do: delete c, b -> c, a -> b, new a
        const QString folder = pickFolder(true);
        // Three fixed names rather than fresh ones, so that later rotations in the same folder
        // find the files of earlier ones.
        const QString base = join(folder, QStringLiteral("rot%1").arg(pick(0, 2)));
        const QString a = base + QStringLiteral(".a.log"), b = base + QStringLiteral(".b.log"),
                      c = base + QStringLiteral(".c.log");
        const QByteArray bytes = content(op, s, sizeDraw());
        note(QStringLiteral("#%1 %2 rotate %3.{a,b,c}.log").arg(op).arg(s, base));
        // Only the disk's side of the rotation depends on this look. The changes to m_ideal are
        // made regardless, so that it follows the seed alone.
        const Tree before = side.tree();
        idealRemove(c);
        idealRename(b, c);
        idealRename(a, b);
        idealWrite(a);
        // From the oldest to the newest: c must be gone before b takes its name, and b before a
        // does, because a rename onto a taken name is refused.
        if (before.files.contains(c))
            removePath(side, c, op);
        if (before.files.contains(b))
            renamePath(side, b, c);
        if (before.files.contains(a))
            renamePath(side, a, b);
        writeFile(side, a, bytes, op);
        break;
    }
    case 15: { // a folder renamed while its files are still going up
        const QString parent = pickFolder(true);
        const QString folder = join(parent, newName(true, local.isLocal()));
        const QString to = join(parent, newName(true, local.isLocal()));
        QVector<QPair<QString, QByteArray>> files;
        const int count = pick(2, 4);
        for (int i = 0; i < count; ++i)
            files.append({newName(false, local.isLocal()), content(op, local.name(), pick(256 * 1024, 1024 * 1024))});
        const int gap = pick(0, 1500);
        note(QStringLiteral("#%1 %2 fill %3 (%4 files), rename it to %5 after %6 ms")
                 .arg(op)
                 .arg(local.name(), folder)
                 .arg(count)
                 .arg(to)
                 .arg(gap));
        idealFolder(folder);
        makeFolder(local, folder);
        for (const auto &f : files) {
            idealWrite(join(folder, f.first));
            writeFile(local, join(folder, f.first), f.second, op);
        }
        // Up to 1.5 seconds, so that over many runs the rename meets the uploads at their start,
        // in the middle or after their end.
        wait(gap);
        idealRename(folder, to);
        renamePath(local, folder, to);
        break;
    }
    case 16: { // renamed to a black-listed name and back
        const QString path = pickFile();
        const int gap = pick(0, 3000);
        note(QStringLiteral("#%1 %2 rename %3 to %3.tmp and back after %4 ms").arg(op).arg(local.name(), path).arg(gap));
        if (path.isEmpty() || !local.isLocal())
            break;
        // m_ideal is left alone in this case, as the file is meant to get its old name back.
        const QString hidden = path + QStringLiteral(".tmp");
        renamePath(local, path, hidden);
        if (m_opSkipped)
            break;
        wait(gap);
        // The client may have repaired the name meanwhile (of a folder on
        // the way, of the file, or of both, one after the other): the file is
        // renamed back where it is now, as a user would, looked for again a
        // few times while a repair is under way.
        const QString hiddenName = hidden.mid(hidden.lastIndexOf(QLatin1Char('/')) + 1);
        QStringList folders = parentOf(hidden).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (QString &section : folders)
            section = repairedName(section);
        // The four places the file can be in: nothing repaired, the folders repaired, the folders
        // and the file, or the file alone. Where no name needs a repair they are the same path,
        // which does no harm.
        const QStringList candidates{hidden, join(folders.join(QLatin1Char('/')), hiddenName),
                                     join(folders.join(QLatin1Char('/')), repairedName(hiddenName)),
                                     join(parentOf(hidden), repairedName(hiddenName))};
        QString now;
        // Ten looks 300 ms apart, about three seconds in all.
        for (int look = 0; look < 10 && now.isEmpty(); ++look) {
            for (const QString &candidate : candidates) {
                if (now.isEmpty() && !local.bytes(candidate).isEmpty())
                    now = candidate;
            }
            if (now.isEmpty())
                wait(300);
        }
        if (now.isEmpty()) {
            outcome(local.name() + QStringLiteral(": the renamed file is nowhere to be found"));
            m_opSkipped = true;
            break;
        }
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        // Goes into the folder the file was found in, which may have a repaired name by now and no
        // longer be the one it started from.
        QString back = join(parentOf(now), name);
        // Where sync brought a file to the old name meanwhile, the user
        // gives the renamed one a name of its own rather than leaving it
        // under a name that never syncs. That name may be taken too (by an
        // earlier such rename, or by sync just before the rename): the user
        // tries the next one.
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // A dot at the very start does not begin a suffix, so such a name is kept whole as the
        // stem.
        const QString stem = dot > 0 ? name.left(dot) : name;
        const QString suffix = dot > 0 ? name.mid(dot) : QString();
        // For "f7.txt" the names tried are "f7.txt", then "f7 back.txt", then "f7 back 2.txt" and
        // so on.
        for (int n = 0; n < 100; ++n) {
            if (n > 0)
                back = join(parentOf(now), stem + QStringLiteral(" back")
                                               + (n > 1 ? QStringLiteral(" %1").arg(n) : QString()) + suffix);
            if (!local.bytes(back).isEmpty())
                continue;
            // Cleared before each try, so that afterwards it tells whether this very rename was
            // refused and not one before it.
            m_opSkipped = false;
            renamePath(local, now, back);
            // Ends when the rename worked, or when nothing is left at the place renamed from: with
            // the file gone, further names are of no use.
            if (!m_opSkipped || local.bytes(now).isEmpty())
                break;
        }
        break;
    }
    case 17: { // a client killed at this moment, started again some operations later
        const int index = pick(0, qMax(0, clients - 1));
        const int after = pick(1, 15);
        // The wait before the kill lets it land at different points of the client's work on the
        // operations before.
        const int at = pick(0, 2000);
        note(QStringLiteral("#%1 kill client %2 in %3 ms, start it again after %4 operations")
                 .arg(op)
                 .arg(clients ? m_clients.at(size_t(index)).name : QStringLiteral("-"))
                 .arg(at)
                 .arg(after));
        if (!clients || !m_options.kills) {
            outcome(QStringLiteral("kills are off"));
            break;
        }
        Client &client = m_clients[size_t(index)];
        if (client.killed) {
            outcome(QStringLiteral("not running"));
            break;
        }
        wait(at);
        killClient(client);
        // run() starts the client again at the beginning of that operation: killed at 40 with 5 to
        // wait, it is back before 45 is made. If the run ends earlier, quietPhase() starts it.
        client.restartAtOp = op + after;
        break;
    }
    case 18: { // the service fails for a while
        // All five numbers are drawn although a fault uses only some of them, so that its kind
        // does not shift the draws after it.
        const int what = pick(0, 5);
        const int times = pick(2, 12);
        const int length = pick(3, 25);
        const int delay = pick(500, 3000);
        const int after = pick(0, 4096);
        static const char *const names[] = {"dropped connections", "status 500", "delays", "stalled bodies",
                                            "push connection cut", "push events late"};
        note(QStringLiteral("#%1 service faults: %2 x%3 for %4 operations").arg(op).arg(names[what]).arg(times).arg(length));
        if (!m_options.faults) {
            outcome(QStringLiteral("faults are off"));
            break;
        }
        // One period at a time: there is a single mark for its end, and endFaults() clears
        // everything at once.
        if (m_faultsUntilOp >= 0) {
            outcome(QStringLiteral("faults already on"));
            break;
        }
        // The end is counted in operations. Begun at 100 with a length of 10, the faults are
        // cleared at the start of operation 110.
        m_faultsUntilOp = op + length;
        ++m_figures.faultPeriods;
        if (what >= 4) {
            // The push endpoint: the connection is cut after a few events, or every event comes late.
            yemu::PushFaults faults;
            if (what == 4)
                faults.dropAfterEvents = times;
            else
                faults.eventDelayMs = delay;
            m_emulator->push()->setFaults(faults);
            break;
        }
        yemu::Fault fault;
        // Limits the fault to these two groups of requests. The others, among them those of the
        // push connection, are answered as usual.
        fault.pathPattern = QStringLiteral("^/(yfs|files)/");
        fault.times = times;
        switch (what) {
        case 0:
            fault.kind = yemu::Fault::DropConnection;
            break;
        case 1:
            // withStatus() gives a whole new fault, which replaces the one begun above; the number
            // of times has to be set once more.
            fault = yemu::Fault::withStatus(fault.pathPattern, 500);
            fault.times = times;
            break;
        case 2:
            fault.kind = yemu::Fault::Delay;
            fault.delayMs = delay;
            break;
        default:
            // The answer stops after this many bytes and the connection stays open. endFaults()
            // lets go of such answers with releaseStalled().
            fault.kind = yemu::Fault::StallBody;
            fault.afterBytes = after;
            break;
        }
        m_emulator->addFault(fault);
        break;
    }
    default: { // a pause
        const int ms = pick(200, 3000);
        note(QStringLiteral("#%1 pause %2 ms").arg(op).arg(ms));
        wait(ms);
        break;
    }
    }
}

// The words for the log and the failure lines. The last kind leaves the switch and uses the return
// at the end, so a kind added later needs a case of its own or it would be called unmounted.
QString Driver::Hidden::what() const
{
    switch (kind) {
    case Unreadable:
        return path.isEmpty() ? QStringLiteral("its sync folder unreadable")
                              : QStringLiteral("folder %1 unreadable").arg(path);
    case Swapped:
        return QStringLiteral("its sync folder swapped for an empty one");
    case Unmounted:
        break;
    }
    return QStringLiteral("the volume of its sync folder unmounted");
}

namespace {

// What lies in a folder of a sync folder (prefix: its path there, empty for
// the sync folder itself), under the names the service gives it as well.
Tree hiddenSnapshot(const QString &folder, const QString &prefix)
{
    TreeReader reader;
    const Tree tree = reader.read(folder);
    Tree out;
    // Enters the path as it is on the disk and with every section repaired. The service knows the
    // second one, and its changes are compared with this snapshot. If nothing is repaired, the
    // same entry is made twice, which changes nothing.
    auto add = [&](const QString &relative, bool isFolder, const QByteArray &md5) {
        QStringList sections = relative.split(QLatin1Char('/'));
        for (QString &section : sections)
            section = repairedName(section);
        for (const QString &path : {relative, sections.join(QLatin1Char('/'))}) {
            if (isFolder)
                out.folders.insert(path);
            else
                out.files.insert(path, md5);
        }
    };
    // The hidden folder counts too, not just what lies in it: deleting it on the service is what
    // the check looks for. The sync folder itself has no entry.
    if (!prefix.isEmpty())
        add(prefix, true, QByteArray());
    for (const QString &path : tree.folders)
        add(join(prefix, path), true, QByteArray());
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
        add(join(prefix, it.key()), false, it.value());
    return out;
}

// To be called right after the call that failed, as any later one may set errno anew.
QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

} // namespace

// Starts a visibility fault in 15 of 1000 operations, about 4 or 5 in a run of 300. It draws from
// its own generator and leaves m_ideal as it is, so step() makes the same draws with or without
// it.
void Driver::visibilityStep(int op)
{
    auto draw = [this](int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_visibilityRng); };
    // Every draw is made at every operation: the stream depends on the seed alone.
    const int roll = draw(0, 999);
    const int kind = draw(0, 9);
    const int clientDraw = draw(0, 1);
    // A large number, brought down later to the count of folders. Drawing within the count would
    // tie this stream to the size of the tree.
    const int folderDraw = draw(0, 1 << 30);
    const int length = draw(3, 30);
    const int seconds = draw(5, 40);
    const bool restart = draw(0, 1) == 1;
    const int size = draw(0, 16 * 1024);
    const quint32 noiseSeed = quint32(draw(0, 1 << 30));
    if (!m_options.visibility || m_clients.empty() || roll >= 15)
        return;
    // With two clients the draw picks one; with one client both 0 and 1 give 0.
    const int index = clientDraw % int(m_clients.size());
    Client &client = m_clients[size_t(index)];
    QStringList folders{QString()};
    for (auto it = m_ideal.cbegin(); it != m_ideal.cend(); ++it) {
        if (it.value())
            folders << it.key();
    }
    // The folder drawn, or where it is missing on the client's disk (not
    // there yet, or under a repaired name), the nearest one above it that is there.
    QString folder = folders.at(folderDraw % folders.size());
    // Climbs one folder at a time and ends at the sync folder itself at the latest, where the path
    // is empty.
    while (!folder.isEmpty() && !QFileInfo(client.syncFolder() + QLatin1Char('/') + folder).isDir())
        folder = parentOf(folder);
    const QString shown = folder.isEmpty() ? QStringLiteral("(the sync folder)") : folder;
    if (kind >= 8) {
        note(QStringLiteral("#%1 client %2: a burst of changes in %3 overflows its watcher, then a file is made there")
                 .arg(op)
                 .arg(client.name, shown));
        overflowWatcher(op, client, folder, size, noiseSeed);
        return;
    }
    // Of the ten kinds, 0 to 3 make a folder unreadable, 4 and 5 swap the sync folder, 6 and 7
    // unmount the volume, and 8 and 9, dealt with above, overflow the watcher.
    if (kind < 4)
        note(QStringLiteral("#%1 client %2: %3 unreadable for %4 operations and %5 s%6")
                 .arg(op)
                 .arg(client.name, shown)
                 .arg(length)
                 .arg(seconds)
                 .arg(restart ? QStringLiteral(", the client stopped and started again meanwhile") : QString()));
    else
        note(QStringLiteral("#%1 client %2 stopped, its sync folder %3, started for %4 operations and %5 s")
                 .arg(op)
                 .arg(client.name, kind < 6 ? QStringLiteral("swapped for an empty one")
                                             : QStringLiteral("unmounted (the home's volume)"))
                 .arg(length)
                 .arg(seconds));
    // m_hidden has room for one fault. The overflow is let through before this test because it
    // leaves nothing to be undone later.
    if (m_hidden) {
        outcome(QStringLiteral("a visibility fault is on already"));
        return;
    }
    if (m_clientsBypassPermissions && kind < 4) {
        outcome(QStringLiteral("the clients run as root and setpriv cannot drop their capabilities: "
                               "they would see it"));
        return;
    }
    if (kind < 4)
        hideFolder(op, client, folder, restart, length, seconds);
    else
        hideRoot(op, client, kind < 6 ? Hidden::Swapped : Hidden::Unmounted, length, seconds);
    // hideFolder() and hideRoot() set m_hidden only if the fault took hold. The client's index is
    // added here, before any wait lets observe() look at it.
    if (m_hidden) {
        m_hidden->client = index;
        ++m_figures.visibilityFaults;
    }
}

// Takes the permissions of one folder away. With restart the client is stopped before and started
// after, so it meets the folder unreadable from its first look; without it, the folder is lost to
// a running client.
void Driver::hideFolder(int op, Client &client, const QString &path, bool restart, int length, int seconds)
{
    const QString full = path.isEmpty() ? client.syncFolder() : client.syncFolder() + QLatin1Char('/') + path;
    const QByteArray encoded = QFile::encodeName(full);
    struct stat st {};
    // lstat does not follow a link, so a link to a folder is refused here: the permissions would
    // otherwise be taken from whatever it points to.
    if (::lstat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        outcome(client.name + QStringLiteral(": missing"));
        m_opSkipped = true;
        return;
    }
    Hidden hidden;
    hidden.kind = Hidden::Unreadable;
    hidden.op = op;
    hidden.path = path;
    // The permission bits with the three special ones, without the file type. endHidden() gives
    // exactly these back.
    hidden.mode = st.st_mode & 07777;
    // Read before the permissions go, since without them the soak may not be able to list the
    // folder itself.
    hidden.snapshot = hiddenSnapshot(full, path);
    if (restart)
        stopClient(client);
    if (::chmod(encoded.constData(), 0) != 0) {
        outcome(client.name + QStringLiteral(": ") + errnoText());
        m_opSkipped = true;
    } else {
        // The fault ends when both marks are passed, the number of operations and the time. Quick
        // operations alone would leave the client too little time to notice anything.
        hidden.untilOp = op + length;
        hidden.untilMs = m_clock.elapsed() + seconds * 1000;
        m_hidden = hidden;
    }
    // Also when the permissions could not be taken: the client was stopped above and has to run
    // again.
    if (restart)
        startClient(client);
}

// Takes away the whole sync folder, by a swap or by unmounting the volume, while the client is
// stopped. It then starts on an empty folder and must not take that for the user deleting
// everything.
void Driver::hideRoot(int op, Client &client, Hidden::Kind kind, int length, int seconds)
{
    if (kind == Hidden::Unmounted && !client.volume) {
        outcome(QStringLiteral("no volume: ") + client.volumeWhy);
        return;
    }
    Hidden hidden;
    hidden.kind = kind;
    hidden.op = op;
    hidden.snapshot = hiddenSnapshot(client.syncFolder(), QString());
    stopClient(client);
    QString failed;
    if (kind == Hidden::Swapped) {
        // Beside the sync folder in the home and so on the same volume, where rename() can move it
        // in one step.
        hidden.away = client.root + QStringLiteral("/home/.soak-away");
        if (::rename(QFile::encodeName(client.syncFolder()).constData(), QFile::encodeName(hidden.away).constData())
            != 0)
            failed = errnoText();
        else if (!QDir().mkdir(client.syncFolder()))
            failed = QStringLiteral("cannot make an empty sync folder");
    } else if (!client.volume->unbind()) {
        failed = QStringLiteral("unmounting refused: ") + errnoText();
    }
    if (failed.isEmpty()) {
        hidden.untilOp = op + length;
        hidden.untilMs = m_clock.elapsed() + seconds * 1000;
        m_hidden = hidden;
    } else {
        outcome(client.name + QStringLiteral(": ") + failed);
        m_opSkipped = true;
    }
    // Reached after a failure too, since the client was stopped for the attempt.
    startClient(client);
}

// Fills the watcher's queue while the client is held, then makes one more file whose event is
// dropped. The client has to find that file by looking through the folder. Nothing may return
// between the stop and the SIGCONT, or the client would stay held.
void Driver::overflowWatcher(int op, Client &client, const QString &folder, int size, quint32 noiseSeed)
{
    // The distance from the first element is the client's index, and its side has the same one.
    // The reference must therefore point into m_clients.
    Side &side = *m_sides.at(int(&client - &m_clients.front()));
    if (client.killed || !client.process || client.process->state() != QProcess::Running) {
        outcome(QStringLiteral("not running"));
        return;
    }
    const QString full = folder.isEmpty() ? client.syncFolder() : client.syncFolder() + QLatin1Char('/') + folder;
    // Not entered in m_ideal: picks from a tree that holds this file would no longer be those of
    // the same seed without visibility faults.
    const QString path = join(folder, QStringLiteral("after overflow %1.txt").arg(op));
    if (heldBack(side, path))
        return;
    if (!QFileInfo(full).isDir()) {
        outcome(client.name + QStringLiteral(": missing"));
        m_opSkipped = true;
        return;
    }
    // Used when the system's own limit cannot be read or is not a positive number.
    int limit = 16384;
    const QByteArray configured =
        testsupport::readFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events")).trimmed();
    if (configured.toInt() > 0)
        limit = configured.toInt();
    // The client is held while the burst is made, as a busy one is: its
    // watcher's queue fills up and the system drops what comes after.
    const pid_t pid = pid_t(client.process->processId());
    testsupport::stopAndWait(pid, 2000);
    // Each round makes three events (made, closed, gone) of a name the client leaves alone.
    const QByteArray burst = QFile::encodeName(full + QStringLiteral("/burst %1.tmp").arg(op));
    // With a limit of 16384 this is 5461 + 2000 = 7461 rounds and 22383 events, well past the
    // limit even though some may be taken off or merged.
    for (int i = 0; i < limit / 3 + 2000; ++i) {
        const int fd = ::open(burst.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            break;
        ::close(fd);
        ::unlink(burst.constData());
    }
    // A change whose event the system dropped: only a look at the folder finds it.
    const QByteArray head =
        QStringLiteral("soak op %1 side %2 overflow %3\n").arg(op).arg(side.name()).arg(noiseSeed).toUtf8();
    // Written while the client is still held and its queue still full. The content is built here
    // and not by content(), which would draw from the generator of step().
    writeFile(side, path, head + testsupport::noise(size, noiseSeed), op);
    ::kill(pid, SIGCONT);
    // Counted here because this fault does not set m_hidden, by which visibilityStep() counts the
    // others.
    ++m_figures.visibilityFaults;
}

// Gives the client back what it could not see. A fault that has ended already is left alone, so
// quietPhase() can call this without knowing.
void Driver::endHidden()
{
    if (!m_hidden || m_hidden->visibleSinceMs >= 0)
        return;
    // The reference stays good through the waits in stopClient(): observe() drops m_hidden only
    // when visibleSinceMs is set, and that is the last thing done here.
    Hidden &hidden = *m_hidden;
    Client &client = m_clients[size_t(hidden.client)];
    QString failed;
    switch (hidden.kind) {
    case Hidden::Unreadable: {
        // Wherever the folder is now (another device may have moved it, or
        // the client to its Trash): every folder without permissions gets its own back.
        QStringList found;
        QDirIterator it(client.root, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray path = QFile::encodeName(it.next());
            struct stat st {};
            // The paths are gathered first and changed after the walk. A folder made readable on
            // the way would be entered and searched as well.
            if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0)
                found << QFile::decodeName(path);
        }
        for (const QString &path : found) {
            if (::chmod(QFile::encodeName(path).constData(), hidden.mode) != 0)
                failed = QStringLiteral("cannot give %1 its permissions back: %2").arg(path, errnoText());
        }
        break;
    }
    case Hidden::Swapped: {
        stopClient(client);
        // What the client made in the empty folder goes; the real one comes back.
        const QString scratch = client.root + QStringLiteral("/home/.soak-scratch");
        const QString substitute = scratch + QStringLiteral("/substitute-%1").arg(++m_substitutes);
        QDir().mkpath(scratch);
        // The substitute has to leave before the real folder can take its name; if the first
        // rename fails, the second is not tried.
        if (::rename(QFile::encodeName(client.syncFolder()).constData(), QFile::encodeName(substitute).constData()) != 0
            || ::rename(QFile::encodeName(hidden.away).constData(), QFile::encodeName(client.syncFolder()).constData())
                   != 0)
            failed = QStringLiteral("cannot put the sync folder back: ") + errnoText();
        QDir(substitute).removeRecursively();
        startClient(client);
        break;
    }
    case Hidden::Unmounted: {
        stopClient(client);
        // What the client wrote below the volume goes, then the volume comes back.
        QDir(client.syncFolder()).removeRecursively();
        // The clearing above must come before the volume is bound: up to here the path leads below
        // the mount, afterwards to the real sync folder. The folder is made again so that the next
        // unmounting shows an empty one too.
        QDir().mkpath(client.syncFolder());
        if (!client.volume->bindTo(client.root + QStringLiteral("/home")))
            failed = QStringLiteral("cannot mount the volume again: ") + errnoText();
        startClient(client);
        break;
    }
    }
    if (!failed.isEmpty())
        m_failures << QStringLiteral("client %1: %2").arg(client.name, failed);
    // The fault is not over yet. observe() keeps it for another 10 seconds, in which deletions the
    // client had decided on still count and changes there are still held back.
    hidden.visibleSinceMs = m_clock.elapsed();
}

// Keeps the soak's own changes off what the client cannot see. A deletion made there by the soak
// would reach the service through the client and look like the failure that checkHiddenDeletions()
// is after. Other sides are not held back.
bool Driver::heldBack(const Side &side, const QString &path)
{
    if (!m_hidden || m_sides.value(m_hidden->client) != &side)
        return false;
    const QString &hidden = m_hidden->path;
    // Touched are the hidden folder, what lies below it and the folders above it. With "d1/d2"
    // hidden that is "d1/d2", "d1/d2/a.txt" and "d1", but not "d1/a.txt" or "d10". If the whole
    // sync folder is hidden, every path is.
    const bool touches = hidden.isEmpty() || path.isEmpty() || path == hidden
                         || path.startsWith(hidden + QLatin1Char('/')) || hidden.startsWith(path + QLatin1Char('/'));
    if (!touches)
        return false;
    outcome(side.name()
            + (m_hidden->visibleSinceMs < 0 ? QStringLiteral(": the client cannot see it")
                                            : QStringLiteral(": the client sees it again only since a moment")));
    m_opSkipped = true;
    return true;
}

// Reads the service's changes since the last look and reports those by which the client with the
// fault deleted something from the snapshot. It is called often, so that each look has few changes
// to go through.
void Driver::checkHiddenDeletions()
{
    if (!m_emulator)
        return;
    QVector<yemu::Change> fresh;
    m_emulator->withStore([&](yemu::Store &store) {
        const qint64 count = store.changeCount();
        // A negative mark means that no look has been taken yet; the first call only sets it, and
        // the changes of the set-up are not judged.
        if (m_hidden && m_changesSeen >= 0 && count > m_changesSeen) {
            const QVector<yemu::Change> all = store.changes();
            // With 120 changes now and 115 seen, the last 5 are new. The smaller number is taken
            // in case the list holds fewer than that.
            const int n = int(qMin<qint64>(count - m_changesSeen, all.size()));
            fresh = all.mid(all.size() - n);
        }
        // Moved on without a fault as well, so that a fault starting later is not judged by
        // changes long past.
        m_changesSeen = count;
    });
    if (!m_hidden)
        return;
    const Hidden &hidden = *m_hidden;
    const QString device = QStringLiteral("Soak") + m_clients.at(size_t(hidden.client)).name;
    const QString top = m_remoteRoot + QLatin1Char('/');
    for (const yemu::Change &change : fresh) {
        if (change.kind != QLatin1String("delete") || change.device != device)
            continue;
        if (change.path != m_remoteRoot && !change.path.startsWith(top))
            continue;
        // An empty path stands for the whole sync area. Its prefix below is empty too, and since
        // every path starts with an empty text, it counts as soon as the snapshot holds anything.
        const QString relative = change.path == m_remoteRoot ? QString() : change.path.mid(top.size());
        bool unseen = hidden.snapshot.files.contains(relative) || hidden.snapshot.folders.contains(relative);
        // A folder deleted with something hidden below it.
        const QString below = relative.isEmpty() ? QString() : relative + QLatin1Char('/');
        for (auto it = hidden.snapshot.files.cbegin(); !unseen && it != hidden.snapshot.files.cend(); ++it)
            unseen = it.key().startsWith(below);
        for (auto it = hidden.snapshot.folders.cbegin(); !unseen && it != hidden.snapshot.folders.cend(); ++it)
            unseen = it->startsWith(below);
        if (!unseen)
            continue;
        const QString line = QStringLiteral("client %1 deleted %2 on the service while it could not see it (%3, "
                                            "since operation %4)")
                                 .arg(m_clients.at(size_t(hidden.client)).name,
                                      relative.isEmpty() ? QStringLiteral("the whole sync area") : relative,
                                      hidden.what())
                                 .arg(hidden.op);
        note(QStringLiteral("   ") + line);
        // One mistake of a client can delete a whole tree. The first 20 become failures, all of
        // them go to the log, and finalChecks() gives the number of the rest.
        if (++m_hiddenDeletions <= 20)
            m_failures << line;
    }
}

// Whether the user, played by the soak, deleted this path in the client's folder. It must be gone
// with all that was below it, and the soak must have taken it or a folder above it away. An empty
// path is refused.
bool Driver::madeHere(int sideIndex, const Tree &tree, const QString &relative) const
{
    if (relative.isEmpty() || sideIndex < 0 || sideIndex >= m_goneBy.size())
        return false;
    // Gone from the side, with everything below it.
    const QString below = relative + QLatin1Char('/');
    // m_goneBy only grows, so a path in it may have come back through sync since. What is there
    // now is therefore looked at first.
    if (tree.files.contains(relative) || tree.folders.contains(relative))
        return false;
    // In the sorted map the first key not below "d1/" is a file in d1 if there is one at all, so a
    // single look is enough.
    const auto next = tree.files.lowerBound(below);
    if (next != tree.files.cend() && next.key().startsWith(below))
        return false;
    for (const QString &folder : tree.folders) {
        if (folder.startsWith(below))
            return false;
    }
    // And the soak's own doing there: it, or a folder above it, removed or renamed away.
    for (QString at = relative; !at.isEmpty(); at = parentOf(at)) {
        // For "d1/d2/a.txt" it asks for that path, then "d1/d2", then "d1", since removing a
        // folder records the folder alone.
        if (m_goneBy.at(sideIndex).contains(at))
            return true;
    }
    return false;
}

// A guard around answerHeldDeletionsOnce(): a second call while the first still waits for its
// confirmation returns at once.
void Driver::answerHeldDeletions()
{
    // The confirmation waits with the event loop running, where a look may come again.
    if (m_answering)
        return;
    m_answering = true;
    answerHeldDeletionsOnce();
    m_answering = false;
}

// Follows each client's log from where the last look ended, gathers the deletions it holds back,
// and confirms them as the user would if the soak made every one of them. The texts looked for are
// the client's own log lines and have to match them.
void Driver::answerHeldDeletionsOnce()
{
    for (int index = 0; index < int(m_clients.size()); ++index) {
        Client &client = m_clients[size_t(index)];
        QFile log(testsupport::clientAppData(client.root) + QStringLiteral("/log/yelvocloud.log"));
        if (!log.open(QIODevice::ReadOnly))
            continue;
        if (log.size() < client.logOffset) { // a log begun anew
            client.logOffset = 0;
            client.logRest.clear();
        }
        if (log.size() > client.logOffset && log.seek(client.logOffset)) {
            const QByteArray fresh = log.readAll();
            client.logOffset += fresh.size();
            // The last piece may be half a line, so it is kept and put before what comes next:
            // "abc\nde" gives "abc" now, and a following "f\n" gives "def". If the text ended with
            // a line break, the piece kept is empty.
            QList<QByteArray> lines = (client.logRest + fresh).split('\n');
            client.logRest = lines.takeLast();
            const QByteArray heldMarker = "YCONF - Deletion held: ";
            for (const QByteArray &line : qAsConst(lines)) {
                // A new round starts an empty list, the lines after it fill it, and the question
                // at its end makes it the list to answer. A round still being written is thus not
                // answered in part.
                if (line.contains("YCONF - This check would delete") || line.contains("held earlier still wait for")) {
                    client.heldRound.clear();
                } else if (line.contains(heldMarker)) {
                    client.heldRound << QString::fromUtf8(line.mid(line.indexOf(heldMarker) + heldMarker.size()));
                } else if (line.contains("wait for the user's confirmation (yelvo --confirm-deletions sync)")) {
                    client.held = client.heldRound;
                    client.asks = true;
                } else if (line.contains("No deletions wait for a confirmation any more")) {
                    client.held.clear();
                    client.asks = false;
                }
            }
        }
        // The question stays open when the client is down, and likewise while it cannot see its
        // folder; a later look takes it up again.
        if (!client.asks || client.killed || !client.process || client.process->state() != QProcess::Running)
            continue;
        // Not while the client cannot see its folder, nor shortly after: it
        // may hold what it could not see, which the user did not delete.
        if (m_hidden && m_hidden->client == index)
            continue;
        // Cleared before the waits, so one question is answered once. The client has to ask again
        // before anything more is sent.
        client.asks = false;
        const Tree tree = m_sides.at(index)->tree();
        const QString top = client.syncFolder() + QLatin1Char('/');
        QStringList foreign;
        QStringList relative;
        for (const QString &path : qAsConst(client.held)) {
            // The log gives full paths on the disk. One outside the sync folder becomes empty,
            // which madeHere() refuses.
            const QString rel = path.startsWith(top) ? path.mid(top.size()) : QString();
            relative << rel;
            if (!madeHere(index, tree, rel))
                foreign << path;
        }
        note(QStringLiteral("client %1 holds %2 deletions for the user's confirmation: %3")
                 .arg(client.name)
                 .arg(client.held.size())
                 .arg(relative.join(QStringLiteral(", "))));
        if (client.held.isEmpty())
            continue;
        // The command names no paths and so confirms everything held. A single deletion the soak
        // did not make is enough to leave the whole round unconfirmed.
        if (!foreign.isEmpty()) {
            outcome(QStringLiteral("not confirmed: the soak did not delete %1 there")
                        .arg(foreign.join(QStringLiteral(", "))));
            continue;
        }
        // The user deleted them: the confirmation goes to the running client
        // as the user gives it, through a second start of the program.
        QProcess confirm;
        confirm.setProcessEnvironment(clientEnvironment(client));
        confirm.setProcessChannelMode(QProcess::MergedChannels);
        confirm.start(m_options.yelvo, {QStringLiteral("--confirm-deletions"), QStringLiteral("sync")});
        QElapsedTimer waited;
        waited.start();
        const bool started = confirm.waitForStarted(30000);
        // Waits with the event loop running and not in waitForFinished(), since the client may
        // need the service while it takes the confirmation.
        while (started && confirm.state() != QProcess::NotRunning && waited.elapsed() < 30000)
            wait(50);
        if (confirm.state() != QProcess::NotRunning) {
            confirm.kill();
            confirm.waitForFinished(10000);
        }
        const QString said = QString::fromLocal8Bit(confirm.readAll()).trimmed();
        // An exit code means something only after a normal end, so that is asked first.
        if (started && confirm.exitStatus() == QProcess::NormalExit && confirm.exitCode() == 0) {
            ++m_figures.confirmations;
            outcome(QStringLiteral("the soak deleted them there: confirmed as the user"));
        } else {
            outcome(QStringLiteral("the confirmation failed (status %1): %2").arg(confirm.exitCode()).arg(said));
        }
    }
}

// Lets go of the clients' volumes, after which their content can no longer be reached through the
// home. The copy must come first, and the clients must have ended before this is called.
void Driver::releaseVolumes(bool keepCopy)
{
    for (Client &client : m_clients) {
        if (!client.volume)
            continue;
        // A failed run keeps what the volume held, for the look at it.
        if (keepCopy)
            QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), client.root + QStringLiteral("/home/."),
                                                     client.root + QStringLiteral("/home-on-volume")});
        client.volume.reset();
    }
}

// Clears the request faults, sets the push connection back to default values and lets go of
// answers held in the middle. The mark -1 allows the next period to begin.
void Driver::endFaults()
{
    m_emulator->clearFaults();
    m_emulator->push()->setFaults(yemu::PushFaults());
    m_emulator->releaseStalled();
    m_faultsUntilOp = -1;
}

// The sides are read one after the other and not at one instant. While changes are on their way,
// the trees can differ or match by chance, which is why quietPhase() looks more than once.
QVector<Tree> Driver::trees()
{
    QVector<Tree> out;
    for (Side *side : m_sides)
        out << side->tree();
    return out;
}

// Compares each side with the first, which is enough for all to be equal. A single side always
// agrees with itself, so a run without clients passes here.
bool Driver::converged(const QVector<Tree> &all) const
{
    for (int i = 1; i < all.size(); ++i) {
        if (all.at(i) != all.first())
            return false;
    }
    return true;
}

// The regular look, from the loop in run(), from longer waits and from the quiet phase. Hidden
// deletions are checked before the fault may be dropped, so the changes of its last seconds are
// still judged.
void Driver::observe()
{
    m_lastObserveMs = m_clock.elapsed();
    checkHiddenDeletions();
    answerHeldDeletions();
    // Shortly after the client sees again what it could not see, a deletion
    // it decided before may still come; then the fault is over.
    if (m_hidden && m_hidden->visibleSinceMs >= 0 && m_clock.elapsed() - m_hidden->visibleSinceMs >= 10000)
        m_hidden.reset();
    if (m_clients.empty() || m_pending.isEmpty())
        return;
    // A content found now came in since the last look; reading the trees
    // takes a while, so the time is that of the look's start.
    const qint64 now = m_clock.elapsed();
    // The contents of each client without their paths, so that a file renamed on its way still
    // counts as arrived.
    QVector<QSet<QByteArray>> held;
    for (int i = 0; i < int(m_clients.size()); ++i) {
        const Tree t = m_sides.at(i)->tree();
        held << QSet<QByteArray>(t.files.cbegin(), t.files.cend());
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // The first client other than the writer that holds the content.
        bool arrived = false;
        for (int i = 0; i < held.size() && !arrived; ++i)
            arrived = i != it->side && held.at(i).contains(it.key());
        // Operations are numbered from 1, so 0 means that nobody removed the content. One removed
        // before it arrived, or not seen for 15 minutes, is given up and does not enter the
        // measured times.
        const auto c = m_oracle.contents().value(it.key());
        if (arrived) {
            m_figures.propagationMs << now - it->writtenMs;
            it = m_pending.erase(it);
        } else if (c.removedBy != 0 || now - it->writtenMs > 15 * 60 * 1000) {
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

// The faults end before the clients come back, so they all start with a service that answers and
// folders they can read. Clients that crashed or could not be started carry the killed mark too
// and get another start here.
void Driver::quietPhase()
{
    endHidden();
    endFaults();
    for (Client &client : m_clients) {
        if (client.killed)
            startClient(client);
    }
    QElapsedTimer settle;
    settle.start();
    qint64 equalSince = -1;
    const qint64 limit = qint64(m_options.settleSeconds) * 1000;
    // Running out of time is not reported here: convergenceMs stays negative, and finalChecks()
    // makes the failure of it.
    while (settle.elapsed() < limit) {
        observe();
        const QVector<Tree> all = trees();
        if (converged(all)) {
            // Taken from the run's clock and not from the settle timer, so that it can be set
            // against the time of the last change. A look that finds a difference clears it.
            if (equalSince < 0)
                equalSince = m_clock.elapsed();
            // Equal and still equal a few seconds later: done.
            if (m_clock.elapsed() - equalSince >= 3000) {
                // The start of the agreement counts, not the three seconds of making sure. With
                // the last change at 100000 and equal trees from 104500 on, the figure is 4500 ms.
                m_figures.convergenceMs = equalSince - m_lastChangeMs;
                return;
            }
        } else {
            equalSince = -1;
        }
        for (const QString &crash : crashedClients())
            m_failures << crash;
        wait(500);
    }
}

// The order matters: trees, Trash and the folders beside are read with the clients still up,
// crashes are taken before the soak stops anyone, and the clients' databases and output are looked
// at after they have ended.
void Driver::finalChecks()
{
    const QVector<Tree> all = trees();
    if (m_figures.convergenceMs < 0) {
        m_failures << QStringLiteral("the sides did not converge within %1 s after the last change")
                          .arg(m_options.settleSeconds);
        for (int i = 1; i < all.size(); ++i) {
            const QStringList diff = treeDifferences(all.first(), sideName(0), all.at(i), sideName(i));
            m_failures << diff.mid(0, 40);
            if (diff.size() > 40)
                m_failures << QStringLiteral("... %1 more differences").arg(diff.size() - 40);
        }
        // Deletions that still wait for an answer can be why the sides differ, so they are listed
        // with the differences.
        for (const Client &client : m_clients) {
            if (!client.held.isEmpty())
                m_failures << QStringLiteral("client %1 holds %2 deletions for the user's confirmation: %3")
                                  .arg(client.name)
                                  .arg(client.held.size())
                                  .arg(client.held.join(QStringLiteral(", ")));
        }
    }
    // Nothing lost, on every side. Where a lost content lies in a client's
    // Trash, the line says so.
    QHash<QByteArray, QString> trashed;
    for (const Client &client : m_clients) {
        // The home Trash, and that of the home's own volume when it has one.
        for (const QString &folder : {QStringLiteral("/data/Trash/files"),
                                      QStringLiteral("/home/.Trash-%1/files").arg(::getuid())}) {
            TreeReader reader;
            const Tree trash = reader.read(client.root + folder);
            for (const QByteArray &md5 : trash.files)
                trashed[md5] += (trashed.contains(md5) ? QStringLiteral(", ") : QString())
                                + QStringLiteral("the Trash of ") + client.name;
        }
    }
    // A side equal to the first would give the same lines again, so it is passed over. When all
    // agree, the search runs once.
    for (int i = 0; i < all.size(); ++i) {
        if (i > 0 && all.at(i) == all.first())
            continue;
        for (const QString &line : m_oracle.lost(all.at(i), trashed))
            m_failures << sideName(i) + QStringLiteral(": ") + line;
    }
    for (const Client &client : m_clients) {
        TreeReader reader;
        m_failures << canaryDifferences(client.canary, reader.read(client.canaryFolder()),
                                        QStringLiteral("the folder beside the sync folder of client ") + client.name);
    }
    m_failures << crashedClients();
    // The last look before the fault is dropped. The stops below are thus not judged by it.
    checkHiddenDeletions();
    m_hidden.reset();
    if (m_hiddenDeletions > 20)
        m_failures << QStringLiteral("... %1 more deletions of what a client could not see (in the operation log)")
                          .arg(m_hiddenDeletions - 20);
    // A clean stop of each client, then its databases and its output.
    for (Client &client : m_clients) {
        if (!client.process || client.process->state() == QProcess::NotRunning)
            continue;
        client.process->terminate();
        if (!client.process->waitForFinished(60000)) {
            m_failures << QStringLiteral("client %1 did not stop within a minute of SIGTERM").arg(client.name);
            client.process->kill();
            client.process->waitForFinished(10000);
        } else if (client.process->exitStatus() == QProcess::CrashExit) {
            m_failures << QStringLiteral("client %1 crashed while it stopped").arg(client.name);
        }
        client.killed = true;
    }
    checkIntegrity(QStringLiteral("at the end"));
    for (const Client &client : m_clients) {
        // The output of every start and the logs, with the pattern wide enough for older logs that
        // got a suffix.
        QStringList files{client.root + QStringLiteral("/client.out")};
        QDirIterator logs(testsupport::clientAppData(client.root) + QStringLiteral("/log"), {QStringLiteral("*.log*")},
                          QDir::Files);
        while (logs.hasNext())
            files << logs.next();
        for (const QString &path : files) {
            const QByteArray text = testsupport::readFile(path);
            // Some of these reports do not end the process, so a client can have stopped normally
            // and still have one in its output.
            for (const char *marker : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:",
                                       "Assertion", "ASSERT: ", "ASSERT failure"}) {
                if (text.contains(marker))
                    m_failures << QStringLiteral("client %1: \"%2\" in %3").arg(client.name, QLatin1String(marker), path);
            }
        }
    }
    int checked = 0;
    // Under the state lock, so that the service writes nothing to its databases while they are
    // checked.
    m_emulator->withStore([&](yemu::Store &) {
        for (const QString &broken :
             testsupport::sqliteIntegrityFailures(m_work + QStringLiteral("/emulator"), &checked))
            m_failures << QStringLiteral("integrity of the service's state: ") + broken;
    });
    m_figures.integrityChecks += checked;
}

// Gives 0 for a pass, 1 for a failed check, 2 when the set-up failed and SkippedStatus when the
// client does not sync. The clock starts before the set-up, so the minutes allowed include it.
int Driver::run()
{
    m_clock.start();
    std::printf("soak: seed %u, %d operations at most, %d min at most, %d clients\n", m_options.seed, m_options.ops,
                m_options.minutes, m_options.clients);
    // Flushed because output to a pipe or a file is held in a large buffer, and a long run would
    // show nothing for a while.
    std::fflush(stdout);
    QString why;
    if (!setUp(&why)) {
        std::printf("soak: the set-up failed: %s\n", qPrintable(why));
        return 2;
    }
    std::printf("soak: work folder %s\n", qPrintable(m_work));
    std::fflush(stdout);
    // With --force the logs are not looked at, and the wait for the clients to start their sync
    // falls away with them.
    if (!m_options.force && !clientsSync()) {
        std::printf("soak SKIPPED: the client does not run its sync engine (it logs that the stand-in of its sync "
                    "accepted the start and synchronises nothing)\n");
        if (m_temporaryWork)
            QDir(m_work).removeRecursively();
        return SkippedStatus;
    }

    // Widened before the multiplication: as an int the product would overflow from 35792 minutes
    // on.
    const qint64 deadline = qint64(m_options.minutes) * 60 * 1000;
    checkHiddenDeletions(); // the service's changes are looked at from here on
    m_observing = true;
    int op = 1;
    for (; op <= m_options.ops && m_clock.elapsed() < deadline; ++op) {
        for (Client &client : m_clients) {
            // A client that crashed or was stopped has no operation set for its return, so only
            // planned kills are undone here.
            if (client.killed && client.restartAtOp >= 0 && client.restartAtOp <= op) {
                note(QStringLiteral("#%1 start client %2 again").arg(op).arg(client.name));
                startClient(client);
            }
        }
        if (m_faultsUntilOp >= 0 && op >= m_faultsUntilOp) {
            note(QStringLiteral("#%1 service faults end").arg(op));
            endFaults();
        }
        m_opSkipped = false;
        // Both marks must have passed, and the fault must still be on: it stays in m_hidden for a
        // while after it has ended.
        if (m_hidden && m_hidden->visibleSinceMs < 0 && op >= m_hidden->untilOp
            && m_clock.elapsed() >= m_hidden->untilMs) {
            note(QStringLiteral("#%1 client %2 sees again: %3 ends")
                     .arg(op)
                     .arg(m_clients.at(size_t(m_hidden->client)).name, m_hidden->what()));
            endHidden();
        }
        visibilityStep(op);
        step(op);
        ++m_figures.opsRun;
        // An operation counts once, however many of its changes a side refused.
        if (m_opSkipped)
            ++m_figures.opsSkipped;
        if (op % 500 == 0) {
            std::printf("soak: %d operations in %lld s, %d skipped, %d clients killed\n", op,
                        static_cast<long long>(m_clock.elapsed() / 1000), m_figures.opsSkipped,
                        m_figures.clientsKilled);
            std::fflush(stdout);
        }
        for (const QString &crash : crashedClients())
            m_failures << crash;
        wait(pick(0, 150));
        // The pause above is at most 150 ms, too short for the 300 ms timer in wait(). Without
        // this look a run of short operations would go unobserved.
        if (m_clock.elapsed() - m_lastObserveMs >= 300)
            observe();
    }
    // From here on wait() takes no looks of its own; quietPhase() makes one in each of its rounds.
    m_observing = false;
    note(QStringLiteral("-- quiet after %1 operations").arg(m_figures.opsRun));
    quietPhase();
    finalChecks();

    m_figures.contentsWritten = m_oracle.writtenCount();
    m_figures.contentsLive = m_oracle.liveCount();
    std::printf("soak figures: seed=%u ops=%d skipped=%d clients-killed=%d fault-periods=%d visibility-faults=%d "
                "integrity-checks=%d confirmations=%d contents=%d live=%d convergence=%lldms propagation-p50=%lldms "
                "propagation-p95=%lldms (n=%d) wall=%llds\n",
                m_options.seed, m_figures.opsRun, m_figures.opsSkipped, m_figures.clientsKilled,
                m_figures.faultPeriods, m_figures.visibilityFaults, m_figures.integrityChecks, m_figures.confirmations,
                m_figures.contentsWritten, m_figures.contentsLive,
                static_cast<long long>(m_figures.convergenceMs),
                static_cast<long long>(percentile(m_figures.propagationMs, 50)),
                static_cast<long long>(percentile(m_figures.propagationMs, 95)), int(m_figures.propagationMs.size()),
                static_cast<long long>(m_clock.elapsed() / 1000));

    const QString logPath = m_work + QStringLiteral("/operations.log");
    QFile logFile(logPath);
    if (logFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QStringList stamped;
        for (int i = 0; i < m_log.size(); ++i)
            stamped << stampedLine(i);
        logFile.write(stamped.join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    // Before the verdict, while the list of failures is complete: a failed run gets a copy of each
    // volume's home into the work folder that is kept.
    releaseVolumes(!m_failures.isEmpty());
    if (m_failures.isEmpty()) {
        std::printf("soak PASSED (seed %u)\n", m_options.seed);
        if (m_temporaryWork)
            QDir(m_work).removeRecursively();
        return 0;
    }
    // The replay gets the number of operations made, so it stops at the same point. Its time is
    // doubled with 10 minutes added, 10 becoming 30, so that the operations end the replay and not
    // the clock.
    std::printf("soak FAILED: seed %u; replay with: scripts/soak.sh --seed %u --ops %d --minutes %d --clients %d "
                "--settle %d%s%s%s\n",
                m_options.seed, m_options.seed, m_figures.opsRun, m_options.minutes * 2 + 10, m_options.clients,
                m_options.settleSeconds, m_options.kills ? "" : " --no-kills", m_options.faults ? "" : " --no-faults",
                m_options.visibility ? "" : " --no-visibility");
    for (const QString &f : m_failures)
        std::printf("  %s\n", qPrintable(f));
    // At most this many lines are printed: of 2000 those from 500 on. The file written above holds
    // the whole log.
    const int shown = 1500;
    std::printf("operation log (%d lines%s; all of it in %s):\n", int(m_log.size()),
                m_log.size() > shown ? ", the last ones" : "", qPrintable(logPath));
    for (int i = qMax(0, int(m_log.size()) - shown); i < m_log.size(); ++i)
        std::printf("%s\n", qPrintable(stampedLine(i)));
    for (const Client &client : m_clients) {
        const QByteArray log = testsupport::readFile(testsupport::clientAppData(client.root) + QStringLiteral("/log/yelvocloud.log"));
        const QList<QByteArray> lines = log.split('\n');
        std::printf("the end of client %s's log:\n", qPrintable(client.name));
        for (const QByteArray &line : lines.mid(qMax(0, lines.size() - 40)))
            std::printf("  %s\n", line.constData());
    }
    std::printf("soak FAILED: seed %u; the work folder is kept: %s\n", m_options.seed, qPrintable(m_work));
    return 1;
}

} // namespace soak
