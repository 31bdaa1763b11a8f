#pragma once

// A blocked sync operation as the name-repair list shows it, next to the
// transforms.

#include <QMetaType>
#include <QString>

#include <memory>

namespace transforms {

struct blockerror
{
    int id = 0;
    int type = 0;    // the block's type when it is 1 to 10, else 0
    int blockId = 0; // the low 32 bits of the block's database id
    QString path;
    qint64 lastAttempt = 0;
    QString message;
};
using blockerror_ptr = std::shared_ptr<blockerror>;

// A record with the next id of transforms::next_id.
blockerror_ptr make_blockerror(int type, qint64 blockId, qint64 lastAttempt, const QString &path,
                               const QString &message);

} // namespace transforms

Q_DECLARE_METATYPE(transforms::blockerror_ptr)
