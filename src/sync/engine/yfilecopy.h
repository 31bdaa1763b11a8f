#pragma once

// The file-level services of the sync engine: the local copy of a file whose
// content a download needs and that lies elsewhere in the sync folder, the
// listing of a folder tree, the names of the share dotfile and the folder
// icon record, folder icons, and the decoration of the sync root.

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace YSync {

// One local copy: the file at source becomes destination, written first to
// temporary (destination + the download suffix).
struct CopyFileInstance
{
    QString source;
    QString destination;
    QString temporary;
    qint64 modified = 0; // seconds since 1970 UTC, given to the copy
    qint64 size = 0;     // expected size in bytes
    QString checksum;    // expected MD5, hexadecimal

    QString description() const;
};

// ok: the copy is at its destination. The texts are left empty by the copy;
// the second would name a changed destination.
struct CopyResult
{
    bool ok = false;
    QString first;
    QString newPath;
};

class YFileCopy : public QObject
{
    Q_OBJECT

public:
    // The job is not owned and must outlive the copy.
    explicit YFileCopy(const CopyFileInstance *job);

    // Copies in 64 KiB chunks into the temporary file while computing the
    // MD5, checks size and checksum (letter case aside), sets the modification
    // time and renames the temporary file to the destination. The rename never
    // replaces an existing file. A failed copy leaves no temporary file.
    CopyResult copy();

private:
    const CopyFileInstance *m_job;
};

// Appends every folder and file below the folder, at any depth, as absolute
// paths: hidden entries included, links not followed, a folder before its
// content. Always true.
bool listRecursive(const QDir &folder, QStringList &folders, QStringList &files);

// The path ends with the share dotfile's name (letter case counts).
bool isShareDotfile(const QString &path);
// The path ends with the folder icon record's name (letter case counts).
bool isDesktopIni(const QString &path);
// Replaces the folder's icon record by one for the shared-folder icon.
bool hasDesktopIni(const QString &folder);
bool setCustomIcon(const QString &folder, const QString &iconFile);
// Takes the folder's icon record away (to the Trash); false when there is none.
bool unsetCustomIcon(const QString &folder);

// The icon files of the application: the product icon, where the client
// installs it in the user's data (installProductIcon), and the shared-folder icon.
QString productIconPath();
QString sharedIconPath();

} // namespace YSync
