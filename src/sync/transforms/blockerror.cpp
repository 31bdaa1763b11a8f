#include "blockerror.h"

#include "block.h"
#include "transform.h"

namespace transforms {

namespace {
const int kBlockErrorMetaType = qRegisterMetaType<blockerror_ptr>("transforms::blockerror_ptr");
}

blockerror_ptr make_blockerror(int type, qint64 blockId, qint64 lastAttempt, const QString &path,
                               const QString &message)
{
    auto e = std::make_shared<blockerror>();
    e->id = next_id();
    e->type = YSync::validBlockType(type);
    e->blockId = int(quint32(quint64(blockId) & 0xffffffffu));
    e->path = path;
    e->lastAttempt = lastAttempt;
    e->message = message;
    return e;
}

} // namespace transforms
