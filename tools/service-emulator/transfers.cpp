// Downloads and uploads: the file service's downloads, the allocation and
// the upload of data.

#include "emulator_p.h"

namespace yemu {

void Emulator::Private::download(Call &c, const Node &node)
{
    if (node.kind != NodeKind::File || node.revisions.isEmpty())
        return xmlError(c, 400, QStringLiteral("Not a file"));
    const Revision *rev = node.current();
    const QString wanted = c.query.queryItemValue(QStringLiteral("revision"));
    if (!wanted.isEmpty()) {
        rev = nullptr;
        for (const Revision &r : node.revisions) {
            if (QString::number(r.number) == wanted)
                rev = &r;
        }
        if (!rev)
            return xmlError(c, 404, QStringLiteral("No such revision"));
    }
    QFile file(store.blobPath(rev->md5));
    if (!file.open(QIODevice::ReadOnly))
        return xmlError(c, 500, QStringLiteral("Content missing"));
    const qint64 total = file.size();
    qint64 from = 0, to = total - 1;
    const QByteArray range = qb(c.req.get_header_value("Range"));
    int status = 200;
    if (!range.isEmpty()) {
        if (!parseRange(range, total, &from, &to)) {
            c.res.set_header("Content-Range", "bytes */" + std::to_string(total));
            return xmlError(c, 416, QStringLiteral("Range not satisfiable"));
        }
        status = 206;
        c.res.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3").arg(from).arg(to).arg(total).toStdString());
    }
    c.res.set_header("Accept-Ranges", "bytes");
    c.res.status = status;
    if (total == 0)
        return send(c, status, QByteArray(), "application/octet-stream");
    // The content is read as it is sent, so that large files need no memory.
    auto shared = std::make_shared<QFile>(file.fileName());
    if (!shared->open(QIODevice::ReadOnly))
        return xmlError(c, 500, QStringLiteral("Content missing"));
    const bool wrong = c.wrongMd5;
    const qint64 last = to - from;
    provide(c, to - from + 1, "application/octet-stream", [shared, from, wrong, last](qint64 offset, qint64 length) {
        if (!shared->seek(from + offset))
            return QByteArray();
        QByteArray bytes = shared->read(length);
        // A wrong checksum: the last byte comes out changed, the size stays.
        if (wrong && offset <= last && last < offset + bytes.size())
            bytes[int(last - offset)] = char(bytes.at(int(last - offset)) ^ 0x5a);
        return bytes;
    });
}

QStringList Emulator::Private::uploadNames(const QString &user, const QString &path, QString *why)
{
    QStringList names;
    // The sync engine's uploads name their place from the sync folder,
    // "Sync/...", without a leading "/".
    const bool syncForm = path.startsWith(QLatin1String("Sync/"));
    if (!splitPlainPath(syncForm ? QLatin1Char('/') + path : path, &names, why))
        return {};
    // Backup uploads name their place below the service path: "/yfs/<device>/<mount point>/...".
    if (names.value(0) == QLatin1String("yfs") && names.size() > 1)
        names.removeFirst();
    else if (syncForm && names.size() > 1)
        names = QStringList{user, QStringLiteral("Yelvo")} + names;
    if (names.value(0) != user)
        names.prepend(user);
    if (names.size() < 4) {
        *why = QStringLiteral("a file lives below a mount point");
        return {};
    }
    return names;
}

QJsonObject Emulator::Private::fileJson(const Node &n, const QString &state)
{
    const Revision *r = n.current();
    return {{QStringLiteral("name"), n.name},
            {QStringLiteral("path"), n.path},
            {QStringLiteral("state"), state},
            {QStringLiteral("bytes"), r ? r->size : 0},
            {QStringLiteral("md5"), r ? r->md5 : QString()}};
}

void Emulator::Private::allocate(Call &c)
{
    if (bearer(c).isEmpty() || lockRefuses(c, true))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(qb(c.req.body));
    if (!doc.isObject())
        return jsonError(c, 400, QStringLiteral("Body is not a JSON object"));
    const QJsonObject o = doc.object();
    const QString md5 = o.value(QStringLiteral("md5")).toString().toLower();
    const qint64 bytes = qint64(o.value(QStringLiteral("bytes")).toDouble(-1));
    QString why;
    QStringList names = uploadNames(c.user, o.value(QStringLiteral("path")).toString(), &why);
    if (names.isEmpty())
        return jsonError(c, 400, QStringLiteral("Invalid path: %1").arg(why));
    if (!isMd5(md5) || bytes < 0)
        return jsonError(c, 400, QStringLiteral("Invalid checksum or size"));
    const qint64 created = parseTime(o.value(QStringLiteral("created")));
    const qint64 modified = parseTime(o.value(QStringLiteral("modified")));
    // A conditional upload names the revision it replaces (empty: a new file).
    const QJsonValue replacesValue = o.value(QStringLiteral("replaces_md5"));
    const bool conditional = replacesValue.isString();
    const QString replaces = replacesValue.toString().toLower();
    if (conditional && !replaces.isEmpty() && !isMd5(replaces))
        return jsonError(c, 400, QStringLiteral("Invalid checksum of the replaced revision"));
    std::lock_guard<std::mutex> lock(stateMutex);
    Store::Batch batch(store);
    // An upload into a share the user is a member of lands in the owner's tree.
    names = store.resolve(c.user, names);
    const QString path = joinPath(names);
    if (!store.node(joinPath(names.mid(0, 3))))
        return jsonError(c, 404, QStringLiteral("No such mount point"));
    const auto existing = store.node(path);
    if (existing) {
        const Revision *r = existing->current();
        if (!existing->deleted && r && r->md5 == md5 && r->size == bytes)
            return sendJson(c, 200, fileJson(*existing, QStringLiteral("COMPLETED")));
    }
    // Another device replaced the version this upload replaces.
    const QString refusal = replaceRefusal(existing, conditional, replaces, md5);
    if (!refusal.isEmpty())
        return jsonError(c, 409, refusal);
    const auto account = store.account(c.user);
    if (store.usage(c.user) + bytes > account->capacity)
        return jsonError(c, 507, QStringLiteral("Account is full"));
    qint64 heldSize = -1;
    if (bytes == 0) {
        QString emptyMd5;
        store.putBlob(QByteArray(), &emptyMd5);
    }
    if ((bytes == 0 && md5 == md5Hex(QByteArray()))
        || (store.accountHasContent(c.user, md5, &heldSize) && heldSize == bytes)) {
        Node file;
        if (!store.addRevision(names.first(), names, md5, bytes, created, modified, &file, &why, deviceOf(c)))
            return jsonError(c, 409, why);
        return sendJson(c, 201, fileJson(file, QStringLiteral("COMPLETED")));
    }
    auto upload = store.findUpload(c.user, path, md5, bytes);
    if (!upload)
        upload = store.createUpload(c.user, path, md5, bytes, created, modified);
    store.setUploadCondition(upload->id, conditional, replaces);
    sendJson(c, 202, {{QStringLiteral("name"), names.last()},
                      {QStringLiteral("path"), path},
                      {QStringLiteral("state"), QStringLiteral("INCOMPLETE")},
                      {QStringLiteral("upload_url"), c.base + QStringLiteral("/files/v1/upload/") + upload->id},
                      {QStringLiteral("bytes"), bytes},
                      {QStringLiteral("resume_pos"), upload->received}});
}

void Emulator::Private::uploadData(Call &c)
{
    if (bearer(c).isEmpty() || lockRefuses(c, true))
        return;
    std::optional<Upload> upload;
    QString partialPath;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        upload = store.upload(c.names.at(3));
        if (!upload || upload->user != c.user)
            return jsonError(c, 404, QStringLiteral("No such upload"));
        partialPath = store.partialPath(upload->id);
    }
    qint64 from = 0;
    const QByteArray range = qb(c.req.get_header_value("Range"));
    if (!range.isEmpty()) {
        qint64 to = 0;
        if (!parseRange(range, upload->size, &from, &to))
            return jsonError(c, 416, QStringLiteral("Invalid range"));
    }
    if (from > upload->received)
        return jsonError(c, 416, QStringLiteral("Upload resumes at %1").arg(upload->received));
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        if (activeUploads.contains(upload->id))
            return jsonError(c, 409, QStringLiteral("Constraint violation: the upload is being sent"));
        activeUploads.insert(upload->id);
    }
    struct Active
    {
        Private *d;
        QString id;
        ~Active() { release(); }
        void release()
        {
            if (id.isEmpty())
                return;
            std::lock_guard<std::mutex> lock(d->faultMutex);
            d->activeUploads.remove(id);
            id.clear();
        }
    } active{this, upload->id};

    QFile partial(partialPath);
    // Cut only when there is something to cut: ext4 writes a file that was
    // cut to nothing out to the disk when it is closed, which for a fresh
    // upload would be every one.
    if (!partial.open(QIODevice::ReadWrite) || (partial.size() != from && !partial.resize(from)) || !partial.seek(from))
        return jsonError(c, 500, QStringLiteral("Cannot store the upload"));
    // A short-body fault on an upload keeps the first bytes and loses the
    // connection, as when the network goes away in the middle of it.
    const bool cut = c.bodyFault && c.bodyFault->kind == Fault::ShortBody;
    const qint64 cutAt = cut ? c.bodyFault->afterBytes : -1;
    if (cut)
        c.bodyFault.reset();
    const qint64 limit = upload->size - from;
    qint64 written = 0;
    bool tooMuch = false, writeFailed = false;
    // A body from the first byte is hashed as it comes; a resumed one is
    // read back whole once complete.
    QCryptographicHash hash(QCryptographicHash::Md5);
    auto receive = [&](const char *data, size_t length) {
        qint64 n = qint64(length);
        if (cutAt >= 0)
            n = qMin(n, cutAt - written);
        if (written + n > limit) {
            tooMuch = true;
            return false;
        }
        if (n > 0 && partial.write(data, n) != n) {
            writeFailed = true;
            return false;
        }
        if (from == 0 && n > 0)
            hash.addData(data, int(n));
        written += n;
        return cutAt < 0 || written < cutAt;
    };
    if (c.reader) {
        c.bodyRead = true;
        c.bodyBytes = 0;
        (*c.reader)([&](const char *data, size_t length) {
            c.bodyBytes += qint64(length);
            return receive(data, length);
        });
    } else {
        receive(c.req.body.data(), c.req.body.size());
    }
    partial.flush();
    const qint64 received = from + written;
    // A complete body is checked before the state is locked: other
    // requests go on while a large file is hashed.
    QString actual;
    if (!tooMuch && !writeFailed && received == upload->size) {
        if (from != 0) {
            partial.seek(0);
            hash.addData(&partial);
        }
        actual = QString::fromLatin1(hash.result().toHex());
    }

    std::lock_guard<std::mutex> lock(stateMutex);
    Store::Batch batch(store);
    const auto latest = store.upload(upload->id);
    if (!latest)
        return jsonError(c, 404, QStringLiteral("No such upload"));
    if (tooMuch) {
        partial.close();
        store.removeUpload(upload->id);
        return jsonError(c, 400, QStringLiteral("More bytes than announced"));
    }
    if (writeFailed)
        return jsonError(c, 507, QStringLiteral("Cannot store the upload"));
    store.setReceived(upload->id, received);
    // Once every byte is there the upload completes, as on the real
    // service, even when the answer is then cut.
    const bool complete = received == upload->size;
    const auto dropAnswer = [&] {
        c.dropped = true;
        c.res.status = 500;
        dropConnection(c.tls ? httpsPort : httpPort, c.req.remote_port);
    };
    if (cut && !complete) {
        partial.close();
        // The client may send again as soon as the connection is gone:
        // the upload is no longer being sent by then.
        active.release();
        dropAnswer();
        return;
    }
    if (received < upload->size) {
        partial.close();
        return jsonError(c, 420, QStringLiteral("Incomplete upload: %1 of %2 bytes").arg(received).arg(upload->size));
    }
    partial.close();
    if (actual != upload->md5 || c.wrongMd5) {
        store.removeUpload(upload->id);
        return jsonError(c, 400, QStringLiteral("Checksum mismatch: %1 != %2").arg(actual, upload->md5));
    }
    // The file may have changed since the allocation.
    const QString refusal = replaceRefusal(store.node(upload->path), latest->conditional, latest->replaces, actual);
    if (!refusal.isEmpty()) {
        store.removeUpload(upload->id);
        return jsonError(c, 409, refusal);
    }
    if (!store.adoptBlob(actual, partial.fileName()))
        return jsonError(c, 500, QStringLiteral("Cannot store the content"));
    QString why;
    QStringList names;
    splitPlainPath(upload->path, &names);
    Node file;
    const bool ok = store.addRevision(names.first(), names, actual, upload->size, upload->created, upload->modified,
                                      &file, &why, deviceOf(c));
    store.removeUpload(upload->id);
    if (!ok)
        return jsonError(c, 409, why);
    if (cut && written >= cutAt) {
        active.release();
        return dropAnswer();
    }
    sendJson(c, 200, fileJson(file, QStringLiteral("COMPLETED")));
}

} // namespace yemu
