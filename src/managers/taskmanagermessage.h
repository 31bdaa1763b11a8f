#pragma once

#include "message.h"
#include "mountpoint.h"

#include <QList>
#include <QPair>
#include <QString>

#include <vector>

// The bus payload of the task manager (envelope type 7).
class TaskManagerMessage : public MessageContent
{
public:
    enum Kind {
        MountpointStopped = 0, // value: the folder's id
        MountpointStarted = 1, // value: the folder's id
        GetTasks = 2,          // ask the network manager for the device's task list
        GetChecksums = 4,      // ask the network manager for the checksums to re-upload
        Reupload = 6,          // files: (checksum, local path) of backup files to upload again
    };

    explicit TaskManagerMessage(int kind, int value = -1) : kind(kind), value(value) {}

    bool hasContent() const override { return true; }

    int kind = 0;
    int value = -1;
    std::vector<QPair<QString, QString>> files;
    QList<Mountpoint> mountpoints;
};
