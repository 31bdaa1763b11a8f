/*
 * Turns the XML answers of the file service into plain values. A Driver keeps a stack of builders;
 * it hands each token to the innermost one, pushes the child that a builder opens and, at the
 * child's end tag, gives the finished child to its parent's adopt(). pull() runs that loop over a
 * QXmlStreamReader and returns the root's value; most read functions and the reading constructors
 * lead there. Two answers differ: a share start has a plain loop of its own, and a shared folder
 * uses a Driver directly, because its path check has a separate result.
 */
#include "yftpxml.h"

#include "utils.h"
#include "yftpxmlnodes.h"

#include <QDebug>

namespace Yftp {
namespace xml {

namespace {

inline bool is(const QStringRef &name, const char *text)
{
    return name == QLatin1String(text);
}

} // namespace

// ---------------------------------------------------------------- driver

Driver::Driver(std::unique_ptr<Node> root)
{
    // feed() never pops the root, so a raw pointer to it stays good as long as the driver lives.
    m_stack.push_back(std::move(root));
}

Error refusedDtd()
{
    return Error(Error::XmlError, QStringLiteral("Refused a document type declaration in the answer"));
}

bool Driver::feed(const QXmlStreamReader &r)
{
    // The first error sticks and later tokens are ignored. A refusal and an element still open
    // both return false, so the caller has to ask error() to tell them apart.
    if (m_error.isError())
        return false;
    // A document type declaration can define entities that the reader would expand in later text,
    // so it ends the reading instead of being skipped.
    if (r.tokenType() == QXmlStreamReader::DTD) {
        m_error = refusedDtd();
        return false;
    }
    // A start tag can open one nested builder per level; bounded by the depth.
    for (;;) {
        // The token that opened a child is fed once more, this time to the child, which can read
        // its own attributes from it. For a "chunk" in a revision, RevisionNode gives the child,
        // the loop pushes it, and ChunkNode sees the same start tag, opens nothing and so leaves
        // the loop.
        std::unique_ptr<Node> child;
        const bool done = m_stack.back()->feed(r, child);
        if (child) {
            // Tested before the push, so the stack never holds more than MaxElementDepth builders;
            // elements that open no builder do not count.
            if (m_stack.size() >= size_t(MaxElementDepth)) {
                m_error = Error(Error::XmlError,
                                QStringLiteral("Elements nested deeper than %1 levels").arg(MaxElementDepth));
                return false;
            }
            m_stack.push_back(std::move(child));
            continue;
        }
        if (!done)
            return false;
        if (m_stack.size() == 1)
            return true;
        // The child's end tag stops here and is not fed to the parent; otherwise the end of an
        // inner "folder" would also end the folder around it.
        std::unique_ptr<Node> finished = std::move(m_stack.back());
        m_stack.pop_back();
        Node &parent = *m_stack.back();
        // A fault climbs one level at each end tag until it reaches the root, where pull() picks
        // it up; a fault the parent already has is kept.
        if (finished->fault.isError() && !parent.fault.isError())
            parent.fault = finished->fault;
        parent.adopt(*finished);
        return false;
    }
}

// ---------------------------------------------------------------- conversions

qint64 toInt64(const QStringRef &text)
{
    // Text that is no number gives 0; unlike in toSize(), a negative number passes.
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok ? v : 0;
}

// Reads a size or offset that must lie between 0 and MaxSize. Text that is not a number gives 0
// quietly; "-5" gives 0 and a fault, unless an earlier fault is already noted.
qint64 toSize(const QStringRef &text, Error &fault)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok)
        return 0;
    if (v < 0 || v > MaxSize) {
        if (!fault.isError())
            fault = Error(Error::InvalidRequest, QStringLiteral("Refused size from the service: %1").arg(v));
        return 0;
    }
    return v;
}

int toInt(const QStringRef &text)
{
    // The conversion also fails beyond the range of int, so "3000000000" gives 0 and not a cut-off
    // value.
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : 0;
}

bool toBool(const QStringRef &text)
{
    // Exactly "true": "TRUE" and "1" read as false.
    return text == QLatin1String("true");
}

// Reads count decimal digits from position at; the caller must have checked that the text is long
// enough. "20" gives 2, then 2 * 10 + 0 = 20. Signs and blanks, which toInt() would let through,
// give -1.
static int digits(const QStringRef &t, int at, int count)
{
    int v = 0;
    for (int i = at; i < at + count; ++i) {
        const ushort c = t.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The layout is checked before any digit is read: the length comes first, so that the fixed
// positions here and in the digits() calls exist. Any other form, such as one with fractions of a
// second or an offset in place of the Z, gives an invalid QDateTime.
QDateTime toServiceTime(const QStringRef &t)
{
    // yyyy-MM-dd-'T'HH:mm:ss'Z', e.g. 2016-03-01-T10:20:30Z
    if (t.size() != 21 || t.at(4) != QLatin1Char('-') || t.at(7) != QLatin1Char('-')
        || t.at(10) != QLatin1Char('-') || t.at(11) != QLatin1Char('T') || t.at(14) != QLatin1Char(':')
        || t.at(17) != QLatin1Char(':') || t.at(20) != QLatin1Char('Z'))
        return QDateTime();
    const int year = digits(t, 0, 4);
    const int month = digits(t, 5, 2);
    const int day = digits(t, 8, 2);
    const int hour = digits(t, 12, 2);
    const int minute = digits(t, 15, 2);
    const int second = digits(t, 18, 2);
    // A part that is not all digits reads as -1, and -1 is a valid year.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return QDateTime();
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Digits alone do not make a date: 2016-02-30 and 24:00:00 pass the layout and stop here.
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}

// ---------------------------------------------------------------- element builders

namespace {

struct FieldName
{
    const char *name;
    int field;
    bool emptyCounts; // an empty element sets the field to an empty text
};

// A value read by the common loop: a start tag named in the field table
// opens a text field, other start tags go to start(), and the end tag that
// isEnd() accepts ends the value.
template<class T, size_t N>
class FieldNode : public ValueNode<T>
{
public:
    // The table is kept by reference and must outlive the builder. N is part of the array's type,
    // so a new row needs a new number in the base class of the builder, or its constructor does
    // not compile.
    explicit FieldNode(const FieldName (&fields)[N]) : m_fields(fields) {}

    bool feed(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        // An open text field gets the token first, and what it takes goes no further; its text
        // then reaches set() with the field's number.
        if (m_text.take(r, [this](int f, const QStringRef &t) { set(f, t); }))
            return false;
        if (r.isStartElement()) {
            const QStringRef n = r.name();
            // A name in the table wins over start(), so a builder cannot open a child for an
            // element that is also one of its fields.
            for (const FieldName &f : m_fields) {
                if (is(n, f.name)) {
                    m_text.expect(f.field, f.emptyCounts);
                    return false;
                }
            }
            // The builder's own start tag comes through here too, and so do unknown elements.
            // Those are passed over, but what is inside them is still fed to this builder.
            start(r, child);
        } else if (r.isEndElement() && isEnd(r.name())) {
            return true;
        }
        return false;
    }

protected:
    virtual void set(int field, const QStringRef &text) = 0;
    virtual void start(const QXmlStreamReader &, std::unique_ptr<Node> &) {}
    virtual bool isEnd(const QStringRef &name) const = 0;

private:
    const FieldName (&m_fields)[N];
    TextCapture m_text;
};

// FileNode opens a revision and RevisionNode ends it by this same test, so the two cannot disagree
// about a name.
bool isRevisionName(const QStringRef &n)
{
    return is(n, "currentRevision") || is(n, "latestRevision") || is(n, "revision");
}

// Appends finished nested values to one of two lists, by the kind of the
// child last opened.
template<class A, class B>
struct TwoLists
{
    // 1 stands for an A, any other value for a B. adopt() casts by it without a check, so start()
    // must set it whenever it opens a child. One number is enough, because a second child cannot
    // open before the first has ended.
    int open = 0;
    void adopt(Node &child, std::vector<A> &a, std::vector<B> &b)
    {
        if (open == 1)
            a.push_back(std::move(static_cast<ValueNode<A> &>(child).value));
        else
            b.push_back(std::move(static_cast<ValueNode<B> &>(child).value));
    }
};

// ---- chunk

enum { ChunkLength = 1, ChunkStart, ChunkChecksum };
const FieldName kChunkFields[] = {
    {"length", ChunkLength, false}, {"start", ChunkStart, false}, {"checksum", ChunkChecksum, false}};

// Builds one Chunk. A missing length or start keeps the default -1, while text that is no number
// sets 0.
class ChunkNode : public FieldNode<Chunk, 3>
{
public:
    ChunkNode() : FieldNode(kChunkFields) {}

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case ChunkLength: value.length = toSize(t, fault); break;
        case ChunkStart: value.start = toSize(t, fault); break;
        case ChunkChecksum: value.checksum = t.toString(); break;
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "chunk"); }
};

// ---- revision

enum { RevNumber = 1, RevState, RevCreated, RevModified, RevUpdated, RevMime, RevMstyle, RevSize, RevMd5 };
const FieldName kRevisionFields[] = {
    {"number", RevNumber, false},     {"state", RevState, false}, {"created", RevCreated, false},
    {"modified", RevModified, false}, {"updated", RevUpdated, false}, {"mime", RevMime, false},
    {"mstyle", RevMstyle, false},     {"size", RevSize, false},   {"md5", RevMd5, false},
};

// Builds one Revision from its text fields and chunks. It does not know whether it is the current
// or the latest one; FileNode sets these flags when it adopts the value.
class RevisionNode : public FieldNode<Revision, 9>
{
public:
    RevisionNode() : FieldNode(kRevisionFields) {}
    // start() opens nothing but chunks, which is what makes the cast valid.
    void adopt(Node &child) override { value.chunks.push_back(std::move(static_cast<ChunkNode &>(child).value)); }

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case RevNumber: value.number = toInt(t); break;
        case RevState: value.state = t.toString(); break;
        case RevCreated: value.created = toServiceTime(t); break;
        case RevModified: value.modified = toServiceTime(t); break;
        case RevUpdated: value.updated = toServiceTime(t); break;
        case RevMime: value.mime = t.toString(); break;
        case RevMstyle: value.mstyle = t.toString(); break;
        case RevSize: value.size = toSize(t, fault); break;
        case RevMd5: value.md5 = t.toString(); break;
        }
    }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        if (is(r.name(), "chunk"))
            child = chunkNode();
    }
    bool isEnd(const QStringRef &name) const override { return isRevisionName(name); }
};

// ---- file

enum { FileAbspath = 1, FilePath };
const FieldName kFileFields[] = {{"abspath", FileAbspath, false}, {"path", FilePath, false}};

class FileNode : public FieldNode<File, 2>
{
public:
    FileNode() : FieldNode(kFileFields) {}
    void adopt(Node &child) override
    {
        // m_revisionKind still holds what start() noted, because one revision ends before the next
        // opens. A "currentRevision" gives current true and latest false, a plain "revision"
        // neither.
        Revision revision = std::move(static_cast<RevisionNode &>(child).value);
        revision.current = m_revisionKind == 1;
        revision.latest = m_revisionKind == 2;
        value.revisions.push_back(std::move(revision));
    }

protected:
    void set(int f, const QStringRef &t) override { (f == FileAbspath ? value.abspath : value.path) = t.toString(); }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        const QStringRef n = r.name();
        // The file's own start tag, which the Driver feeds again after pushing this builder.
        if (is(n, "file")) {
            const QXmlStreamAttributes a = r.attributes();
            value.name = a.value(QLatin1String("name")).toString();
            value.uuid = a.value(QLatin1String("uuid")).toString();
            // The presence of the attribute counts, not its text.
            value.deleted = a.hasAttribute(QLatin1String("deleted"));
        } else if (isRevisionName(n)) {
            m_revisionKind = is(n, "currentRevision") ? 1 : is(n, "latestRevision") ? 2 : 0;
            child = revisionNode();
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "file"); }

private:
    int m_revisionKind = 0;
};

// ---- folder

enum { FolderPath = 1, FolderAbspath };
const FieldName kFolderFields[] = {{"path", FolderPath, false}, {"abspath", FolderAbspath, false}};

// Builds a folder tree by recursion: a folder below "folders" gets a FolderNode of its own, whose
// m_inFolders starts out false again.
class FolderNode : public FieldNode<Folder, 2>
{
public:
    FolderNode() : FieldNode(kFolderFields) {}
    void adopt(Node &child) override { m_children.adopt(child, value.folders, value.files); }

protected:
    void set(int f, const QStringRef &t) override { (f == FolderPath ? value.path : value.abspath) = t.toString(); }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        const QStringRef n = r.name();
        if (is(n, "folder")) {
            // Before "folders" it is the folder's own element; after, a child.
            if (m_inFolders) {
                // Take folder a with a "folders" element that holds folder b: the start tag of a
                // sets the name, "folders" sets the flag, and the start tag of b opens a child
                // that reads the name b from the same tag.
                m_children.open = 1;
                child = folderNode();
            } else {
                const QXmlStreamAttributes a = r.attributes();
                value.name = a.value(QLatin1String("name")).toString();
                value.deleted = a.hasAttribute(QLatin1String("deleted"));
            }
        } else if (is(n, "folders")) {
            // Not reset at the end tag, so a folder met later in this element is a child as well.
            m_inFolders = true;
        } else if (is(n, "file")) {
            m_children.open = 2;
            child = fileNode();
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "folder"); }

private:
    bool m_inFolders = false;
    TwoLists<Folder, File> m_children;
};

// ---- mount point

enum { MpName = 1, MpPath, MpAbspath, MpSize, MpModified, MpDevice, MpUser };
const FieldName kMountpointFields[] = {
    {"name", MpName, false}, {"path", MpPath, false},         {"abspath", MpAbspath, false}, {"size", MpSize, false},
    {"modified", MpModified, false}, {"device", MpDevice, false}, {"user", MpUser, false},
};

// Builds one Mountpoint. Its own tag is "mountPoint", so a "folder" met here is a child from the
// start and no flag like that of FolderNode is needed.
class MountpointNode : public FieldNode<Mountpoint, 7>
{
public:
    MountpointNode() : FieldNode(kMountpointFields) {}
    void adopt(Node &child) override { m_children.adopt(child, value.folders, value.files); }

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case MpName: value.name = t.toString(); break;
        case MpPath: value.path = t.toString(); break;
        case MpAbspath: value.abspath = t.toString(); break;
        case MpSize: value.size = toSize(t, fault); break;
        case MpModified: value.modified = toServiceTime(t); break;
        case MpDevice: value.device = t.toString(); break;
        case MpUser: value.user = t.toString(); break;
        }
    }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        const QStringRef n = r.name();
        if (is(n, "deleted")) {
            value.deleted = true; // an element here, whatever its text
        } else if (is(n, "folder")) {
            m_children.open = 1;
            child = folderNode();
        } else if (is(n, "file")) {
            m_children.open = 2;
            child = fileNode();
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "mountPoint"); }

private:
    TwoLists<Folder, File> m_children;
};

// ---- device

enum { DevName = 1, DevType, DevSid, DevSize, DevModified, DevUser };
const FieldName kDeviceFields[] = {
    {"name", DevName, false}, {"type", DevType, false},         {"sid", DevSid, false},
    {"size", DevSize, false}, {"modified", DevModified, false}, {"user", DevUser, false},
};

class DeviceNode : public FieldNode<Device, 6>
{
public:
    DeviceNode() : FieldNode(kDeviceFields) {}
    void adopt(Node &child) override
    {
        value.mountpoints.push_back(std::move(static_cast<MountpointNode &>(child).value));
    }

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case DevName: value.name = t.toString(); break;
        case DevType: value.type = t.toString(); break;
        case DevSid: value.sid = t.toString(); break;
        case DevSize: value.size = toSize(t, fault); break;
        case DevModified: value.modified = toServiceTime(t); break;
        case DevUser: value.user = t.toString(); break;
        }
    }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        if (is(r.name(), "mountPoint"))
            child = mountpointNode();
    }
    // A mount point has a "device" field too, but its MountpointNode is on top of the stack then
    // and takes that end tag, so it does not end the device.
    bool isEnd(const QStringRef &name) const override { return is(name, "device"); }
};

// ---- user

enum {
    UserName = 1, AccountType, Locked, Capacity, MaxDevices, MaxMobile, Usage, ReadLocked, WriteLocked,
    SoonTerminate, LockedCause, QuotaWriteLocked, EnableSync, EnableFolderShare, BusinessName, BusinessRole
};
const FieldName kUserFields[] = {
    {"username", UserName, false},
    {"account-type", AccountType, false},
    {"locked", Locked, false},
    {"capacity", Capacity, false},
    {"max-devices", MaxDevices, false},
    {"max-mobile-devices", MaxMobile, false},
    {"usage", Usage, false},
    {"read-locked", ReadLocked, false},
    {"write-locked", WriteLocked, false},
    {"soon-terminate", SoonTerminate, false},
    {"locked-cause", LockedCause, false},
    {"quota-write-locked", QuotaWriteLocked, false},
    {"enable-sync", EnableSync, false},
    {"enable-foldershare", EnableFolderShare, false},
    {"business-name", BusinessName, false},
    {"business-role", BusinessRole, false},
};

// Builds the account record. The lock flags it collects are also input for setLockCause(), which
// makes the order of the elements matter.
class UserNode : public FieldNode<User, 16>
{
public:
    UserNode() : FieldNode(kUserFields) {}
    void adopt(Node &child) override { value.devices.push_back(std::move(static_cast<DeviceNode &>(child).value)); }

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case UserName: value.userName = t.toString(); break;
        case AccountType: value.accountType = t.toString(); break;
        case Locked: value.locked = toBool(t); break;
        // Read with toInt64() and not toSize(), as usage is below: a number outside the range of
        // sizes raises no fault.
        case Capacity: value.capacity = toInt64(t); break;
        case MaxDevices: value.maxDevices = toInt(t); break;
        case MaxMobile: value.maxMobileDevices = toInt(t); break;
        case Usage: value.usage = toInt64(t); break;
        case ReadLocked: value.readLocked = toBool(t); break;
        case WriteLocked: value.writeLocked = toBool(t); break;
        case SoonTerminate: value.soonTerminated = toBool(t); break;
        case LockedCause: setLockCause(t); break;
        case QuotaWriteLocked: value.quotaWriteLocked = toBool(t); break;
        case EnableSync: value.syncEnabled = toBool(t); break;
        case EnableFolderShare: value.folderSharingEnabled = toBool(t); break;
        case BusinessName: value.businessName = t.toString(); break;
        case BusinessRole:
            // Any other text leaves the role as it was, which is NoRole at first.
            if (t == QLatin1String("ADMIN"))
                value.businessRole = User::Admin;
            else if (t == QLatin1String("USER"))
                value.businessRole = User::Member;
            break;
        }
    }
    void start(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        if (is(r.name(), "device"))
            child = deviceNode();
    }
    // Devices and mount points have a "user" field as well, but their own builders take its end
    // tag, so it does not end the account.
    bool isEnd(const QStringRef &name) const override { return is(name, "user"); }

private:
    // The lock flags read so far decide which family of lock codes applies.
    void setLockCause(const QStringRef &cause)
    {
        // The four texts and the three code tables below share one order: the index found here
        // picks the code from the chosen table. A new cause needs an entry in each of them and a
        // higher loop limit.
        static const char *const causes[] = {"PAYMENT_LOCK", "EXPIRE_LOCK", "BUSINESS_LOCK", "BREACH_LOCK"};
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (cause == QLatin1String(causes[i]))
                index = i;
        }
        static const int terminated[] = {Error::TerminationPaymentLock, Error::TerminationExpireLock, Error::Locked,
                                         Error::Locked};
        static const int readLocked[] = {Error::ReadPaymentLock, Error::ReadExpireLock, Error::ReadBusinessLock,
                                         Error::ReadBrechLock};
        static const int writeLocked[] = {Error::WritePaymentLock, Error::WriteExpireLock, Error::WriteBusinessLock,
                                          Error::WriteBreachLock};
        // A coming termination outranks a read lock, and a read lock outranks a write lock. With
        // read-locked and write-locked both true and the cause EXPIRE_LOCK, the index is 1 and the
        // code ReadExpireLock. The flags must come before the cause in the answer to be seen here.
        const int *family = value.soonTerminated ? terminated
                            : value.readLocked   ? readLocked
                            : value.writeLocked  ? writeLocked
                                                 : nullptr;
        // Without one of the three flags the cause is ignored; "locked" alone selects no table.
        if (!family)
            return;
        // An unknown cause still reports a lock, with the general code.
        value.lockError = Error(index < 0 ? int(Error::Locked) : family[index], QString());
    }
};

// ---- error document

enum { ErrCode = 1, ErrMessage, ErrReason, ErrHostname, ErrXid, ErrCause };
// The texts count even when their element is empty; an empty "code" sets nothing.
const FieldName kErrorFields[] = {
    {"code", ErrCode, false},         {"message", ErrMessage, true}, {"reason", ErrReason, true},
    {"hostname", ErrHostname, true},  {"x-id", ErrXid, true},        {"cause", ErrCause, true},
};

class ErrorDocumentNode : public FieldNode<ErrorDocument, 6>
{
public:
    ErrorDocumentNode() : FieldNode(kErrorFields) {}

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case ErrCode: value.code = toInt(t); break;
        case ErrMessage: value.message = t.toString(); break;
        case ErrReason: value.reason = t.toString(); break;
        case ErrHostname: value.hostname = t.toString(); break;
        case ErrXid: value.requestId = t.toString(); break;
        case ErrCause: value.cause = t.toString(); break;
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "error"); }
};

// ---- update channel

enum { CfUrl = 1, CfSize, CfMd5, CfName };
const FieldName kChannelFileFields[] = {
    {"url", CfUrl, false}, {"size", CfSize, false}, {"md5", CfMd5, false}, {"name", CfName, false}};

// Builds one downloadable file and ends on either tag name. ChannelNode decides which of its four
// places the file fills.
class ChannelFileNode : public FieldNode<ChannelFile, 4>
{
public:
    ChannelFileNode() : FieldNode(kChannelFileFields) {}

protected:
    void set(int f, const QStringRef &t) override
    {
        switch (f) {
        case CfUrl: value.url = t.toString(); break;
        case CfSize: value.size = toSize(t, fault); break;
        case CfMd5: value.md5 = t.toString(); break;
        case CfName: value.name = t.toString(); break;
        }
    }
    bool isEnd(const QStringRef &name) const override { return is(name, "bin") || is(name, "script"); }
};

// The channel walks the whole document; its files are read inside "pc" and "mac".
class ChannelNode : public ValueNode<Channel>
{
public:
    bool feed(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override
    {
        if (m_text.take(r, [this](int, const QStringRef &t) { value.version = t.toString(); }))
            return false;
        if (r.isStartElement()) {
            const QStringRef n = r.name();
            if (is(n, "pc")) {
                m_inPc = true;
            } else if (is(n, "mac")) {
                m_inMac = true;
            } else if (is(n, "version")) {
                m_text.expect(1);
            } else if ((is(n, "bin") || is(n, "script")) && (m_inPc || m_inMac)) {
                // The place is chosen while the surrounding element is known. A "bin" inside "mac"
                // points m_target at macInstaller; outside "pc" and "mac" no child opens and the
                // file is passed over. The pointer stays valid because it points into this
                // builder's own value.
                m_target = is(n, "bin") ? (m_inPc ? &value.winInstaller : &value.macInstaller)
                                        : (m_inPc ? &value.winScript : &value.macScript);
                child = channelFileNode();
            }
        } else if (r.isEndElement()) {
            if (is(r.name(), "pc"))
                m_inPc = false;
            else if (is(r.name(), "mac"))
                m_inMac = false;
        }
        // No end tag ends a channel. pull() leaves its loop at the end of the document through
        // atEnd(), and all that was read up to then counts.
        return r.isEndDocument();
    }
    void adopt(Node &child) override
    {
        if (m_target)
            *m_target = static_cast<ChannelFileNode &>(child).value;
        m_target = nullptr;
    }

private:
    TextCapture m_text;
    bool m_inPc = false;
    bool m_inMac = false;
    ChannelFile *m_target = nullptr;
};

} // namespace

// The builders open their children through these functions and not by class, so FolderNode can
// open another folder and MountpointNode a file without naming the class. Users see a ValueNode
// and its value; the classes stay in the unnamed namespace.
std::unique_ptr<ValueNode<Chunk>> chunkNode() { return std::make_unique<ChunkNode>(); }
std::unique_ptr<ValueNode<Revision>> revisionNode() { return std::make_unique<RevisionNode>(); }
std::unique_ptr<ValueNode<File>> fileNode() { return std::make_unique<FileNode>(); }
std::unique_ptr<ValueNode<Folder>> folderNode() { return std::make_unique<FolderNode>(); }
std::unique_ptr<ValueNode<Mountpoint>> mountpointNode() { return std::make_unique<MountpointNode>(); }
std::unique_ptr<ValueNode<Device>> deviceNode() { return std::make_unique<DeviceNode>(); }
std::unique_ptr<ValueNode<User>> userNode() { return std::make_unique<UserNode>(); }
std::unique_ptr<ValueNode<ErrorDocument>> errorDocumentNode() { return std::make_unique<ErrorDocumentNode>(); }
std::unique_ptr<ValueNode<ChannelFile>> channelFileNode() { return std::make_unique<ChannelFileNode>(); }
std::unique_ptr<ValueNode<Channel>> channelNode() { return std::make_unique<ChannelNode>(); }

// ---------------------------------------------------------------- shared folders

SharedFolderNode::SharedFolderNode(const QString &localRoot, const QString &user)
    : m_localRoot(localRoot), m_user(user)
{
}

// Does without the field loop, as most of the element comes in attributes. It opens no child, so
// the second parameter is unused, and an absent attribute leaves its field alone.
bool SharedFolderNode::feed(const QXmlStreamReader &r, std::unique_ptr<Node> &)
{
    if (m_text.take(r, [this](int, const QStringRef &t) { value.operation = t.toString(); }))
        return false;
    if (r.isStartElement()) {
        const QStringRef n = r.name();
        const QXmlStreamAttributes a = r.attributes();
        if (is(n, "sharedFolder")) {
            if (a.hasAttribute(QLatin1String("uuid")))
                value.uuid = a.value(QLatin1String("uuid")).toString();
            if (a.hasAttribute(QLatin1String("status")))
                value.status = a.value(QLatin1String("status")).toString();
            if (a.hasAttribute(QLatin1String("title")))
                value.title = a.value(QLatin1String("title")).toString();
            if (a.hasAttribute(QLatin1String("owner")))
                value.owner = a.value(QLatin1String("owner")).toString();
            if (a.hasAttribute(QLatin1String("path"))) {
                QString path = a.value(QLatin1String("path")).toString();
                // The owner's name in the path gives way to the local user's first. Split at "/",
                // field 0 is the empty text before the first slash, 1 the user, 2 and 3 the sync
                // area, so the part below it starts at field 4.
                syncAreaPath(path, m_user);
                value.path = path;
                // /owner/Yelvo/Sync/a/b -> <local root>/a/b
                const QString rest = path.section(QLatin1Char('/'), 4);
                // A leading "/" would mean an empty part here.
                refusal = checkRelativeServicePath(QLatin1Char('/') + rest);
                // An empty rest became "/", which the path check accepts as the root itself. A
                // share has to name a folder below it, so that case is refused here.
                if (!refusal.isError() && rest.isEmpty())
                    refusal = Error(Error::InvalidRequest,
                                    QStringLiteral("Refused shared folder without a folder below the sync area: %1")
                                        .arg(path));
                // After a refusal path still holds the remote path while localPath is empty, so
                // the caller has to look at refusal.
                if (refusal.isError())
                    value.localPath.clear();
                else
                    value.localPath = m_localRoot + QLatin1Char('/') + rest;
            }
        } else if (is(n, "member")) {
            if (a.hasAttribute(QLatin1String("username")))
                value.members.append(a.value(QLatin1String("username")).toString());
        } else if (is(n, "operation")) {
            if (a.hasAttribute(QLatin1String("type")))
                value.operationType = a.value(QLatin1String("type")).toString();
            // The outcome is the element's text and arrives later through take(); true lets an
            // empty element count as an empty text.
            m_text.expect(1, true);
        }
    } else if (r.isEndElement() && is(r.name(), "sharedFolder")) {
        return true;
    }
    return false;
}

} // namespace xml

// ---------------------------------------------------------------- pull readers

namespace {

// Feeds the reader's tokens, from the current one on, until the builder's
// element ends; the reader is left on that end tag.
template<class T>
T pull(QXmlStreamReader &reader, std::unique_ptr<xml::ValueNode<T>> node, const char *name, Error *error,
       bool quiet = false)
{
    // The driver owns the builder from the next line on; this pointer stays good until pull()
    // returns, after the value has been moved out.
    xml::ValueNode<T> *value = node.get();
    xml::Driver driver(std::move(node));
    Error failure;
    for (;;) {
        // Asked before atEnd(), which is true after an error as well and would hide it. A body
        // that breaks off ends here.
        if (reader.hasError()) {
            failure = Error(Error::XmlError, reader.errorString());
            break;
        }
        // A document that ends without the builder's element is no error; the value then has its
        // defaults or what was read so far.
        if (reader.atEnd())
            break;
        // The current token is fed before the next one is read, so a reader that already stands on
        // the element's start tag loses nothing.
        const bool ended = driver.feed(reader);
        if (driver.error().isError()) {
            failure = driver.error();
            break;
        }
        if (ended)
            break;
        reader.readNext();
    }
    // Logged before the builder's fault is looked at, so a refused size does not show up here.
    if (failure.isError() && !quiet)
        qDebug() << name << "Error during parsing" << failure.text;
    if (!failure.isError())
        failure = value->fault;
    // Written on failure alone: an Error that the caller uses again keeps its old content after a
    // good read. The value is returned in both cases, without the children that were still open at
    // a break.
    if (error && failure.isError())
        *error = failure;
    return std::move(value->value);
}

// Runs a read function on a fresh reader over the bytes. The exact pointer type of read picks the
// overload that takes a QXmlStreamReader, so &readUser further down does not mean the byte version
// that passes it.
template<class T>
T pullBody(const QByteArray &body, T (*read)(QXmlStreamReader &, Error *), Error *error)
{
    QXmlStreamReader reader(body);
    return read(reader, error);
}

} // namespace

// The readers from here on differ in the builder, the name for the log line and whether a parse
// error is logged: a last argument of true keeps it quiet.
Chunk readChunk(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::chunkNode(), "Yftp::Chunk::Chunk", error);
}

Revision readRevision(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::revisionNode(), "Yftp::Revision::Revision", error, true);
}

File readFile(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::fileNode(), "Yftp::File::File", error);
}

Folder readFolder(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::folderNode(), "Yftp::Folder::Folder", error);
}

Mountpoint readMountpoint(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::mountpointNode(), "Yftp::Mountpoint::Mountpoint", error);
}

Device readDevice(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::deviceNode(), "Yftp::Device::Device", error);
}

User readUser(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::userNode(), "Yftp::User::User", error);
}

ChannelFile readChannelFile(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::channelFileNode(), "Yftp::ChannelFile::ChannelFile", error, true);
}

Channel readChannel(QXmlStreamReader &reader, Error *error)
{
    return pull(reader, xml::channelNode(), "Yftp::Channel::Channel", error, true);
}

ErrorDocument readErrorDocument(QXmlStreamReader &reader)
{
    Error error;
    ErrorDocument document = pull(reader, xml::errorDocumentNode(), "Yftp::readErrorDocument", &error, true);
    // The caller gets no Error, so a body that cannot be read becomes a document itself: a fixed
    // reason, the parser's text as the message, and code 0 even when a code was read before the
    // break.
    if (error.isError()) {
        document.code = 0;
        document.reason = QStringLiteral("client-xml-parse-error");
        document.message = error.text;
    }
    return document;
}

YShareFolderStartRequest readShareFolderStart(QXmlStreamReader &reader)
{
    YShareFolderStartRequest answer;
    // Takes the two elements at any depth, up to the end of the document. readNext() comes first,
    // so the token the reader stands on at the call is skipped.
    while (!reader.atEnd() && !reader.hasError()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // ok follows the last token: it turns true at the first good token after the document's
        // start and false again when a later one is an error, so a broken answer does not end as
        // ok.
        if (token != QXmlStreamReader::StartDocument)
            answer.ok = !reader.hasError();
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = reader.attributes();
        if (reader.name() == QLatin1String("sharedFolder")) {
            if (a.hasAttribute(QLatin1String("time")))
                answer.time = xml::toServiceTime(a.value(QLatin1String("time")));
            if (a.hasAttribute(QLatin1String("uuid")))
                answer.uuid = a.value(QLatin1String("uuid")).toString();
            if (a.hasAttribute(QLatin1String("title")))
                answer.title = a.value(QLatin1String("title")).toString();
            if (a.hasAttribute(QLatin1String("host")))
                answer.host = a.value(QLatin1String("host")).toString();
            if (a.hasAttribute(QLatin1String("path")))
                answer.path = a.value(QLatin1String("path")).toString();
        } else if (reader.name() == QLatin1String("webGuiRedirUrl")) {
            if (a.hasAttribute(QLatin1String("url")))
                answer.webGuiUrl = a.value(QLatin1String("url")).toString();
        }
    }
    return answer;
}

SharedFolderInfo readSharedFolder(QXmlStreamReader &reader, const QString &localRoot, const QString &user,
                                  Error *refusal)
{
    // Not done by pull(), which knows the value and fault of a builder but not the refusal of a
    // SharedFolderNode.
    auto node = std::make_unique<xml::SharedFolderNode>(localRoot, user);
    xml::SharedFolderNode *shared = node.get();
    xml::Driver driver(std::move(node));
    // Only the element the reader stands on (or the next one) is read.
    while (!reader.atEnd() && !reader.hasError()) {
        // The break comes before readNext(), so the reader stays on the end tag and the caller can
        // go on from there to the next folder.
        if (driver.feed(reader))
            break;
        reader.readNext();
    }
    // Set on every call, also when nothing was refused, unlike the error of pull().
    if (refusal)
        *refusal = shared->refusal;
    return std::move(shared->value);
}

// The reading constructors of the values are the readers above.
Chunk::Chunk(QXmlStreamReader &reader) : Chunk(readChunk(reader)) {}
// These constructors pass no Error pointer, so a failed read shows in nothing but the fields, left
// at their defaults or partly filled.
Revision::Revision(QXmlStreamReader &reader) : Revision(readRevision(reader)) {}
File::File(QXmlStreamReader &reader) : File(readFile(reader)) {}
Folder::Folder(QXmlStreamReader &reader) : Folder(readFolder(reader)) {}
Mountpoint::Mountpoint(QXmlStreamReader &reader) : Mountpoint(readMountpoint(reader)) {}
Device::Device(QXmlStreamReader &reader) : Device(readDevice(reader)) {}
User::User(QXmlStreamReader &reader) : User(readUser(reader)) {}
YShareFolderStartRequest::YShareFolderStartRequest(QXmlStreamReader &reader)
    : YShareFolderStartRequest(readShareFolderStart(reader))
{
}
ChannelFile::ChannelFile(QXmlStreamReader &reader) : ChannelFile(readChannelFile(reader)) {}
Channel::Channel(QXmlStreamReader &reader) : Channel(readChannel(reader)) {}

SharedFolderInfo readSharedFolder(QXmlStreamReader &reader, const QString &user, Error *refusal)
{
    // Without a root the local path comes out as "/a/b", a form that
    // SharedFolderInfo::prependPath() can later put below a root.
    return readSharedFolder(reader, QString(), user, refusal);
}

User readUser(const QByteArray &body, Error *error) { return pullBody<User>(body, &readUser, error); }
File readFile(const QByteArray &body, Error *error) { return pullBody<File>(body, &readFile, error); }
Folder readFolder(const QByteArray &body, Error *error) { return pullBody<Folder>(body, &readFolder, error); }
Device readDevice(const QByteArray &body, Error *error) { return pullBody<Device>(body, &readDevice, error); }
Channel readChannel(const QByteArray &body, Error *error) { return pullBody<Channel>(body, &readChannel, error); }

ErrorDocument readErrorDocument(const QByteArray &body)
{
    QXmlStreamReader reader(body);
    return readErrorDocument(reader);
}

QDateTime parseServiceTime(const QString &text)
{
    // The reference points into text, which outlives the call; the result keeps nothing of it.
    return xml::toServiceTime(QStringRef(&text));
}

void setIfEmpty(QString &target, const QString &value)
{
    // A value already there wins, so of several calls the first with a non-empty text counts.
    if (target.isEmpty())
        target = value;
}

void syncAreaPath(QString &path, const QString &user)
{
    const QString owner = path.section(QLatin1Char('/'), 1, 1);
    // The user's own path needs no change. The name would become one part of the path, so a user
    // name that is_plain_path_segment_name() does not accept leaves the owner in place.
    if (owner == user || !is_plain_path_segment_name(user))
        return;
    // The match takes in the sync area, so a path of the same owner that does not contain it stays
    // as it is.
    path.replace(QLatin1Char('/') + owner + QLatin1String("/Yelvo/Sync"), QLatin1Char('/') + user + QLatin1String("/Yelvo/Sync"));
}

bool isDeleteSuccess(const SharedFolderInfo &info)
{
    // Both texts must match, in any letter case: a failed delete gives false, and so does the
    // success of another operation.
    return info.operationType.compare(QLatin1String("delete"), Qt::CaseInsensitive) == 0
           && info.operation.compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) == 0;
}

} // namespace Yftp
