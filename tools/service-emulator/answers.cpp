#include "answers.h"

#include <QDateTime>
#include <QXmlStreamWriter>

namespace yemu::xml {

namespace {

struct Doc
{
    QByteArray bytes;
    QXmlStreamWriter w{&bytes};
    Doc() { w.writeStartDocument(); }
    QByteArray done()
    {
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
// slowly); an empty text outside them.
QString utcText(qint64 secs, QLatin1String between)
{
    if (secs < 0 || secs >= 253402300800LL)
        return QString();
    // Days to the civil date, in eras of 400 years starting on March 1st.
    const qint64 days = secs / 86400;
    const int inDay = int(secs % 86400);
    const qint64 z = days + 719468;
    const qint64 era = z / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    char text[32];
    char *at = text;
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
    return QString::fromLatin1(text, int(at - text));
}

void writeRevision(QXmlStreamWriter &w, const char *element, const Revision &r)
{
    w.writeStartElement(QLatin1String(element));
    number(w, "number", r.number);
    text(w, "state", r.state);
    text(w, "created", dateText(r.created));
    text(w, "modified", dateText(r.modified));
    text(w, "updated", dateText(r.updated));
    text(w, "mime", QStringLiteral("application/octet-stream"));
    number(w, "size", r.size);
    text(w, "md5", r.md5);
    w.writeEndElement();
}

void writeFile(QXmlStreamWriter &w, const Node &f, bool withRevisions)
{
    w.writeStartElement(QStringLiteral("file"));
    w.writeAttribute(QStringLiteral("name"), f.name);
    w.writeAttribute(QStringLiteral("uuid"), f.uuid);
    if (f.deleted)
        w.writeAttribute(QStringLiteral("deleted"), QStringLiteral("true"));
    text(w, "path", f.parentPath());
    text(w, "abspath", f.path);
    if (const Revision *current = f.current())
        writeRevision(w, "currentRevision", *current);
    if (withRevisions && !f.revisions.isEmpty()) {
        w.writeStartElement(QStringLiteral("revisions"));
        for (const Revision &r : f.revisions)
            writeRevision(w, "revision", r);
        w.writeEndElement();
    }
    w.writeEndElement();
}

void writeFolderHead(QXmlStreamWriter &w, const Node &f)
{
    w.writeStartElement(QStringLiteral("folder"));
    w.writeAttribute(QStringLiteral("name"), f.name);
    if (f.deleted)
        w.writeAttribute(QStringLiteral("deleted"), QStringLiteral("true"));
    text(w, "path", f.parentPath());
    text(w, "abspath", f.path);
}

void writeMountpoint(QXmlStreamWriter &w, const Node &m, qint64 size)
{
    w.writeStartElement(QStringLiteral("mountPoint"));
    text(w, "name", m.name);
    if (m.deleted)
        w.writeEmptyElement(QStringLiteral("deleted"));
    text(w, "path", m.parentPath());
    text(w, "abspath", m.path);
    number(w, "size", size);
    text(w, "modified", dateText(m.modified));
    text(w, "device", m.parentPath().mid(m.parentPath().lastIndexOf(QLatin1Char('/')) + 1));
    text(w, "user", m.user);
    w.writeEndElement();
}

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
    writeFolderHead(w, folder);
    ++*folders;
    const QVector<Node> children = store.children(folder.path);
    // Files first: a reader takes their folder from the last "path" it saw.
    w.writeStartElement(QStringLiteral("files"));
    for (const Node &c : children) {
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
        if (!listFolder(store, w, shared, files, folders, grafts))
            return false;
    }
    w.writeEndElement();
    w.writeEndElement();
    return !w.hasError();
}

// "/user/Yelvo/Sync/a" -> "/Sync/a"; other paths stay whole.
QString streamPath(const QString &path, bool relative)
{
    if (!relative)
        return path;
    return QLatin1Char('/') + path.section(QLatin1Char('/'), 3);
}

// Whether a share placed at key (a folder of the member's) shows in the streamed listing of root.
bool graftedBelow(const QString &key, const QString &root)
{
    return key == root || key.startsWith(root + QLatin1Char('/'));
}

bool streamBelow(Store &store, QXmlStreamWriter &w, const QString &root, bool relative, int *files, int *folders,
                 const Grafts &grafts)
{
    const bool read = store.forEachBelow(root, [&](const Node &n) {
        if (n.deleted)
            return true;
        if (n.kind == NodeKind::File) {
            const Revision *r = n.current();
            if (!r)
                return true;
            w.writeStartElement(QStringLiteral("file"));
            text(w, "path", streamPath(n.parentPath(), relative));
            text(w, "filename", n.name);
            number(w, "size", r->size);
            text(w, "md5", r->md5);
            number(w, "cr", r->number);
            text(w, "created", isoText(r->created));
            text(w, "modified", isoText(r->modified));
            w.writeEndElement();
            ++*files;
        } else {
            w.writeStartElement(QStringLiteral("folder"));
            text(w, "path", streamPath(n.path, relative));
            w.writeEndElement();
            ++*folders;
        }
        return !w.hasError();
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
        w.writeStartElement(QStringLiteral("folder"));
        text(w, "path", streamPath(shared.path, relative));
        w.writeEndElement();
        ++*folders;
        if (!streamBelow(store, w, shared.path, relative, files, folders, Grafts()))
            return false;
    }
    return !w.hasError();
}

// Writes a document to out as it is made; false when out refused a piece.
bool writeTo(const BodyOut &out, const std::function<bool(QXmlStreamWriter &)> &make)
{
    BodyDevice device(out);
    QXmlStreamWriter w(&device);
    w.writeStartDocument();
    if (!make(w))
        return false;
    w.writeEndDocument();
    return !w.hasError() && device.flush();
}

} // namespace

QString dateText(qint64 secs)
{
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
    flag(w, "write-locked", a.lock != LockKind::None);
    flag(w, "quota-write-locked", usage >= a.capacity);
    // The cause is read with the lock flags above it.
    if (a.lock != LockKind::None || a.soonTerminated)
        text(w, "locked-cause", a.lockCause);
    flag(w, "enable-sync", true);
    flag(w, "enable-foldershare", true);
    text(w, "business-name", QString());
    text(w, "business-role", QStringLiteral("USER"));
    w.writeStartElement(QStringLiteral("devices"));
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
    w.writeEndElement();
    return d.done();
}

bool modeList(Store &store, const Node &root, const Grafts &grafts, const BodyOut &out, int *files, int *folders)
{
    *files = 0;
    *folders = 0;
    return writeTo(out, [&](QXmlStreamWriter &w) { return listFolder(store, w, root, files, folders, grafts); });
}

void modeListTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders)
{
    // The listing goes into every folder below root, deleted ones included,
    // and into the shares placed in any of them.
    store.countBelow(root.path, true, files, folders);
    ++*folders;
    for (auto it = grafts.cbegin(); it != grafts.cend(); ++it) {
        if (it.key() != root.path) {
            const auto place = graftedBelow(it.key(), root.path) ? store.node(it.key()) : std::nullopt;
            if (!place || place->kind == NodeKind::File)
                continue;
        }
        int sharedFiles = 0, sharedFolders = 0;
        store.countBelow(it.value().path, true, &sharedFiles, &sharedFolders);
        *files += sharedFiles;
        *folders += sharedFolders + 1;
    }
}

QByteArray entry(Store &store, const Node &node, bool withRevisions, const PathView &view, const QVector<Node> &placed)
{
    const auto shown = [&view](Node n) {
        if (view)
            n.path = view(n.path);
        return n;
    };
    QVector<Node> children;
    if (node.kind != NodeKind::File) {
        for (const Node &c : store.children(node.path, true))
            children << shown(c);
        children << placed;
    }
    switch (node.kind) {
    case NodeKind::Device:
        return device(shown(node), children);
    case NodeKind::Mountpoint:
        return mountpoint(shown(node), 0);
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
    const bool relative = root.path.section(QLatin1Char('/'), 2, 2) == QLatin1String("Yelvo");
    return writeTo(out, [&](QXmlStreamWriter &w) {
        w.writeStartElement(QStringLiteral("list"));
        w.writeStartElement(QStringLiteral("folder"));
        text(w, "path", streamPath(root.path, relative));
        w.writeEndElement();
        if (!streamBelow(store, w, root.path, relative, files, folders, grafts))
            return false;
        w.writeStartElement(QStringLiteral("stats"));
        number(w, "files", *files);
        number(w, "folders", *folders);
        w.writeEndElement();
        w.writeEndElement();
        return !w.hasError();
    });
}

void modeListStreamTotals(Store &store, const Node &root, const Grafts &grafts, int *files, int *folders)
{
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
        w.writeAttribute(QStringLiteral("name"), u.path.mid(u.path.lastIndexOf(QLatin1Char('/')) + 1));
        w.writeAttribute(QStringLiteral("uuid"), u.id);
        text(w, "path", u.path.left(u.path.lastIndexOf(QLatin1Char('/'))));
        text(w, "abspath", u.path);
        Revision r;
        r.state = QStringLiteral("INCOMPLETE");
        r.md5 = u.md5;
        r.size = u.size;
        r.created = u.created;
        r.modified = u.modified;
        r.updated = u.modified;
        writeRevision(w, "currentRevision", r);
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
