#pragma once

// Ends the signed-in user's part in a shared folder on the service: an owner
// dissolves the share, a member leaves it. Once the service has confirmed,
// the deletion of the share's old local folder goes to the service through a
// local delete event of its own, and this event ends with that one.

#include "error.h"
#include "sharedfolder.h"
#include "yabstractevent.h"

#include <memory>

namespace Yftp {
class stub;
}

namespace YSync {

class YLocalDeleteEvent;

class YClearShareEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    // owner: nonzero when the signed-in user owns the share (for the
    // description only; the request is chosen from the share at start).
    YClearShareEvent(int owner, const SharedFolder &share);
    ~YClearShareEvent() override;

    bool start() override;
    // Answers true at once: the queue may delete the event while its request
    // is still out, so the request is cancelled and no answer reaches it.
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return ClearShareEventType; }
    bool isLocal() const override { return true; }
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_success; }

    SharedFolder share() const { return m_share; }

    // The request's address below the web host, and its form body.
    static QByteArray requestPath(const QString &user, bool owner);
    static QByteArray requestBody(const QString &shareId);

public slots:
    void deleteEventCompleted();

private:
    void send(const QString &user, const QString &webToken);
    void replied(const QString &user, const QByteArray &body, Error error);

    std::shared_ptr<Yftp::stub> m_stub;
    int m_owner = 0;
    SharedFolder m_share;
    bool m_success = false;
    YLocalDeleteEvent *m_inner = nullptr;
};

} // namespace YSync
