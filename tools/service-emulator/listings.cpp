// The file service's listings and its user record.

#include "emulator_p.h"

#include <QBuffer>
#include <QImage>
#include <QUuid>

namespace yemu {

// Works from the outside in: token, ownership of the path, method and lock are checked before the
// state's mutex is taken, and only then is the mode of the query matched. Each refusal ends the
// call, so a later step can rely on those before it. A path of one name is the account root.
void Emulator::Private::yfs(Call &c)
{
    if (bearer(c).isEmpty())
        return;
    const QStringList names = c.names.mid(1);
    if (!ownPath(c, names))
        return;
    const bool post = c.req.method == "POST";
    if (!post && c.req.method != "GET")
        return xmlError(c, 405, QStringLiteral("Method not allowed"));
    // The user record stays readable under a lock: it is how a client
    // learns of the lock and of its lifting.
    const bool userRecordRead = !post && names.size() == 1 && c.query.isEmpty();
    if (!userRecordRead && lockRefuses(c, post))
        return;
    // Held until this method returns, so the handlers called below use the store under it and must
    // not lock it again: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (post)
        return yfsPost(c, names);
    const QString mode = c.query.queryItemValue(QStringLiteral("mode"));
    const QString path = joinPath(names);
    // Answered before the node is looked up, so unfinished uploads can be listed even where
    // nothing is stored yet.
    if (mode == QLatin1String("ic"))
        return sendXml(c, 200, xml::incompleteFiles(store.uploadsBelow(c.user, path)));
    if (names.size() == 1) {
        if (c.query.hasQueryItem(QStringLiteral("search")))
            return search(c);
        if (!mode.isEmpty())
            return xmlError(c, 400, QStringLiteral("Mode not supported on the account root"));
        return sendXml(c, 200, userRecord(c.user));
    }
    if (serviceArea(c, names, mode))
        return;
    // A member reaches a share through the member's own sync area.
    std::optional<Share> share;
    // The resolved path can differ from the requested one when the names lead into a share, and
    // share is then set. From here on the store is asked with resolved, while path serves the
    // error message.
    const QString resolved = joinPath(store.resolve(c.user, names, &share));
    const auto node = store.node(resolved);
    if (!node)
        return xmlError(c, 404, QStringLiteral("Not found: %1").arg(path));
    if (mode == QLatin1String("bin"))
        return download(c, *node);
    if (mode == QLatin1String("thumb"))
        return thumbnail(c, *node);
    if (mode == QLatin1String("list") || mode.startsWith(QLatin1String("liststream"))) {
        if (node->kind == NodeKind::File)
            return xmlError(c, 400, QStringLiteral("Not a folder"));
        // Inside a share no grafts are added; elsewhere the shares below this folder are. Only the
        // exact "list" asks for the full form, so "liststream" and whatever starts with it get the
        // other.
        return listing(c, *node, mode == QLatin1String("list"),
                       share ? xml::Grafts() : sharesBelow(store, c.user, resolved));
    }
    if (mode == QLatin1String("changelog")) {
        if (qs(c.req.get_header_value("x-yftp-version")) != QLatin1String("2.4"))
            return xmlError(c, 400, QStringLiteral("The changelog needs x-yftp-version 2.4"));
        if (node->kind == NodeKind::File)
            return xmlError(c, 400, QStringLiteral("Not a folder"));
        const Node root = *node;
        // The lambda owns a copy of the node, since the body may be made after this method and its
        // locals are gone.
        return sendFromState(c, store.snapshot(), [root](Store &state, const BodyOut &out) {
            int files = 0;
            return xml::changelog(state, root, out, &files);
        });
    }
    if (mode == QLatin1String("enableShare") || mode == QLatin1String("disableShare")) {
        // A file's public link: made once and kept until the share ends.
        if (node->kind != NodeKind::File || node->deleted)
            return xmlError(c, 400, QStringLiteral("Only a stored file can be shared"));
        QString link = store.publicLink(resolved);
        // An existing link is kept, so enabling twice gives the same one; enabling after disabling
        // makes a new one.
        if (mode == QLatin1String("enableShare") && link.isEmpty())
            link = QStringLiteral("/share/") + QUuid::createUuid().toString(QUuid::Id128).left(16);
        if (mode == QLatin1String("disableShare"))
            link.clear();
        if (!store.setPublicLink(resolved, link))
            return xmlError(c, 500, QStringLiteral("The share could not be stored"));
        // The node was read before the link changed, so a copy is given the new link for the
        // answer.
        Node shared = *node;
        shared.publicSharePath = link;
        return sendXml(c, 200, xml::entry(store, shared, false, memberView(c.user, share)));
    }
    if (!mode.isEmpty() && mode != QLatin1String("revisions") && mode != QLatin1String("meta"))
        return xmlError(c, 400, QStringLiteral("Unknown mode"));
    // No mode, "revisions" and "meta" share this answer.
    Node shown = *node;
    shown.publicSharePath = store.publicLink(resolved);
    sendXml(c, 200, xml::entry(store, shown, true, memberView(c.user, share),
                               share ? QVector<Node>() : sharesPlacedIn(store, c.user, resolved)));
}

// A tree's listing, streamed from a snapshot of the state taken now (the
// caller holds the state's lock): its totals, sent ahead in the headers,
// and its rows are of one moment, while other requests go on meanwhile.
void Emulator::Private::listing(Call &c, const Node &root, bool full, const xml::Grafts &grafts)
{
    std::shared_ptr<Store> view = store.snapshot();
    // Without a snapshot the live store is read, which the caller's lock allows.
    Store &from = view ? *view : store;
    int files = 0, folders = 0;
    if (full)
        xml::modeListTotals(from, root, grafts, &files, &folders);
    else
        xml::modeListStreamTotals(from, root, grafts, &files, &folders);
    c.res.set_header("path_list_total_files", std::to_string(files));
    c.res.set_header("path_list_total_folders", std::to_string(folders));
    // root and grafts are captured by value because they refer to the caller's objects, which may
    // be gone while the body is sent. The counts made here are dropped, as the headers already
    // carry the totals.
    sendFromState(c, view, [root, full, grafts](Store &state, const BodyOut &out) {
        int listedFiles = 0, listedFolders = 0;
        return full ? xml::modeList(state, root, grafts, out, &listedFiles, &listedFolders)
                    : xml::modeListStream(state, root, grafts, out, &listedFiles, &listedFolders);
    });
}

void Emulator::Private::sendFromState(Call &c, const std::shared_ptr<Store> &view, const StateAnswer &make)
{
    // Only the live store is left, readable just while the caller holds the lock, so the whole
    // body is made before returning.
    if (!view) {
        QByteArray body;
        make(store, [&body](const char *data, qint64 size) {
            body.append(data, int(size));
            return true;
        });
        return sendXml(c, 200, body);
    }
    // The captured view keeps the snapshot alive until the last piece is made.
    stream(c, 200, "application/xml", [view, make](const BodyOut &out) { return make(*view, out); });
}

// The account's files whose names hold the text, a page of them.
void Emulator::Private::search(Call &c)
{
    const QString text = c.query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
    bool firstOk = true, maxOk = true;
    const QString firstText = c.query.queryItemValue(QStringLiteral("first"));
    const QString maxText = c.query.queryItemValue(QStringLiteral("max"));
    const int first = firstText.isEmpty() ? 0 : firstText.toInt(&firstOk);
    const int max = maxText.isEmpty() ? 100 : maxText.toInt(&maxOk);
    if (!firstOk || !maxOk || first < 0 || max < 0)
        return xmlError(c, 400, QStringLiteral("Bad page"));
    // Without parameters the page starts at 0 and holds up to 100 files; "max=5000" is cut to
    // 1000, and "max=ten" or a negative number has been refused above.
    sendXml(c, 200, xml::searchResults(text, store.searchFiles(c.user, text, first, qMin(max, 1000))));
}

// A small ("ts=WS") or larger ("ts=WL") JPEG of a stored image: of its
// current revision, or of the one a "revision" number names.
void Emulator::Private::thumbnail(Call &c, const Node &node)
{
    const Revision *rev = node.kind == NodeKind::File ? node.current() : nullptr;
    if (!rev)
        return xmlError(c, 404, QStringLiteral("No thumbnail: not a file"));
    const QString wanted = c.query.queryItemValue(QStringLiteral("revision"));
    if (!wanted.isEmpty()) {
        rev = nullptr;
        for (const Revision &r : node.revisions) {
            // Compared as text, so "07" does not find revision 7.
            if (QString::number(r.number) == wanted)
                rev = &r;
        }
        if (!rev)
            return xmlError(c, 404, QStringLiteral("No such revision"));
    }
    const QString ts = c.query.queryItemValue(QStringLiteral("ts"));
    // Any other "ts", or none, gives the small size.
    const int edge = ts == QLatin1String("WL") ? 256 : 64;
    QImage image;
    if (!image.load(store.blobPath(rev->md5)))
        return xmlError(c, 404, QStringLiteral("No thumbnail: not an image"));
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    // Fits the image into a square of edge pixels and keeps its shape: 1024 by 512 with "WL"
    // becomes 256 by 128. Smaller images are enlarged as well.
    image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&out, "JPG");
    send(c, 200, jpeg, "image/jpeg");
}

QByteArray Emulator::Private::userRecord(const QString &user)
{
    const auto account = store.account(user);
    const QVector<Node> devices = store.children(joinPath({user}), false);
    QVector<QVector<Node>> mountpoints;
    // One list is added per device, even an empty one, so that mountpoints[i] belongs to
    // devices[i].
    for (const Node &d : devices)
        mountpoints << store.children(d.path, true);
    return xml::user(*account, store.usage(user), devices, mountpoints);
}

} // namespace yemu
