#pragma once

// The remote files and folders that sync leaves out because their names
// cannot exist locally. Every change is published as the lists of folders
// and files. Kept in memory for the life of the process.

#include <QChar>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace YSync {

class SelectiveIndex : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        QString path;
        bool folder = false;
        // The reserved characters of the path, in order, with repeats.
        QList<QChar> found;
    };

    // The process-wide index (made on first use), to connect to StateChanged.
    static SelectiveIndex *instance();

    // Records a path; nothing when it, or a folder above it, is recorded.
    static void addFile(const QString &path);
    static void addFolder(const QString &path);
    // Forgets the path and everything below it.
    static void clear(const QString &path);
    // Forgets exactly the path; only the entries below it.
    static void clearExact(const QString &path);
    static void clearChildren(const QString &path);

    // The recorded folders and files (in the order StateChanged gives them).
    static QStringList folders();
    static QStringList files();

signals:
    void StateChanged(QStringList folders, QStringList files);

public slots:
    void tick();

private:
    SelectiveIndex();
    static SelectiveIndex *instanceLocked();
    void add(const QString &path, bool folder);
    void removeWhere(const QString &path, bool exact, bool children);
    void publish();
    void lists(QStringList *folders, QStringList *files) const;

    QHash<QString, std::shared_ptr<Entry>> m_entries;
    QTimer m_timer;
};

} // namespace YSync
