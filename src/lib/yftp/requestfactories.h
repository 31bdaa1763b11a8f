#pragma once

#include "generictasks.h"

#include <utility>

// One factory per request kind. Each constructs the request without parent on
// the calling thread, starts it, and returns it to the caller, who owns it.
// A request that fails to start keeps the start error and still reports
// finished(id) through the event loop, so a connection made right after the
// call receives it.
namespace Yftp {

template <typename Task, typename... Args>
Task *makeTask(Args &&...args)
{
    Task *task = new Task(std::forward<Args>(args)..., nullptr);
    task->startAndReport();
    return task;
}

GetTask *makeGetTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});
PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});
PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QByteArray &data,
                       const QByteArray &contentType, const QStringHash &params = {});
StreamTask *makeStreamTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params = {});

} // namespace Yftp
