#pragma once

#include "appservices.h"

#include <memory>

namespace YNote {
class ynote;
}

namespace appservices {

// The application object's push client: starts the process's notification
// connection (YNote::init) and keeps a facade on the application's thread.
class YNoteClient : public NotificationClient
{
    Q_OBJECT
public:
    YNoteClient(const QString &userAgent, const QString &address, bool setupDone);
    ~YNoteClient() override;

    void setup_ok() override;
    void listen(int kind, Listener listener) override;
    void subscribe(std::function<void()> subscribed) override;
    bool is_connected() const override;
    void shutdown() override;

    std::shared_ptr<YNote::ynote> facade() const { return m_facade; }

private:
    std::shared_ptr<YNote::ynote> m_facade;
    int m_subscription = 0;
};

} // namespace appservices
