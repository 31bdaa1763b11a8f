#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// What a reset removes and whom it ends. The reset writes a fixed helper
// script into the client's private temporary folder and starts it detached
// with these values as its arguments (never as shell text); the helper ends
// the process with the given id (only when its program file is the given
// one), removes the settings file and the data folders, and starts the
// program again.
struct ResetPlan
{
    using Starter = std::function<bool(const QString &program, const QStringList &arguments, const QString &folder)>;

    qint64 pid = 0;
    QString processExe;       // the program file of pid; empty: the id alone decides
    QString settingsFile;     // the settings store's file
    QStringList dataFolders;  // the application-data folders
    QString program;          // started again at the end; empty: nothing is started
    QStringList arguments;
    QString tempDir;          // private per-user folder for the helper
    Starter starter;          // QProcess::startDetached by default

    // This process, its settings file and data folder, its own program.
    static ResetPlan forThisProcess();
};

// Whether path is one of our application-data folders (an absolute, clean
// path ending in "/<organisation>/<application>").
bool isOwnDataFolder(const QString &path);
// Whether path is our settings file ("/<organisation>/<application>.conf").
bool isOwnSettingsFile(const QString &path);

// The helper script's text.
QByteArray resetHelperScript();

// Resets the installation as planned. Network access is turned off once
// the helper runs; when the helper cannot be written or started, nothing is
// turned off and false is returned.
bool YReset(const ResetPlan &plan);
// The reset of this installation.
void YReset();

// The user's reset: removes the sync folder's entry from the desktop shell,
// signs out, then resets.
class resetYelvoEvent
{
public:
    static void doReset();
    // Removes the sync folder's entry from the desktop's file manager (the
    // brand's side-pane registration by default).
    static std::function<void()> clearShellFolder;
    // The reset run once signed out; YReset() by default.
    static std::function<void()> reset;
};
