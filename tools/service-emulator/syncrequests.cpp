// The sync operations: the file service's tree changes, the share actions
// and the share pages.

#include "emulator_p.h"

namespace yemu {

// Tries the tree changes first, then "cphash", and takes a POST without a query as the creation of
// a device or mount point. Each step replies and returns, so a request gets one answer.
void Emulator::Private::yfsPost(Call &c, const QStringList &names)
{
    QString why;
    const Answer changed = treeChange(store, requestOf(c), names);
    if (changed.status != 0)
        return reply(c, changed);
    // Adds a revision from content the account already has, without an upload. The 404 tells the
    // client that this content is not there.
    if (c.query.hasQueryItem(QStringLiteral("cphash"))) {
        const QString md5 = c.query.queryItemValue(QStringLiteral("cphash")).toLower();
        qint64 size = 0;
        if (!isMd5(md5) || !store.accountHasContent(c.user, md5, &size))
            return xmlError(c, 404, QStringLiteral("No content with checksum %1").arg(md5));
        const QByteArray sizeHeader = qb(c.req.get_header_value("YSize"));
        // The header is optional. Text that is not a number reads as 0, so it conflicts with any
        // content that is not empty.
        if (!sizeHeader.isEmpty() && sizeHeader.toLongLong() != size)
            return xmlError(c, 409, QStringLiteral("Constraint violation: size differs"));
        Node file;
        std::optional<Share> share;
        const QStringList target = store.resolve(c.user, names, &share);
        if (!store.addRevision(target.first(), target, md5, size,
                               parseHeaderTime(qb(c.req.get_header_value("YCreated"))),
                               parseHeaderTime(qb(c.req.get_header_value("YModified"))), &file, &why, deviceOf(c)))
            return xmlError(c, 404, why);
        return sendXml(c, 200, xml::entry(store, file, false, memberView(c.user, share)));
    }
    // Reached with a query that no step above took, for example "dl=1". Without this check such a
    // request could create a device.
    if (!c.query.isEmpty())
        return xmlError(c, 400, QStringLiteral("Unknown operation"));
    // The path length decides: user and device make a device, a third name makes a mount point in
    // it.
    if (names.size() == 2) {
        const QUrlQuery form = formOf(qb(c.req.body));
        Node device;
        if (!store.createDevice(c.user, names.at(1), formValue(form, "type"), formValue(form, "cid"),
                                formValue(form, "display_name"), &device))
            return xmlError(c, 500, QStringLiteral("Cannot create device"));
        return sendXml(c, 200, entryXml(device, false));
    }
    if (names.size() == 3) {
        Node mountpoint;
        if (!store.createMountpoint(c.user, names.at(1), names.at(2), &mountpoint))
            return xmlError(c, 404, QStringLiteral("No such device"));
        return sendXml(c, 200, xml::mountpoint(mountpoint, 0));
    }
    xmlError(c, 400, QStringLiteral("Unknown operation"));
}

void Emulator::Private::webrest(Call &c)
{
    // Returns without a reply of its own when the token or the path is not accepted. The path
    // needs at least five names, since the fifth is passed on below.
    if (bearer(c).isEmpty() || !ownPath(c, {c.names.at(2)}))
        return;
    // Taken after the sign-in check and held until the reply is done, so the store does not change
    // in between for others that take this lock.
    std::lock_guard<std::mutex> lock(stateMutex);
    reply(c, shareAction(store, requestOf(c), c.names.at(4)));
}

// The share pages: a bearer token signs in as well as the page's session.
void Emulator::Private::sharePages(Call &c)
{
    // A missing header is let through to sharePage; only a header that is present and not accepted
    // ends the request here.
    if (!c.req.get_header_value("Authorization").empty() && bearer(c).isEmpty())
        return;
    std::lock_guard<std::mutex> lock(stateMutex);
    reply(c, sharePage(store, requestOf(c)));
}

} // namespace yemu
