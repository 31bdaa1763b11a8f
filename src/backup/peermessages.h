#pragma once

// The bus payloads of the other background managers, as far as the backup
// folders read them. The managers that publish them live in higher layers
// and use these definitions.

#include "message.h"
#include "mountpoint.h"
#include "yftptypes.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <vector>

// Envelope type 4.
class NetworkManagerMessage : public MessageContent
{
public:
    enum Kind {
        Created = 0,
        Removed = 1,
        FileRemoved = 2,
        Failure = 5,
        Available = 12,
        Unavailable = 13,
        MaintenanceTasks = 14,
        ReuploadList = 15,
    };
    enum Target { NoTarget = 0, MountpointTarget = 1, FolderTarget = 2, FileTarget = 3 };

    NetworkManagerMessage() = default;
    NetworkManagerMessage(int kind, int mountpointId, const Error &error = Error())
        : MessageContent(error), mountpointId(mountpointId), kind(kind)
    {
    }

    bool hasContent() const override { return !path.isEmpty(); }

    int id = 0;
    int parentid = 0;
    QString path;
    QString path2;
    int mountpointId = -1;
    bool sync = false;
    int kind = 0;
    int target = NoTarget;
    Mountpoint mountpoint;
    std::vector<QString> strings;
};

// Envelope type 8.
class ExceptionManagerMessage : public MessageContent
{
public:
    enum Kind { StopAll = 1, ResumeAll = 2, AccountLocked = 3, AccountState = 4 };
    explicit ExceptionManagerMessage(int kind, const Error &error = Error()) : MessageContent(error), kind(kind) {}
    bool hasContent() const override { return kind != 0; }
    int kind = 0;
};

// Envelope type 9.
class UploadErrorManagerMessage : public MessageContent
{
public:
    enum Kind { RescanRequests = 1, ErrorCounts = 2 };
    explicit UploadErrorManagerMessage(int kind = 0) : kind(kind) {}
    bool hasContent() const override { return kind != 0; }
    QHash<int, QSet<int>> scanRequests() const { return m_scanRequests; }
    QHash<int, int> errors() const { return m_errors; }
    void setScanRequests(const QHash<int, QSet<int>> &r) { m_scanRequests = r; }
    void setErrors(const QHash<int, int> &e) { m_errors = e; }
    int kind = 0;

private:
    QHash<int, QSet<int>> m_scanRequests;
    QHash<int, int> m_errors;
};

// Envelope type 3 (kinds 3 and 4 only; job results carry files as well).
class DownloadManagerMessage : public MessageContent
{
public:
    enum Kind { Failure = 1, Downloaded = 2, Started = 3, Stopped = 4, Start = Started, Stop = Stopped };
    explicit DownloadManagerMessage(int kind = 0, int mountpointId = -1) : kind(kind), mountpointId(mountpointId) {}
    DownloadManagerMessage(int kind, const Error &error) : MessageContent(error), kind(kind) {}
    ~DownloadManagerMessage() override { qDeleteAll(m_files); }
    bool hasContent() const override { return kind != 0; }

    // The files a Downloaded message reports.
    QList<Yftp::FileMetaData> files() const
    {
        QList<Yftp::FileMetaData> out;
        for (const Yftp::FileMetaData *f : m_files)
            out.append(*f);
        return out;
    }
    void addFile(const Yftp::FileMetaData &file) { m_files.append(new Yftp::FileMetaData(file)); }

    int kind = 0;
    int mountpointId = -1;

private:
    QList<Yftp::FileMetaData *> m_files;
};

// Envelope type 10, from the Explorer link.
class ShellmanagerMessage : public MessageContent
{
public:
    enum Kind { PathQuery = 0, Command = 2 };
    enum CommandCode {
        ViewOnline = 1,
        Share = 2,
        SharedFolderOptions = 4,
        RemoveFromBackup = 5,
        AddToBackup = 6,
        CopyToSync = 7,
        Exclude = 8,
        Include = 9,
    };
    ShellmanagerMessage(const QString &path, int kind, int command, bool peerChecked = false)
        : path(path), kind(kind), command(command), peerChecked(peerChecked)
    {
    }
    bool hasContent() const override { return true; }
    QString path;
    int kind = 0;
    int command = 0;
    // Set by the shell link when it has verified the peer that sent the
    // command; commands that change what is backed up need it.
    bool peerChecked = false;
};

// Envelope type 7, from the task manager.
class TaskManagerMessage : public MessageContent
{
public:
    enum Kind {
        MountpointStopped = 0, // value: the folder's id
        MountpointStarted = 1, // value: the folder's id
        GetTasks = 2,          // ask the network manager for the device's task list
        GetChecksums = 4,      // ask the network manager for the checksums to re-upload
        ResetFiles = 6,        // files: (checksum, local path) of backup files to upload again
        Reupload = ResetFiles,
    };
    explicit TaskManagerMessage(int kind = 0, int value = -1) : kind(kind), value(value) {}
    // Every kind carries something, kind 0 included.
    bool hasContent() const override { return true; }
    int kind = 0;
    int value = -1;
    std::vector<QPair<QString, QString>> files;
    QList<Mountpoint> mountpoints;
};
