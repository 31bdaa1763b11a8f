/*
 * Keeps one process-wide set of file extensions behind a read-write lock and loads or saves it as
 * comma-separated text. The set is created from the defaults on first use. Loading parses the file
 * before taking the write lock and then replaces the whole set, so a reader sees the old or the
 * new one but no mixture.
 */
#include "vssincludes.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QReadWriteLock>
#include <QtGlobal>

namespace {

QReadWriteLock &lock()
{
    static QReadWriteLock l;
    return l;
}

QSet<QString> &includes()
{
    static QSet<QString> set = vss_default_includes();
    return set;
}

} // namespace

QSet<QString> vss_default_includes()
{
    return {QStringLiteral("pst"),   QStringLiteral("db"),     QStringLiteral("log"),
            QStringLiteral("ndf"),   QStringLiteral("mdf"),    QStringLiteral("lrcat"),
            QStringLiteral("lrdata"), QStringLiteral("cnt"),   QStringLiteral("ldf")};
}

QSet<QString> vss_parse_includes(const QByteArray &text)
{
    QSet<QString> out;
    // The text "pst,db,,db," gives pst and db: skipping empty parts also absorbs the closing comma
    // that vss_save_includes writes.
    const QStringList parts = QString::fromUtf8(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        out.insert(part);
    return out;
}

void vss_load_includes(const QString &path)
{
    if (!QFileInfo::exists(path)) {
        vss_save_includes(vss_includes(), path);
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Unable to read vss_includes file";
        return;
    }
    vss_set_includes(vss_parse_includes(file.readAll()));
}

void vss_save_includes(const QSet<QString> &set, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QByteArray text;
    for (const QString &entry : set)
        text += entry.toUtf8() + ',';
    file.write(text);
}

bool vss_is_included(const QString &extension)
{
    QReadLocker guard(&lock());
    return includes().contains(extension);
}

QSet<QString> vss_includes()
{
    QReadLocker guard(&lock());
    // The caller gets a copy made under the lock and can go through it without holding the lock.
    return includes();
}

void vss_set_includes(const QSet<QString> &set)
{
    QWriteLocker guard(&lock());
    includes() = set;
}
