#pragma once

#include "imagecache.h"

#include <QCache>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QStringList>

#include <memory>

class QFile;
class YNetworkAccessManager;

namespace Yftp {
class NetworkRequest;
}

// Fetches the browser's images from the file service and keeps them in the
// ImageCache: class 1 the small thumbnail (mode "thumb", ts "WS"), 2 the
// large one (ts "WL"), 3 the whole file (mode "bin"). Thumbnails are read
// whole and fail past ThumbnailMaxBytes; a full image is written to the
// cache as it arrives and fails past the cache's full-image limit. An image
// whose md5 is not a cache key is shown from memory and never stored.
// One loader per process (global()); GUI thread only.
class ImageLoader : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 ThumbnailMaxBytes = 4 * 1024 * 1024;
    // Images kept in memory because their md5 is no cache key.
    static constexpr int UnkeyedMemoryBytes = 32 * 1024 * 1024;

    ImageLoader(const QString &appDataFolder, YNetworkAccessManager *network, QObject *parent = nullptr);
    ~ImageLoader() override;

    // The process-wide loader: made by the first caller of ensureGlobal.
    static ImageLoader *global();
    static ImageLoader *ensureGlobal(const QString &appDataFolder, YNetworkAccessManager *network);
    // Ends the process-wide loader (at shutdown, and in tests).
    static void releaseGlobal();

    static bool isImageFile(const QString &name);

    void load(const QString &uri, const QString &md5, int sizeClass);
    QIcon icon(const QString &md5, int sizeClass) const;
    QPixmap pixmap(const QString &md5, int sizeClass, const QSize &size) const;
    bool isCached(const QString &md5, int sizeClass) const;
    void forget(const QString &md5, int sizeClass);

    ImageCache *cache() const { return m_cache; }
    int pendingCount() const { return m_pending.size(); }

signals:
    void gotImage(QString uri, QString md5);
    void originalLoaded(QString md5);
    void errorLoadingImage(QString uri, QString md5, QString errorString);

private slots:
    void finished(int id);

private:
    struct Pending
    {
        QPointer<Yftp::NetworkRequest> task;
        QString md5;
        QStringList uris;
        int sizeClass = 1;
        std::shared_ptr<QFile> part; // class 3: the file being written
        qint64 written = 0;
        QString failure;
    };

    void announce(const QString &uri, const QString &md5, int sizeClass);
    void fail(Pending &p, const QString &text);
    void streamed(int id, const QByteArray &data);
    QString memoryKey(const QString &md5, int sizeClass) const;

    ImageCache *m_cache = nullptr;
    YNetworkAccessManager *m_network = nullptr;
    int m_nextId = 0;
    QHash<int, Pending> m_pending;
    QCache<QString, QPixmap> m_unkeyed;
};
