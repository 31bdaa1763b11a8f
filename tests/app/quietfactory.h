#pragma once

// The application's own factory with two parts left quiet, for tests and
// programs that show windows: no push connection, and a backup that starts
// and stops on the next turn of the event loop without backing anything up.

#include "appservices.h"
#include "yelvoworld.h"
#include "ywsettings.h"

#include <QTimer>

#include <memory>

namespace testapp {

class IdleBackup : public appservices::BackupControl
{
public:
    bool running = false;
    void start(appservices::Done done) override
    {
        running = true;
        QTimer::singleShot(0, [done] { done(Error()); });
    }
    void stop(appservices::Done done) override
    {
        QTimer::singleShot(0, [this, done] {
            running = false;
            done(Error());
        });
    }
    bool is_running() const override { return running; }
    void set_sync_root(const QString &) override {}
};

class QuietFactory : public appservices::Factory
{
public:
    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &,
                                                                        bool) override
    {
        return std::make_shared<appservices::NotificationClient>();
    }
    std::shared_ptr<appservices::BackupControl> backupControl(std::shared_ptr<backupwrapper>) override
    {
        return std::make_shared<IdleBackup>();
    }
};

// The application object as far as its windows need it: set up, not paused,
// past its start-up, with the models, backup and window manager made.
inline YelvoWorld *windowWorld(const std::shared_ptr<appservices::Factory> &factory)
{
    YWSettings *s = YWSettings::instance();
    s->setupCompleted();
    s->setPaused(false);
    s->setStartupMode(StartupMode::Done);
    auto *world = new YelvoWorld(nullptr, factory);
    world->setup_errorhub();
    world->setup_ynote();
    world->setup_models();
    world->setup_backup();
    world->setup_window_manager();
    return world;
}

} // namespace testapp
