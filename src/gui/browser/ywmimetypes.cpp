/*
 * Maps a mime type to the resource path of its browser icon. A lookup first registers the icon
 * resources, then consults a hash that is built from a list of rows on first use and kept for the
 * life of the process. Only the sizes 32 and 128 reach the hash; other sizes, like unlisted types,
 * take a fallback path that carries the size.
 */
#include "ywmimetypes.h"

#include "logging.h"

#include <QHash>
#include <QStringList>

#include <mutex>

// Stays outside the namespace below, since Q_INIT_RESOURCE declares a function that must resolve
// at global scope.
static void initBrowserResourcesOnce()
{
    Q_INIT_RESOURCE(browser);
}

void initBrowserResources()
{
    static std::once_flag once;
    std::call_once(once, initBrowserResourcesOnce);
}

namespace ywMimeTypes {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MimeTypes");
    return l;
}

const QHash<QString, QString> &table()
{
    static const QHash<QString, QString> map = [] {
        const QList<QPair<QStringList, QString>> rows = {
            {{"application/xml-dtd", "application/rtf", "application/octet-stream"}, "empty.png"},
            {{"application/zip"}, "utilities_file_archiver.png"},
            {{"application/pdf"}, "pdf.png"},
            {{"application/msword", "application/vnd.oasis.opendocument.text"}, "document.png"},
            {{"application/vnd.ms-excel", "application/vnd.oasis.opendocument.spreadsheet"}, "spreadsheet.png"},
            {{"application/vnd.ms-powerpoint", "application/x-iwork-keynote-sffkey",
              "application/vnd.oasis.opendocument.presentation"},
             "presentation.png"},
            {{"audio/ac3", "audio/mpeg", "audio/vnd.rn-realaudio", "audio/x-ms-wma", "audio/x-aiff"},
             "audio_x_monkey.png"},
            {{"image/gif", "image/jpeg", "image/png", "image/tif", "image/tiff", "image/vnd.microsoft.icon",
              "image/x-nikon-nef"},
             "image.png"},
            {{"application/xhtml+xml", "text/css", "text/html", "text/javascript", "text/plain", "application/json",
              "text/xml"},
             "txt.png"},
            {{"video/mp4", "video/mpeg", "video/quicktime", "video/x-ms-wmv", "video/x-msvideo"}, "video.png"},
        };
        QHash<QString, QString> m;
        for (const auto &row : rows) {
            for (const QString &mime : row.first) {
                // The first row to list a type wins; a bare insert would let a later row replace
                // it.
                if (!m.contains(mime))
                    m.insert(mime, QStringLiteral(":/restore-ui/mime/") + row.second);
            }
        }
        return m;
    }();
    return map;
}

} // namespace

// The match is exact and case-sensitive, so "Application/PDF" misses. "application/pdf" gives
// ":/restore-ui/mime/pdf.png" at 32 and at 128 alike, while at 64 it gives
// ":/restore-ui/mime/64/empty.png".
QString iconForMime(const QString &mime, int size)
{
    initBrowserResources();
    if (size == 32 || size == 128) {
        const auto it = table().constFind(mime);
        if (it != table().constEnd())
            return it.value();
    }
    YLOG_TRACE(logger(), "Did not find mime icon for %1 %2", Log::escaped(mime), size);
    return QStringLiteral(":/restore-ui/mime/%1/empty.png").arg(size);
}

} // namespace ywMimeTypes
