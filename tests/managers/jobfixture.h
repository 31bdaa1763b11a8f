/*
 * Writes a download job's database from a short list of files and returns the matching
 * description. makeJob turns each JobFile into a database row, feeds the rows to the committer in
 * slices and stops it before reading the description back, because the total has to be stored by
 * then.
 */
#pragma once

// Builds download jobs the way the download wizard does: a committer writes
// the file list, and the description with its stored total is handed on.

#include "downloadjobdatabase.h"

#include <QDir>
#include <QString>

#include <functional>

struct JobFile
{
    JobFile(const QString &relative, qint64 bytes = 0, const QString &md5 = QString(), const QString &remote = QString())
        : relative(relative), bytes(bytes), md5(md5), remote(remote)
    {
    }
    QString relative;
    qint64 bytes = 0;
    QString md5;
    QString remote; // the service path; "/alice/Laptop/Docs/" + relative by default
};

inline DownloadJobDescription makeJob(const QString &appData, const QString &name, const QString &destination,
                                      const QList<JobFile> &files)
{
    DownloadJobDescription d;
    d.name = name;
    d.databasepath = appData + QStringLiteral("/db/jobs/") + name + QStringLiteral(".db");
    d.path = destination;
    d.uri = QStringLiteral("%1 files").arg(files.size());
    QList<DownloadJobDatabase::File> list;
    for (const JobFile &f : files) {
        DownloadJobDatabase::File row;
        row.relativeuri = f.relative;
        row.uri = f.remote.isEmpty() ? QStringLiteral("/alice/Laptop/Docs/") + f.relative : f.remote;
        // The part after the last slash: "a/b.txt" gives "b.txt", and a name without a slash stays
        // whole.
        row.filename = f.relative.section(QLatin1Char('/'), -1);
        row.bytes = f.bytes;
        row.checksum = f.md5;
        row.status = 1;
        row.revision = 1;
        row.modified = 1500000000;
        row.created = 1500000000;
        list.append(row);
    }
    auto *commit = new DownloadJobCommit(d);
    DownloadJobComitter committer(commit);
    // 250 files go in as 100, 100 and 50, since mid() stops at the end of the list; an empty list
    // adds nothing.
    for (int i = 0; i < list.size(); i += 100)
        committer.add(list.mid(i, 100));
    committer.stop(true);
    // Drops the Qt connection registered under the job's name, which leaves the name free.
    QSqlDatabase::removeDatabase(name);
    return committer.description();
}
