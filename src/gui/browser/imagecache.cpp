/*
 * Stores images on disk under their MD5 keys in three size classes (1 small, 2 large, 3 full),
 * with one index file of keys per class. init() reads the indexes into memory, and contains()
 * answers from there without touching the disk. saveImage() and adoptFullImage() put the image
 * file in place first and then call addToIndex(), which records the key. Just the full images have
 * a byte limit: when their total passes it, purge() marks keys from the oldest on, and purgeFile()
 * deletes their files and rewrites the index.
 */
#include "imagecache.h"

#include "logging.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTextStream>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("IMAGELOADER");
    return l;
}

const char *className(int sizeClass)
{
    switch (sizeClass) {
    case 1: return "WS";
    case 2: return "WL";
    default: return "OR";
    }
}

} // namespace

ImageCache::ImageCache(const QString &baseFolder, QObject *parent, qint64 fullImageLimit)
    : QObject(parent), m_base(baseFolder), m_limit(fullImageLimit)
{
    init();
}

ImageCache::~ImageCache() = default;

// Accepts 32 hex digits of either case. Keys become file names and index lines, so a slash, a dot
// or a line break must not get through.
bool ImageCache::isValidKey(const QString &md5)
{
    if (md5.size() != 32)
        return false;
    for (const QChar c : md5) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

void ImageCache::init()
{
    const QString root = m_base + QStringLiteral("/THUMBCACHE");
    m_smallFolder = root + QStringLiteral("/cS");
    m_largeFolder = root + QStringLiteral("/cL");
    m_fullFolder = root + QStringLiteral("/cO");
    m_small.path = root + QStringLiteral("/s");
    m_large.path = root + QStringLiteral("/l");
    m_full.path = root + QStringLiteral("/o");
    // The paths above must be set before this: loading class 3 can purge, which deletes image
    // files and rewrites the index.
    loadIndex(2);
    loadIndex(1);
    loadIndex(3);
    YLOG_TRACE(logger(), "Loaded image cache from %1 ", root);
}

ImageCache::Index &ImageCache::indexOf(int sizeClass)
{
    return sizeClass == 1 ? m_small : sizeClass == 2 ? m_large : m_full;
}

const QString &ImageCache::folderOf(int sizeClass) const
{
    return sizeClass == 1 ? m_smallFolder : sizeClass == 2 ? m_largeFolder : m_fullFolder;
}

void ImageCache::loadIndex(int sizeClass)
{
    Index &index = indexOf(sizeClass);
    if (!QFileInfo::exists(index.path))
        return;
    index.file = std::make_unique<QFile>(index.path);
    if (!index.file->open(QIODevice::ReadWrite)) {
        index.file.reset();
        qDebug() << "Could not open" << className(sizeClass) << "file for cache load";
        return;
    }
    // Reading to the end leaves the file at its end for the appends.
    const QByteArray all = index.file->readAll();
    int from = 0;
    while (from < all.size()) {
        int end = all.indexOf('\n', from);
        if (end < 0)
            end = all.size();
        const QString key = QString::fromLatin1(all.constData() + from, end - from).trimmed();
        from = end + 1;
        if (!isValidKey(key))
            continue; // a line no client wrote
        if (sizeClass == 1) {
            m_smallKeys.insert(key);
        } else if (sizeClass == 2) {
            // addToIndex() writes a line even for a known key, so the file can repeat one; this
            // test keeps it from being counted twice.
            m_largeKeys.insert(key);
        } else if (!m_fullImageSet.contains(key)) {
            m_fullImageKeys.append(key);
            m_fullImageSet.insert(key);
            const qint64 size = fileSize(key);
            m_fullImageBytes += size;
            // Marks each key read once the total is over the limit. With a limit of 100 and sizes
            // 60, 30, 20 and 10, the total passes it at 110, so the last two are marked. purge()
            // then finds the other 90 within the limit and goes straight to deleting.
            if (m_fullImageBytes > m_limit) {
                m_purgeList.append(key);
                m_markedBytes += size;
            }
        }
    }
    if (!m_purgeList.isEmpty())
        purge();
}

// Gives 0 for a missing file or an invalid key, so a size has to be taken before the file is
// deleted.
qint64 ImageCache::fileSize(const QString &md5) const
{
    const QFileInfo info(path_from_md5_and_size(md5, 3));
    return info.exists() ? info.size() : 0;
}

bool ImageCache::contains(const QString &md5, int sizeClass) const
{
    switch (sizeClass) {
    case 1: return m_smallKeys.contains(md5);
    case 2: return m_largeKeys.contains(md5);
    case 3: return m_fullImageSet.contains(md5);
    default: return false;
    }
}

// Empty for a class outside 1 to 3 or an invalid key; callers test for that. A key starting with
// "ab" lies in the subfolder "ab". The case of its letters is kept, so the same digits in upper
// case are another key.
QString ImageCache::path_from_md5_and_size(const QString &md5, int sizeClass) const
{
    if (sizeClass < 1 || sizeClass > 3) {
        YLOG_ERROR(logger(), "Illegal size in path_from_md5_size %1 %2 %3", m_smallFolder, m_largeFolder, m_fullFolder);
        qDebug() << "ILLEGAL SIZE IN path_from_md5_and_size()" << sizeClass;
        return QString();
    }
    if (!isValidKey(md5))
        return QString();
    return folderOf(sizeClass) + QLatin1Char('/') + md5.left(2) + QLatin1Char('/') + md5;
}

// Lies beside the final file, so that adoptFullImage() can rename it within one folder.
QString ImageCache::partPathFor(const QString &md5) const
{
    const QString path = path_from_md5_and_size(md5, 3);
    return path.isEmpty() ? QString() : path + QStringLiteral(".part");
}

QIcon ImageCache::icon(const QString &md5, int sizeClass) const
{
    if (!contains(md5, sizeClass))
        return QIcon();
    const QString path = path_from_md5_and_size(md5, sizeClass);
    if (path.isEmpty()) {
        YLOG_ERROR(logger(), "Could not generate path for icon %1 - %2", Log::escaped(md5), sizeClass);
        return QIcon();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        YLOG_ERROR(logger(), "Could not open file %1 - %2 %3", path, md5, sizeClass);
        return QIcon();
    }
    QPixmap pixmap;
    pixmap.loadFromData(file.readAll(), "JPG");
    if (pixmap.isNull())
        pixmap.load(path); // stored as the service sent it: perhaps not a JPEG
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

// Goes straight to the file without asking the index, unlike icon(). The image is fitted into size
// with its proportions kept: 400 x 200 into 100 x 100 gives 100 x 50. The result is null when the
// file cannot be read or decoded.
QPixmap ImageCache::pixmap(const QString &md5, int sizeClass, const QSize &size) const
{
    const QString path = path_from_md5_and_size(md5, sizeClass);
    if (path.isEmpty()) {
        YLOG_ERROR(logger(), "Could not generate path for pixmap %1 - %2", Log::escaped(md5), sizeClass);
        return QPixmap();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        YLOG_ERROR(logger(), "Could not open file for pixmap %1 - %2 %3", path, md5, sizeClass);
        return QPixmap();
    }
    const QByteArray data = file.readAll();
    if (data.isEmpty())
        YLOG_ERROR(logger(), "Read 0 byte image from disk....");
    QPixmap pixmap;
    if (!pixmap.loadFromData(data, "JPG"))
        pixmap.loadFromData(data);
    if (pixmap.isNull())
        return pixmap;
    return pixmap.scaled(size, Qt::KeepAspectRatio, Qt::FastTransformation);
}

bool ImageCache::storeReply(const QString &md5, int sizeClass, const QByteArray &data)
{
    return saveImage(md5, sizeClass, data);
}

bool ImageCache::saveImage(const QString &md5, int sizeClass, const QByteArray &data)
{
    const QString path = path_from_md5_and_size(md5, sizeClass);
    if (path.isEmpty()) {
        YLOG_ERROR(logger(), "Could not save file thumbcache %1 - %2 %3", path, Log::escaped(md5), sizeClass);
        return false;
    }
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        YLOG_ERROR(logger(), "Could not save file thumbcache %1 - %2 %3", path, md5, sizeClass);
        return false;
    }
    const qint64 written = file.write(data);
    file.flush();
    // After a short write, as on a full disk, the partial file is removed and the key is not
    // indexed.
    if (written != data.size()) {
        YLOG_ERROR(logger(), "Written amount of data differs from amount of data %1 != %2 - %3", written, data.size(),
                   md5);
        file.close();
        file.remove();
        return false;
    }
    // Closed before indexing, because addToIndex() reads the size of a full image from disk.
    file.close();
    addToIndex(md5, sizeClass);
    return true;
}

// Makes the part file the stored image. It is used up either way: renamed on success, removed on
// failure. A part path outside the folder of full images is refused.
bool ImageCache::adoptFullImage(const QString &md5, const QString &partPath)
{
    const QString path = path_from_md5_and_size(md5, 3);
    if (path.isEmpty() || !partPath.startsWith(m_fullFolder + QLatin1Char('/'))) {
        QFile::remove(partPath);
        return false;
    }
    // QFile::rename() does not overwrite, so an earlier image has to go first.
    QFile::remove(path);
    if (!QFile::rename(partPath, path)) {
        YLOG_ERROR(logger(), "Could not save file thumbcache %1 - %2 %3", path, md5, 3);
        QFile::remove(partPath);
        return false;
    }
    if (m_fullImageSet.contains(md5)) {
        // Replaced: count it again at its new size.
        m_fullImageKeys.removeAll(md5);
        m_fullImageSet.remove(md5);
        // The old file is gone and its size with it, so the total is summed anew over the
        // remaining keys, and addToIndex() adds the new size. The key also moves to the end of the
        // list, as the newest.
        m_fullImageBytes = 0;
        for (const QString &key : qAsConst(m_fullImageKeys))
            m_fullImageBytes += fileSize(key);
    }
    addToIndex(md5, 3);
    return true;
}

// index.file must be open. The flush hands the line over at once instead of leaving it in the
// buffer.
bool ImageCache::writeLine(Index &index, const QString &md5)
{
    const QByteArray line = md5.toLatin1() + '\n';
    const bool ok = index.file->write(line) == line.size();
    index.file->flush();
    return ok;
}

void ImageCache::addToIndex(const QString &md5, int sizeClass)
{
    if (!isValidKey(md5) || sizeClass < 1 || sizeClass > 3)
        return;
    Index &index = indexOf(sizeClass);
    if (!index.open()) {
        QDir().mkpath(QFileInfo(index.path).path());
        index.file = std::make_unique<QFile>(index.path);
        if (!index.file->open(QIODevice::ReadWrite | QIODevice::Append)) {
            index.file.reset();
            YLOG_ERROR(logger(), "Could add file thumbcacheIndex%1 %2 - %3", className(sizeClass), md5, sizeClass);
            return;
        }
    }
    if (sizeClass == 1 || sizeClass == 2) {
        (sizeClass == 1 ? m_smallKeys : m_largeKeys).insert(md5);
        writeLine(index, md5);
        return;
    }
    if (!m_fullImageSet.contains(md5)) {
        m_fullImageKeys.append(md5);
        m_fullImageSet.insert(md5);
    }
    writeLine(index, md5);
    m_fullImageBytes += fileSize(md5);
    if (m_fullImageBytes - m_markedBytes > m_limit)
        purge();
}

void ImageCache::setFullImageLimit(qint64 bytes)
{
    // A negative limit counts as 0; a lower limit takes effect at once.
    m_limit = qMax<qint64>(0, bytes);
    if (m_fullImageBytes - m_markedBytes > m_limit)
        purge();
}

// Marks the oldest keys, by order of adding and not of use, until the unmarked rest fits: with a
// limit of 100 and sizes 50, 40 and 30, marking the 50 leaves 70. Deleting waits for purgeFile(),
// because that takes keys out of the list this loop walks.
void ImageCache::purge()
{
    for (const QString &key : qAsConst(m_fullImageKeys)) {
        if (m_fullImageBytes - m_markedBytes <= m_limit)
            break;
        if (m_purgeList.contains(key))
            continue;
        if (!QFileInfo::exists(path_from_md5_and_size(key, 3))) {
            qDebug() << "ERROR WHILE PREPARING PURGE";
            break;
        }
        m_purgeList.append(key);
        m_markedBytes += fileSize(key);
    }
    purgeFile();
}

void ImageCache::purgeFile()
{
    for (const QString &key : qAsConst(m_purgeList)) {
        const QString path = path_from_md5_and_size(key, 3);
        const qint64 size = fileSize(key);
        // When the removal fails, the key keeps its entry and its bytes. The list is cleared
        // below, so a later purge can mark it again.
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            qDebug() << "ERROR COULD NOT PURGE FILE";
            continue;
        }
        m_fullImageBytes -= size;
        m_fullImageKeys.removeAll(key);
        m_fullImageSet.remove(key);
    }
    m_purgeList.clear();
    m_markedBytes = 0;
    rewriteIndex(3);
}

// Writes the index anew from the keys in memory, which drops repeated lines, and leaves it open
// for further appends. Full images are written in list order, so that oldest first still holds
// after a reload.
void ImageCache::rewriteIndex(int sizeClass)
{
    Index &index = indexOf(sizeClass);
    // Closed first, because Windows does not delete a file that is open.
    if (index.file)
        index.file->close();
    if (QFileInfo::exists(index.path) && !QFile::remove(index.path))
        qDebug() << "Error removing index file" << className(sizeClass);
    QDir().mkpath(QFileInfo(index.path).path());
    index.file = std::make_unique<QFile>(index.path);
    if (!index.file->open(QIODevice::ReadWrite | QIODevice::Append)) {
        index.file.reset();
        qDebug() << "Could not open" << className(sizeClass) << "cache file for rewriting";
        return;
    }
    QByteArray all;
    if (sizeClass == 3) {
        for (const QString &key : qAsConst(m_fullImageKeys))
            all += key.toLatin1() + '\n';
    } else {
        for (const QString &key : (sizeClass == 1 ? m_smallKeys : m_largeKeys))
            all += key.toLatin1() + '\n';
    }
    index.file->write(all);
    index.file->flush();
}

// Drops the key from memory and index but leaves the image file. The size of a full image is read
// from disk, so its file must still exist for the total to shrink.
void ImageCache::forget(const QString &md5, int sizeClass)
{
    if (sizeClass < 1 || sizeClass > 3)
        return;
    const bool had = contains(md5, sizeClass);
    if (sizeClass == 1)
        m_smallKeys.remove(md5);
    else if (sizeClass == 2)
        m_largeKeys.remove(md5);
    else {
        if (had)
            m_fullImageBytes -= fileSize(md5);
        m_fullImageKeys.removeAll(md5);
        m_fullImageSet.remove(md5);
    }
    // Without an open index there is nothing to rewrite; the key has already left memory.
    if (!indexOf(sizeClass).open()) {
        YLOG_ERROR(logger(), "Invalid %1cache entry when no cache :S %2", className(sizeClass), Log::escaped(md5));
        return;
    }
    if (had)
        rewriteIndex(sizeClass);
}
