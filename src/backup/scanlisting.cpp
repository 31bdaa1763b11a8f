/*
 * Turns a folder's directory listing into classified scan entries, and can read the folders a walk
 * will need next on a helper thread. The walk queues folders with request and collects them with
 * take, which reads the folder itself when no finished listing can be used. Caller and helper meet
 * only in the shared State, under its mutex, which is released while the disk is read. The helper
 * pointer is touched outside that mutex, so the look-ahead's own methods must be called from one
 * thread. The stream operators at the end append strings and integers in a fixed big-endian form.
 */
#include "scanlisting.h"

#include "filesystem.h"
#include "folderlisting.h"
#include "servicethread.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <QtEndian>

#include <algorithm>
#include <deque>

#include <climits>

namespace {

// An ASCII name reads back as the same bytes in any encoding of file names.
bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast this test would
        // never match.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

// False means the listing was incomplete: out is then empty and error, if given, says why. Names
// are moved out of the listing, so scratch serves only to reuse its memory between calls, not to
// be read afterwards.
bool list_scan_folder(const QString &folder, bool includeHidden, std::vector<ScanEntry> *out,
                      const std::atomic<bool> *cancel, Error *error, FileSystem::FolderListing *scratch)
{
    out->clear();
    // The same reading the sync's walk takes: only a whole listing stands
    // for what the folder holds.
    FileSystem::FolderListing own;
    FileSystem::FolderListing &listing = scratch ? *scratch : own;
    FileSystem::ListFolder(folder, &listing, cancel);
    if (!listing.complete()) {
        if (error)
            *error = listing.error;
        return false;
    }
    std::vector<yfs::DirEntry> &entries = listing.entries;
    // PATH_MAX counts encoded bytes, not UTF-16 units, so the folder is measured in its encoded
    // form.
    const int folderBytes = QFile::encodeName(folder).size();
    out->reserve(entries.size());
    for (yfs::DirEntry &d : entries) {
        if (!includeHidden && d.rawName.startsWith('.'))
            continue;
        ScanEntry e;
        e.name = std::move(d.name);
        e.rawName = std::move(d.rawName);
        const yfs::FileStat &st = d.stat;
        const FileSystem::Presence presence = FileSystem::EntryPresence(d);
        // An entry without usable metadata is still reported, so the caller can tell one that
        // vanished from one that exists but could not be examined. Its times, device and size stay
        // unset.
        if (presence != FileSystem::Presence::Present) {
            if (presence == FileSystem::Presence::Unknown) {
                e.kind = ScanEntry::Unreadable;
                e.problem = d.statError.message();
            } else {
                e.kind = ScanEntry::Vanished;
            }
            out->push_back(std::move(e));
            continue;
        }
        // Links leave no entry at all, whatever they point to.
        if (st.isLink)
            continue;
        e.device = st.device;
        e.modifiedMs = st.modifiedMs;
        e.createdMs = st.createdMs;
        if (st.isDir) {
            e.kind = ScanEntry::Folder;
        } else if (st.isFile) {
            e.kind = ScanEntry::File;
            e.size = st.size;
        } else {
            e.kind = ScanEntry::Other;
        }
        // A name that does not encode back to its raw bytes would lead to a different path when
        // opened. The ASCII test comes first to spare ordinary names the conversion.
        if (!isAscii(e.rawName) && QFile::encodeName(e.name) != e.rawName) {
            e.kind = ScanEntry::Unreadable;
            // The 1 is the separator, and PATH_MAX includes the terminating null, hence >=. With a
            // PATH_MAX of 4096, a folder of 4000 bytes accepts a name of 94 bytes (4095) and
            // refuses one of 95 (4096).
            e.problem = QStringLiteral("its name is not valid UTF-8");
        } else if (folderBytes + 1 + e.rawName.size() >= PATH_MAX) {
            e.kind = ScanEntry::Unreadable;
            e.problem = QStringLiteral("its path is longer than the system allows (%1 bytes)")
                            .arg(folderBytes + 1 + e.rawName.size());
        }
        out->push_back(std::move(e));
    }
    return true;
}

// --- look-ahead ----------------------------------------------------------------------

struct ScanLookAhead::State
{
    struct Item
    {
        // Stages only move forward, and change under the mutex.
        enum Stage { Queued, Listing, Done };
        QString folder;
        Stage stage = Queued;
        bool ok = false;
        Error error;
        std::vector<ScanEntry> entries;
    };
    QMutex mutex;
    // Serves both directions: the helper waits for queued work, take waits for Done.
    QWaitCondition changed;
    // Shared ownership lets the helper finish writing to an item that take has already dropped
    // from the queue.
    std::deque<std::shared_ptr<Item>> items;
    // Listings given back, to be emptied and filled again by the helper.
    std::vector<std::vector<ScanEntry>> spare;
    bool stopping = false;
    // Atomic because the running listing polls it without holding the mutex.
    std::atomic<bool> cancel{false};
};

class ScanLookAhead::Helper : public ServiceThread
{
public:
    Helper(std::shared_ptr<State> state, bool includeHidden)
        : ServiceThread(QStringLiteral("ScanLookAhead")), m_state(std::move(state)), m_raw(m_state.get()),
          m_includeHidden(includeHidden)
    {
    }
    // Stops here, while the members that run uses still exist.
    ~Helper() override { stop(2000); }

protected:
    void requestStop() override
    {
        State *s = m_raw;
        {
            QMutexLocker lock(&s->mutex);
            // Set under the mutex, so the helper cannot miss the wake between testing the flag and
            // starting to wait.
            s->stopping = true;
            s->cancel.store(true);
        }
        s->changed.wakeAll();
        ServiceThread::requestStop();
    }

    void run() override
    {
        State &s = *m_state;
        QMutexLocker lock(&s.mutex);
        for (;;) {
            std::shared_ptr<State::Item> item;
            while (!s.stopping) {
                for (const auto &i : s.items) {
                    if (i->stage == State::Item::Queued) {
                        item = i;
                        break;
                    }
                }
                if (item)
                    break;
                s.changed.wait(&s.mutex);
            }
            if (s.stopping)
                return;
            // Marked before unlocking, so that take waits for this listing instead of reading the
            // folder a second time.
            item->stage = State::Item::Listing;
            const QString folder = item->folder;
            std::vector<ScanEntry> entries;
            if (!s.spare.empty()) {
                entries = std::move(s.spare.back());
                s.spare.pop_back();
            }
            lock.unlock();
            Error error;
            const bool ok = list_scan_folder(folder, m_includeHidden, &entries, &s.cancel, &error, &m_listing);
            lock.relock();
            item->entries = std::move(entries);
            item->ok = ok;
            item->error = error;
            item->stage = State::Item::Done;
            s.changed.wakeAll();
        }
    }

private:
    std::shared_ptr<State> m_state;
    State *const m_raw;
    const bool m_includeHidden;
    FileSystem::FolderListing m_listing;
};

ScanLookAhead::ScanLookAhead(bool includeHidden, int capacity)
    : m_includeHidden(includeHidden), m_capacity(qMax(1, capacity)), m_state(std::make_shared<State>())
{
}

ScanLookAhead::~ScanLookAhead()
{
    cancel();
}

// Once a helper has been stopped, stopping stays set: request then refuses every folder and take
// reads directly.
void ScanLookAhead::cancel()
{
    if (!m_helper)
        return;
    Helper *helper = m_helper;
    m_helper = nullptr;
    helper->stop(2000);
    helper->retire();
    delete helper;
    QMutexLocker lock(&m_state->mutex);
    m_state->items.clear();
    m_state->spare.clear();
}

bool ScanLookAhead::request(const QString &folder)
{
    {
        QMutexLocker lock(&m_state->mutex);
        // Finished listings count too until taken, which bounds the memory held.
        if (m_state->stopping || int(m_state->items.size()) >= m_capacity)
            return false;
        auto item = std::make_shared<State::Item>();
        item->folder = folder;
        m_state->items.push_back(std::move(item));
    }
    if (!m_helper) {
        m_helper = new Helper(m_state, m_includeHidden);
        m_helper->start();
    }
    m_state->changed.wakeAll();
    return true;
}

// With A done, B being listed and C queued, take(B) drops A, waits for B and leaves C queued. A
// failed read-ahead is returned as a failure, not tried again.
bool ScanLookAhead::take(const QString &folder, std::vector<ScanEntry> *out, Error *error)
{
    {
        QMutexLocker lock(&m_state->mutex);
        auto &items = m_state->items;
        const auto it = std::find_if(items.begin(), items.end(),
                                     [&](const std::shared_ptr<State::Item> &i) { return i->folder == folder; });
        if (it != items.end()) {
            // Folders asked for before this one were skipped by the walk.
            items.erase(items.begin(), it);
            const std::shared_ptr<State::Item> item = items.front();
            // Not started yet, so reading it here beats waiting for the helper, which may be busy
            // with a skipped folder.
            if (item->stage == State::Item::Queued) {
                items.pop_front();
            } else {
                while (item->stage != State::Item::Done && !m_state->stopping)
                    m_state->changed.wait(&m_state->mutex);
                items.pop_front();
                if (item->stage == State::Item::Done && !m_state->stopping) {
                    *out = std::move(item->entries);
                    if (error)
                        *error = item->error;
                    return item->ok;
                }
            }
        }
    }
    return list_scan_folder(folder, m_includeHidden, out, nullptr, error);
}

void ScanLookAhead::giveBack(std::vector<ScanEntry> &&entries)
{
    // Only the allocated memory is of use; the old entries are cleared before the next listing.
    if (entries.capacity() == 0)
        return;
    QMutexLocker lock(&m_state->mutex);
    if (!m_helper || m_state->stopping || int(m_state->spare.size()) >= m_capacity)
        return;
    m_state->spare.push_back(std::move(entries));
    entries = {};
}

// A null string is written as length -1 and an empty one as 0, so they stay distinct. "ab" becomes
// 00 00 00 04 00 61 00 62, the layout QDataStream uses for a QString.
ListingStream &ListingStream::operator<<(const QString &text)
{
    if (text.isNull())
        return *this << qint32(-1);
    const int bytes = int(text.size() * sizeof(QChar));
    *this << qint32(bytes);
    const int at = m_out->size();
    m_out->resize(at + bytes);
    qToBigEndian<quint16>(text.utf16(), text.size(), m_out->data() + at);
    return *this;
}

ListingStream &ListingStream::operator<<(qint32 value)
{
    char bytes[sizeof value];
    qToBigEndian(value, bytes);
    m_out->append(bytes, sizeof bytes);
    return *this;
}

ListingStream &ListingStream::operator<<(qint64 value)
{
    char bytes[sizeof value];
    qToBigEndian(value, bytes);
    m_out->append(bytes, sizeof bytes);
    return *this;
}
