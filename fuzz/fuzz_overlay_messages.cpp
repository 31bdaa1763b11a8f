// What the file-manager extension reads from the client: a packet stream of
// root lists, path answers and anything else, fed into the extension's link
// object as the client's connection feeds it. Questions of the four overlays
// wait for some of the answered paths (the first byte picks which), so that
// answers meet the table of waiting questions.
//
// Must hold: an answer for a waiting path ends every question for it, each
// with the overlay the answer maps to; nothing stays waiting once the rest
// is ended; the root map holds each root of the last list under its own kind
// and never counts an excluded root as inside itself.

#include "quiet.h"
#include "areamap.h"
#include "filesocket.h"
#include "shellnet.h"
#include "ventilator.h"

#include <QCoreApplication>
#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace shellext;

namespace {

QCoreApplication *app()
{
    static int argc = 1;
    static char name[] = "fuzz_overlay_messages";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *a = new QCoreApplication(argc, argv);
    return a;
}

void checkRoots(const net::RootList &list)
{
    const YAreaMap *map = YAreaMap::instance();
    QHash<QString, AreaKind> last;
    for (const net::RootEntry &root : list.roots)
        last.insert(root.path, area_kind_of(root.type));
    if (map->root_count() != last.size())
        std::abort();
    for (auto it = last.cbegin(); it != last.cend(); ++it) {
        if (map->root_kind(it.key()) != it.value())
            std::abort();
        if (it.value() == ExcludedArea && map->is_inside_excluded(it.key()) && !map->is_in_sync(it.key())) {
            // Inside an excluded root means strictly below one.
            bool below = false;
            for (auto other = last.cbegin(); other != last.cend(); ++other) {
                if (other.value() == ExcludedArea && other.key() != it.key()
                    && it.key().startsWith(other.key()))
                    below = true;
            }
            if (!below)
                std::abort();
        }
        const bool unmatched = it.key().isEmpty() || it.key().contains(QLatin1Char('*'));
        if (it.value() == BackupArea && !unmatched && !map->is_in_backup(it.key()))
            std::abort();
        if (it.value() == SyncArea && !unmatched && !map->is_in_sync(it.key()))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    app();
    const quint8 pick = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QList<QString> asked;
    std::unique_ptr<YVentilator> link = YVentilator::detached([&](const QString &path, net::QueryType) {
        asked.append(path);
        return net::Error();
    });
    YAreaMap::instance()->update_roots({}, QString());

    QList<RequestPtr> all;
    Filesocket::PacketCutter cutter;
    int index = 0;
    cutter.feed(bytes, [&](QByteArray &payload) {
        net::Error err;
        const net::Message m = net::Message::decode(payload, &err);
        if (m.kind == net::Message::Response && (pick >> (index++ % 8)) & 1) {
            // Questions of all four overlays wait for this path.
            const QString path = m.pathQueryResponse().path;
            QList<RequestPtr> waiting;
            const int sentBefore = asked.size();
            for (int type = 1; type <= 4; ++type) {
                auto r = std::make_shared<YTcpRequest>();
                r->connectorType = type;
                r->path = path;
                r->sync = type % 2;
                link->submit(r);
                waiting.append(r);
                all.append(r);
            }
            link->dispatch(m);
            const int state = overlay_state_from_wire(m.pathQueryResponse().state);
            // Answered by the client, or from the answer of a moment ago.
            const bool sent = asked.size() > sentBefore;
            for (const RequestPtr &r : qAsConst(waiting)) {
                if (!r->done || r->member != (r->connectorType == int(r->state)) || (sent && int(r->state) != state))
                    std::abort();
            }
        } else {
            link->dispatch(m);
            if (m.kind == net::Message::Roots)
                checkRoots(m.rootList());
        }
        if (link->pendingCount() < 0 || link->pendingCount() > all.size())
            std::abort();
    });
    link->process_remaining_requests();
    if (link->pendingCount() != 0)
        std::abort();
    for (const RequestPtr &r : qAsConst(all)) {
        if (!r->done)
            std::abort();
    }
    return 0;
}
