/*
 * Gives tests short ways to read and write files, and control over processes: a private
 * environment for child programs, a full stop of a running process, and the dropping of root's
 * power to bypass file rights. stopAndWait() reads /proc through readFile(), and fileRightsApply()
 * shows by trial whether obeyFileRights() had its effect.
 */
#include "filefixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

yfs::FaultyFileSystem::Rule onceWhenRead(const QString &name, qint64 afterBytes,
                                         std::function<void(const QString &path)> action)
{
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpRead;
    rule.pathContains = name;
    rule.afterBytes = afterBytes;
    rule.times = 1;
    rule.onReach = std::move(action);
    return rule;
}

void appendTo(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(data);
}

QProcessEnvironment isolatedEnvironment(const QString &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    // An inherited TEMP could still point outside the tree.
    env.remove(QStringLiteral("TEMP"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool stopAndWait(qint64 pid, int timeoutMs)
{
    // A pid of zero or below would make kill() signal a group of processes.
    if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        bool all = true;
        const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads) {
            // The state follows the name in brackets, which may hold anything.
            const QByteArray stat = readFile(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat"));
            // In "812 (a) b) T 1" the last bracket is the one after b, and the state T stands two
            // characters on. An unreadable stat counts as stopped, because the thread may have
            // ended since the listing.
            const int close = stat.lastIndexOf(')');
            const char state = close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 'T';
            if (state != 'T' && state != 't') {
                all = false;
                break;
            }
        }
        // An empty list shows no stopped thread, so it is not taken as success. After a timeout
        // the SIGSTOP is not taken back.
        if (all && !threads.isEmpty())
            return true;
        QThread::usleep(500);
    }
    return false;
}

void obeyFileRights()
{
    if (::geteuid() != 0)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    // capset() replaces whole sets, so the loop edits what capget() returned. Capabilities 1 and 2
    // both fall into data[0], as the bits 2 and 4; data[1] holds those from 32 up. Clearing the
    // permitted set as well keeps the thread from raising them again.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const quint32 bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    ::syscall(SYS_capset, &header, data);
}

bool fileRightsApply()
{
    QTemporaryDir dir;
    if (!dir.isValid() || !writeFile(dir.filePath(QStringLiteral("probe")), "probe"))
        return false;
    QFile::setPermissions(dir.path(), QFileDevice::Permissions());
    const bool closed = !QFile::exists(dir.filePath(QStringLiteral("probe")));
    // The rights come back so that QTemporaryDir can remove the folder and its probe.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return closed;
}

} // namespace testsupport
