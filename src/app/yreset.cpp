/*
 * Resets the installation through a detached shell script, since the work includes ending this
 * very process and deleting files it uses. doReset clears the shell entry, signs out if there is a
 * running library to answer, and then calls the reset hook. By default that hook builds a plan for
 * this process and passes it to YReset, which filters the paths, writes the script and starts it.
 * From then on the script alone ends the process, deletes and restarts.
 */
#include "yreset.h"

#include "brand.h"
#include "privatefiles.h"
#include "shellutil.h"
#include "whitelabel.h"
#include "yauth.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

namespace {

// Comparing /proc/<pid>/exe with the expected file keeps a reused pid from being killed. TERM is
// followed by up to 40 sleeps of 0.1 s, about 4 seconds, before KILL, and then by a second wait of
// the same length. Deletion comes after both waits, so that an exiting client doesn't write its
// files back. Empty path arguments are skipped, and "shift 5" leaves just the program and its
// arguments in "$@".
const char kScript[] = R"SH(#!/bin/sh
# Resets the client: ends its process, removes its settings and data, and
# starts it again with a fresh configuration.
# Arguments: <pid> <program file of pid or ""> <settings file> <data folder> <data folder> [program [argument...]]
pid=$1
exe=$2
settings=$3
data1=$4
data2=$5
shift 5

alive() {
    kill -0 "$pid" 2>/dev/null || return 1
    [ -z "$exe" ] && return 0
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]
}

if alive; then kill -TERM "$pid" 2>/dev/null; fi
n=0
while alive && [ $n -lt 40 ]; do sleep 0.1; n=$((n + 1)); done
if alive; then kill -KILL "$pid" 2>/dev/null; fi
n=0
while alive && [ $n -lt 40 ]; do sleep 0.1; n=$((n + 1)); done

[ -n "$settings" ] && rm -f -- "$settings" "$settings.lock"
[ -n "$data1" ] && rm -rf -- "$data1"
[ -n "$data2" ] && rm -rf -- "$data2"

rm -f -- "$0"
if [ $# -gt 0 ]; then
    "$@" </dev/null >/dev/null 2>&1 &
fi
exit 0
)SH";

// Guards the recursive delete. With the names Org and App, "/home/u/Org/App" passes, while
// "/home/u/x/../Org/App" and "/home/u/Org/App/" fail because cleanPath changes them. A bare
// "/Org/App" fails the size test, as something must precede the tail.
bool endsWithOurName(const QString &path, const QString &suffix)
{
    if (!QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path)
        return false;
    const QString tail = QLatin1Char('/') + QLatin1String(Brand::OrganizationName) + QLatin1Char('/')
                         + QLatin1String(Brand::ApplicationName) + suffix;
    return path.endsWith(tail) && path.size() > tail.size();
}

} // namespace

bool isOwnDataFolder(const QString &path) { return endsWithOurName(path, QString()); }

bool isOwnSettingsFile(const QString &path) { return endsWithOurName(path, QStringLiteral(".conf")); }

QByteArray resetHelperScript() { return QByteArray(kScript); }

ResetPlan ResetPlan::forThisProcess()
{
    ResetPlan plan;
    plan.pid = QCoreApplication::applicationPid();
    // Taken from the same /proc link that the script reads, so the two strings can be compared
    // directly.
    plan.processExe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    plan.settingsFile = YWSettings::openBackingStore()->fileName();
    plan.dataFolders = QStringList{local_app_data_path(), roaming_app_data_path()};
    // If both locations are the same folder, one entry remains and the script's second folder
    // argument is empty.
    plan.dataFolders.removeDuplicates();
    plan.program = QCoreApplication::applicationFilePath();
    plan.tempDir = YWSettings::instance()->tempDir();
    return plan;
}

// True means only that the helper was started; removal happens later, once this process has ended.
// Rejected paths are left out without failing the reset.
bool YReset(const ResetPlan &plan)
{
    if (plan.tempDir.isEmpty() || !platform::makePrivateDir(plan.tempDir)) {
        qDebug() << "YReset - create tmp path failed" << plan.tempDir;
        return false;
    }
    qDebug() << "YReset - tmp path OK";

    QStringList folders;
    for (const QString &folder : plan.dataFolders) {
        if (isOwnDataFolder(folder))
            folders << folder;
        else
            qDebug() << "YReset - not removing a folder that is not ours:" << folder;
    }
    QString settings = plan.settingsFile;
    if (!settings.isEmpty() && !isOwnSettingsFile(settings)) {
        qDebug() << "YReset - not removing a settings file that is not ours:" << settings;
        // An empty argument makes the script skip the settings file and still keeps the later
        // arguments in place.
        settings.clear();
    }

    const QString script = plan.tempDir + QStringLiteral("/unlink.sh");
    if (QFile::exists(script)) {
        qDebug() << "YReset - Removed existing unlink file";
        QFile::remove(script);
    }
    if (!platform::writePrivateFile(script, resetHelperScript())) {
        qDebug() << "YReset - Error opening script file for writing. aborting";
        return false;
    }

    // The order must match the script's $1 to $5. For a missing folder, value() yields an empty
    // string, so the program always starts at the sixth argument after the script path.
    QStringList arguments{script,
                          QString::number(plan.pid),
                          plan.processExe,
                          settings,
                          folders.value(0),
                          folders.value(1)};
    if (!plan.program.isEmpty())
        arguments << plan.program << plan.arguments;
    const ResetPlan::Starter start = plan.starter ? plan.starter : [](const QString &program, const QStringList &args,
                                                                      const QString &folder) {
        return QProcess::startDetached(program, args, folder);
    };
    if (!start(QStringLiteral("/bin/sh"), arguments, plan.tempDir)) {
        qDebug() << "YReset - could not start the reset helper";
        // The script normally deletes itself, but here it never ran.
        QFile::remove(script);
        return false;
    }
    // Only now that the helper runs: no request goes out while the client is removed.
    YNetworkAccessManager::disable_network();
    qDebug() << "YReset - reset helper started";
    return true;
}

void YReset() { YReset(ResetPlan::forThisProcess()); }

std::function<void()> resetYelvoEvent::clearShellFolder = [] {
    if (!shellutil::clear_windows_shell_folder(WhiteLabel::instance()->shellFolderGuid()))
        qDebug() << "resetYelvoEvent - unable to remove the sync folder from the side pane";
};
// doReset calls this hook without checking it, so a replacement must be callable; clearShellFolder
// may be empty.
std::function<void()> resetYelvoEvent::reset = [] { YReset(); };

void resetYelvoEvent::doReset()
{
    if (clearShellFolder)
        clearShellFolder();
    std::shared_ptr<yauth::store> store = yauth::make_store();
    // A library that was stopped keeps its last manager, but would never
    // answer the sign-out.
    if (!store->manager_handle() || !yauth::is_running()) {
        // Nobody to sign out from: reset at once.
        qDebug() << "resetYelvoEvent - sign-in library not running, resetting";
        reset();
        return;
    }
    // The reset waits for the sign-out callback, because it turns the network off and ends the
    // process. Capturing the store keeps it alive for as long as the callback exists.
    store->logout([store] {
        qDebug() << "resetYelvoEvent - signed out, resetting";
        reset();
    });
}
