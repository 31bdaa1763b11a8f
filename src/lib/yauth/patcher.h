#pragma once

#include "yautherror.h"

#include <QObject>

#include <functional>
#include <memory>

namespace yauth {

// The process-wide delay, in whole seconds, before the pending retry of a
// sign-in repair step: 10 at start, doubled after every failure, at most 300.
// The sign-in repair dialog counts down from it.
int patch_retry_delay_s();
// The delay of the retry scheduled last (the value before its doubling); 0 before any.
int pending_patch_retry_delay_s();
void reset_patch_retry_delay();
// Another repair that retries on a schedule of its own (the migration of a
// legacy token) names the wait before its next attempt.
void set_pending_patch_retry_delay_s(int seconds);

// Repairs the credentials of an older installation in two steps, registering
// the device and then creating the token. A failed step is reported through
// patch_error and run again after the retry delay; success is reported through
// patch_error with a successful result.
class patcher : public QObject
{
    Q_OBJECT

public:
    using step_done = std::function<void(std::shared_ptr<yauth::error>)>;
    using step = std::function<void(step_done)>;

    static constexpr int first_delay_s = 10;
    static constexpr int max_delay_s = 300;

    patcher(step register_device, step create_token, QObject *parent = nullptr);

    void start();

signals:
    void patch_error(std::shared_ptr<yauth::error> error);

private:
    void run_register();
    void run_create();
    // Runs one step; a failure is logged with the text, reported and retried later.
    void run_step(const step &work, const char *failure, void (patcher::*again)(),
                  std::function<void(std::shared_ptr<yauth::error>)> next);
    void retry_later(void (patcher::*again)());

    step m_register;
    step m_create;
};

} // namespace yauth
