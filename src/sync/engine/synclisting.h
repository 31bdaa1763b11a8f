#pragma once

// Streams the service's listing of a folder of the sync area ("mode"="list").
// The answer may still stream in after a stop has deleted the receiver: the
// parser lives with the request, and `done(receiver, listing, error)` runs
// queued on the receiver's thread only while the receiver lives.

#include "error.h"
#include "yftplists.h"
#include "yftpstub.h"

#include <QMetaObject>
#include <QPointer>

#include <memory>

template <typename Receiver, typename Done>
std::shared_ptr<Yftp::cancellable> streamSyncListing(Yftp::stub *stub, const QString &remote,
                                                     const QString &username, Receiver *receiver, Done done)
{
    auto listing = std::make_shared<Yftp::ModeListResult>();
    listing->setUserName(username);
    listing->addPathTranslation(Yftp::syncAreaPath);
    QPointer<Receiver> self(receiver);
    return stub->stream_and_process(
        remote,
        [self, listing, done](QByteArray chunk, bool last, Error err) {
            listing->read(chunk);
            if (last) {
                listing->finish();
                if (!err.isError() && listing->error().isError())
                    err = listing->error();
                if (self)
                    QMetaObject::invokeMethod(self.data(), [self, listing, done, err] {
                        if (self)
                            done(self.data(), listing, err);
                    }, Qt::QueuedConnection);
            }
            return bool(self);
        },
        {{QStringLiteral("mode"), QStringLiteral("list")}});
}
