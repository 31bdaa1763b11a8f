#include "patcher.h"

#include "timing.h"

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
    QPointer<patcher> self(this);
    m_register([self](std::shared_ptr<error> err) {
        if (!self)
            return;
        if (err && !err->ok()) {
            LOG4CXX_WARN(logger, QStringLiteral("Error registering device : %1").arg(err->message()).toStdString());
            emit self->patch_error(err);
            self->retry_later(&patcher::run_register);
            return;
        }
        self->run_create();
    });
}

void patcher::run_create()
{
    QPointer<patcher> self(this);
    m_create([self](std::shared_ptr<error> err) {
        if (!self)
            return;
        if (err && !err->ok()) {
            LOG4CXX_WARN(logger, QStringLiteral("Error creting token : %1").arg(err->message()).toStdString());
            emit self->patch_error(err);
            self->retry_later(&patcher::run_create);
            return;
        }
        LOG4CXX_INFO(logger, "created token");
        emit self->patch_error(err ? err : std::make_shared<error>());
    });
}

void patcher::retry_later(void (patcher::*again)())
{
    const int delay = retryDelay.load();
    pendingDelay.store(delay);
    QTimer::singleShot(timing::scaled_ms(delay * 1000), this, again);
    retryDelay.store(qMin(delay * 2, max_delay_s));
}

} // namespace yauth
