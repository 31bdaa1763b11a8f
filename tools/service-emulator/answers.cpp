/*
 * Turns the emulator's accounts, nodes, uploads and shares into the XML bodies of its answers.
 * Small answers are built whole in memory through Doc and returned as bytes, while long listings
 * go to a BodyOut in pieces and return false once it refuses one. The static helpers each write
 * one element into a writer they are handed, so they nest, and some leave an element open for the
 * caller to close. The full streamed listing has a writer of its own for speed. The two totals
 * functions count what their listings would report without writing anything, so a change to the
 * skip rules of a listing has to be made in its totals too.
 */
#include "answers.h"

#include <QDateTime>
#include <QHash>
#include <QXmlStreamWriter>

#include <charconv>

namespace yemu::xml {

namespace {

struct Doc
{
    // Must stay declared before w: members are initialized in this order, and w is given the
    // address of bytes.
    QByteArray bytes;
    QXmlStreamWriter w{&bytes};
    Doc() { w.writeStartDocument(); }
    QByteArray done()
    {
        // Also closes any element still open, so it has to run before bytes is handed out.
        w.writeEndDocument();
        return bytes;
    }
};

void text(QXmlStreamWriter &w, const char *name, const QString &value)
{
    w.writeTextElement(QLatin1String(name), value);
}

void number(QXmlStreamWriter &w, const char *name, qint64 value)
{
    w.writeTextElement(QLatin1String(name), QString::number(value));
}

void flag(QXmlStreamWriter &w, const char *name, bool value)
{
    w.writeTextElement(QLatin1String(name), value ? QStringLiteral("true") : QStringLiteral("false"));
}

// "yyyy-MM-dd" + between + "HH:mm:ssZ" of seconds since 1970 in UTC, for the
// years 1970 to 9999 (a listing writes two per file, which QDateTime makes
// slowly), written to text (room for 32 characters); its length, or 0
// outside those years.
int utcChars(qint64 secs, QLatin1String between, char *text)
{
    // The upper bound is 10000-01-01T00:00:00Z, the first second whose year needs five digits.
    if (secs < 0 || secs >= 253402300800LL)
        return 0;
    // Days to the civil date, in eras of 400 years starting on March 1st.
    const qint64 days = secs / 86400;
    const int inDay = int(secs % 86400);
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. Years that start in March have
    // their leap day at the very end, so it doesn't shift the months before it.
    const qint64 z = days + 719468;
    const qint64 era = z / 146097;
    // The day within the 400-year era, 0 to 146096. For secs = 0: z = 719468, era = 4, doe =
    // 135080.
    const qint64 doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era, 0
    // to 399. For 135080: (135080 - 92 + 3 - 0) / 365 = 369.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day of the year counted from March 1st, with that day as 0: 135080 - (134685 + 92 - 3) =
    // 306.
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months since March. Every five months from March on have 153 days together, which this
    // division and the one for the day rely on: (5 * 306 + 2) / 153 = 10, and the day is 306 - 306
    // + 1 = 1.
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March year before, hence the 1 added: month 10 - 9 = 1
    // and year 369 + 1600 + 1 = 1970, so 0 gives 1970-01-01.
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    char *at = text;
    // Fills the field from its right end, with zeros in front, then moves on behind it: digits(7,
    // 2) writes "07".
    const auto digits = [&at](int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            at[i] = char('0' + value % 10);
        at += count;
    };
    digits(year, 4);
    *at++ = '-';
    digits(month, 2);
    *at++ = '-';
    digits(day, 2);
    for (const char c : between)
        *at++ = c;
    digits(inDay / 3600, 2);
    *at++ = ':';
    digits(inDay / 60 % 60, 2);
    *at++ = ':';
    digits(inDay % 60, 2);
    *at++ = 'Z';
    // 10 characters for the date, 9 for the time and those of between: 20 with "T", 21 with "-T".
    // No terminating zero is written, so callers must use this length.
    return int(at - text);
}

// The same as a text; an empty one outside those years.
QString utcText(qint64 secs, QLatin1String between)
{
    char text[32];
    // With a length of 0 nothing of the unset buffer is read, and the result is the empty text
    // that dateText and isoText test for.
    return QString::fromLatin1(text, utcChars(secs, between, text));
}

// "updated" comes last, as the service writes it: readers may end a
// revision there.
void writeRevision(QXmlStreamWriter &w, const char *element, const Revision &r, const QString &mime)
{
    w.writeStartElement(QLatin1String(element));
    number(w, "number", r.number);
    text(w, "state", r.state);
    text(w, "created", dateText(r.created));
    text(w, "modified", dateText(r.modified));
    text(w, "mime", mime);
    number(w, "size", r.size);
    text(w, "md5", r.md5);
    text(w, "updated", dateText(r.updated));
    w.writeEndElement();
}

// A file without a current revision still gets its element, only without "currentRevision".
// Callers that must leave such files out test current() themselves.
void writeFile(QXmlStreamWriter &w, const Node &f, bool withRevisions)
{
    // Worked out once from the name and written into each revision, as revisions carry no type of
    // their own.
    const QString mime = mimeType(f.name);
    w.writeStartElement(QStringLiteral("file"));
    w.writeAttribute(QStringLiteral("name"), f.name);
    w.writeAttribute(QStringLiteral("uuid"), f.uuid);
    if (f.deleted)
        w.writeAttribute(QStringLiteral("deleted"), QStringLiteral("true"));
    text(w, "path", f.parentPath());
    text(w, "abspath", f.path);
    if (!f.publicSharePath.isEmpty()) {
        text(w, "public", "true");
        text(w, "publicSharePath", f.publicSharePath);
    }
    if (const Revision *current = f.current())
        writeRevision(w, "currentRevision", *current, mime);
    if (withRevisions && !f.revisions.isEmpty()) {
        w.writeStartElement(QStringLiteral("revisions"));
        for (const Revision &r : f.revisions)
            writeRevision(w, "revision", r, mime);
        w.writeEndElement();
    }
    w.writeEndElement();
}

// Leaves the "folder" element open so that callers can put children into it; each caller has to
// close it with writeEndElement.
void writeFolderHead(QXmlStreamWriter &w, const Node &f)
{
    w.writeStartElement(QStringLiteral("folder"));
    w.writeAttribute(QStringLiteral("name"), f.name);
    if (f.deleted)
        w.writeAttribute(QStringLiteral("deleted"), QStringLiteral("true"));
    text(w, "path", f.parentPath());
    text(w, "abspath", f.path);
}

// Goes over the children twice because folders and files sit in separate lists. Anything that
// isn't a file counts as a folder, and only its head is written: this goes one level deep, unlike
// listFolder.
void writeFolderChildren(QXmlStreamWriter &w, const QVector<Node> &children)
{
    w.writeStartElement(QStringLiteral("folders"));
    for (const Node &c : children) {
        if (c.kind != NodeKind::File) {
            writeFolderHead(w, c);
            w.writeEndElement();
        }
    }
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("files"));
    for (const Node &c : children) {
        if (c.kind == NodeKind::File)
            writeFile(w, c, false);
    }
    w.writeEndElement();
}

// Null children leaves out the "folders" and "files" lists altogether; an empty vector writes both
// of them empty.
void writeMountpoint(QXmlStreamWriter &w, const Node &m, qint64 size, const QVector<Node> *children = nullptr)
{
    w.writeStartElement(QStringLiteral("mountPoint"));
    text(w, "name", m.name);
    // An element here, where files and folders carry "deleted" as an attribute.
    if (m.deleted)
        text(w, "deleted", QStringLiteral("true"));
    text(w, "path", m.parentPath());
    text(w, "abspath", m.path);
    number(w, "size", size);
    text(w, "modified", dateText(m.modified));
    // The device is the last segment of the parent path: for a parent of "/user/PC" it is "PC".
    text(w, "device", m.parentPath().mid(m.parentPath().lastIndexOf(QLatin1Char('/')) + 1));
    text(w, "user", m.user);
    if (children)
        writeFolderChildren(w, *children);
    w.writeEndElement();
}

// Sizes are written as 0 here, for the device and for its mountpoints alike.
void writeDevice(QXmlStreamWriter &w, const Node &d, const QVector<Node> &mountpoints)
{
    w.writeStartElement(QStringLiteral("device"));
    text(w, "name", d.name);
    text(w, "type", d.deviceType);
    text(w, "sid", d.clientId);
    number(w, "size", 0);
    text(w, "modified", dateText(d.modified));
    text(w, "user", d.user);
    w.writeStartElement(QStringLiteral("mountPoints"));
    for (const Node &m : mountpoints)
        writeMountpoint(w, m, 0);
    w.writeEndElement();
    w.writeEndElement();
}

// False once the writer's device refused (the peer is gone).
bool listFolder(Store &store, QXmlStreamWriter &w, const Node &folder, int *files, int *folders, const Grafts &grafts)
{
    // Opens the element that the last writeEndElement of this function closes. When a child fails,
    // the function returns with elements still open, as the document is given up then.
    writeFolderHead(w, folder);
    ++*folders;
    const QVector<Node> children = store.children(folder.path);
    // Files first: a reader takes their folder from the last "path" it saw.
    w.writeStartElement(QStringLiteral("files"));
    for (const Node &c : children) {
        // A file without a current revision is neither written nor counted, so the count matches
        // the elements.
        if (c.kind == NodeKind::File && c.current()) {
            writeFile(w, c, false);
            ++*files;
        }
    }
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("folders"));
    for (const Node &c : children) {
        if (c.kind != NodeKind::File && !listFolder(store, w, c, files, folders, grafts))
            return false;
    }
    // A share shows with the owner's paths, as the service sends them.
    for (const Node &shared : grafts.values(folder.path)) {
        // The same grafts are passed down, so a share placed inside a shared tree shows too. In
        // streamBelow it doesn't.
        if (!listFolder(store, w, shared, files, folders, grafts))
            return false;
    }
    w.writeEndElement();
    w.writeEndElement();
    // Writer errors are looked at here, once per folder, so after a refusal the walk still
    // finishes the folder it is in.
    return !w.hasError();
}

// "/user/Yelvo/Sync/a" -> "/Sync/a"; other paths stay whole. Of the first
// `length` characters of the path (a file's folder is its path up to the
// last "/").
QStringView streamPath(const QString &path, int length, bool relative)
{
    // A length out of range means the whole path, which covers the -1 of a path without any "/".
    // The result is a view into path and is valid only as long as path is.
    const QStringView whole = QStringView(path).left(length >= 0 && length <= path.size() ? length : path.size());
    if (!relative)
        return whole;
    // Looks for the third "/": in "/user/Yelvo/Sync/a" they are at 0, 5 and 11, and what starts at
    // 11 is "/Sync/a". With fewer than three, as in "/user/Yelvo", the path is the top itself and
    // becomes "/".
    int at = -1;
    for (int slashes = 0; slashes < 3; ++slashes) {
        at = whole.indexOf(QLatin1Char('/'), at + 1);
        if (at < 0)
            return QStringView(u"/");
    }
    return whole.mid(at);
}

QStringView streamPath(const QString &path, bool relative)
{
    return streamPath(path, path.size(), relative);
}

// Whether a share placed at key (a folder of the member's) shows in the streamed listing of root.
bool graftedBelow(const QString &key, const QString &root)
{
    // The added "/" keeps a neighbour out: "/u/ab" starts with "/u/a" but isn't below it.
    return key == root || key.startsWith(root + QLatin1Char('/'));
}

// The writer of the streamed listing, which a sync client reads whole at
// every full check, a hundred thousand files and more: its elements are
// written by hand, byte for byte as QXmlStreamWriter writes them (without
// formatting), and handed on to out in pieces of about 64 KiB, as
// BodyDevice does. A text of printable ASCII is written here; any other
// goes through a QXmlStreamWriter of its own, so that it is escaped and
// encoded as that writer does it, and a text it cannot write fails the
// listing as it would.
class ListingWriter
{
public:
    // The room beyond PieceSize is for what the append that crosses the limit adds, so that the
    // buffer seldom has to grow.
    explicit ListingWriter(const BodyOut &out) : m_out(out) { m_buffer.reserve(PieceSize + 1024); }

    void startDocument() { append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }
    void endDocument() { append("\n"); }
    // Element names go out unescaped, so they must be plain valid XML names.
    void start(const char *element)
    {
        append("<");
        append(element);
        append(">");
    }
    void end(const char *element)
    {
        append("</");
        append(element);
        append(">");
    }
    void text(const char *element, QStringView value)
    {
        start(element);
        characters(value);
        end(element);
    }
    void number(const char *element, qint64 value)
    {
        // The longest qint64 takes 20 characters with its sign, so the conversion can't run out of
        // room.
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, value);
        start(element);
        // Added without a size check; the append calls inside end() flush the buffer if it has
        // grown past PieceSize. The same goes for characters and time.
        m_buffer.append(digits, int(made.ptr - digits));
        end(element);
    }
    void time(const char *element, qint64 secs)
    {
        char chars[32];
        const int length = utcChars(secs, QLatin1String("T"), chars);
        // Years outside 1970 to 9999 take the slower way through QDateTime, so both ways give the
        // same form.
        if (length == 0)
            return text(element, isoText(secs));
        start(element);
        m_buffer.append(chars, length);
        end(element);
    }
    // False once a text could not be written or out refused a piece.
    bool ok() const { return !m_failed; }
    // Hands on what is left; false when the listing failed.
    bool finish()
    {
        // Pieces go out only once 64 KiB are reached, so without this call the end of every
        // listing would be lost.
        flush();
        return ok();
    }

private:
    static constexpr int PieceSize = 64 * 1024;

    void append(const char *text)
    {
        m_buffer.append(text);
        if (m_buffer.size() >= PieceSize)
            flush();
    }
    void characters(QStringView value)
    {
        // Makes room for one byte per character and writes straight into it, betting that the text
        // is plain ASCII.
        const int start = m_buffer.size();
        m_buffer.resize(start + value.size());
        char *to = m_buffer.data() + start;
        for (const QChar c : value) {
            const ushort u = c.unicode();
            if (u < 0x20 || u > 0x7e || u == '<' || u == '>' || u == '&' || u == '"') {
                // Cuts off what was written of this text so far, then has escaped write all of it
                // again; otherwise its beginning would appear twice.
                m_buffer.resize(start);
                return escaped(value);
            }
            *to++ = char(u);
        }
    }
    void escaped(QStringView value)
    {
        QByteArray bytes;
        QXmlStreamWriter w(&bytes);
        w.writeCharacters(value.toString());
        if (w.hasError())
            m_failed = true;
        m_buffer.append(bytes);
    }
    // After a failure nothing more goes to out, but the buffer is still emptied, so it can't grow
    // while the caller has yet to notice through ok().
    void flush()
    {
        if (!m_failed && !m_buffer.isEmpty())
            m_failed = !m_out(m_buffer.constData(), m_buffer.size());
        m_buffer.clear();
    }

    // Only a reference, so the BodyOut handed to the constructor has to outlive the writer.
    const BodyOut &m_out;
    QByteArray m_buffer;
    bool m_failed = false;
};

bool streamBelow(Store &store, ListingWriter &w, const QString &root, bool relative, int *files, int *folders,
                 const Grafts &grafts)
{
    // The callback returns true to go on, also for rows it skips, and false to end the walk once
    // the writer has failed. The element of root itself is not written here; callers write it
    // first.
    const bool read = store.forEachBelow(root, [&](const Node &n) {
        if (n.deleted)
            return true;
        if (n.kind == NodeKind::File) {
            const Revision *r = n.current();
            if (!r)
                return true;
            w.start("file");
            // For "/user/Yelvo/Sync/a.txt" the last "/" is at 16, which leaves "/user/Yelvo/Sync"
            // and, when relative, "/Sync". A file directly in "/user/Yelvo" gets "/".
            w.text("path", streamPath(n.path, n.path.lastIndexOf(QLatin1Char('/')), relative));
            w.text("filename", n.name);
            w.number("size", r->size);
            w.text("md5", r->md5);
            w.number("cr", r->number);
            w.time("created", r->created);
            w.time("modified", r->modified);
            w.end("file");
            ++*files;
        } else {
            w.start("folder");
            w.text("path", streamPath(n.path, relative));
            w.end("folder");
            ++*folders;
        }
        return w.ok();
    });
    if (!read)
        return false;
    // Shares of others that sit in the listed tree.
    for (auto it = grafts.cbegin(); it != grafts.cend(); ++it) {
        if (!graftedBelow(it.key(), root))
            continue;
        const Node &shared = it.value();
        if (shared.deleted)
            continue;
        w.start("folder");
        w.text("path", streamPath(shared.path, relative));
        w.end("folder");
        ++*folders;
        // The shared tree is walked under its owner's path, with relative as for the listing
        // around it. The empty Grafts keeps this to one level: shares placed inside a share aren't
        // followed.
        if (!streamBelow(store, w, shared.path, relative, files, folders, Grafts()))
            return false;
    }
    return w.ok();
}

// Writes a document to out as it is made; false when out refused a piece.
bool writeTo(const BodyOut &out, const std::function<bool(QXmlStreamWriter &)> &make)
{
    // Declared before the writer, which holds a pointer to it and so must be destroyed first.
    BodyDevice device(out);
    QXmlStreamWriter w(&device);
    w.writeStartDocument();
    if (!make(w))
        return false;
    w.writeEndDocument();
    // The flush hands on the last, partly filled piece and has to follow writeEndDocument. It can
    // still fail, so its result counts as well.
    return !w.hasError() && device.flush();
}

} // namespace

QString dateText(qint64 secs)
{
    // The service's own form, with a "-" before the "T": 0 gives "1970-01-01-T00:00:00Z". isoText
    // has the same without that "-".
    const QString fast = utcText(secs, QLatin1String("-T"));
    if (!fast.isEmpty())
        return fast;
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd-'T'HH:mm:ss'Z'"));
}

QString isoText(qint64 secs)
{
    const QString fast = utcText(secs, QLatin1String("T"));
    if (!fast.isEmpty())
        return fast;
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(Qt::ISODate);
}

QByteArray error(int code, const QString &message, const QString &reason, const QString &xId, const QString &cause)
{
    Doc d;
    d.w.writeStartElement(QStringLiteral("error"));
    number(d.w, "code", code);
    text(d.w, "message", message);
    text(d.w, "reason", reason);
    text(d.w, "hostname", QStringLiteral("yelvo-emulator"));
    text(d.w, "x-id", xId);
    // Left out when empty, so a reader can tell an error without a cause by the missing element.
    if (!cause.isEmpty())
        text(d.w, "cause", cause);
    d.w.writeEndElement();
    return d.done();
}

QByteArray user(const Account &a, qint64 usage, const QVector<Node> &devices, const QVector<QVector<Node>> &mountpoints)
{
    Doc d;
    QXmlStreamWriter &w = d.w;
    w.writeStartElement(QStringLiteral("user"));
    text(w, "username", a.name);
    text(w, "account-type", QStringLiteral("PERSONAL"));
    flag(w, "locked", a.lock != LockKind::None);
    number(w, "capacity", a.capacity);
    number(w, "max-devices", 10);
    number(w, "max-mobile-devices", 10);
    number(w, "usage", usage);
    flag(w, "soon-terminate", a.soonTerminated);
    flag(w, "read-locked", a.lock == LockKind::Read);
    // A read lock counts as a write lock too: Read sets both flags, Write only this one.
    flag(w, "write-locked", a.lock != LockKind::None);
    // An account filled exactly to its capacity is already full: 100 of 100 gives true.
    flag(w, "quota-write-locked", usage >= a.capacity);
    // The cause is read with the lock flags above it.
    if (a.lock != LockKind::None || a.soonTerminated)
        text(w, "locked-cause", a.lockCause);
    flag(w, "enable-sync", true);
    flag(w, "enable-foldershare", true);
    text(w, "business-name", QString());
    text(w, "business-role", QStringLiteral("USER"));
    w.writeStartElement(QStringLiteral("devices"));
    // mountpoints runs parallel to devices, entry i belonging to device i. value() gives an empty
    // list where it is shorter, so such a device is written without mountpoints.
    for (int i = 0; i < devices.size(); ++i)
        writeDevice(w, devices.at(i), mountpoints.value(i));
    w.writeEndElement();
    w.writeEndElement();
    return d.done();
}

QByteArray device(const Node &dev, const QVector<Node> &mountpoints)
{
    Doc d;
    writeDevice(d.w, dev, mountpoints);
    return d.done();
}

// Writes no lists of children; the overload that takes children writes them even when there are
// none.
QByteArray mountpoint(const Node &m, qint64 size)
{
    Doc d;
    writeMountpoint(d.w, m, size);
    return d.done();
}

QByteArray file(const Node &f, bool withRevisions)
{
    Doc d;
    writeFile(d.w, f, withRevisions);
    return d.done();
}

QByteArray folder(const Node &f, const QVector<Node> &children)
{
    Doc d;
    QXmlStreamWriter &w = d.w;
    writeFolderHead(w, f);
    writeFolderChildren(w, children);
    // Closes the element that writeFolderHead left open.
    w.writeEndElement();
    return d.done();
}

QByteArray mountpoint(const Node &m, qint64 size, const QVector<Node> &children)
{
    Doc d;
    writeMountpoint(d.w, m, size, &children);
    return d.done();
}

QByteArray searchResults(const QString &query, const QVector<Node> &files)
{
    Doc d;
    QXmlStreamWriter &w = d.w;
    w.writeStartElement(QStringLiteral("search"));
    text(w, "query", query);
    w.writeStartElement(QStringLiteral("files"));
    for (const Node &f : files)
        writeFile(w, f, false);
    w.writeEndElement();
    w.writeEndElement();
    return d.done();
}

QString mimeType(const QString &name)
{
    // Built on the first call and never changed afterwards, so concurrent calls can read it
    // without a lock.
    static const QHash<QString, QString> types = {
        {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"gif", "image/gif"},           {"tif", "image/tiff"},        {"tiff", "image/tiff"},
        {"pdf", "application/pdf"},     {"zip", "application/zip"},   {"txt", "text/plain"},
        {"html", "text/html"},          {"htm", "text/html"},         {"css", "text/css"},
        {"xml", "text/xml"},            {"json", "application/json"}, {"js", "text/javascript"},
        {"mp3", "audio/mpeg"},          {"mp4", "video/mp4"},         {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},         {"mov", "video/quicktime"},   {"avi", "video/x-msvideo"},
        {"doc", "application/msword"},  {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
    };
    // Only what follows the last dot counts, in any case: "A.JPG" gives image/jpeg, while
    // "a.tar.gz" looks up "gz" and gets the default. A whole path works as well: a dot in a
    // folder's name leaves a "/" in the key, which matches nothing.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("application/octet-stream");
    return types.value(name.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

bool modeList(Store &store, const Node &root, const Grafts &grafts, const BodyOut &out, int *files, int *folders)
{
    *files = 0;
    *folders = 0;
    // The counts rise while the listing is written, so after a false they cover only the part that
    // was reached.
    return writeTo(out, [&](QXmlStreamWriter &w) { return listFolder(store, w, root, files, folders, grafts); });
}

void modeListTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders)
{
    // The listing goes into every folder below root, deleted ones included,
    // and into the shares placed in any of them.
    store.countBelow(root.path, true, files, folders);
    // countBelow leaves out root itself, but listFolder counts it.
    ++*folders;
    for (auto it = grafts.cbegin(); it != grafts.cend(); ++it) {
        // listFolder meets a share only at a folder it walks into, so the place has to exist below
        // root and must not be a file. For root itself the lookup isn't needed.
        if (it.key() != root.path) {
            const auto place = graftedBelow(it.key(), root.path) ? store.node(it.key()) : std::nullopt;
            if (!place || place->kind == NodeKind::File)
                continue;
        }
        // Counted apart because the shared folder itself adds one more: a share with 4 files and 2
        // folders below it adds 4 and 3.
        int sharedFiles = 0, sharedFolders = 0;
        store.countBelow(it.value().path, true, &sharedFiles, &sharedFolders);
        *files += sharedFiles;
        *folders += sharedFolders + 1;
    }
}

QByteArray entry(Store &store, const Node &node, bool withRevisions, const PathView &view, const QVector<Node> &placed)
{
    // Takes the node by value, so the view changes the path of a copy only. Without a view the
    // path stays as it is.
    const auto shown = [&view](Node n) {
        if (view)
            n.path = view(n.path);
        return n;
    };
    QVector<Node> children;
    if (node.kind != NodeKind::File) {
        // The store is asked with the node's own path; the view is applied to results only, as its
        // paths are meant for the answer and not for lookups.
        for (const Node &c : store.children(node.path, true))
            children << shown(c);
        // Added as they come, without the view, so the caller has to give these nodes the paths
        // they should show.
        children << placed;
    }
    switch (node.kind) {
    case NodeKind::Device:
        return device(shown(node), children);
    case NodeKind::Mountpoint:
        return mountpoint(shown(node), 0, children);
    case NodeKind::Folder:
        return folder(shown(node), children);
    case NodeKind::File:
        return file(shown(node), withRevisions);
    }
    return QByteArray();
}

bool modeListStream(Store &store, const Node &root, const Grafts &grafts, const BodyOut &out, int *files,
                    int *folders)
{
    *files = 0;
    *folders = 1;
    // Section 2 is the second folder name, since the text before the leading "/" is section 0:
    // "/user/Yelvo/Sync" gives "Yelvo". Only below that folder are paths shortened; other roots
    // list them whole.
    const bool relative = root.path.section(QLatin1Char('/'), 2, 2) == QLatin1String("Yelvo");
    ListingWriter w(out);
    w.startDocument();
    w.start("list");
    w.start("folder");
    w.text("path", streamPath(root.path, relative));
    w.end("folder");
    if (!streamBelow(store, w, root.path, relative, files, folders, grafts))
        return false;
    // Stands behind the rows because the counts are known only once all of them are written. The
    // folder count began at 1 for root, whose element was written above.
    w.start("stats");
    w.number("files", *files);
    w.number("folders", *folders);
    w.end("stats");
    w.end("list");
    w.endDocument();
    return w.finish();
}

void modeListStreamTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders)
{
    // Has to skip what streamBelow skips. A graft counts here by its path alone, without the store
    // lookup of modeListTotals, as streamBelow doesn't look its place up either.
    store.countBelow(root.path, false, files, folders);
    ++*folders;
    for (auto it = grafts.cbegin(); it != grafts.cend(); ++it) {
        if (!graftedBelow(it.key(), root.path) || it.value().deleted)
            continue;
        int sharedFiles = 0, sharedFolders = 0;
        store.countBelow(it.value().path, false, &sharedFiles, &sharedFolders);
        *files += sharedFiles;
        *folders += sharedFolders + 1;
    }
}

bool mountPointFiles(Store &store, const QString &mountpoint, const BodyOut &out)
{
    return writeTo(out, [&](QXmlStreamWriter &w) {
        w.writeStartElement(QStringLiteral("files"));
        const bool read = store.forEachBelow(mountpoint, [&w](const Node &f) {
            const Revision *r = f.current();
            // Folders and files without a current revision are passed over, but deleted files stay
            // in, marked with "1".
            if (f.kind != NodeKind::File || !r)
                return true;
            w.writeStartElement(QStringLiteral("File"));
            w.writeAttribute(QStringLiteral("deleted"), f.deleted ? QStringLiteral("1") : QStringLiteral("0"));
            w.writeTextElement(QStringLiteral("path"), f.path);
            w.writeTextElement(QStringLiteral("md5"), r->md5);
            w.writeTextElement(QStringLiteral("size"), QString::number(r->size));
            w.writeEndElement();
            return !w.hasError();
        });
        w.writeEndElement();
        // The walk can end well and the writer still fail on the closing element, so both are
        // asked.
        return read && !w.hasError();
    });
}

bool changelog(Store &store, const Node &root, const BodyOut &out, int *files, const PathView &view, bool trashOnly,
               bool rootInTrash)
{
    *files = 0;
    const auto shown = [&view](const QString &path) { return view ? view(path) : path; };
    return writeTo(out, [&](QXmlStreamWriter &w) {
        w.writeStartElement(QStringLiteral("changelog"));
        text(w, "path", shown(root.path));
        // A file below a deleted folder counts as deleted; the rows come
        // in the order of their paths, so a folder comes before its entries.
        QStringList deletedFolders;
        // Compares paths as the store has them, before the view changes them. The "/" after the
        // folder's name matters: a deleted "/u/a" covers "/u/a/x" but not "/u/ab".
        const auto belowDeleted = [&deletedFolders](const QString &path) {
            for (const QString &folder : qAsConst(deletedFolders)) {
                if (path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'))
                    return true;
            }
            return false;
        };
        const bool read = store.forEachBelow(root.path, [&](const Node &f) {
            // Folders get no element in the change log; a deleted one is only remembered for the
            // files that follow.
            if (f.kind != NodeKind::File) {
                if (f.deleted)
                    deletedFolders << f.path;
                return true;
            }
            const Revision *r = f.current();
            if (!r)
                return true;
            // The walk sees nothing above root, so whether root lies in the trash has to come from
            // the caller; if it does, every file counts as deleted.
            const bool deleted = rootInTrash || f.deleted || belowDeleted(f.path);
            if (trashOnly && !deleted)
                return true;
            w.writeStartElement(QStringLiteral("file"));
            w.writeAttribute(QStringLiteral("name"), f.name);
            if (deleted)
                w.writeAttribute(QStringLiteral("deleted"), QStringLiteral("true"));
            text(w, "path", shown(f.parentPath()));
            text(w, "modified", dateText(r->modified));
            text(w, "created", dateText(r->created));
            number(w, "size", r->size);
            number(w, "number", r->number);
            text(w, "state", r->state);
            text(w, "md5", r->md5);
            w.writeEndElement();
            // Counts the rows written, so with trashOnly it is the number of deleted files and not
            // of all files.
            ++*files;
            return !w.hasError();
        });
        w.writeEndElement();
        return read && !w.hasError();
    });
}

QByteArray incompleteFiles(const QVector<Upload> &uploads)
{
    Doc d;
    QXmlStreamWriter &w = d.w;
    w.writeStartElement(QStringLiteral("files"));
    for (const Upload &u : uploads) {
        w.writeStartElement(QStringLiteral("file"));
        // "/u/d/a.txt" is split at its last "/": the name is "a.txt" and the path below is "/u/d".
        w.writeAttribute(QStringLiteral("name"), u.path.mid(u.path.lastIndexOf(QLatin1Char('/')) + 1));
        w.writeAttribute(QStringLiteral("uuid"), u.id);
        text(w, "path", u.path.left(u.path.lastIndexOf(QLatin1Char('/'))));
        text(w, "abspath", u.path);
        // An upload has no revision yet, so one is made up just to share writeRevision and its
        // element order. The modification time stands in for "updated", and the revision number
        // keeps its default.
        Revision r;
        r.state = QStringLiteral("INCOMPLETE");
        r.md5 = u.md5;
        r.size = u.size;
        r.created = u.created;
        r.modified = u.modified;
        r.updated = u.modified;
        writeRevision(w, "currentRevision", r, mimeType(u.path));
        w.writeEndElement();
    }
    w.writeEndElement();
    return d.done();
}

QByteArray webToken(const QString &user, const QString &token)
{
    Doc d;
    d.w.writeStartElement(QStringLiteral("token"));
    text(d.w, "username", user);
    text(d.w, "authToken", token);
    d.w.writeEndElement();
    return d.done();
}

namespace {
// An empty operationType leaves out the "operation" element together with its text; the list of
// shares relies on this.
void writeShare(QXmlStreamWriter &w, const Share &s, const QString &operationType, const QString &operation)
{
    w.writeStartElement(QStringLiteral("sharedFolder"));
    w.writeAttribute(QStringLiteral("uuid"), s.uuid);
    w.writeAttribute(QStringLiteral("status"), s.status);
    w.writeAttribute(QStringLiteral("title"), s.title);
    w.writeAttribute(QStringLiteral("owner"), s.owner);
    w.writeAttribute(QStringLiteral("path"), s.path);
    w.writeStartElement(QStringLiteral("members"));
    for (const QString &m : s.members) {
        // Attributes may still follow an empty element: the writer closes it only at the next
        // thing that isn't an attribute, so "username" must come directly after it.
        w.writeEmptyElement(QStringLiteral("member"));
        w.writeAttribute(QStringLiteral("username"), m);
    }
    w.writeEndElement();
    if (!operationType.isEmpty()) {
        w.writeStartElement(QStringLiteral("operation"));
        w.writeAttribute(QStringLiteral("type"), operationType);
        w.writeCharacters(operation);
        w.writeEndElement();
    }
    w.writeEndElement();
}
} // namespace

QByteArray sharedFolder(const Share &share, const QString &operationType, const QString &operation)
{
    Doc d;
    writeShare(d.w, share, operationType, operation);
    return d.done();
}

QByteArray sharedFolders(const QVector<Share> &shares)
{
    Doc d;
    d.w.writeStartElement(QStringLiteral("sharedFolders"));
    for (const Share &s : shares)
        writeShare(d.w, s, QString(), QString());
    d.w.writeEndElement();
    return d.done();
}

QByteArray shareStarted(const Share &s, const QString &host, const QString &webUrl)
{
    Doc d;
    QXmlStreamWriter &w = d.w;
    w.writeStartElement(QStringLiteral("initFolderShare"));
    // This element and "webGuiRedirUrl" are both empty ones and need no end of their own; the
    // single writeEndElement below closes "initFolderShare".
    w.writeEmptyElement(QStringLiteral("sharedFolder"));
    w.writeAttribute(QStringLiteral("path"), s.path);
    w.writeAttribute(QStringLiteral("uuid"), s.uuid);
    w.writeAttribute(QStringLiteral("title"), s.title);
    w.writeAttribute(QStringLiteral("time"), dateText(s.created));
    w.writeAttribute(QStringLiteral("host"), host);
    w.writeEmptyElement(QStringLiteral("webGuiRedirUrl"));
    w.writeAttribute(QStringLiteral("url"), webUrl);
    w.writeEndElement();
    return d.done();
}

} // namespace yemu::xml
