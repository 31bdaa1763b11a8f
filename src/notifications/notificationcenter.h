#pragma once

#include "count.h"
#include "timedentry.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace notifications {

// One thing the user should be told: files and bytes of a category, or a
// shared-folder change with its user and folder.
class notification
{
public:
    using click_action = std::function<void(std::shared_ptr<notification>)>;

    // Message: a state the user must know of, with its own title and text
    // (the sync folder went away, say); a later post of the same code
    // replaces it.
    enum Category { SyncChanges = 0, SyncUploads = 1, BackupUploads = 2, SharedFolders = 3, Message = 4 };

    notification(int code, int category, const Count &count, click_action onClick);
    notification(int code, const QString &user, const QString &folder, click_action onClick);
    static std::shared_ptr<notification> message(int code, const QString &title, const QString &text);

    int code() const { return m_code; }
    int category() const { return m_category; }
    QString user() const { return m_user; }
    QString folder() const { return m_folder; }
    int files() const { return m_files; }
    qint64 bytes() const { return m_bytes; }
    click_action clickAction() const { return m_onClick; }

    // Adds the other's files and bytes when it has the same code and category.
    bool merge(const std::shared_ptr<notification> &other);
    void add(const notification &other);

    QString title() const;
    QString text() const;

private:
    int m_code;
    QString m_user;
    QString m_folder;
    int m_files = 0;
    qint64 m_bytes = 0;
    int m_category;
    click_action m_onClick;
    QString m_title;
    QString m_text;
};

// Gathers notifications, merges like ones (same code and category), holds
// each two seconds after its last merge and hands it to the one subscriber,
// checking once a second on the thread the centre lives on (the GUI thread).
class notificationcenter : public QObject
{
    Q_OBJECT

public:
    using subscriber = std::function<void(std::shared_ptr<notification>)>;

    static constexpr qint64 HoldMs = 2000;
    static constexpr int DeliveryTickMs = 1000;

    static std::shared_ptr<notificationcenter> instance();

    notificationcenter();

    // Callable from any thread.
    void post(std::shared_ptr<notification> item);
    // Replaces the subscriber and starts the delivery tick; the subscriber runs
    // under the centre's lock, so it must not post.
    void subscribe(subscriber fn);

    // How many notifications wait (tests).
    size_t pendingCount() const;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    std::vector<timed_entry<std::shared_ptr<notification>>> m_pending;
    subscriber m_subscriber = [](std::shared_ptr<notification>) {};
    int m_timerId = -1;
    bool m_stopHooked = false;
};

// Hands a notification to the process-wide centre.
void post(std::shared_ptr<notification> item);
// Installs the one subscriber of a centre.
void subscribe(const std::shared_ptr<notificationcenter> &center, notificationcenter::subscriber fn);

} // namespace notifications
