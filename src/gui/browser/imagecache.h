#pragma once

#include <QFile>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QSize>
#include <QStringList>

#include <memory>

// The disk cache of the browser's images below "<application data>/THUMBCACHE",
// keyed by the md5 of a revision, in three size classes: 1 small thumbnail
// (folder "cS", index "s"), 2 large thumbnail ("cL", "l"), 3 full image
// ("cO", "o"). An index lists one md5 a line. Only an md5 of exactly 32
// hexadecimal digits is a key: anything else never reaches a path or an index.
// The full images stay within a limit (200 MiB unless lowered): the oldest
// go first. GUI thread only.
class ImageCache : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 DefaultFullImageLimit = 209715200;

    explicit ImageCache(const QString &baseFolder, QObject *parent = nullptr,
                        qint64 fullImageLimit = DefaultFullImageLimit);
    ~ImageCache() override;

    static bool isValidKey(const QString &md5);

    bool contains(const QString &md5, int sizeClass) const;
    QIcon icon(const QString &md5, int sizeClass) const;
    QPixmap pixmap(const QString &md5, int sizeClass, const QSize &size) const;
    // Writes the bytes of a thumbnail (or a small full image) and lists it;
    // false when the key is no md5 or the disk refused.
    bool storeReply(const QString &md5, int sizeClass, const QByteArray &data);
    // A full image written elsewhere in the full-image folder (see
    // partPathFor) becomes the key's image and is listed.
    bool adoptFullImage(const QString &md5, const QString &partPath);
    // Where a full image is written while it arrives; empty for a bad key.
    QString partPathFor(const QString &md5) const;
    // The image path of a key; empty for a bad key or class.
    QString path_from_md5_and_size(const QString &md5, int sizeClass) const;
    // Takes a key out of an index (the file stays).
    void forget(const QString &md5, int sizeClass);

    qint64 fullImageLimit() const { return m_limit; }
    // Lowers or raises the limit; the full images are purged to fit.
    void setFullImageLimit(qint64 bytes);
    qint64 fullImageBytes() const { return m_fullImageBytes; }
    QStringList fullImageKeys() const { return m_fullImageKeys; }
    int smallCount() const { return m_smallKeys.size(); }

private:
    struct Index
    {
        QString path;
        std::unique_ptr<QFile> file;
        bool open() const { return file && file->isOpen(); }
    };

    void init();
    void loadIndex(int sizeClass);
    Index &indexOf(int sizeClass);
    const QString &folderOf(int sizeClass) const;
    bool saveImage(const QString &md5, int sizeClass, const QByteArray &data);
    void addToIndex(const QString &md5, int sizeClass);
    bool writeLine(Index &index, const QString &md5);
    void rewriteIndex(int sizeClass);
    void purge();
    void purgeFile();
    qint64 fileSize(const QString &md5) const;

    QString m_base;
    QString m_smallFolder, m_largeFolder, m_fullFolder;
    Index m_small, m_large, m_full;
    QSet<QString> m_smallKeys, m_largeKeys;
    QStringList m_fullImageKeys; // oldest first
    QSet<QString> m_fullImageSet;
    QStringList m_purgeList;
    qint64 m_fullImageBytes = 0;
    qint64 m_markedBytes = 0;
    qint64 m_limit = DefaultFullImageLimit;
};
