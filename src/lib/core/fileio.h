#pragma once

#include "error.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The file-system seam of the engines. Uploads, downloads, the scanner and
// the stores read and write files through a yfs::FileSystem, so that tests can
// put a fault-injecting one in the place of the real one. Every operation
// says why it failed as an Error:
//   ENOSPC, EDQUOT          -> NoSpaceOnDevice (6)
//   EACCES, EPERM, EROFS    -> PermissionDenied (7)
//   EEXIST                  -> AlreadyExists (9)
//   ENOENT, ENOTDIR         -> DoesNotExist (10)
//   ENAMETOOLONG            -> CannotCreate (11)
//   EBADF, a closed handle  -> NotOpen (30)
//   anything else (EIO ...) -> UnkownError (4), with the system's text
namespace yfs {

Error errorFromErrno(int err, const QString &what);

struct FileStat
{
    bool exists = false;
    bool isFile = false;
    bool isDir = false;
    bool isLink = false; // the entry itself is a symbolic link (not followed)
    qint64 size = 0;
    qint64 modifiedMs = 0;
    qint64 changedMs = 0;
    // The birth time where the file system keeps one, else modifiedMs.
    qint64 createdMs = 0;
    quint64 device = 0;
    quint64 inode = 0;
    uint mode = 0;
    uint ownerUid = 0;
};

// One entry of a detailed folder listing.
struct DirEntry
{
    QByteArray rawName; // the name's bytes as the file system holds them
    QString name;       // decoded
    FileStat stat;      // of the entry itself; exists = false when it went away meanwhile
    Error statError;    // why its details could not be read (other than it being gone)
};

enum OpenFlag {
    Read = 0x1,
    Write = 0x2,
    Create = 0x4,
    Truncate = 0x8,
    Append = 0x10,
    Exclusive = 0x20, // with Create: fail when the file exists
    Private = 0x40,   // with Create: readable by the user only (0600)
};

// An open file. Reads and writes answer the bytes done, -1 on failure with
// the reason in *error; a short write is not a failure by itself.
class File
{
public:
    virtual ~File() = default;
    virtual qint64 read(char *data, qint64 max, Error *error = nullptr) = 0;
    virtual qint64 write(const char *data, qint64 size, Error *error = nullptr) = 0;
    virtual Error seek(qint64 pos) = 0;
    virtual qint64 pos() const = 0;
    virtual FileStat stat() = 0; // of the open file
    virtual Error resize(qint64 size) = 0;
    virtual Error flush() = 0; // to the disk (fsync)
    virtual Error close() = 0;
    virtual QString path() const = 0;
    // Sets the modification time of the open file (seconds since 1970).
    virtual Error setModified(qint64 seconds);

    // Writes all of data, continuing after short writes; fails on the first
    // failed or empty write.
    Error writeAll(const char *data, qint64 size);
};

class FileSystem
{
public:
    virtual ~FileSystem() = default;
    virtual std::unique_ptr<File> open(const QString &path, int flags, Error *error = nullptr) = 0;
    // Entry details without following a final link; exists = false (and no
    // error) when the entry is missing.
    virtual FileStat stat(const QString &path, Error *error = nullptr) = 0;
    // Renames; with replace = false an existing target is never replaced.
    virtual Error rename(const QString &from, const QString &to, bool replace) = 0;
    // Removes a file, a link or an empty folder.
    virtual Error remove(const QString &path) = 0;
    // Makes the folder and its missing parents.
    virtual Error makePath(const QString &path) = 0;
    // The entry names of a folder ("." and ".." left out). A listing that
    // ends on a read error part-way fails like one that cannot start.
    virtual QStringList list(const QString &folder, Error *error = nullptr) = 0;
    // The entries of a folder with their details, "." and ".." left out.
    // Follows no link: a folder path whose last part is a link fails. Fails
    // when the folder cannot be opened or its reading ends on an error
    // part-way; *out then holds what was read before the error, which is no
    // listing of the folder. A set cancel flag ends it early with
    // Error::Cancelled. The default goes through list() and stat().
    virtual Error listEntries(const QString &folder, std::vector<DirEntry> *out,
                              const std::atomic<bool> *cancel = nullptr);
    // Bytes free for this user on the volume of path (or of its nearest
    // existing parent); -1 on failure.
    virtual qint64 freeSpace(const QString &path, Error *error = nullptr) = 0;

    // Entries that must stay inside a folder (what a download writes). `root`
    // is reached as it is (it may lie behind a link the user made); every
    // folder between it and the entry is entered from its parent's descriptor
    // without following a link (openat, O_NOFOLLOW), and the entry itself is
    // never a link. A link, or anything else that is not a folder, on the way
    // fails the call with PermissionDenied, so a folder swapped for a link
    // while a job runs fails the file instead of leading outside root. `path`
    // must lie strictly below root.
    virtual std::unique_ptr<File> openBelow(const QString &root, const QString &path, int flags,
                                            Error *error = nullptr) = 0;
    // Makes the missing folders from root down to path (path itself included).
    virtual Error makePathBelow(const QString &root, const QString &path) = 0;
    virtual Error renameBelow(const QString &root, const QString &from, const QString &to, bool replace) = 0;
    virtual Error removeBelow(const QString &root, const QString &path) = 0;
};

// The real file system of the machine.
std::shared_ptr<FileSystem> real();

// A file system that passes everything to another one (the real one by
// default) and fails the operations its rules name. Rules apply in the order
// they were added; the first one that matches an operation decides.
class FaultyFileSystem : public FileSystem
{
public:
    enum Op { OpOpen, OpRead, OpWrite, OpStat, OpRename, OpRemove, OpMakePath, OpList, OpFreeSpace, OpFlush, OpResize };

    struct Rule
    {
        Op op = OpWrite;
        QString pathContains;  // empty: every path
        int err = 0;           // errno to fail with; 0 with shortWrite: no failure
        qint64 afterBytes = 0; // reads/writes: act once this many bytes went through the file
        qint64 shortWrite = 0; // writes: accept at most this many bytes per call
        int times = -1;        // how often the rule fires; -1: always
        qint64 freeSpace = -1; // OpFreeSpace: the answer to give (err = 0)
        // Reads: called when the reader reaches afterBytes, before it reads
        // on (a file changing under its reader); use times = 1 for once.
        // Writes: called before each write from afterBytes on (a slow disk).
        // Stats and listings without err: called before the real one (the
        // user changing a folder while it is looked at).
        std::function<void(const QString &path)> onReach;
    };

    explicit FaultyFileSystem(std::shared_ptr<FileSystem> inner = real());

    void addRule(const Rule &rule);
    void clearRules();
    // How often rules fired.
    int fired() const;

    std::unique_ptr<File> open(const QString &path, int flags, Error *error = nullptr) override;
    FileStat stat(const QString &path, Error *error = nullptr) override;
    Error rename(const QString &from, const QString &to, bool replace) override;
    Error remove(const QString &path) override;
    Error makePath(const QString &path) override;
    QStringList list(const QString &folder, Error *error = nullptr) override;
    // An OpList rule with afterBytes = n ends the listing on its error after
    // n entries (a read error part-way).
    Error listEntries(const QString &folder, std::vector<DirEntry> *out,
                      const std::atomic<bool> *cancel = nullptr) override;
    qint64 freeSpace(const QString &path, Error *error = nullptr) override;
    std::unique_ptr<File> openBelow(const QString &root, const QString &path, int flags,
                                    Error *error = nullptr) override;
    Error makePathBelow(const QString &root, const QString &path) override;
    Error renameBelow(const QString &root, const QString &from, const QString &to, bool replace) override;
    Error removeBelow(const QString &root, const QString &path) override;

    // For the files it opens: whether a rule applies to op at path, for a
    // read or write of `size` bytes after `before` bytes went through the
    // file. *clipOnly: the call is only cut short at the rule's afterBytes
    // (not counted as a firing).
    bool take(Op op, const QString &path, qint64 before, qint64 size, Rule *out, bool *clipOnly = nullptr);

private:
    std::shared_ptr<FileSystem> m_inner;
    mutable QMutex m_mutex;
    QList<Rule> m_rules;
    int m_fired = 0;
};

} // namespace yfs
