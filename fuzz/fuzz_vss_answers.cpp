// What reaches the client from the shadow-copy helper and the kernel's socket
// tables: status frames (the input split at line feeds), a socket table, and
// the work request built from paths.

#include "quiet.h"
#include "vssprotocol.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    const QList<QByteArray> frames = bytes.split('\n');
    const int state = YVss::readStatusFrames(frames);
    if (state < YVss::NoResult || state > YVss::BadAnswer)
        std::abort();
    // Frames after a word that stops reading change nothing.
    for (int i = 0; i < frames.size(); ++i) {
        if (!YVss::readStatusWord(frames.at(i)).accepted || frames.at(i).isEmpty()) {
            if (YVss::readStatusFrames(frames.mid(0, i + 1)) != state)
                std::abort();
            break;
        }
    }

    const quint16 port = size >= 2 ? quint16((data[0] << 8) | data[1]) : 0;
    for (uint uid : YVss::listenerOwners(bytes, port))
        (void)uid;

    const int half = bytes.size() / 2;
    const QString folder = QString::fromUtf8(bytes.left(half));
    const QString source = QString::fromUtf8(bytes.mid(half));
    const QByteArray body = YVss::workBody(folder, source);
    // A body always has exactly its four fields.
    if (!body.isEmpty() && body.split(YVss::Separator).size() != 4)
        std::abort();
    return 0;
}
