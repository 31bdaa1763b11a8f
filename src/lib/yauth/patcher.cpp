/*
 * Runs two asynchronous steps in order, device registration and then token creation, and repeats a
 * failed step until it succeeds. Both outcomes leave through patch_error: a failure with its
 * error, the final success with an ok one. The retry delay is process-wide, so patchers share it,
 * and success does not lower it; only reset_patch_retry_delay does.
 */
#include "patcher.h"

#include "clock.h"

#include <QPointer>
#include <QTimer>

#include <atomic>

#include <log4cxx/logger.h>

namespace yauth {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YAUTHP");
std::atomic<int> retryDelay{patcher::first_delay_s};
std::atomic<int> pendingDelay{0};

} // namespace

int patch_retry_delay_s()
{
    return retryDelay.load();
}

int pending_patch_retry_delay_s()
{
    return pendingDelay.load();
}

void set_pending_patch_retry_delay_s(int seconds)
{
    pendingDelay.store(seconds);
}

void reset_patch_retry_delay()
{
    retryDelay.store(patcher::first_delay_s);
    pendingDelay.store(0);
}

patcher::patcher(step register_device, step create_token, QObject *parent)
    : QObject(parent), m_register(std::move(register_device)), m_create(std::move(create_token))
{
}

void patcher::start()
{
    run_register();
}

void patcher::run_register()
{
    run_step(m_register, "Error registering device : %1", &patcher::run_register, [this](std::shared_ptr<error>) {
        run_create();
    });
}

void patcher::run_create()
{
    run_step(m_create, "Error creting token : %1", &patcher::run_create, [this](std::shared_ptr<error> err) {
        LOG4CXX_INFO(logger, "created token");
        emit patch_error(err);
    });
}

void patcher::run_step(const step &work, const char *failure, void (patcher::*again)(),
                       std::function<void(std::shared_ptr<error>)> next)
{
    // A step may answer after the patcher is gone; the guarded pointer turns that into a no-op and
    // also protects next, which captures a plain this.
    QPointer<patcher> self(this);
    work([self, failure, again, next = std::move(next)](std::shared_ptr<error> err) {
        if (!self)
            return;
        if (!err)
            err = std::make_shared<error>();
        if (!err->ok()) {
            LOG4CXX_WARN(logger, QString::fromLatin1(failure).arg(err->message()).toStdString());
            emit self->patch_error(err);
            self->retry_later(again);
            return;
        }
        next(err);
    });
}

void patcher::retry_later(void (patcher::*again)())
{
    // This retry uses the current delay and the following one twice that: 4 s now means 8 s next,
    // capped at max_delay_s.
    const int delay = retryDelay.load();
    pendingDelay.store(delay);
    QTimer::singleShot(yclock::realMs(delay * 1000), this, again);
    retryDelay.store(qMin(delay * 2, max_delay_s));
}

} // namespace yauth
