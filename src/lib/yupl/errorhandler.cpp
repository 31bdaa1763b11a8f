/*
 * Holds upload requests that failed because of changed data or a timeout until a delay has passed.
 * Claimed requests wait in pending, and an abort moves them to ready as cancelled failures. Both
 * kinds leave only through take_ready, so nothing comes back until it is called.
 */
#include "errorhandler.h"

#include "clock.h"

namespace yupl {

claim delay_error_handler::handle(std::shared_ptr<uploadrequest> req, Error err)
{
    // The limit is inclusive: a request with 50 attempts can still be claimed, one with 51 is
    // declined.
    if (!req || req->attempts > MaxAttempts)
        return claim();
    qint64 step = 0;
    if (err.code() == Error::DataChanged)
        step = DataChangedStepMs;
    else if (err.code() == Error::Timeout)
        step = TimeoutStepMs;
    else
        return claim();
    auto entry = std::make_shared<delayed>();
    entry->request = std::move(req);
    // Read through entry, since req was moved from above. With attempts at 3, changed data waits
    // 30 s and a timeout 15 s.
    entry->due = yclock::nowMs() + qint64(entry->request->attempts) * step;
    pending.push_back(std::move(entry));
    claim c;
    c.claimed = true;
    c.action = Waiting;
    return c;
}

std::vector<std::shared_ptr<handled_error>> delay_error_handler::take_ready()
{
    // Cancelled requests go out first, whatever their due time was.
    std::vector<std::shared_ptr<handled_error>> out = std::move(ready);
    ready.clear();
    const qint64 now = yclock::nowMs();
    for (auto it = pending.begin(); it != pending.end();) {
        if ((*it)->due < now) {
            out.push_back(std::make_shared<handled_error>((*it)->request));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

bool delay_error_handler::abort(upload_id_t id)
{
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->request->id == id) {
            ready.push_back(std::make_shared<handled_error>((*it)->request, Error(Error::Cancelled, QString())));
            pending.erase(it);
            return true;
        }
    }
    return false;
}

int delay_error_handler::aborttag(tag_t tag)
{
    int moved = 0;
    for (auto it = pending.begin(); it != pending.end();) {
        const auto &req = (*it)->request;
        if (req->data && req->data->tag == tag) {
            // req refers into the entry, so its pointer is copied here before erase drops the
            // entry.
            ready.push_back(std::make_shared<handled_error>(req, Error(Error::Cancelled, QString())));
            it = pending.erase(it);
            ++moved;
        } else {
            ++it;
        }
    }
    return moved;
}

} // namespace yupl
