#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// A folder's custom icon: a "desktop.ini" record in the folder, in the form
// the other desktop writes it,
//
//     [.ShellClassInfo]
//     IconFile=<icon file>
//     IconIndex=0
//
// so that a folder synchronised from there keeps its icon and a folder made
// here carries it back. The record is replaced as a whole (written beside it
// and renamed into place, so a link planted at its name is replaced, never
// followed) and read without following a link.

// The record's file name.
QString folderIconRecordName();

// Writes the record. False when the folder does not exist or the record
// cannot be written.
bool setFolderIcon(const QString &folder, const QString &iconFile);
// True when the folder holds a record naming an icon file; iconFile gets it.
bool hasFolderIcon(const QString &folder, QString *iconFile = nullptr);
// Removes the record. True when there is none afterwards.
bool clearFolderIcon(const QString &folder);

// The icon file a record names (IconFile, else the file of IconResource);
// empty when it names none. The record is outside input: anything that is
// not such a record gives an empty answer.
QString parseFolderIconRecord(const QByteArray &record);

} // namespace platform
