/*
 * Treats the bookmarks file as a list of text lines. Adding, removing and looking up each read the
 * whole file afresh and find a folder by comparing folderOf of each line with its cleaned path;
 * the two editing calls then write the full list back, so nothing is cached between calls. Lines
 * that name no local folder come back from folderOf as empty and pass through an edit in their old
 * place.
 */
#include "bookmarks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace platform {

namespace {

// The file is the user's own and small; anything far larger is not read.
constexpr qint64 MaxFileBytes = 4 * 1024 * 1024;

// A missing file counts as an empty list, so the first add can create it. False means the file is
// there but could not be read, and the callers then stop before overwriting it.
bool readLines(QStringList *lines)
{
    QFile file(Bookmarks::filePath());
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes)
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    *lines = text.split(QLatin1Char('\n'));
    // The closing newline makes split yield an empty last item: "a\nb\n" gives "a", "b" and "". If
    // it stayed, writeLines would add one more blank line on each save.
    if (!lines->isEmpty() && lines->last().isEmpty())
        lines->removeLast();
    return true;
}

bool writeLines(const QStringList &lines)
{
    const QString path = Bookmarks::filePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes;
    for (const QString &l : lines)
        bytes += l.toUtf8() + '\n';
    // QSaveFile replaces the real file only in commit, so a short write leaves the old bookmarks
    // whole.
    return file.write(bytes) == bytes.size() && file.commit();
}

QString cleanFolder(const QString &folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

} // namespace

QString Bookmarks::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/gtk-3.0/bookmarks");
}

QString Bookmarks::line(const QString &folder, const QString &displayName)
{
    QString out = QString::fromLatin1(QUrl::fromLocalFile(cleanFolder(folder)).toEncoded());
    // A name is one line of text.
    QString name = displayName;
    name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (!name.trimmed().isEmpty())
        out += QLatin1Char(' ') + name;
    return out;
}

QString Bookmarks::folderOf(const QString &line, QString *displayName)
{
    const int blank = line.indexOf(QLatin1Char(' '));
    const QString uri = blank < 0 ? line : line.left(blank);
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile())
        return QString();
    if (displayName)
        *displayName = blank < 0 ? QString() : line.mid(blank + 1);
    return QDir::cleanPath(url.toLocalFile());
}

bool Bookmarks::add(const QString &folder, const QString &displayName)
{
    QStringList lines;
    if (!readLines(&lines))
        return false;
    const QString target = cleanFolder(folder);
    const QString entry = line(folder, displayName);
    bool found = false;
    // The first matching line takes the new name in place; later entries of the same folder are
    // left alone. If the first is already right, the file is not written.
    for (QString &l : lines) {
        if (folderOf(l) == target) {
            if (found)
                continue;
            found = true;
            if (l == entry)
                return true;
            l = entry;
        }
    }
    if (!found)
        lines.append(entry);
    return writeLines(lines);
}

bool Bookmarks::remove(const QString &folder)
{
    QStringList lines;
    if (!readLines(&lines))
        return false;
    const QString target = cleanFolder(folder);
    QStringList kept;
    for (const QString &l : qAsConst(lines)) {
        if (folderOf(l) != target)
            kept.append(l);
    }
    if (kept.size() == lines.size())
        return true;
    return writeLines(kept);
}

bool Bookmarks::contains(const QString &folder)
{
    QStringList lines;
    if (!readLines(&lines))
        return false;
    const QString target = cleanFolder(folder);
    for (const QString &l : qAsConst(lines)) {
        if (folderOf(l) == target)
            return true;
    }
    return false;
}

QString Bookmarks::displayName(const QString &folder)
{
    QStringList lines;
    if (!readLines(&lines))
        return QString();
    const QString target = cleanFolder(folder);
    for (const QString &l : qAsConst(lines)) {
        QString name;
        if (folderOf(l, &name) == target)
            return name;
    }
    return QString();
}

} // namespace platform
