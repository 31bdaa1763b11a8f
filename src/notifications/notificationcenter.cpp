/*
 * Collects notifications, folds those of the same code and category into one, and passes each to a
 * single subscriber once no like one has come for the hold time. A posted item goes into the
 * pending list under one lock; the timer that subscribe() starts walks the list and removes what
 * it delivers. Until subscribe() has run, items simply wait there. Titles and texts are worked out
 * from category, code and counts when asked for, so they reflect what was merged.
 */
#include "notificationcenter.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QTimerEvent>

namespace notifications {

namespace {

// Not recursive, and declared before the centre so that it is destroyed after it.
QMutex g_lock;

// The catalogue's text, else the English one.
QString tr(const char *key, const char *english)
{
    // translate() returns its source text when it has no translation. The key is the source text
    // here, so getting the key back means the catalogue lacks it.
    const QString text = QCoreApplication::translate("NotificationTranslator", key);
    return text == QLatin1String(key) ? QString::fromUtf8(english) : text;
}

// The centre belongs to the thread that runs the static initialisers, and its timer has to be
// started there.
const std::shared_ptr<notificationcenter> g_center = std::make_shared<notificationcenter>();

} // namespace

notification::notification(int code, int category, const Count &count, click_action onClick)
    : m_code(code), m_files(count.files), m_bytes(count.bytes), m_category(category), m_onClick(std::move(onClick))
{
}

notification::notification(int code, const QString &user, const QString &folder, click_action onClick)
    : m_code(code), m_user(user), m_folder(folder), m_category(SharedFolders), m_onClick(std::move(onClick))
{
}

// Returns false and changes nothing on null or a mismatch. Two messages of the same code count as
// merged, although add() then leaves them as they are.
bool notification::merge(const std::shared_ptr<notification> &other)
{
    if (!other || other->m_code != m_code || other->m_category != m_category)
        return false;
    add(*other);
    return true;
}

std::shared_ptr<notification> notification::message(int code, const QString &title, const QString &text)
{
    // A message has an empty click action, which a caller must test before calling.
    auto n = std::make_shared<notification>(code, Message, Count(), nullptr);
    n->m_title = title;
    n->m_text = text;
    return n;
}

void notification::add(const notification &other)
{
    // The newer message (the centre folds older posts into the newest) is
    // what the user needs to know: nothing of an older one is kept.
    if (m_category == Message)
        return;
    // Only the counts are summed. User, folder and click action stay those of this item, which in
    // post() is the newest.
    m_files += other.m_files;
    m_bytes += other.m_bytes;
}

QString notification::title() const
{
    if (m_category == Message)
        return m_title;
    switch (m_category) {
    case SyncChanges: return tr("syncsync.notification.change.title", "Sync folder updated");
    case SyncUploads: return tr("sync.notification.change.title", "Sync folder updated");
    case BackupUploads: return tr("backup.notification.title", "Backup complete");
    case SharedFolders: return tr("sync.notification.shared.title", "Shared folder");
    default: return QStringLiteral("Invalid translation");
    }
}

QString notification::text() const
{
    if (m_category == Message)
        return m_text;
    const bool one = m_files < 2;
    const QString n = QString::number(m_files);
    // Category and code form one key: SharedFolders (3) with code 3 gives 3 * 100 + 3 = 303. Codes
    // must stay below 100, or they would run into the next category's range.
    switch (m_category * 100 + m_code) {
    case 0:
        return one ? tr("sync.notification.downloaded.file", "1 file downloaded.")
                   : tr("sync.notification.downloaded.files.%1", "%1 files downloaded.").arg(n);
    case 1:
        return one ? tr("sync.notification.deleted.file", "1 file deleted.")
                   : tr("sync.notification.deleted.files.%1", "%1 files deleted.").arg(n);
    case 100:
        return one ? tr("sync.notification.uploaded.file", "1 file uploaded.")
                   : tr("sync.notification.uploaded.files.%1", "%1 files uploaded.").arg(n);
    case 200:
        return one ? tr("backup.notification.uploaded.file", "1 file was uploaded.")
                   : tr("backup.notification.uploaded.files.%1", "%1 files were uploaded.").arg(n);
    case 302:
        // One arg() call fills both places, so a "%2" inside a folder name is not filled in again.
        // Folder "Docs" and user "Kim" give "Kim joined the 'Docs' folder."
        return tr("sync.notification.shared.someonejoinedfolder.folder.%1.user.%2", "%2 joined the '%1' folder.")
            .arg(m_folder, m_user);
    case 303:
        return tr("sync.notification.shared.someoneleftfolder.folder.%1.user.%2", "%2 left the '%1' folder.")
            .arg(m_folder, m_user);
    case 304:
        return tr("sync.notification.shared.unshared.folder.%1", "The '%1' folder is no longer shared.").arg(m_folder);
    case 305:
        return tr("sync.notification.shared.receivedinvite.folder.%1.user.%2",
                  "%2 has invited you to share a folder called '%1'.")
            .arg(m_folder, m_user);
    case 306:
        return tr("sync.notification.shared.joinedfolder.folder.%1", "You are now sharing the '%1' folder.").arg(m_folder);
    case 307:
        return tr("sync.notification.shared.leftfolder.folder.%1", "You are no longer sharing the '%1' folder.")
            .arg(m_folder);
    default:
        return QStringLiteral("Invalid translation");
    }
}

// ---------------------------------------------------------------- notificationcenter

std::shared_ptr<notificationcenter> notificationcenter::instance()
{
    return g_center;
}

notificationcenter::notificationcenter() = default;

// The new item absorbs its like and goes to the end with a fresh stamp, so each post restarts the
// hold. With 2 files pending, a like post of 3 leaves one entry of 5.
void notificationcenter::post(std::shared_ptr<notification> item)
{
    if (!item)
        return;
    QMutexLocker lock(&g_lock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->item->code() == item->code() && it->item->category() == item->category()) {
            item->add(*it->item);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    m_pending.emplace_back(std::move(item));
}

void notificationcenter::subscribe(subscriber fn)
{
    QMutexLocker lock(&g_lock);
    // An empty function would throw when the tick calls it; this one takes due items and drops
    // them.
    m_subscriber = fn ? std::move(fn) : [](std::shared_ptr<notification>) {};
    // Only the newest tick delivers.
    if (m_timerId != -1)
        killTimer(m_timerId);
    m_timerId = startTimer(yclock::realMs(DeliveryTickMs), Qt::CoarseTimer);
    // The centre outlives the application object: its tick ends with it,
    // while the application's thread can still stop it.
    if (QCoreApplication *app = QCoreApplication::instance(); app && !m_stopHooked) {
        // One hook per application object. The handler clears the flag, so a subscribe() under a
        // later application object hooks that one.
        m_stopHooked = true;
        connect(app, &QObject::destroyed, this, [this] {
            if (m_timerId != -1)
                killTimer(m_timerId);
            m_timerId = -1;
            m_stopHooked = false;
        }, Qt::DirectConnection);
    }
}

size_t notificationcenter::pendingCount() const
{
    QMutexLocker lock(&g_lock);
    return m_pending.size();
}

void notificationcenter::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId)
        return;
    QMutexLocker lock(&g_lock);
    const qint64 now = yclock::nowMs();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Strictly less: an item stamped 10000 stays at 12000 and goes with the first tick after
        // that.
        if (it->stamp + HoldMs < now) {
            // The lock is held over the call, so a post from another thread cannot invalidate the
            // iterator.
            m_subscriber(it->item);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void post(std::shared_ptr<notification> item)
{
    notificationcenter::instance()->post(std::move(item));
}

void subscribe(const std::shared_ptr<notificationcenter> &center, notificationcenter::subscriber fn)
{
    if (center)
        center->subscribe(std::move(fn));
}

} // namespace notifications
