#pragma once

// One directory listing of the scanner: the entries the scanner's directory
// filter keeps (folders, files and system entries, never links, never "."
// and "..", hidden entries only when asked), sorted by name, each with the
// metadata of one status call.

#include <QString>

#include <vector>

struct ScanEntry
{
    enum Kind { Vanished = -1, Other = 0, File = 1, Folder = 2 };
    QString name;
    int kind = Other;
    qint64 size = 0;
    qint64 modifiedMs = 0;
    // The birth time where the file system keeps one, else the modification
    // time (as the upload engine reads it).
    qint64 createdMs = 0;
};

// false when the folder cannot be listed (gone, not a folder, no access).
bool list_scan_folder(const QString &folder, bool includeHidden, std::vector<ScanEntry> *out);
