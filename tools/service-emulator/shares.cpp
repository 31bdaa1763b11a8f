// Shared folders: the state of invitations and members, the member's view of
// a share in the member's own sync area, the share actions of the web REST
// service and the share pages of the web site.

#include "answers.h"
#include "forms.h"
#include "paths.h"
#include "service.h"

#include <QCryptographicHash>
#include <QUrl>

namespace yemu {

namespace {

const QString kYelvo = QStringLiteral("Yelvo");
const QString kSync = QStringLiteral("Sync");

// "/user/Yelvo/Sync/..." with at least one name below the sync area.
bool inSyncArea(const QStringList &names)
{
    return names.size() >= 4 && names.at(1) == kYelvo && names.at(2) == kSync;
}

QStringList namesOf(const QString &path)
{
    // A path that splitPlainPath refuses gives just the names ahead of the bad one, and one
    // without a leading "/" gives none. Callers that replace the first name check for an empty
    // list.
    QStringList names;
    splitPlainPath(path, &names);
    return names;
}

bool within(const QString &path, const QString &folder)
{
    // The added slash keeps "/a/Pics2" from counting as inside "/a/Pics".
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// A path of the owner's tree inside a share, as a member sees it: the share
// has the same place in the member's sync area.
QString seenBy(const QString &path, const QString &member)
{
    QStringList names = namesOf(path);
    if (names.isEmpty())
        return QString();
    names[0] = member;
    return joinPath(names);
}

} // namespace

QString Share::pathFor(const QString &user) const
{
    // Only the first name changes: "/owner/Yelvo/Sync/Pics" becomes "/member/Yelvo/Sync/Pics". For
    // the owner the path comes out as it is stored.
    QStringList names = namesOf(path);
    if (names.isEmpty())
        return QString();
    names[0] = user;
    return joinPath(names);
}

// ----- state -----

QVector<PushEvent> Store::memberEvents(const PushEvent &ownerEvent, const Node &node, const QString &to)
{
    QVector<PushEvent> out;
    // For a move, the node must still carry its old path, while the shares table already holds the
    // new ones.
    const QString from = node.path;
    const bool move = !to.isEmpty();
    const bool file = node.kind == NodeKind::File;
    for (const auto &r : m_db.query(QStringLiteral("SELECT uuid, path FROM shares WHERE owner=?"), {node.user})) {
        const QString sharePath = r[1].toString();
        // A move has moved the shares it carried already: where such a share was before.
        const bool carried = move && within(sharePath, to);
        // When "/o/Yelvo/Sync/A" moved to "/o/Yelvo/Sync/B", a share now at ".../B/Pics" keeps the
        // rest "/Pics" and so was at ".../A/Pics" before.
        const QString shareBefore = carried ? from + sharePath.mid(to.size()) : sharePath;
        // The start is compared with the old place of the share and the target with the present
        // one. If the shared folder itself moved, both tests hold and the event stays a move with
        // both paths.
        const bool fromIn = within(from, shareBefore);
        const bool toIn = move && within(to, sharePath);
        if (!fromIn && !toIn && !carried)
            continue;
        const auto s = share(r[0].toString());
        // People who are only invited have no place for the share yet and get no event.
        if (!s || s->members.isEmpty())
            continue;
        PushEvent e = ownerEvent;
        QString eventFrom = from, eventTo = to;
        if (carried && !fromIn) {
            // A folder holding the share moved: for the members, the share itself moved.
            const auto folder = this->node(sharePath);
            if (!folder)
                continue;
            // The event names the shared folder in place of the moved one, which lies above the
            // share and is unknown to the members.
            e.subtype = QStringLiteral("MOVE_DIR");
            e.data.insert(QStringLiteral("uuid"), folder->uuid);
            e.data.insert(QStringLiteral("fileuuid"), folder->uuid);
            eventFrom = shareBefore;
            eventTo = sharePath;
        } else if (move && fromIn && !toIn) {
            // Moved out of the share: for the members the item is gone, and where it went is not
            // told.
            e.subtype = file ? QStringLiteral("DELETE") : QStringLiteral("DELETE_DIR");
            eventTo.clear();
        } else if (move && !fromIn && toIn) {
            // Moved into the share: FROM carries the new place, since the old one lies outside
            // what the members see.
            e.subtype = file ? QStringLiteral("NEW_UPLOAD") : QStringLiteral("CREATE_DIR");
            eventFrom = to;
            eventTo.clear();
        }
        for (const QString &member : s->members) {
            PushEvent forMember = e;
            forMember.user = member;
            forMember.data.insert(QStringLiteral("FROM"), seenBy(eventFrom, member));
            // The copy may still hold the owner's target, which has to go when the members are
            // told of no move.
            if (eventTo.isEmpty())
                forMember.data.remove(QStringLiteral("TO"));
            else
                forMember.data.insert(QStringLiteral("TO"), seenBy(eventTo, member));
            out.push_back(forMember);
        }
    }
    return out;
}

QVector<Share> Store::invitations(const QString &user)
{
    QVector<Share> out;
    // An invitation whose share can no longer be loaded is left out.
    for (const auto &r : m_db.query(QStringLiteral("SELECT DISTINCT uuid FROM share_invites WHERE user=?"), {user})) {
        if (auto s = share(r[0].toString()))
            out.push_back(*s);
    }
    return out;
}

std::optional<Share> Store::shareAround(const QString &owner, const QString &path)
{
    for (const auto &r : m_db.query(QStringLiteral("SELECT uuid, path FROM shares WHERE owner=?"), {owner})) {
        const QString p = r[1].toString();
        // Finds a share at the path, above it or below it. For "/o/Yelvo/Sync/A/B" a share on
        // ".../A", on ".../A/B" or on ".../A/B/C" counts, which is how initFolderShare keeps
        // shares from nesting.
        if (p == path || path.startsWith(p + QLatin1Char('/')) || p.startsWith(path + QLatin1Char('/')))
            return share(r[0].toString());
    }
    return std::nullopt;
}

// Here and in acceptInvitation, why is written without a check, so it must not be null; addMember
// allows a null one by passing a text of its own.
bool Store::inviteMember(const QString &uuid, const QString &user, const QString &device, QString *why)
{
    const auto s = share(uuid);
    if (!s) {
        *why = QStringLiteral("No such share");
        return false;
    }
    if (!account(user)) {
        *why = QStringLiteral("No such account");
        return false;
    }
    // Also keeps a second invitation row from being written for the same user, and the owner from
    // becoming a member of the own share.
    if (user == s->owner || s->members.contains(user) || s->invited.contains(user)) {
        *why = QStringLiteral("Already in the share");
        return false;
    }
    m_db.query(QStringLiteral("INSERT INTO share_invites(uuid,user) VALUES(?,?)"), {uuid, user});
    changed(QStringLiteral("invite"), s->owner, s->path, user, device);
    return true;
}

bool Store::acceptInvitation(const QString &uuid, const QString &user, const QString &device, QString *why)
{
    const auto s = share(uuid);
    if (!s || !s->invited.contains(user)) {
        *why = QStringLiteral("No such invitation");
        return false;
    }
    // The share takes a place in the member's sync area; something of the
    // member's own there would be hidden by it.
    if (auto own = node(s->pathFor(user)); own && !own->deleted) {
        *why = QStringLiteral("Constraint violation: %1 exists").arg(own->path);
        return false;
    }
    const QStringList place = namesOf(s->pathFor(user));
    std::optional<Share> around;
    // Run for its third argument only: around is set if the place lies in a share the user already
    // belongs to. The share being accepted cannot turn up, as the user is not a member of it yet.
    resolve(user, place, &around);
    if (around) {
        *why = QStringLiteral("Constraint violation: inside the share %1").arg(around->uuid);
        return false;
    }
    // The invitation turns into a membership, so the user is not listed as both.
    m_db.query(QStringLiteral("DELETE FROM share_invites WHERE uuid=? AND user=?"), {uuid, user});
    m_db.query(QStringLiteral("INSERT INTO share_members(uuid,user) VALUES(?,?)"), {uuid, user});
    changed(QStringLiteral("accept"), s->owner, s->path, user, device);
    // Read again, because s was loaded before the new row: the members now include the user, who
    // is told along with the owner and the others.
    if (auto after = share(uuid))
        announceShare(QStringLiteral("ACCEPT_SHARE_FOLDER_INVITE"), *after, QStringList{after->owner} + after->members,
                      QString(), device);
    return true;
}

bool Store::addMember(const QString &uuid, const QString &user, const QString &device, QString *why)
{
    QString reason;
    // The second step runs only if the first went well, so reason holds the message of the step
    // that failed.
    const bool ok = inviteMember(uuid, user, device, &reason) && acceptInvitation(uuid, user, device, &reason);
    if (!ok && why)
        *why = reason;
    return ok;
}

bool Store::leaveShare(const QString &uuid, const QString &user, const QString &device)
{
    m_db.query(QStringLiteral("DELETE FROM share_members WHERE uuid=? AND user=?"), {uuid, user});
    // Asks about the DELETE just above, so no other statement may come between them. No removed
    // row means that the user was not a member, and nothing is announced.
    if (m_db.changes() < 1)
        return false;
    const auto s = share(uuid);
    changed(QStringLiteral("leave"), s ? s->owner : QString(), s ? s->path : QString(), user, device);
    // The share was loaded after the removal and no longer lists the user, who is therefore added
    // by hand to still hear of it.
    if (s)
        announceShare(QStringLiteral("LEAVE_SHARE_FOLDER"), *s, QStringList{s->owner, user} + s->members, user, device);
    return true;
}

// Translates a path of the user's own tree into the place where the data lies. Below a share of
// someone else the owner's path comes back and found is set; in all other cases the names return
// unchanged and found is empty.
QStringList Store::resolve(const QString &user, const QStringList &names, std::optional<Share> *found)
{
    if (found)
        found->reset();
    if (names.value(0) != user || !inSyncArea(names))
        return names;
    const auto rows = m_db.query(QStringLiteral("SELECT s.uuid, s.owner, s.path FROM shares s JOIN share_members m"
                                                " ON m.uuid=s.uuid WHERE m.user=? AND s.owner<>?"),
                                 {user, user});
    for (const auto &r : rows) {
        const QStringList shared = namesOf(r[2].toString());
        // A share with more names than the path lies deeper than it and cannot contain it.
        if (!inSyncArea(shared) || shared.size() > names.size())
            continue;
        // The first three names need no comparison: the user differs by design and the sync area
        // was checked on both sides. For "/m/Yelvo/Sync/Pics/a.jpg" and a share on
        // "/o/Yelvo/Sync/Pics" this compares "Pics" with "Pics", and the result is
        // "/o/Yelvo/Sync/Pics/a.jpg".
        if (names.mid(3, shared.size() - 3) != shared.mid(3))
            continue;
        if (found)
            *found = share(r[0].toString());
        QStringList resolved = names;
        resolved[0] = r[1].toString();
        return resolved;
    }
    return names;
}

void Store::setClientDisabled(const QString &user, bool disabled)
{
    // Kept in a set of the object; nothing is written to the database here.
    if (disabled)
        m_disabledClients.insert(user);
    else
        m_disabledClients.remove(user);
}

xml::Grafts sharesBelow(Store &store, const QString &user, const QString &root)
{
    xml::Grafts grafts;
    for (const Share &s : store.shares(user)) {
        if (s.owner == user)
            continue;
        const QString place = s.pathFor(user);
        // The slash leaves out a share placed exactly at root and takes in those at any depth
        // below it.
        if (!place.startsWith(root + QLatin1Char('/')))
            continue;
        if (const auto folder = store.node(s.path); folder && !folder->deleted)
            grafts.insert(place.left(place.lastIndexOf(QLatin1Char('/'))), *folder);
    }
    return grafts;
}

QVector<Node> sharesPlacedIn(Store &store, const QString &user, const QString &folder)
{
    QVector<Node> placed;
    for (const Share &s : store.shares(user)) {
        if (s.owner == user)
            continue;
        const QString place = s.pathFor(user);
        // Only direct children count: "/m/Yelvo/Sync/A/Pics" is found for "/m/Yelvo/Sync/A", but
        // not for "/m/Yelvo/Sync".
        if (place.left(place.lastIndexOf(QLatin1Char('/'))) != folder)
            continue;
        if (auto shared = store.node(s.path); shared && !shared->deleted) {
            // Unlike sharesBelow, this gives the node its path in the user's tree, so it can stand
            // among the user's own folders.
            shared->path = place;
            placed << *shared;
        }
    }
    return placed;
}

// ----- the web REST actions -----

Answer shareAction(Store &store, const Request &r, const QString &action)
{
    // Answered ahead of the method check, so a GET can list the shares; the other actions change
    // something and need a POST.
    if (action == QLatin1String("listFolderShares"))
        return Answer::xml(xml::sharedFolders(store.shares(r.user)));
    if (r.method != QLatin1String("POST"))
        return Answer::fail(405, QStringLiteral("Method not allowed"));
    const QUrlQuery form = formOf(r.body);
    if (action == QLatin1String("initFolderShare")) {
        const QString path = formValue(form, "path");
        QStringList names;
        QString why;
        if (!splitPlainPath(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path, &names, &why))
            return Answer::fail(400, QStringLiteral("Invalid path: %1").arg(why));
        // A path of the account, or one below its sync area.
        if (names.value(0) != r.user)
            names = QStringList{r.user, kYelvo, kSync} + names;
        if (!inSyncArea(names))
            return Answer::fail(400, QStringLiteral("Only folders of the sync area are shared"));
        std::optional<Share> within;
        // within is set when the folder lies in a share of someone else, which is refused next.
        // Otherwise the names come back unchanged, so from here on the path is in the user's own
        // tree.
        names = store.resolve(r.user, names, &within);
        if (within)
            return Answer::fail(403, QStringLiteral("A folder of someone else's share cannot be shared"));
        const auto node = store.node(joinPath(names));
        if (!node || node->kind != NodeKind::Folder || node->deleted)
            return Answer::fail(404, QStringLiteral("com.yelvo.yfs.NoSuchPathException: %1").arg(joinPath(names)));
        if (const auto around = store.shareAround(r.user, node->path)) {
            // Asking again for a folder that is shared already gives the existing share with its
            // edit page and creates no second one.
            if (around->path == node->path)
                return Answer::xml(xml::shareStarted(*around, r.base, r.base + QStringLiteral("/share/edit?uuid=")
                                                                           + around->uuid));
            return Answer::fail(409, QStringLiteral("Constraint violation: shares do not nest"));
        }
        const Share share = store.createShare(r.user, node->path, r.device);
        return Answer::xml(xml::shareStarted(share, r.base, r.base + QStringLiteral("/share/newFolderShare?uuid=")
                                                                + share.uuid));
    }
    if (action == QLatin1String("unshareFolderShare") || action == QLatin1String("leaveFolderShare")) {
        // These two actions need a web token in the query besides the sign-in, and it must belong
        // to the same user.
        const auto web = store.token(QStringLiteral("ott"), r.query.queryItemValue(QStringLiteral("authToken"),
                                                                                  QUrl::FullyDecoded));
        if (!web || web->user != r.user)
            return Answer::fail(401, QStringLiteral("Invalid web token"));
        // Loaded before the change and kept, because the answers below describe the share after it
        // was dissolved or left.
        const auto share = store.share(formValue(form, "uuid"));
        // A share the user has no part in does not exist for the user.
        if (!share || (share->owner != r.user && !share->members.contains(r.user)))
            return Answer::fail(404, QStringLiteral("No such share"));
        if (action == QLatin1String("unshareFolderShare")) {
            if (share->owner != r.user)
                return Answer::fail(403, QStringLiteral("Only the owner dissolves a share"));
            store.removeShare(share->uuid, r.device);
            return Answer::xml(xml::sharedFolder(*share, QStringLiteral("delete"), QStringLiteral("SUCCESS")));
        }
        // The owner passes the test above but has no member row, so an owner who tries to leave
        // gets this 404.
        if (!store.leaveShare(share->uuid, r.user, r.device))
            return Answer::fail(404, QStringLiteral("Not a member"));
        return Answer::xml(xml::sharedFolder(*share, QStringLiteral("leave"), QStringLiteral("SUCCESS")));
    }
    return Answer::fail(404, QStringLiteral("No such action"));
}

// ----- the share pages -----

namespace {

const char kSessionCookie[] = "yemu-web";
// The device name under which changes made on the pages are recorded.
const QString kWebDevice = QStringLiteral("web");

QString cookieValue(const QByteArray &header, const char *name)
{
    for (const QByteArray &part : header.split(';')) {
        const QByteArray item = part.trimmed();
        // The "=" belongs to the comparison, so a cookie whose name merely starts the same way
        // does not match. The first match wins.
        if (item.startsWith(QByteArray(name) + '='))
            return QString::fromLatin1(item.mid(int(qstrlen(name)) + 1));
    }
    return QString();
}

// The value the page's forms carry, so that another site cannot post them
// with the session cookie alone.
QString formCheck(const QString &session)
{
    // Derived from the session, so nothing has to be stored to compare it later, and the page
    // shows a hash instead of the session token. The first 32 of the 64 hex digits are used.
    return QString::fromLatin1(
        QCryptographicHash::hash("form:" + session.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString e(const QString &text) { return text.toHtmlEscaped(); }

// The title is escaped here, but the body is inserted as markup, so callers must escape any text
// they put into it. Both are filled in by one arg call, so a "%1" inside a title is not replaced
// again.
QString page(const QString &title, const QString &body)
{
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head><body>\n"
                          "<h1>%1</h1>\n%2</body></html>\n")
        .arg(e(title), body);
}

// fields is markup and goes in unescaped, the other texts are escaped. The form names no target,
// so the browser posts it back to the page's own address with the uuid still in the query.
QString form(const QString &action, const QString &check, const QString &fields, const QString &button)
{
    return QStringLiteral("<form method=\"post\"><input type=\"hidden\" name=\"action\" value=\"%1\">"
                          "<input type=\"hidden\" name=\"check\" value=\"%2\">%3<button type=\"submit\">%4</button>"
                          "</form>\n")
        .arg(e(action), e(check), fields, e(button));
}

// Carries no check value, as there is no session yet to derive it from. message is markup.
QString signInPage(const QString &message)
{
    return page(QStringLiteral("Sign in"),
                message
                    + QStringLiteral("<form method=\"post\"><label>User name <input name=\"username\"></label>\n"
                                     "<label>Password <input type=\"password\" name=\"password\"></label>\n"
                                     "<button type=\"submit\">Sign in</button></form>\n"));
}

// Builds one of three views: the owner manages members and invitations, an invited user may join
// or decline, and a member may leave.
QString sharePageBody(const Share &s, const QString &user, const QString &check, const QString &notice)
{
    QString body = notice;
    body += QStringLiteral("<p class=\"folder\">%1</p>\n<p class=\"owner\">%2</p>\n")
                .arg(e(s.pathFor(user)), e(s.owner));
    if (user == s.owner) {
        body += QStringLiteral("<ul class=\"members\">\n");
        for (const QString &m : s.members)
            body += QStringLiteral("<li class=\"member\">%1 %2</li>\n")
                        .arg(e(m), form(QStringLiteral("remove"), check,
                                        QStringLiteral("<input type=\"hidden\" name=\"member\" value=\"%1\">").arg(e(m)),
                                        QStringLiteral("Remove")));
        // Invitations still open are shown without a button to remove them.
        for (const QString &m : s.invited)
            body += QStringLiteral("<li class=\"invited\">%1</li>\n").arg(e(m));
        body += QStringLiteral("</ul>\n");
        body += form(QStringLiteral("invite"), check, QStringLiteral("<label>Invite <input name=\"member\"></label>"),
                     QStringLiteral("Invite"));
        body += form(QStringLiteral("unshare"), check, QString(), QStringLiteral("Stop sharing"));
    } else if (s.invited.contains(user)) {
        body += form(QStringLiteral("accept"), check, QString(), QStringLiteral("Join"));
        body += form(QStringLiteral("decline"), check, QString(), QStringLiteral("Decline"));
    } else {
        // What is left is a member, since sharePage has already turned away everyone without a
        // part in the share.
        body += form(QStringLiteral("leave"), check, QString(), QStringLiteral("Leave"));
    }
    return body;
}

} // namespace

// First finds out who is looking, then whether that user has a part in the share, then carries out
// a posted action, and last shows the page as it is after that.
Answer sharePage(Store &store, const Request &r)
{
    const bool newShare = r.names.value(1) == QLatin1String("newFolderShare");
    const QString uuid = r.query.queryItemValue(QStringLiteral("uuid"), QUrl::FullyDecoded);
    const bool post = r.method == QLatin1String("POST");
    const QUrlQuery fields = post ? formOf(r.body) : QUrlQuery();

    // Who looks: the bearer of an access token, or the page's own session.
    QString user = r.user;
    // Stays empty for a bearer token; the form check further down depends on that.
    QString session;
    if (user.isEmpty()) {
        session = cookieValue(r.header("Cookie"), kSessionCookie);
        if (const auto info = store.token(QStringLiteral("web"), session))
            user = info->user;
        else
            session.clear();
    }
    if (user.isEmpty()) {
        if (!post)
            return Answer::html(signInPage(QString()), 401);
        // A POST without a known user is taken as the sign-in form, whatever action it carries.
        const QString name = formValue(fields, "username");
        if (!store.checkPassword(name, formValue(fields, "password")))
            return Answer::html(signInPage(QStringLiteral("<p class=\"error\">Invalid username or password.</p>\n")),
                                401);
        const QString issued = store.issueToken(QStringLiteral("web"), name, 3600);
        Answer a;
        // 303 makes the browser fetch the page with GET, so a reload does not send the password
        // again.
        a.status = 303;
        a.type = "text/plain";
        // The cookie goes only to paths below "/share", is hidden from scripts and is not sent
        // with requests that come from other sites.
        a.headers << qMakePair(QByteArray("Set-Cookie"), QByteArray(kSessionCookie) + '=' + issued.toLatin1()
                                                             + "; Path=/share; HttpOnly; SameSite=Strict");
        QUrl back(r.base + joinPath(r.names));
        // Only the uuid is carried over to the address after the sign-in; other query items are
        // dropped.
        back.setQuery(QUrlQuery{{QStringLiteral("uuid"), uuid}});
        a.headers << qMakePair(QByteArray("Location"), back.toEncoded());
        return a;
    }

    // A share the user has no part in is not there for the user.
    auto s = store.share(uuid);
    // Invited users may see the page, because this is where they accept; shareAction lets in only
    // the owner and the members.
    if (!s || (s->owner != user && !s->members.contains(user) && !s->invited.contains(user)))
        return Answer::html(page(QStringLiteral("Not found"), QStringLiteral("<p>No such shared folder.</p>\n")), 404);
    const QString check = session.isEmpty() ? QString() : formCheck(session);
    QString notice;
    if (post) {
        // Needed only with the cookie, which a browser adds by itself. A bearer token has to be
        // set by the caller, so those requests carry no check value.
        if (!session.isEmpty() && formValue(fields, "check") != check)
            return Answer::html(page(QStringLiteral("Refused"), QStringLiteral("<p>The form has expired.</p>\n")), 403);
        const QString action = formValue(fields, "action");
        const QString member = formValue(fields, "member");
        QString why;
        bool ok = false;
        // invite, remove and unshare need the owner; for anyone else they fall through to the
        // refusal at the end. accept and leave rest on the store's own checks, while decline tests
        // the invitation here, because removeMember is also the call that takes out members.
        const bool owner = s->owner == user;
        if (action == QLatin1String("invite") && owner)
            ok = store.inviteMember(s->uuid, member, kWebDevice, &why);
        else if (action == QLatin1String("remove") && owner)
            ok = store.removeMember(s->uuid, member, kWebDevice);
        else if (action == QLatin1String("unshare") && owner)
            ok = store.removeShare(s->uuid, kWebDevice);
        else if (action == QLatin1String("accept"))
            ok = store.acceptInvitation(s->uuid, user, kWebDevice, &why);
        else if (action == QLatin1String("decline") && s->invited.contains(user))
            ok = store.removeMember(s->uuid, user, kWebDevice);
        else if (action == QLatin1String("leave"))
            ok = store.leaveShare(s->uuid, user, kWebDevice);
        else
            why = QStringLiteral("Not possible here");
        if (!ok) {
            Answer a = Answer::html(
                page(s->title, QStringLiteral("<p class=\"error\">%1</p>\n").arg(e(why.isEmpty() ? QStringLiteral("Not possible") : why))),
                409);
            return a;
        }
        // Loaded again, since the action may have changed it. After unshare, decline or leave the
        // share or the user's part in it is gone, so a short closing page takes the place of the
        // share page.
        s = store.share(uuid);
        if (!s || (s->owner != user && !s->members.contains(user) && !s->invited.contains(user)))
            return Answer::html(page(QStringLiteral("Done"), QStringLiteral("<p class=\"done\">%1</p>\n").arg(e(action))));
        notice = QStringLiteral("<p class=\"done\">%1</p>\n").arg(e(action));
    } else if (newShare && s->owner == user) {
        // Shown when the page is opened, not after a posted action, which has set its own notice
        // above.
        notice = QStringLiteral("<p class=\"new\">The folder is shared now; invite who may use it.</p>\n");
    }
    return Answer::html(page(s->title, sharePageBody(*s, user, check, notice)));
}

} // namespace yemu
