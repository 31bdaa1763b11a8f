// The packets of the file-manager link: the stream is cut into payloads
// (16-byte header, length capped) and each payload is decoded as a message.

#include "quiet.h"
#include "filesocket.h"
#include "shellnet.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace shellext::net;

namespace {

// Every decoded message written again reads back the same.
void checkRoundTrip(const Message &m)
{
    Error err;
    switch (m.kind) {
    case Message::Query: {
        const PathQuery q = m.pathQuery();
        const PathQuery back = Message::decode(Writer::encodePathQuery(q.path, q.type), &err).pathQuery();
        if (err.code != 0 || back.path != q.path || back.type != q.type)
            std::abort();
        break;
    }
    case Message::CommandKind: {
        const Command c = m.command();
        const Command back = Message::decode(Writer::encodeCommand(c.command, c.path), &err).command();
        if (err.code != 0 || back.path != c.path || back.command != c.command)
            std::abort();
        break;
    }
    case Message::Roots: {
        const RootList l = m.rootList();
        const RootList back = Message::decode(Writer::encodeRootList(l.language, l.username, l.roots), &err).rootList();
        if (err.code != 0 || back.roots.size() != l.roots.size() || back.username != l.username)
            std::abort();
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks how the rest is cut into deliveries.
    const int step = 1 + data[0] % 29;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QList<QByteArray> whole;
    Filesocket::PacketCutter one;
    const bool wholeOk = one.feed(bytes, [&](QByteArray &payload) { whole.append(payload); });

    QList<QByteArray> pieces;
    Filesocket::PacketCutter cutter;
    bool piecesOk = true;
    for (int at = 0; at < bytes.size() && piecesOk; at += step) {
        piecesOk = cutter.feed(bytes.mid(at, step), [&](QByteArray &payload) { pieces.append(payload); });
        if (cutter.buffered() > Filesocket::HeaderSize + Filesocket::MaxPayload + step)
            std::abort();
    }
    // A header with a wrong magic throws away what is buffered with it, which
    // depends on the cuts; a stream without one reads the same either way.
    if (!one.discarded() && (wholeOk != piecesOk || whole != pieces))
        std::abort();
    for (const QByteArray &payload : whole) {
        if (payload.size() > Filesocket::MaxPayload)
            std::abort();
        Error err;
        const Message m = Message::decode(payload, &err);
        if ((err.code == 0) != (m.kind != Message::Nothing))
            std::abort();
        if (err.code == 0)
            checkRoundTrip(m);
    }
    return 0;
}
