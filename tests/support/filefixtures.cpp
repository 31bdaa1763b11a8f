#include "filefixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <signal.h>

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
    env.remove(QStringLiteral("TEMP"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool stopAndWait(qint64 pid, int timeoutMs)
{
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
            const int close = stat.lastIndexOf(')');
            const char state = close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 'T';
            if (state != 'T' && state != 't') {
                all = false;
                break;
            }
        }
        if (all && !threads.isEmpty())
            return true;
        QThread::usleep(500);
    }
    return false;
}

} // namespace testsupport
