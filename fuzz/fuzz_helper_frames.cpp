// The frames of the link between the client and its setup helper: a 16-byte
// header (big-endian 64-bit payload length and kind) and the payload.

#include "quiet.h"
#include "login_ipc.h"

#include <QList>
#include <QPair>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks how the rest is cut into reads.
    const int step = 1 + data[0] % 23;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QList<QPair<qint64, QByteArray>> whole;
    const bool wholeOk = login_ipc::read_all(bytes, &whole);

    login_ipc::reader reader;
    QList<QPair<qint64, QByteArray>> pieces;
    bool piecesOk = true;
    for (int at = 0; at < bytes.size() && piecesOk; at += step) {
        piecesOk = reader.read(bytes.mid(at, step), [&](qint64 type, QByteArray payload) {
            pieces.append(qMakePair(type, payload));
        });
    }
    // Read whole or in pieces, the stream gives the same frames and the same verdict.
    if (wholeOk != piecesOk || whole != pieces)
        std::abort();
    qint64 consumed = 0;
    for (const auto &frame : whole) {
        if (frame.second.size() > login_ipc::max_payload)
            std::abort();
        consumed += login_ipc::header_size + frame.second.size();
        // Written again, a frame reads back the same.
        QList<QPair<qint64, QByteArray>> again;
        if (!login_ipc::read_all(login_ipc::frame(frame.first, frame.second),
                                 &again)
            || again.size() != 1 || again.first() != frame)
            std::abort();
    }
    if (consumed > bytes.size())
        std::abort();
    return 0;
}
