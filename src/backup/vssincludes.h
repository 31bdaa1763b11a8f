#pragma once

// The file extensions whose locked files are backed up from a shadow copy
// made by the helper process. One process-wide set, read once at start-up
// from "<application-data>/log/vss_includes" and only read afterwards.

#include <QByteArray>
#include <QSet>
#include <QString>

// "pst", "db", "log", "ndf", "mdf", "lrcat", "lrdata", "cnt", "ldf".
QSet<QString> vss_default_includes();

// The entries of the file's text: split at ",", duplicates and empty parts
// dropped; spaces stay part of an entry.
QSet<QString> vss_parse_includes(const QByteArray &text);

// Reads the file into the set when it exists (an unreadable one gives a
// warning and keeps the set); writes the current set to it when it does not.
void vss_load_includes(const QString &path);

// Writes each entry followed by ","; nothing when the file cannot be opened.
void vss_save_includes(const QSet<QString> &includes, const QString &path);

// Whether the extension (compared case-sensitively) is in the set.
bool vss_is_included(const QString &extension);

QSet<QString> vss_includes();
void vss_set_includes(const QSet<QString> &includes);
