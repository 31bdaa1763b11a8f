/*
 * Turns the XML answers of the file service into plain records with one forward-only stream
 * reader. parseMountpointListing picks a branch by the first element and hands the same reader
 * down to the device, mount point, file and revision readers, each of which moves it on past what
 * it has read. The order of reads therefore matters: attributes come before children, and a nested
 * reader must use up its element before the outer loop goes on. Missing or unreadable values leave
 * defaults rather than stopping the read.
 */
#include "ywlisting.h"

#include "yftpxmlnodes.h"

#include <QDateTime>

qint64 serviceTimeSecs(const QStringRef &text)
{
    // The file-service client's one reader of service times: UTC.
    const QDateTime time = Yftp::xml::toServiceTime(text);
    // An unreadable time gives InvalidServiceTime, while a time element that is absent or empty
    // leaves the field at 0, so the two cases stay distinct.
    return time.isValid() ? time.toSecsSinceEpoch() : InvalidServiceTime;
}

qint64 serviceTimeSecs(const QString &text)
{
    return serviceTimeSecs(QStringRef(&text));
}

namespace {

// Text that is no whole number or overflows 64 bits gives 0: "12" gives 12, "12a" gives 0. A
// revision whose number ends up 0 is not valid.
qint64 toNumber(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : 0;
}

// The text of the element whose start tag the stream is on, when character
// data follows at once; the token after the start tag is consumed.
bool takeText(QXmlStreamReader &xml, QString *text)
{
    // For an empty element the token consumed here is its own end tag, which the caller's loop
    // then never sees. On failure the output text is left untouched.
    xml.readNext();
    if (!xml.isCharacters())
        return false;
    *text = xml.text().toString();
    return true;
}

// Without text the field keeps what it had, so an empty element does not blank a value read
// earlier.
void readText(QXmlStreamReader &xml, QString *field)
{
    QString text;
    if (takeText(xml, &text))
        *field = text;
}

bool isEnd(const QXmlStreamReader &xml, QLatin1String name)
{
    return xml.isEndElement() && xml.name() == name;
}

// The name and deleted attributes of a "file" or "folder" start tag.
QPair<QString, bool> entryAttributes(const QXmlStreamReader &xml)
{
    const QXmlStreamAttributes a = xml.attributes();
    return {a.value(QLatin1String("name")).toString(), a.hasAttribute(QLatin1String("deleted"))};
}

} // namespace

YWRevision parseRevision(QXmlStreamReader &xml)
{
    YWRevision r;
    // Copied into a string because name() only refers to the reader's own text, and the reader
    // moves on while this name is still needed. It stays empty when the stream is not on a start
    // tag, and then only "updated" or the end of input stops the loop.
    const QString own = xml.isStartElement() ? xml.name().toString() : QString();
    QString t;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            // Stopping at "updated" leaves the end tag of the surrounding revision element unread;
            // the file reader's loop skips it as it is no start tag. The check on the own name
            // covers a revision without "updated", including an empty one, which returns with its
            // defaults.
            if (xml.name() == QLatin1String("updated") || (!own.isEmpty() && xml.name() == own))
                break;
            continue;
        }
        if (!xml.isStartElement())
            continue;
        const QStringRef n = xml.name();
        if (n == QLatin1String("redirectpath")) {
            if (takeText(xml, &t)) {
                r.redirectPath = t;
                r.hasRedirect = !t.isEmpty();
            }
        } else if (n == QLatin1String("number")) {
            if (takeText(xml, &t))
                r.number = toNumber(t);
        } else if (n == QLatin1String("state")) {
            readText(xml, &r.state);
        } else if (n == QLatin1String("mime")) {
            readText(xml, &r.mime);
        } else if (n == QLatin1String("size")) {
            if (takeText(xml, &t))
                r.size = toNumber(t);
        } else if (n == QLatin1String("md5")) {
            readText(xml, &r.md5);
        } else if (n == QLatin1String("created")) {
            if (takeText(xml, &t))
                r.created = serviceTimeSecs(t);
        } else if (n == QLatin1String("modified")) {
            if (takeText(xml, &t))
                r.modified = serviceTimeSecs(t);
        } else if (n == QLatin1String("updated")) {
            if (takeText(xml, &t))
                r.updated = serviceTimeSecs(t);
            // takeText has already consumed the end tag here, so the check at the top of the loop
            // would miss it and read on into the following elements.
            if (xml.isEndElement())
                break; // an empty "updated" ends the revision too
        }
    }
    return r;
}

// Runs until the end tag of "file". Either public element with non-empty text marks the file
// public. Each "revision" adds to the list, whereas a repeated "currentRevision" or
// "latestRevision" replaces the earlier one, and "foundRevision" and "seeOtherRevision" share one
// field in which the last one read wins.
YWFile::YWFile(QXmlStreamReader &xml)
{
    QString t;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError() || isEnd(xml, QLatin1String("file")))
            break;
        if (!xml.isStartElement())
            continue;
        const QStringRef n = xml.name();
        if (n == QLatin1String("abspath")) {
            readText(xml, &absPath);
        } else if (n == QLatin1String("publicURI")) {
            if (takeText(xml, &t) && !t.isEmpty()) {
                isPublic = true;
                publicUri = t;
            }
        } else if (n == QLatin1String("publicSharePath")) {
            if (takeText(xml, &t) && !t.isEmpty()) {
                isPublic = true;
                publicSharePath = t;
            }
        } else if (n == QLatin1String("path")) {
            readText(xml, &path);
        } else if (n == QLatin1String("currentRevision")) {
            currentRevision = parseRevision(xml);
        } else if (n == QLatin1String("latestRevision")) {
            latestRevision = parseRevision(xml);
        } else if (n == QLatin1String("foundRevision") || n == QLatin1String("seeOtherRevision")) {
            foundRevision = parseRevision(xml);
        } else if (n == QLatin1String("revision")) {
            revisions.append(parseRevision(xml));
        }
    }
}

YWFile YWFile::fromFileElement(QXmlStreamReader &xml)
{
    // Must come before the constructor below, which moves the stream off the start tag that
    // carries the attributes.
    const auto attributes = entryAttributes(xml);
    YWFile file(xml);
    file.name = attributes.first;
    file.deleted = attributes.second;
    return file;
}

// Order of preference: current, latest, found. Null when none is valid; the pointer refers to a
// member of this file and must not outlive it.
const YWRevision *YWFile::firstValid() const
{
    for (const YWRevision *r : {&currentRevision, &latestRevision, &foundRevision}) {
        if (r->isValid())
            return r;
    }
    return nullptr;
}

// Falls back to the latest or found revision, as revisionNumber does, while the md5, mime, time
// and size getters look at the current one alone. A file whose only valid revision is a latest one
// numbered 3 thus reports that state and number 3, but size 0 and an empty md5.
QString YWFile::state() const
{
    const YWRevision *r = firstValid();
    return r ? r->state : QString();
}

qint64 YWFile::revisionNumber() const
{
    const YWRevision *r = firstValid();
    return r ? r->number : 0;
}

QString YWFile::md5() const
{
    return currentRevision.isValid() ? currentRevision.md5 : QString();
}

QString YWFile::mime() const
{
    return currentRevision.isValid() ? currentRevision.mime : QString();
}

qint64 YWFile::created() const
{
    return currentRevision.isValid() ? currentRevision.created : 0;
}

qint64 YWFile::modified() const
{
    return currentRevision.isValid() ? currentRevision.modified : 0;
}

qint64 YWFile::updated() const
{
    return currentRevision.isValid() ? currentRevision.updated : 0;
}

qint64 YWFile::size() const
{
    return currentRevision.isValid() ? currentRevision.size : 0;
}

// The inner loops for "files" and "folders" run to their own end tags, so a "name" or "user"
// nested in them cannot overwrite the fields of the mount point.
YWMountPoint::YWMountPoint(QXmlStreamReader &xml)
{
    QString t;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError() || isEnd(xml, QLatin1String("mountPoint")))
            break;
        if (!xml.isStartElement())
            continue;
        const QStringRef n = xml.name();
        if (n == QLatin1String("name")) {
            readText(xml, &name);
        } else if (n == QLatin1String("description")) {
            readText(xml, &description);
        } else if (n == QLatin1String("device")) {
            readText(xml, &device);
        } else if (n == QLatin1String("user")) {
            readText(xml, &user);
        } else if (n == QLatin1String("deleted")) {
            // Any text marks it deleted, even "false"; an empty element does not.
            if (takeText(xml, &t))
                deleted = true;
        } else if (n == QLatin1String("files")) {
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.hasError() || isEnd(xml, QLatin1String("files")))
                    break;
                if (xml.isStartElement() && xml.name() == QLatin1String("file"))
                    files.append(YWFile::fromFileElement(xml));
            }
        } else if (n == QLatin1String("folders")) {
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.hasError() || isEnd(xml, QLatin1String("folders")))
                    break;
                // Only the attributes are taken; children of the folder go by as unmatched tokens.
                if (xml.isStartElement() && xml.name() == QLatin1String("folder"))
                    folders.append(entryAttributes(xml));
            }
        }
    }
}

// YWMountPoint consumes its whole element, including its own "name", "user" and "device" children.
// Otherwise they would overwrite the device's fields, and the end tag of the inner "device" would
// stop this loop early.
YWDevice parseDevice(QXmlStreamReader &xml)
{
    YWDevice d;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError() || isEnd(xml, QLatin1String("device")))
            break;
        if (!xml.isStartElement())
            continue;
        const QStringRef n = xml.name();
        if (n == QLatin1String("name"))
            readText(xml, &d.name);
        else if (n == QLatin1String("type"))
            readText(xml, &d.type);
        else if (n == QLatin1String("sid"))
            readText(xml, &d.sid);
        else if (n == QLatin1String("user"))
            readText(xml, &d.user);
        else if (n == QLatin1String("mountPoint"))
            d.mountPoints.append(YWMountPoint(xml));
    }
    return d;
}

namespace {

// A "file" element of a folder or file listing: the file, then its current
// revision and its "revision" entries.
void readListedFile(QXmlStreamReader &xml, YWListing &listing)
{
    YWFile file = YWFile::fromFileElement(xml);
    // Added even when it is not valid, so a file with two "revision" entries always contributes
    // three records, matching its revisionCount.
    listing.revisions.append(file.currentRevision);
    listing.revisions.append(file.revisions);
    // Moved last, because the lines above still read from it.
    listing.files.append(std::move(file));
}

} // namespace

YWListing parseMountpointListing(QXmlStreamReader &xml)
{
    YWListing listing;
    QString t;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QStringRef kind = xml.name();
        if (kind == QLatin1String("user")) {
            // The last accepted name waits here until a "type" arrives and completes the pair:
            // name "Laptop" then type "pc" appends Laptop, pc. The name compared below is passed
            // over and leaves the earlier value in place.
            QString current;
            while (!xml.atEnd()) {
                xml.readNext();
                if (isEnd(xml, QLatin1String("devices")))
                    break;
                if (!xml.isStartElement())
                    continue;
                if (xml.name() == QLatin1String("name")) {
                    if (takeText(xml, &t) && t.compare(QLatin1String("Yelvo"), Qt::CaseInsensitive) != 0)
                        current = t;
                } else if (xml.name() == QLatin1String("type")) {
                    // The variable may still hold the name read before; clearing it gives a device
                    // with an empty type when the element has no text.
                    t.clear();
                    takeText(xml, &t);
                    listing.devices.append({current, t});
                }
            }
        } else if (kind == QLatin1String("device")) {
            const YWDevice device = parseDevice(xml);
            // The mount points of a device are listed as folders; their own files and folders are
            // not passed on.
            for (const YWMountPoint &m : device.mountPoints)
                listing.folders.append({m.name, m.deleted});
        } else if (kind == QLatin1String("mountPoint")) {
            const YWMountPoint mountPoint(xml);
            for (const YWFile &f : mountPoint.files) {
                // The state comes from the first valid revision, so a file with no valid revision
                // has an empty state and is left out. The folder branch below applies no such
                // filter.
                if (f.state() == QLatin1String("COMPLETED"))
                    listing.files.append(f);
            }
            listing.folders.append(mountPoint.folders);
        } else if (kind == QLatin1String("folder")) {
            while (!xml.atEnd()) {
                xml.readNext();
                // The loop ends with "files", so sub-folders are picked up only before or inside
                // it.
                if (isEnd(xml, QLatin1String("files")))
                    break;
                if (!xml.isStartElement())
                    continue;
                if (xml.name() == QLatin1String("folder"))
                    listing.folders.append(entryAttributes(xml));
                else if (xml.name() == QLatin1String("file"))
                    readListedFile(xml, listing);
            }
        } else if (kind == QLatin1String("file")) {
            readListedFile(xml, listing);
        }
        // The first element decides the kind; the rest of the document is passed over.
        while (!xml.atEnd())
            xml.readNext();
        break;
    }
    // Because the rest of the document was read through, a fault after the wanted element is
    // reported too. An empty body is also an error, while a well-formed document with an unknown
    // first element gives an empty listing without one.
    if (xml.hasError()) {
        listing.error = true;
        listing.errorString = xml.errorString();
    }
    return listing;
}

YWListing parseMountpointListing(const QByteArray &body)
{
    QXmlStreamReader xml(body);
    return parseMountpointListing(xml);
}
