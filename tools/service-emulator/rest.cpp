// The REST services: the customer record, the posted statistics and
// reports, the opt-in service, the diagnostics uploads and the update channel.

#include "emulator_p.h"

namespace yemu {

void Emulator::Private::customer(Call &c)
{
    // The session record is asked for with the client's API key as well as the token.
    if (c.path == QLatin1String("/session/v1/customer")
        && !equalSecret(options.customerApiKey, c.query.queryItemValue(QStringLiteral("APIKEY"), QUrl::FullyDecoded)))
        return jsonError(c, 401, QStringLiteral("Invalid API key"));
    if (bearer(c).isEmpty())
        return;
    std::optional<Account> account;
    qint64 usage;
    {
        // Both reads happen under one lock, so that the account and its usage belong to the same
        // state. The answer is built after the lock is released.
        std::lock_guard<std::mutex> lock(stateMutex);
        account = store.account(c.user);
        usage = store.usage(c.user);
    }
    if (!account)
        return jsonError(c, 404, QStringLiteral("No such customer"));
    sendJson(c, 200, {{QStringLiteral("username"), account->name},
                      {QStringLiteral("email"), account->email},
                      {QStringLiteral("brand_code"), account->brand},
                      {QStringLiteral("customer_group"), account->brand},
                      {QStringLiteral("capacity"), account->capacity},
                      {QStringLiteral("usage"), usage},
                      {QStringLiteral("locked"), account->lock != LockKind::None}});
}

// Keeps bodies by kind and gives them back: a POST adds one, any other method lists those stored
// under the kind. Callers that check a key of their own pass false for needsBearer.
void Emulator::Private::posted(Call &c, const QString &kind, bool needsBearer)
{
    if (needsBearer && bearer(c).isEmpty())
        return;
    if (c.req.method != "POST") {
        QJsonArray all;
        std::lock_guard<std::mutex> lock(stateMutex);
        // A stored body that is JSON but not an object, such as an array, shows up in this list as
        // an empty object.
        for (const QByteArray &b : store.posts(kind))
            all.append(QJsonDocument::fromJson(b).object());
        return sendJsonArray(c, 200, all);
    }
    // The body is parsed only to refuse what is not JSON; the bytes are stored as they came. The
    // parsing is done before the lock is taken.
    const QJsonDocument doc = QJsonDocument::fromJson(qb(c.req.body));
    if (doc.isNull())
        return jsonError(c, 400, QStringLiteral("Body is not JSON"));
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        store.addPost(kind, c.user, qb(c.req.body));
    }
    sendJson(c, 200, QJsonObject());
}

void Emulator::Private::opin(Call &c)
{
    const QStringList &n = c.names;
    // value() gives an empty text for a missing name, so the comparisons need no size check of
    // their own; the size test is what makes at(3) valid. This branch comes before the bearer
    // check, so an installation code is looked up without a sign-in.
    if (n.value(1) == QLatin1String("public") && n.value(2) == QLatin1String("auto_installation") && n.size() == 4) {
        std::optional<QJsonObject> config;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            config = store.autoInstallation(n.at(3));
        }
        if (!config)
            return jsonError(c, 404, QStringLiteral("No such installation code"));
        return sendJson(c, 200, *config);
    }
    if (bearer(c).isEmpty() || !ownPath(c, {n.value(2)}))
        return;
    // Held to the end of the method, because the branches below read or change the store while
    // they build their answers.
    std::lock_guard<std::mutex> lock(stateMutex);
    QByteArray out;
    QXmlStreamWriter w(&out);
    // The document is started before the branch is known. Branches that answer by themselves
    // return early and leave this text unused; the two that list tasks or checksums fall through
    // to the common end below.
    w.writeStartDocument();
    if (n.value(1) == QLatin1String("devicecheck") && n.value(3) == QLatin1String("getMountPointFileList")
        && n.size() == 6) {
        // The last two path names make up the mount point below the signed-in user, as in
        // "/user/a/b".
        const QString mp = joinPath({c.user, n.at(4), n.at(5)});
        if (!store.node(mp))
            return xmlError(c, 404, QStringLiteral("No such mount point"));
        // The document is written from a snapshot of the store by a function that holds its own
        // copy of the path, so it needs nothing from this call's local variables.
        return sendFromState(c, store.snapshot(), [mp](Store &from, const BodyOut &out) {
            return xml::mountPointFiles(from, mp, out);
        });
    } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("getTasks") && n.size() == 4) {
        w.writeStartElement(QStringLiteral("clientTasks"));
        for (const QString &t : store.tasks(c.user))
            w.writeTextElement(QStringLiteral("clientTask"), t);
        w.writeEndElement();
    } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("UPLOAD_CHECKSUMS")
               && n.value(4) == QLatin1String("getInfo") && n.size() == 5) {
        w.writeStartElement(QStringLiteral("checksums"));
        for (const QString &m : store.reuploads(c.user))
            w.writeTextElement(QStringLiteral("checksum"), m);
        w.writeEndElement();
    } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("UPLOAD_CHECKSUMS")
               && n.value(4) == QLatin1String("storeTaskStats") && n.size() == 5 && c.req.method == "POST") {
        store.addPost(QStringLiteral("taskstats"), c.user, qb(c.req.body));
        return sendJson(c, 200, QJsonObject());
    } else {
        return xmlError(c, 404, QStringLiteral("No such maintenance path"));
    }
    w.writeEndDocument();
    sendXml(c, 200, out);
}

// A diagnostics file: "/diagnostics/upload/<owner>/<kind>/<name>", its body
// checked against the size and checksum headers. Its content is kept by
// checksum, the rest of it as a post.
void Emulator::Private::diagnostics(Call &c)
{
    static const QSet<QString> kinds = {QStringLiteral("crash"), QStringLiteral("logfile"),
                                        QStringLiteral("database"), QStringLiteral("info")};
    // This refusal and the next one come before the body is read. bodyRead is then still unset,
    // and handle reads the rest off the connection.
    if (c.names.size() != 5 || !kinds.contains(c.names.at(3)))
        return jsonError(c, 400, QStringLiteral("Expected /diagnostics/upload/<owner>/<kind>/<name>"));
    if (!equalSecret(options.diagnosticsApiKey, qs(c.req.get_header_value("x-yelvo-crashlogger-apikey"))))
        return jsonError(c, 401, QStringLiteral("API key required"));
    // A short-body fault keeps the first bytes, then the connection is gone.
    const qint64 cutAt = c.bodyFault && c.bodyFault->kind == Fault::ShortBody ? c.bodyFault->afterBytes : -1;
    // The fault is used up on the incoming body here, so it is taken off the call before
    // finishBody sees it.
    if (cutAt >= 0)
        c.bodyFault.reset();
    const qint64 limit = 256LL * 1024 * 1024;
    QByteArray body;
    bool tooLarge = false;
    if (c.reader) {
        // Set before the read starts, so that handle does not read the body again even when the
        // receiver below stops early.
        c.bodyRead = true;
        c.bodyBytes = 0;
        (*c.reader)([&](const char *data, size_t length) {
            // Counts whole chunks as received, including the bytes past a cut that are not kept.
            c.bodyBytes += qint64(length);
            qint64 n = qint64(length);
            // With a cut at 1000, 900 bytes kept and a chunk of 300, only 100 more are taken; the
            // size then equals the cut and the false returned below ends the reading.
            if (cutAt >= 0)
                n = qMin(n, cutAt - qint64(body.size()));
            // Checked before the append, so the kept body does not grow past the limit; exactly
            // 256 MiB still passes.
            if (body.size() + n > limit) {
                tooLarge = true;
                return false;
            }
            body.append(data, int(n));
            return cutAt < 0 || body.size() < cutAt;
        });
    } else {
        body = qb(c.req.body);
    }
    // The connection is dropped even when the whole body was shorter than the cut. Nothing is
    // stored, and record logs a dropped call with status 0 instead of this 500.
    if (cutAt >= 0) {
        c.dropped = true;
        c.res.status = 500;
        dropConnection(c.tls ? httpsPort : httpPort, c.req.remote_port);
        return;
    }
    if (tooLarge)
        return jsonError(c, 413, QStringLiteral("Too large"));
    const QString md5 = md5Hex(body);
    // A missing size header reads as 0 and so fits an empty body only, which must still come with
    // its right checksum. The checksum may be sent in upper case.
    if (qb(c.req.get_header_value("x-yelvo-crashlogger-size")).toLongLong() != body.size()
        || qs(c.req.get_header_value("x-yelvo-crashlogger-checksum")).toLower() != md5)
        return jsonError(c, 400, QStringLiteral("Size or checksum differs from the body"));
    QString stored;
    std::lock_guard<std::mutex> lock(stateMutex);
    // The content is stored first, so that no post is added for a file whose content could not be
    // kept.
    if (!store.putBlob(body, &stored))
        return jsonError(c, 500, QStringLiteral("Cannot store the file"));
    store.addPost(QStringLiteral("diagnostics"), c.names.at(2),
                  jsonBytes({{QStringLiteral("path"), c.path},
                             {QStringLiteral("owner"), c.names.at(2)},
                             {QStringLiteral("kind"), c.names.at(3)},
                             {QStringLiteral("name"), c.names.at(4)},
                             {QStringLiteral("session"), qs(c.req.get_header_value("x-yelvo-crashlogger-session-key"))},
                             {QStringLiteral("query"), c.query.toString(QUrl::FullyDecoded)},
                             {QStringLiteral("size"), body.size()},
                             {QStringLiteral("md5"), md5}}));
    sendJson(c, 200, QJsonObject());
}

void Emulator::Private::update(Call &c)
{
    // The key is the path below the first name: "/update/a/b.xml" is looked up as "a/b.xml".
    // Documents are tried before files, so a document wins when both have the same key.
    const QString path = c.names.mid(1).join(QLatin1Char('/'));
    std::lock_guard<std::mutex> lock(stateMutex);
    if (updateDocuments.contains(path)) {
        const auto doc = updateDocuments.value(path);
        if (doc.second)
            c.res.set_header("x-forceupdate", "true");
        return sendXml(c, 200, doc.first);
    }
    if (updateFiles.contains(path)) {
        // Changed on a local value, so the content kept in updateFiles stays right for later
        // requests. The XOR with a value other than zero makes sure that the last byte really
        // differs.
        QByteArray body = updateFiles.value(path);
        // A wrong checksum: the last byte comes out changed, the size stays.
        if (c.wrongMd5 && !body.isEmpty())
            body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x5a);
        return send(c, 200, body, "application/octet-stream");
    }
    xmlError(c, 404, QStringLiteral("No such update"));
}

} // namespace yemu
