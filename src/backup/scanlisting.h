#pragma once

// One directory listing of the scanner: the entries the scanner's directory
// filter keeps (folders, files and system entries, never links, never "."
// and "..", hidden entries only when asked), sorted by name, each with the
// metadata of one status call. Listings go through the file-system seam
// (FileSystem::Backend()).

#include "error.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace FileSystem {
struct FolderListing;
}

struct ScanEntry
{
    // Unreadable: an entry that is there but cannot be backed up as it is
    // (a name that is no valid UTF-8, a path longer than the system allows,
    // details that cannot be read); `problem` says why. Its rows stay.
    enum Kind { Unreadable = -2, Vanished = -1, Other = 0, File = 1, Folder = 2 };
    QString name;
    QByteArray rawName;
    QString problem;
    quint64 device = 0;
    int kind = Other;
    qint64 size = 0;
    qint64 modifiedMs = 0;
    // The birth time where the file system keeps one, else the modification
    // time (as the upload engine reads it).
    qint64 createdMs = 0;
};

// The bytes of a folder's listing whose checksum the scan keeps, written as
// a QDataStream (its default version, big-endian) writes these values, but
// straight into the bytes: a first scan writes one for every entry.
class ListingStream
{
public:
    explicit ListingStream(QByteArray *out) : m_out(out) {}
    ListingStream &operator<<(const QString &text);
    ListingStream &operator<<(qint32 value);
    ListingStream &operator<<(qint64 value);

private:
    QByteArray *m_out;
};

// false when the folder cannot be listed (gone, not a folder, a link, no
// access, a read error, also one part-way through), with the reason in
// *error; *out is then empty. A set cancel flag ends the listing early with false.
// *scratch, when given, holds the folder's raw listing meanwhile: a walk
// that passes the same one for every folder allocates it once.
bool list_scan_folder(const QString &folder, bool includeHidden, std::vector<ScanEntry> *out,
                      const std::atomic<bool> *cancel = nullptr, Error *error = nullptr,
                      FileSystem::FolderListing *scratch = nullptr);

// Lists the next few folders of a walk on a helper thread while the walk
// compares and writes the current one. Folders are asked for in the order the
// walk will take them; take() hands a listing over (waiting for it when the
// helper is on it, listing in place when the helper has not begun it) and
// drops the ones asked for before it that the walk skipped. At most
// `capacity` listings are held. The destructor cancels the listing under way
// and joins the helper.
class ScanLookAhead
{
public:
    ScanLookAhead(bool includeHidden, int capacity);
    ~ScanLookAhead();
    ScanLookAhead(const ScanLookAhead &) = delete;
    ScanLookAhead &operator=(const ScanLookAhead &) = delete;

    int capacity() const { return m_capacity; }
    // false when the look-ahead is full (the folder is then listed by take()).
    bool request(const QString &folder);
    bool take(const QString &folder, std::vector<ScanEntry> *out, Error *error = nullptr);
    // Hands a listing taken and read back: the helper empties it and lists
    // the next folder into its room. Its names are thus freed by the thread
    // that made them, and the walk allocates no list per folder.
    void giveBack(std::vector<ScanEntry> &&entries);
    // Cancels the listing under way and joins the helper; later takes list in place.
    void cancel();

private:
    struct State;
    class Helper;
    const bool m_includeHidden;
    const int m_capacity;
    std::shared_ptr<State> m_state;
    Helper *m_helper = nullptr;
};
