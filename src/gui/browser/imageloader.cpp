/*
 * Serves images from memory or disk and downloads those found in neither. A load is answered by a
 * queued announcement, joins a running download of the same md5 and size class, or starts a task
 * and files a Pending under a fresh id. Data of a class 3 image goes through streamed into a part
 * file, while a thumbnail's body is read in finished. For both kinds finished takes the entry out
 * of m_pending, stores the image and signals the outcome for each waiting uri. Images whose md5 is
 * no cache key are held in m_unkeyed, which icon and pixmap ask first.
 */
#include "imageloader.h"

#include "logging.h"
#include "requestfactories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMetaObject>
#include <QSet>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("IMAGELOADER");
    return l;
}

QPointer<ImageLoader> &theLoader()
{
    static QPointer<ImageLoader> loader;
    return loader;
}

} // namespace

// The cache is a child object and goes with the loader. The maximum cost of m_unkeyed is a number
// of bytes, so each insert has to pass a byte count as its cost.
ImageLoader::ImageLoader(const QString &appDataFolder, YNetworkAccessManager *network, QObject *parent)
    : QObject(parent),
      m_cache(new ImageCache(appDataFolder, this)),
      m_network(network),
      m_unkeyed(UnkeyedMemoryBytes)
{
}

ImageLoader::~ImageLoader()
{
    // Each task is disconnected before the abort, so that its finished signal cannot reach a
    // loader that is being destroyed. Half-written part files are removed, as no finished call
    // will do it any more.
    for (Pending &p : m_pending) {
        if (p.task) {
            p.task->disconnect(this);
            p.task->abort();
            p.task->deleteLater();
        }
        if (p.part) {
            p.part->close();
            p.part->remove();
        }
    }
}

ImageLoader *ImageLoader::global()
{
    return theLoader().data();
}

// The arguments count only when no loader exists; later callers get the existing one whatever they
// pass. The loader has no parent and lives until releaseGlobal.
ImageLoader *ImageLoader::ensureGlobal(const QString &appDataFolder, YNetworkAccessManager *network)
{
    if (!theLoader())
        theLoader() = new ImageLoader(appDataFolder, network);
    return theLoader().data();
}

void ImageLoader::releaseGlobal()
{
    delete theLoader().data();
    theLoader() = nullptr;
}

bool ImageLoader::isImageFile(const QString &name)
{
    static const QSet<QString> extensions = {
        "jpg", "jpeg", "tiff", "bmp", "gif",  "png", "arw", "crw", "mrw", "orf", "pef",
        "raf", "x3f",  "cr2",  "dng", "raw",  "sr2", "nrw", "erf", "3fr", "srw", "mef",
        "rw2", "mos",  "kdc",  "psd", "wmv",  "avi", "3gp", "mkv", "mpg", "mpeg", "mp4",
        "m4v", "qt",   "mov",  "webm", "flv", "asf", "vob", "mts", "m2ts", "pdf"};
    // The extension is what follows the last dot, in lower case: "trip.old.JPG" gives "jpg" and
    // matches, "trip." gives an empty text and does not.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString last = name.mid(dot + 1);
    return !last.isEmpty() && extensions.contains(last.toLower());
}

QString ImageLoader::memoryKey(const QString &md5, int sizeClass) const
{
    // The class is part of the key, so the small and the large thumbnail of one md5 ("1:..." and
    // "2:...") do not replace each other.
    return QString::number(sizeClass) + QLatin1Char(':') + md5;
}

bool ImageLoader::isCached(const QString &md5, int sizeClass) const
{
    return m_cache->contains(md5, sizeClass) || m_unkeyed.contains(memoryKey(md5, sizeClass));
}

QIcon ImageLoader::icon(const QString &md5, int sizeClass) const
{
    if (const QPixmap *kept = m_unkeyed.object(memoryKey(md5, sizeClass)))
        return QIcon(*kept);
    return m_cache->icon(md5, sizeClass);
}

QPixmap ImageLoader::pixmap(const QString &md5, int sizeClass, const QSize &size) const
{
    // The pointer belongs to m_unkeyed and may die with the next insert, so only a scaled copy
    // leaves here. The aspect ratio is kept: 400x300 asked for at 100x100 comes back as 100x75.
    if (const QPixmap *kept = m_unkeyed.object(memoryKey(md5, sizeClass)))
        return kept->scaled(size, Qt::KeepAspectRatio, Qt::FastTransformation);
    return m_cache->pixmap(md5, sizeClass, size);
}

void ImageLoader::forget(const QString &md5, int sizeClass)
{
    m_unkeyed.remove(memoryKey(md5, sizeClass));
    m_cache->forget(md5, sizeClass);
}

void ImageLoader::announce(const QString &uri, const QString &md5, int sizeClass)
{
    if (sizeClass == 3)
        emit originalLoaded(md5);
    else
        emit gotImage(uri, md5);
}

void ImageLoader::load(const QString &uri, const QString &md5, int sizeClass)
{
    if (isCached(md5, sizeClass)) {
        // Queued, so that the caller gets the signal after load has returned, just as with a
        // download.
        QMetaObject::invokeMethod(
            this, [this, uri, md5, sizeClass] { announce(uri, md5, sizeClass); }, Qt::QueuedConnection);
        return;
    }
    // One download per image: a second asker waits for the first.
    for (Pending &p : m_pending) {
        if (p.md5 == md5 && p.sizeClass == sizeClass) {
            if (!p.uris.contains(uri))
                p.uris.append(uri);
            return;
        }
    }
    QHash<QString, QString> query;
    const int id = m_nextId++;
    Pending p;
    p.md5 = md5;
    p.uris = QStringList{uri};
    p.sizeClass = sizeClass;
    if (sizeClass == 3) {
        query.insert(QStringLiteral("mode"), QStringLiteral("bin"));
        // Written as it arrives, beside the images; an md5 that is no key
        // gets a name of the download's own.
        QString partPath = m_cache->partPathFor(md5);
        // The id as 32 hexadecimal digits has the form of a key (id 26 gives thirty zeros and
        // "1a"), so partPathFor accepts it. The suffix keeps the file apart from the part file of
        // a real key.
        if (partPath.isEmpty())
            partPath = m_cache->partPathFor(QStringLiteral("%1").arg(id, 32, 16, QLatin1Char('0')))
                       + QStringLiteral(".unkeyed");
        QDir().mkpath(QFileInfo(partPath).path());
        p.part = std::make_shared<QFile>(partPath);
        // Without a writable file no request is made and no Pending is filed, so the error is
        // signalled from here, queued like the cached answer.
        if (!p.part->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const QString why = QStringLiteral("Cannot write %1: %2").arg(partPath, p.part->errorString());
            QMetaObject::invokeMethod(
                this, [this, uri, md5, why] { emit errorLoadingImage(uri, md5, why); }, Qt::QueuedConnection);
            return;
        }
        Yftp::StreamTask *task = Yftp::makeStreamTask(uri, m_network, query);
        p.task = task;
        connect(task, &Yftp::NetworkRequest::streamed, this, [this, id](const QByteArray &data) { streamed(id, data); });
    } else {
        query.insert(QStringLiteral("mode"), QStringLiteral("thumb"));
        query.insert(QStringLiteral("ts"), sizeClass == 2 ? QStringLiteral("WL") : QStringLiteral("WS"));
        Yftp::GetTask *task = Yftp::makeGetTask(uri, m_network, query);
        p.task = task;
        // A thumbnail is small: a larger answer is stopped as it arrives.
        task->setAnswerLimit(ThumbnailMaxBytes);
    }
    // The id ties the task to its entry: streamed and finished look it up in m_pending and ignore
    // an id that is not listed.
    p.task->setId(id);
    connect(p.task.data(), &Yftp::NetworkRequest::finished, this, &ImageLoader::finished);
    m_pending.insert(id, p);
}

// The first failure wins. The text is set before the abort, so that finished reports it instead of
// the task's own error about being aborted.
void ImageLoader::fail(Pending &p, const QString &text)
{
    if (!p.failure.isEmpty())
        return;
    p.failure = text;
    if (p.task)
        p.task->abort();
}

void ImageLoader::streamed(int id, const QByteArray &data)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end() || !it->part || !it->failure.isEmpty())
        return;
    // Checked before writing, so the part file never grows past the limit. An image of exactly the
    // limit passes: with a limit of 1000 and 900 written, 100 more bytes are taken and 101 fail.
    if (it->written + data.size() > m_cache->fullImageLimit()) {
        fail(*it, QStringLiteral("The image is larger than the cache's limit of %1 bytes")
                      .arg(m_cache->fullImageLimit()));
        return;
    }
    if (it->part->write(data) != data.size()) {
        fail(*it, QStringLiteral("Cannot write %1: %2").arg(it->part->fileName(), it->part->errorString()));
        return;
    }
    it->written += data.size();
}

void ImageLoader::finished(int id)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        qDebug() << "NOPE" << id << m_pending.size();
        return;
    }
    // The entry is copied and erased before any signal goes out, so a receiver that calls load
    // again for this image starts a new request instead of joining a finished one.
    Pending p = it.value();
    m_pending.erase(it);
    Yftp::NetworkRequest *task = p.task.data();
    QString failure = p.failure;
    if (failure.isEmpty() && task && task->error().code() != Error::NoError)
        failure = task->error().message();
    if (failure.isEmpty() && !task)
        failure = QStringLiteral("The request went away");

    // The body is decoded before it is stored, so bytes that are no image do not get into the
    // cache. JPG is tried first, then the format is detected from the data. For an md5 that is no
    // key, the encoded size is the cost in m_unkeyed.
    if (failure.isEmpty() && p.sizeClass != 3) {
        const QByteArray body = task->data();
        QImage image;
        if (!image.loadFromData(body, "JPG") && !image.loadFromData(body))
            failure = QStringLiteral("The answer is no image");
        else if (!ImageCache::isValidKey(p.md5))
            m_unkeyed.insert(memoryKey(p.md5, p.sizeClass), new QPixmap(QPixmap::fromImage(image)),
                             int(qMin<qint64>(body.size(), UnkeyedMemoryBytes)));
        else if (!m_cache->storeReply(p.md5, p.sizeClass, body))
            failure = QStringLiteral("The image could not be stored");
    } else if (p.sizeClass == 3 && p.part) {
        p.part->close();
        if (failure.isEmpty()) {
            if (ImageCache::isValidKey(p.md5)) {
                if (!m_cache->adoptFullImage(p.md5, p.part->fileName()))
                    failure = QStringLiteral("The image could not be stored");
            } else {
                QPixmap pixmap(p.part->fileName());
                // The cost is capped because QCache deletes at once an object that costs more than
                // its maximum. A 50 MiB image is entered as 32 MiB: it stays, and pushes out the
                // others.
                if (pixmap.isNull())
                    failure = QStringLiteral("The answer is no image");
                else
                    m_unkeyed.insert(memoryKey(p.md5, 3), new QPixmap(pixmap), int(qMin<qint64>(p.written, UnkeyedMemoryBytes)));
            }
        }
        QFile::remove(p.part->fileName()); // gone already when adopted
    }
    if (task)
        task->deleteLater();
    if (!failure.isEmpty()) {
        YLOG_DEBUG(logger(), "Image %1 (class %2) not loaded: %3", Log::escaped(p.uris.value(0)), p.sizeClass, failure);
        // Each uri that joined the download gets its own signal, also when several share one md5.
        for (const QString &uri : qAsConst(p.uris))
            emit errorLoadingImage(uri, p.md5, failure);
        return;
    }
    for (const QString &uri : qAsConst(p.uris))
        announce(uri, p.md5, p.sizeClass);
}
