// The three areas of the service's own device beside the sync area, as the
// browser lists them:
// - "/<user>/Yelvo/Trash": what the account deleted, in the places it was
//   deleted from. "/<user>/Yelvo/Trash/<path>" is "/<user>/<path>" as far as
//   it lies in the Trash: a deleted entry with all it holds, and the folders
//   on the way to one. Its listings, files, revisions, thumbnails and
//   changelogs are those of the stored entries, every path shown below the
//   Trash and everything in it marked deleted.
// - "/<user>/Yelvo/Photos": every image the account holds outside the Trash,
//   in one list; each file keeps its own path.
// - "/<user>/Yelvo/archive": a stored area like any backed-up folder; until
//   something is archived it is an empty folder.

#include "emulator_p.h"

#include <algorithm>

namespace yemu {

namespace {

// A folder the service shows without keeping a node for it.
Node shownFolder(const QString &path, const QString &user, const QString &name)
{
    Node folder;
    folder.path = path;
    folder.user = user;
    folder.kind = NodeKind::Folder;
    folder.name = name;
    return folder;
}

const QString kOwnDevice = QStringLiteral("Yelvo");
const QString kTrash = QStringLiteral("Trash");
const QString kPhotos = QStringLiteral("Photos");
const QString kArchive = QStringLiteral("archive");

bool isImage(const QString &name)
{
    return xml::mimeType(name).startsWith(QLatin1String("image/"));
}

// The path below the user ("/alice/PC/a" -> "/PC/a").
QString belowUser(const QString &path, const QString &user)
{
    return path.mid(user.size() + 1);
}

} // namespace

// Whether path or a folder above it is deleted.
static bool inTrash(Store &store, const QString &user, const QString &path)
{
    const QString top = joinPath({user});
    for (QString at = path; at.size() > top.size(); at = at.left(at.lastIndexOf(QLatin1Char('/')))) {
        const auto n = store.node(at);
        if (n && n->deleted)
            return true;
    }
    return false;
}

static bool holdsTrash(Store &store, const QString &path)
{
    bool found = false;
    store.forEachBelow(path, [&found](const Node &n) {
        found = n.deleted;
        return !found;
    });
    return found;
}

bool Emulator::Private::serviceArea(Call &c, const QStringList &names, const QString &mode)
{
    if (names.size() < 3 || names.at(1) != kOwnDevice)
        return false;
    const QString user = names.first();
    const QString area = names.at(2);
    if (area == kArchive && names.size() == 3 && !store.node(joinPath(names))) {
        if (!mode.isEmpty())
            xmlError(c, 404, QStringLiteral("Nothing archived"));
        else
            sendXml(c, 200, xml::folder(shownFolder(joinPath(names), user, kArchive), {}));
        return true;
    }
    if (area == kPhotos) {
        if (names.size() > 3 || !mode.isEmpty()) {
            xmlError(c, 404, QStringLiteral("Photos lists its images, each at its own path"));
            return true;
        }
        QVector<Node> images;
        QStringList deletedFolders;
        for (const Node &n : store.descendants(joinPath({user}))) {
            const QString parent = n.parentPath();
            const bool below = std::any_of(deletedFolders.cbegin(), deletedFolders.cend(), [&parent](const QString &f) {
                return parent == f || parent.startsWith(f + QLatin1Char('/'));
            });
            if (n.kind != NodeKind::File) {
                if (n.deleted)
                    deletedFolders << n.path;
                continue;
            }
            if (!n.deleted && !below && n.current() && isImage(n.name)) {
                Node shown = n;
                shown.publicSharePath = store.publicLink(n.path);
                images << shown;
            }
        }
        sendXml(c, 200, xml::folder(shownFolder(joinPath(names), user, kPhotos), images));
        return true;
    }
    if (area != kTrash)
        return false;

    // The Trash: the stored entry behind the path, shown below the Trash.
    const QString trashRoot = joinPath(names.mid(0, 3));
    const QString real = joinPath(QStringList{user} + names.mid(3));
    const xml::PathView view = [user, trashRoot](const QString &path) { return trashRoot + belowUser(path, user); };
    const bool whole = names.size() > 3 && inTrash(store, user, real);
    std::optional<Node> node;
    if (names.size() > 3) {
        node = store.node(real);
        if (!node || (!whole && (node->kind == NodeKind::File || !holdsTrash(store, real)))) {
            xmlError(c, 404, QStringLiteral("Not in the Trash: %1").arg(joinPath(names)));
            return true;
        }
    }
    if (node && node->kind == NodeKind::File) {
        if (mode == QLatin1String("bin"))
            download(c, *node);
        else if (mode == QLatin1String("thumb"))
            thumbnail(c, *node);
        else if (mode.isEmpty() || mode == QLatin1String("revisions") || mode == QLatin1String("meta")) {
            Node shown = *node;
            shown.path = view(shown.path);
            shown.deleted = true;
            sendXml(c, 200, xml::file(shown, true));
        } else
            xmlError(c, 400, QStringLiteral("Unknown mode"));
        return true;
    }
    if (mode == QLatin1String("changelog")) {
        if (qs(c.req.get_header_value("x-yftp-version")) != QLatin1String("2.4")) {
            xmlError(c, 400, QStringLiteral("The changelog needs x-yftp-version 2.4"));
            return true;
        }
        const Node root = node ? *node : shownFolder(joinPath({user}), user, user);
        sendFromState(c, store.snapshot(), [root, view, whole](Store &state, const BodyOut &out) {
            int files = 0;
            return xml::changelog(state, root, out, &files, view, true, whole);
        });
        return true;
    }
    if (!mode.isEmpty()) {
        xmlError(c, 400, QStringLiteral("The Trash is listed, not %1").arg(mode));
        return true;
    }
    // A folder of the Trash: what of it lies in the Trash.
    QVector<Node> shown;
    for (Node child : store.children(node ? real : joinPath({user}), true)) {
        const bool deleted = whole || child.deleted;
        if (!deleted && (child.kind == NodeKind::File || !holdsTrash(store, child.path)))
            continue;
        if (child.kind == NodeKind::File)
            child.publicSharePath.clear();
        child.path = view(child.path);
        child.deleted = deleted;
        shown << child;
    }
    Node head = node ? *node : shownFolder(real, user, kTrash);
    head.path = node ? view(head.path) : trashRoot;
    head.deleted = whole;
    sendXml(c, 200, xml::folder(head, shown));
    return true;
}

} // namespace yemu
