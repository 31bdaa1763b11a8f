#pragma once

// Error handlers of the upload engine. A request that fails before its
// transfer (missing at intake, checksum failed or lost) is offered to the
// handlers in the order they were registered; one may claim it, hold it and
// hand it back later for a retry or as a final failure. The engine registers
// delay_error_handler itself: it retries a file that changed while it was
// read, and a timed-out checksum, with a growing delay.
//
// Handlers are called only on the upload thread.

#include "error.h"
#include "uploaddata.h"
#include "uploadobserver.h"

#include <QMetaType>
#include <QString>

#include <memory>
#include <vector>

namespace yupl {

struct claim
{
    bool claimed = false;
    Action action = Waiting; // what the observer shows while the handler holds the request
};

// A request that a handler hands back.
struct handled_error
{
    // A retry: the uploader processes the request again.
    explicit handled_error(std::shared_ptr<uploadrequest> req) : retry(true), request(std::move(req)) {}
    // A final failure with err.
    handled_error(std::shared_ptr<uploadrequest> req, Error err)
        : error(std::move(err)), retry(false), request(std::move(req))
    {
    }

    Error error;
    bool retry = false;
    std::shared_ptr<uploadrequest> request;
};

class error_handler
{
public:
    virtual ~error_handler() = default;
    virtual claim handle(std::shared_ptr<uploadrequest> req, Error err) = 0;
    virtual std::vector<std::shared_ptr<handled_error>> take_ready() = 0;
    virtual bool abort(upload_id_t id) = 0;
    virtual int aborttag(tag_t tag) = 0;
    virtual QString name() = 0;
};

class delay_error_handler : public error_handler
{
public:
    static constexpr int MaxAttempts = 50;
    static constexpr qint64 DataChangedStepMs = 10000;
    static constexpr qint64 TimeoutStepMs = 5000;

    struct delayed
    {
        std::shared_ptr<uploadrequest> request;
        qint64 due = 0; // milliseconds since 1970
    };

    claim handle(std::shared_ptr<uploadrequest> req, Error err) override;
    std::vector<std::shared_ptr<handled_error>> take_ready() override;
    bool abort(upload_id_t id) override;
    int aborttag(tag_t tag) override;
    QString name() override { return QStringLiteral("delay_error_handler"); }

    int pending_count() const { return int(pending.size()); }

private:
    std::vector<std::shared_ptr<delayed>> pending;
    std::vector<std::shared_ptr<handled_error>> ready;
};

} // namespace yupl

Q_DECLARE_METATYPE(std::shared_ptr<yupl::error_handler>)
