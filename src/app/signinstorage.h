#pragma once

#include <QByteArray>
#include <QString>

// The backing store of the sign-in library's stored values: each value lives
// twice, as a settings user value and as a mirror file named after its key in
// the application-data folder's "db" folder. The sign-in library calls it from
// its own thread; one mutex serialises the mirror files.
namespace signinstorage {

// Stores value under key in the settings and in the mirror file (created
// readable and writable by the user only).
void write(const QString &key, const QByteArray &value);

// The settings copy, unless set-up has completed and a mirror file that
// differs exists: then mismatching reads alternate between the settings copy
// (first) and the file.
QByteArray read(const QString &key);

// The account's user name from the settings; the token store's user-name provider.
QString userName();

} // namespace signinstorage
