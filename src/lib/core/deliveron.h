#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <utility>

// Runs fn on the thread of context, through that thread's event loop, unless
// context has been destroyed by then: a call made after context is gone, or
// still queued when it goes, is dropped. Safe from any thread, as long as
// context is not destroyed while deliverOn itself runs (hold a QPointer and
// pass its value).
//
//     deliverOn(requester, [=] { requester->tokenArrived(token); });
template <typename Fn>
bool deliverOn(QObject *context, Fn &&fn)
{
    if (!context)
        return false;
    // Posted as a meta-call event to context: Qt discards the events of an
    // object that is destroyed before they are delivered.
    return QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

template <typename Fn>
bool deliverOn(const QPointer<QObject> &context, Fn &&fn)
{
    return deliverOn(context.data(), std::forward<Fn>(fn));
}
