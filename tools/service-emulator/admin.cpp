// The admin paths.

#include "emulator_p.h"

namespace yemu {

// Checks run in a fixed order: the admin key, then the paths that lock faultMutex or use push,
// then a refusal of anything but POST, and last the paths that work on store under stateMutex. A
// branch that doesn't fit both name and method falls through, so GET on "faults" ends in the 404
// for non-POST requests.
void Emulator::Private::admin(Call &c)
{
    // Compared before the path or body is looked at, so a wrong key gets 403 whatever was asked.
    if (!equalSecret(qs(c.req.get_header_value("X-Emulator-Key")), adminKey))
        return jsonError(c, 403, QStringLiteral("Admin key required"));
    // Drops the first path segment and joins the rest, so segments x, faults give "faults". A
    // longer path such as x/faults/1 gives "faults/1", which matches no branch.
    const QString what = c.names.mid(1).join(QLatin1Char('/'));
    // A body that isn't a JSON object becomes an empty object here, not an error; each branch then
    // sees its fields as missing and works with their defaults.
    const QJsonObject o = QJsonDocument::fromJson(qb(c.req.body)).object();
    const bool post = c.req.method == "POST";
    if (what == QLatin1String("faults") && post) {
        QString why;
        auto fault = Fault::fromJson(o, &why);
        if (!fault)
            return jsonError(c, 400, why);
        // Taken only once the fault has parsed. It covers both taking the id and the insert, so
        // two requests at once can't get the same id.
        std::lock_guard<std::mutex> lock(faultMutex);
        const int id = nextFaultId++;
        faults.insert(id, *fault);
        return sendJson(c, 200, {{QStringLiteral("id"), id}});
    }
    // Without a push endpoint the path falls through and ends in one of the 404 answers below.
    if (what == QLatin1String("push") && push) {
        // Push endpoint: {"disabled": bool} and its socket faults; DELETE resets both.
        if (c.req.method == "DELETE") {
            push->setClientsDisabled(false);
            push->setFaults(PushFaults());
            return sendJson(c, 200, QJsonObject());
        }
        if (!post)
            return jsonError(c, 405, QStringLiteral("POST or DELETE"));
        QString why;
        const auto pushFaults = PushFaults::fromJson(o, &why);
        // Parsed before either setting is touched, so a refused body leaves both as they were.
        if (!pushFaults)
            return jsonError(c, 400, why);
        // A body without "disabled" leaves that switch alone, but the faults are replaced on every
        // accepted POST.
        if (o.contains(QLatin1String("disabled")))
            push->setClientsDisabled(o.value(QLatin1String("disabled")).toBool());
        push->setFaults(*pushFaults);
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("faults") && c.req.method == "DELETE") {
        std::lock_guard<std::mutex> lock(faultMutex);
        // Only the map is emptied; nextFaultId keeps its value, so ids given out earlier don't
        // come back through this branch.
        faults.clear();
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("release") && post) {
        std::lock_guard<std::mutex> lock(faultMutex);
        // Raised under the mutex before the wake-up, so a waiter that compares the generation
        // under the same mutex can't miss the change.
        ++stallGeneration;
        stallWake.notify_all();
        return sendJson(c, 200, QJsonObject());
    }
    // Answers any method, and reading leaves the log as it is.
    if (what == QLatin1String("requests")) {
        QJsonArray all;
        std::lock_guard<std::mutex> lock(faultMutex);
        for (const LoggedRequest &r : log)
            all.append(QJsonObject{{QStringLiteral("method"), r.method}, {QStringLiteral("path"), r.path},
                                   {QStringLiteral("query"), r.query}, {QStringLiteral("endpoint"), r.endpoint},
                                   {QStringLiteral("status"), r.status}, {QStringLiteral("user"), r.user},
                                   {QStringLiteral("received"), r.received}, {QStringLiteral("sent"), r.sent},
                                   {QStringLiteral("faults"), QJsonArray::fromStringList(r.faults)},
                                   {QStringLiteral("started"), r.startedMs}, {QStringLiteral("ended"), r.endedMs}});
        return sendJsonArray(c, 200, all);
    }
    if (what == QLatin1String("counters")) {
        QJsonObject all;
        std::lock_guard<std::mutex> lock(faultMutex);
        for (auto it = counters.cbegin(); it != counters.cend(); ++it)
            all.insert(it.key(), QJsonObject{{QStringLiteral("requests"), it->requests},
                                             {QStringLiteral("received"), it->received},
                                             {QStringLiteral("sent"), it->sent}});
        return sendJson(c, 200, all);
    }
    // The remaining paths need POST; another method gets 404 here, even for a name handled below.
    if (!post)
        return jsonError(c, 404, QStringLiteral("No such admin path"));
    const QString user = o.value(QStringLiteral("user")).toString();
    // Held until the method returns, so the account check and the change that follows it are one
    // step to other holders of this mutex.
    std::lock_guard<std::mutex> lock(stateMutex);
    // Comes before the account check because the account doesn't exist yet; its name is read from
    // "name", not from "user".
    if (what == QLatin1String("accounts")) {
        Account a;
        a.name = o.value(QStringLiteral("name")).toString();
        a.email = o.value(QStringLiteral("email")).toString();
        // A missing capacity keeps the default of Account, while one that isn't a number is read
        // as 0. The value passes through a double, so it is exact up to 2^53.
        if (o.contains(QStringLiteral("capacity")))
            a.capacity = qint64(o.value(QStringLiteral("capacity")).toDouble());
        if (o.value(QStringLiteral("brand")).isString())
            a.brand = o.value(QStringLiteral("brand")).toString();
        if (!store.addAccount(a, o.value(QStringLiteral("password")).toString()))
            return jsonError(c, 409, QStringLiteral("Account exists or name invalid"));
        return sendJson(c, 200, QJsonObject());
    }
    // Applies to each path below, even "auto-installation", which hands no user to the store.
    if (!store.account(user))
        return jsonError(c, 404, QStringLiteral("No such account"));
    if (what == QLatin1String("device")) {
        DeviceChange change;
        change.user = user;
        change.device = o.value(QStringLiteral("device")).toString();
        change.op = o.value(QStringLiteral("op")).toString();
        change.path = o.value(QStringLiteral("path")).toString();
        change.target = o.value(QStringLiteral("target")).toString();
        change.content = QByteArray::fromBase64(o.value(QStringLiteral("content")).toString().toLatin1());
        change.modified = qint64(o.value(QStringLiteral("modified")).toDouble());
        QString why;
        // The start of the message picks the status: "Constraint..." gives 409, anything else 400.
        // Rewording the messages of applyDeviceChange can therefore change the status.
        if (!applyDeviceChange(store, change, &why))
            return jsonError(c, why.startsWith(QLatin1String("Constraint")) ? 409 : 400, why);
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("account")) {
        // An empty optional means "not given". A value of the wrong type counts as not given too,
        // unlike in "accounts", where such a capacity becomes 0.
        std::optional<qint64> capacity;
        std::optional<QString> brand;
        if (o.value(QStringLiteral("capacity")).isDouble())
            capacity = qint64(o.value(QStringLiteral("capacity")).toDouble());
        if (o.value(QStringLiteral("brand")).isString())
            brand = o.value(QStringLiteral("brand")).toString();
        // Both values are checked before the store is called, so a bad one keeps the good one from
        // being applied. A capacity of 0 passes.
        if ((capacity && *capacity < 0) || (brand && brand->isEmpty()))
            return jsonError(c, 400, QStringLiteral("Capacity or brand invalid"));
        store.setAccountDetails(user, capacity, brand);
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("remove-device")) {
        if (!store.removeDevice(user, o.value(QStringLiteral("device")).toString()))
            return jsonError(c, 404, QStringLiteral("No such device"));
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("client-disabled")) {
        // Disabled is the default: a body with only "user" turns the client off, and turning it on
        // again takes an explicit false.
        store.setClientDisabled(user, o.value(QStringLiteral("disabled")).toBool(true));
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("one-time-token"))
        return sendJson(c, 200, {{QStringLiteral("token"),
                                  store.issueToken(QStringLiteral("ott"), user, options.oneTimeTokenSecs)}});
    if (what == QLatin1String("lock")) {
        const QString kind = o.value(QStringLiteral("kind")).toString();
        // Any kind other than "read" or "write", a missing one included, means None, so a body
        // with only "user" removes the lock. The cause and soonTerminated are set anew on every
        // call as well.
        const LockKind lockKind = kind == QLatin1String("read")    ? LockKind::Read
                                  : kind == QLatin1String("write") ? LockKind::Write
                                                                   : LockKind::None;
        store.setLock(user, lockKind, o.value(QStringLiteral("cause")).toString(),
                      o.value(QStringLiteral("soonTerminated")).toBool());
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("tasks")) {
        store.addTask(user, o.value(QStringLiteral("kind")).toString());
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("reupload")) {
        store.addReupload(user, o.value(QStringLiteral("md5")).toString());
        return sendJson(c, 200, QJsonObject());
    }
    if (what == QLatin1String("auto-installation")) {
        store.setAutoInstallation(o.value(QStringLiteral("code")).toString(),
                                  o.value(QStringLiteral("config")).toObject());
        return sendJson(c, 200, QJsonObject());
    }
    jsonError(c, 404, QStringLiteral("No such admin path"));
}

} // namespace yemu
