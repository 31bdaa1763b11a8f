#include "remotemapping.h"

namespace transforms {

Error map_remote(const YSync::syncdata &sync, const transform_ptr &remote, transform_ptr *local)
{
    local->reset();
    if (!remote)
        return Error(Error::InvalidRequest, QStringLiteral("No transform"));
    QString source;
    QString target;
    Error err = sync.mapRemotePath(remote->source(), &source);
    if (!err.isError())
        err = sync.mapRemotePath(remote->target(), &target);
    if (err.isError())
        return err;
    *local = std::make_shared<transform>(source, target, remote->action());
    return Error();
}

} // namespace transforms
