#pragma once

// The records of the file service's listings as the browser shows them, and
// their readers. A reader is entered with the stream on the start tag of its
// own element (its caller reads that tag's attributes), matches the child
// elements it knows by name at any depth, takes an element's text only when
// character data follows its start tag at once, and stops at its own end tag,
// at a stream error or at the end of the input; other elements are passed over.

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QXmlStreamReader>

// Seconds since 1970 of a service time ("yyyy-MM-dd-'T'HH:mm:ss'Z'", UTC).
// A text that is no such time gives InvalidServiceTime.
constexpr qint64 InvalidServiceTime = 4294967295LL;
qint64 serviceTimeSecs(const QStringRef &text);
qint64 serviceTimeSecs(const QString &text);

// One stored revision of a file.
struct YWRevision
{
    qint64 number = 0;
    QString state;
    qint64 created = 0;
    qint64 modified = 0;
    QString mime;
    qint64 size = 0;
    QString md5;
    qint64 updated = 0; // when it was uploaded
    QString redirectPath;
    bool hasRedirect = false;

    // A number, an md5 and a state.
    bool isValid() const { return number != 0 && !md5.isEmpty() && !state.isEmpty(); }
};

// Reads one revision; it ends after the end tag of "updated" (the service
// writes it last) or at the end tag of the element it was entered on.
YWRevision parseRevision(QXmlStreamReader &xml);

// One stored file.
struct YWFile
{
    QString name;            // the "name" attribute, set by the caller
    QString path;            // folder of the file as the search sends it
    QString absPath;         // folder of the file in listings
    QString publicUri;
    QString publicSharePath; // the public link of a shared file
    bool isPublic = false;
    YWRevision currentRevision;
    YWRevision latestRevision;
    YWRevision foundRevision;
    QList<YWRevision> revisions;
    bool deleted = false;

    YWFile() = default;
    // Reads the children of a "file" element; name and deleted stay the caller's.
    explicit YWFile(QXmlStreamReader &xml);
    static YWFile fromXml(QXmlStreamReader &xml) { return YWFile(xml); }
    // A "file" element whole: its name and deleted attributes too.
    static YWFile fromFileElement(QXmlStreamReader &xml);

    QString state() const;
    qint64 revisionNumber() const; // 0 when no revision is valid
    qint64 revisionCount() const { return revisions.size() + 1; }
    QString md5() const;
    QString mime() const;
    qint64 created() const;
    qint64 modified() const;
    qint64 updated() const;
    qint64 size() const;
    bool isDeleted() const { return deleted; }

private:
    const YWRevision *firstValid() const;
};

// One backed-up folder of a device.
struct YWMountPoint
{
    QString name;
    QString description;
    QString device;
    QString user;
    bool deleted = false;
    QList<QPair<QString, bool>> folders; // name, deleted
    QList<YWFile> files;

    YWMountPoint() = default;
    explicit YWMountPoint(QXmlStreamReader &xml);
};

// One device of the user.
struct YWDevice
{
    QString name;
    QString type;
    QString sid;
    QString user;
    QList<YWMountPoint> mountPoints;
};

YWDevice parseDevice(QXmlStreamReader &xml);

// The answer for one server path.
struct YWListing
{
    bool error = false;
    QString errorString;
    QList<QPair<QString, bool>> folders;    // sub-folders or mount points: name, deleted
    QList<QPair<QString, QString>> devices; // the user's devices: name, type
    QList<YWFile> files;
    QList<YWRevision> revisions; // per file its current revision, then its "revision" entries
};

// Reads a whole listing document: of the user, a device, a mount point, a
// folder or one file, by its first element. A stream error sets error and
// errorString and keeps what was read before it.
YWListing parseMountpointListing(QXmlStreamReader &xml);
YWListing parseMountpointListing(const QByteArray &body);

Q_DECLARE_METATYPE(YWListing)
Q_DECLARE_METATYPE(YWFile *)
Q_DECLARE_METATYPE(QList<YWFile *>)
