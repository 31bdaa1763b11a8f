// The tree operations of the file service that the sync engine sends
// ("dl", "dlDir", "rs", "mkDir", "mv", "mvDir"), and the same changes made by
// a second device of an account through the admin path. Both go through the
// same checks and the same Store methods, with the device that acts. A "dl"
// that names the file's checksum ("md5") deletes only that content: a newer
// revision is refused with 409.

#include "answers.h"
#include "clock.h"
#include "paths.h"
#include "service.h"

namespace yemu {

namespace {

// Result of one tree operation, in HTTP terms. On success status stays 200 and node holds the
// entry to answer with; on refusal why holds the text and node stays empty.
struct Outcome
{
    int status = 200;
    QString why;
    std::optional<Node> node;
    bool ok() const { return status == 200; }
};

Outcome refused(int status, const QString &why)
{
    Outcome o;
    o.status = status;
    o.why = why;
    return o;
}

} // namespace

// Gives the function that rewrites paths in an answer so a member sees a shared entry in their own
// sync area, not in the owner's. With owner "o" and user "u", /o/Yelvo/Sync/Pics/a.jpg becomes
// /u/Yelvo/Sync/Pics/a.jpg. Without a share the default PathView is returned. The strings are
// captured by value, as the function outlives this call.
xml::PathView memberView(const QString &user, const std::optional<Share> &share)
{
    if (!share)
        return xml::PathView();
    const QString ownerArea = QStringLiteral("/%1/Yelvo/Sync").arg(share->owner);
    const QString userArea = QStringLiteral("/%1/Yelvo/Sync").arg(user);
    return [ownerArea, userArea](const QString &path) {
        // The added slash keeps a sibling such as /o/Yelvo/Sync2 from matching. For the area
        // itself mid() is empty, which leaves just userArea.
        if (path == ownerArea || path.startsWith(ownerArea + QLatin1Char('/')))
            return userArea + path.mid(ownerArea.size());
        return path;
    };
}

namespace {

// names: resolved (the owner's path where it is a share). seenMd5: the
// checksum the deleting client last saw of a file; a file whose current
// revision has another one was changed meanwhile and is not deleted.
Outcome setDeleted(Store &store, const QStringList &names, bool deleted, bool folderOnly,
                   const std::optional<Share> &share, const QString &device, const QString &seenMd5 = QString())
{
    // Serves both deleting and restoring. The checks all come before the store is touched, so a
    // refusal changes nothing.
    const QString path = joinPath(names);
    const auto node = store.node(path);
    if (!node)
        return refused(404, QStringLiteral("Not found: %1").arg(path));
    if (folderOnly && node->kind != NodeKind::Folder)
        return refused(400, QStringLiteral("Not a folder"));
    // Files only, and not one that is already deleted: repeating a delete is not a conflict. An
    // empty seenMd5 skips the check, so the delete then applies to whatever revision is current.
    if (!seenMd5.isEmpty() && node->kind == NodeKind::File && !node->deleted && node->current()
        && node->current()->md5.compare(seenMd5, Qt::CaseInsensitive) != 0)
        return refused(409, QStringLiteral("Constraint violation: %1 has a newer revision").arg(path));
    // Only the root of the share is refused; entries below it go through and change the owner's
    // tree. A restore of the root is refused as well.
    if (share && share->path == path)
        return refused(403, QStringLiteral("A member leaves a shared folder; it is not deleted"));
    store.setDeleted(path, deleted, device);
    Outcome o;
    // Read again, because the copy fetched above still has the old deleted state.
    o.node = store.node(path);
    return o;
}

// Makes the folder and, through Store::makeFolders, those above it. Names are account, device,
// mount point and then folders, so four is the least. moveEntry uses this too, for the parent of
// its target.
Outcome makeFolder(Store &store, const QStringList &names, const QString &device)
{
    if (names.size() < 4)
        return refused(400, QStringLiteral("A folder lives below a mount point"));
    if (auto existing = store.node(joinPath(names)); existing && existing->kind != NodeKind::Folder)
        return refused(409, QStringLiteral("Constraint violation: %1 is not a folder").arg(existing->path));
    Outcome o;
    Node folder;
    QString why;
    // The status is picked from the wording of the store's message: "in the way" gives 409,
    // anything else 404. Rewording that message in the store would silently change the status that
    // clients get.
    if (!store.makeFolders(names.first(), names, &folder, &why, device)) {
        // A file on the way is a clash of names; a missing mount point is not there.
        return refused(why.contains(QLatin1String("in the way")) ? 409 : 404,
                       why.contains(QLatin1String("in the way")) ? QStringLiteral("Constraint violation: %1").arg(why)
                                                                 : why);
    }
    o.node = folder;
    return o;
}

// from and to: resolved; a move never leaves the account whose tree it is in.
Outcome moveEntry(Store &store, const QStringList &from, const QStringList &to, const std::optional<Share> &fromShare,
                  const QString &device)
{
    const QString path = joinPath(from);
    const QString target = joinPath(to);
    if (to.size() < 4)
        return refused(400, QStringLiteral("Invalid target: below a mount point only"));
    if (from.first() != to.first())
        return refused(403, QStringLiteral("A move stays within one account"));
    const auto node = store.node(path);
    if (!node)
        return refused(404, QStringLiteral("Not found: %1").arg(path));
    if (node->kind < NodeKind::Folder)
        return refused(400, QStringLiteral("Only files and folders move"));
    if (fromShare && fromShare->path == path)
        return refused(403, QStringLiteral("A member does not move a shared folder"));
    // A deleted entry at the target does not block the move. This check and the next come before
    // makeFolder, so that a refused move leaves no new folders behind.
    if (auto existing = store.node(target); existing && !existing->deleted)
        return refused(409, QStringLiteral("Constraint violation: target exists"));
    // Moving /u/d/m/a to /u/d/m/a/b is refused, while /u/d/m/ab is fine because of the slash. If
    // parents were made first, they would be created inside the folder being moved.
    if (target.startsWith(path + QLatin1Char('/')))
        return refused(400, QStringLiteral("A folder cannot move into itself"));
    // With five or more names the target's parent is a folder and is made when needed. With
    // exactly four the parent is the mount point itself, which is never made here and has to
    // exist.
    if (to.size() > 4) {
        const Outcome parent = makeFolder(store, to.mid(0, to.size() - 1), device);
        if (!parent.ok())
            return parent;
    } else if (!store.node(joinPath(to.mid(0, 3)))) {
        return refused(404, QStringLiteral("No such mount point"));
    }
    if (!store.move(path, target, device))
        return refused(500, QStringLiteral("Move failed"));
    Outcome o;
    o.node = store.node(target);
    return o;
}

// An outcome that is ok must carry a node, since it is dereferenced without a check.
Answer answerOf(Store &store, const Outcome &o, const xml::PathView &view)
{
    if (!o.ok())
        return Answer::fail(o.status, o.why);
    return Answer::xml(xml::entry(store, *o.node, false, view));
}

// A second device's path: "/<user>/..." as it stands, anything else below the sync area.
bool devicePath(const QString &user, const QString &text, QStringList *names, QString *why)
{
    QString path = text;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // For user "u", "docs/a.txt" becomes /u/Yelvo/Sync/docs/a.txt, five names. A path whose first
    // folder has the user's own name counts as a full path: "u/x" stays /u/x and is then refused
    // as too short.
    if (!path.startsWith(QLatin1Char('/') + user + QLatin1Char('/')))
        path = QStringLiteral("/%1/Yelvo/Sync").arg(user) + path;
    if (!splitPlainPath(path, names, why))
        return false;
    if (names->size() < 4) {
        *why = QStringLiteral("a path below a mount point is needed");
        return false;
    }
    return true;
}

} // namespace

// The base64 form wins whenever it is present; the plain one is not a fallback for a bad encoding.
// A name that fails isSafeName comes back as an empty string, not as an error.
QString requestDevice(const QByteArray &base64Name, const QByteArray &plainName)
{
    const QString decoded = base64Name.isEmpty()
                                ? QString::fromUtf8(plainName)
                                : QString::fromUtf8(QByteArray::fromBase64(base64Name.trimmed()));
    return isSafeName(decoded) ? decoded : QString();
}

// Runs the first operation found in the query, in the order delete, restore, make folder, move.
// Status 0 means that the query names none of them and nothing was changed, so the caller can try
// its other operations.
Answer treeChange(Store &store, const Request &r, const QStringList &requested)
{
    const auto flag = [&r](const char *key) {
        // Only the exact text "true" counts: "dl=1" is no delete and falls through to status 0.
        return r.query.queryItemValue(QLatin1String(key)) == QLatin1String("true");
    };
    std::optional<Share> share;
    const QStringList names = store.resolve(r.user, requested, &share);
    const xml::PathView view = memberView(r.user, share);
    if (flag("dl") || flag("dlDir"))
        return answerOf(store,
                        setDeleted(store, names, true, flag("dlDir"), share, r.device,
                                   flag("dl") ? r.query.queryItemValue(QStringLiteral("md5")) : QString()),
                        view);
    if (flag("rs"))
        return answerOf(store, setDeleted(store, names, false, false, share, r.device), view);
    if (flag("mkDir"))
        return answerOf(store, makeFolder(store, names, r.device), view);
    // mvDir wins over mv, and both move files and folders alike. FullyDecoded matters because the
    // default decoding can leave sequences such as %25 in the name.
    const QString moveTarget = r.query.hasQueryItem(QStringLiteral("mvDir"))
                                   ? r.query.queryItemValue(QStringLiteral("mvDir"), QUrl::FullyDecoded)
                                   : r.query.queryItemValue(QStringLiteral("mv"), QUrl::FullyDecoded);
    if (!moveTarget.isEmpty()) {
        QStringList target;
        QString why;
        // The user is compared before resolve, which may replace the first name with a share's
        // owner. moveEntry later compares the resolved accounts.
        if (!splitPlainPath(moveTarget, &target, &why) || target.size() < 4 || target.first() != r.user)
            return Answer::fail(400, QStringLiteral("Invalid target: %1").arg(why));
        std::optional<Share> targetShare;
        target = store.resolve(r.user, target, &targetShare);
        // The answer describes the entry at its new place, so the target's share, if there is one,
        // decides how the path is shown.
        return answerOf(store, moveEntry(store, names, target, share, r.device),
                        memberView(r.user, targetShare ? targetShare : share));
    }
    Answer none;
    none.status = 0;
    return none;
}

// Applies one change as the device named in it. On false, why holds the reason; on success the
// entry itself is not handed back.
bool applyDeviceChange(Store &store, const DeviceChange &c, QString *why)
{
    if (!store.account(c.user)) {
        *why = QStringLiteral("no such account");
        return false;
    }
    if (!isSafeName(c.device)) {
        *why = QStringLiteral("invalid device name");
        return false;
    }
    QStringList names;
    if (!devicePath(c.user, c.path, &names, why))
        return false;
    std::optional<Share> share;
    names = store.resolve(c.user, names, &share);
    Outcome o;
    if (c.op == QLatin1String("put")) {
        QString md5;
        // The content goes in first, because its checksum is what the new revision refers to.
        if (!store.putBlob(c.content, &md5)) {
            *why = QStringLiteral("cannot store the content");
            return false;
        }
        const qint64 now = yclock::nowSecs();
        Node file;
        // names is resolved, so for a shared path its first name is the owner and the revision
        // lands in the owner's tree. A modified time of 0 or less is replaced by the current time.
        if (!store.addRevision(names.first(), names, md5, c.content.size(), now, c.modified > 0 ? c.modified : now,
                               &file, why, c.device))
            return false;
        return true;
    }
    if (c.op == QLatin1String("mkdir")) {
        o = makeFolder(store, names, c.device);
    } else if (c.op == QLatin1String("rm")) {
        o = setDeleted(store, names, true, false, share, c.device);
    } else if (c.op == QLatin1String("mv")) {
        QStringList target;
        if (!devicePath(c.user, c.target, &target, why))
            return false;
        // The target's share is not asked for, as there is no XML answer whose paths would need
        // rewriting.
        o = moveEntry(store, names, store.resolve(c.user, target), share, c.device);
    } else {
        *why = QStringLiteral("unknown change %1").arg(c.op);
        return false;
    }
    if (!o.ok())
        *why = o.why;
    return o.ok();
}

} // namespace yemu
