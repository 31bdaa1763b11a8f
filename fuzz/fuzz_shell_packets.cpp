// The packets of the file-manager link: the stream is cut into payloads
// (16-byte header, length capped) and each payload is decoded as a message.
// The path of every command and query goes through the check of the paths
// the link acts on, against a small tree with links leading out of the
// known folder and into it; what it takes must lie in the folder by the C
// library's real path, and what lies there must be taken.

#include "quiet.h"
#include "filesocket.h"
#include "shellnet.h"
#include "shellpaths.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <stdlib.h>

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

// <base>/sync is the known folder; <base>/Demo lies beside it.
struct Tree
{
    QTemporaryDir dir;
    QString base;
    QString sync;
    Tree()
    {
        if (!dir.isValid())
            std::abort();
        base = dir.path();
        sync = base + QStringLiteral("/sync");
        QDir().mkpath(sync + QStringLiteral("/dir"));
        QDir().mkpath(base + QStringLiteral("/Demo"));
        QFile::link(QStringLiteral("../Demo"), sync + QStringLiteral("/out"));
        QFile::link(QStringLiteral(".."), sync + QStringLiteral("/up"));
        QFile::link(QStringLiteral("../sync/dir"), base + QStringLiteral("/Demo/in"));
    }
};

std::string realPath(const std::string &path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// By the C library: absolute, no empty, "." or ".." section, and its folder,
// resolved, with its last name, is the root or lies below it.
bool reallyInside(const std::string &root, const std::string &path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == root)
        return true;
    size_t at = 1;
    while (at <= p.size()) {
        const size_t end = std::min(p.find('/', at), p.size());
        const std::string section = p.substr(at, end - at);
        if (section.empty() || section == "." || section == "..")
            return false;
        at = end + 1;
    }
    const size_t cut = p.rfind('/');
    const std::string parent = realPath(cut == 0 ? std::string("/") : p.substr(0, cut));
    const std::string realRoot = realPath(root);
    if (parent.empty() || realRoot.empty())
        return false;
    const std::string real = (parent == "/" ? std::string() : parent) + p.substr(cut);
    return real == realRoot || real.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

void checkPlace(const QString &named)
{
    static Tree tree;
    // A relative path is taken below the tree, so that the inputs reach it.
    const QString path = named.startsWith(QLatin1Char('/')) ? named : tree.base + QLatin1Char('/') + named;
    const shellpaths::Place place = shellpaths::placeIn({tree.sync}, path);
    const bool inside = reallyInside(tree.sync.toStdString(), path.toStdString());
    if ((place.root == 0) != inside)
        std::abort();
    if (inside && !reallyInside(tree.sync.toStdString(), place.path.toStdString()))
        std::abort();
    if (inside && place.path != tree.sync && !place.path.startsWith(tree.sync + QLatin1Char('/')))
        std::abort();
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
        if (m.kind == Message::CommandKind)
            checkPlace(m.command().path);
        else if (m.kind == Message::Query)
            checkPlace(m.pathQuery().path);
    }
    return 0;
}
