/*
 * Keeps the service's state in one data directory: accounts, tokens, a tree of nodes, file
 * revisions, uploads and shares in state.db, and file contents as blobs found by their MD5. A node
 * is known by its full path and its revisions carry the same path, so moves and purges rewrite
 * both tables over a range of paths. Creating folders, deleting, moving and uploading store rows,
 * note the change in m_changes and then announce an event to the listener. open() comes first.
 * Accounts, tokens and usage totals are cached in memory, so code that writes such rows must clear
 * or adjust the cache.
 */
#include "store.h"

#include "clock.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <openssl/rand.h>

namespace yemu {

namespace {

// The order is a contract: nodeFromRow() reads these eleven columns by index and insertNode()
// binds its values in the same order.
const char *const kNodeColumns = "path,user,kind,name,deleted,uuid,created,modified,dtype,cid,display";

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Hashes "salt:password". The stored pwhash values depend on this exact form, so a change to it
// would make the existing passwords fail.
QString hashPassword(const QString &salt, const QString &password)
{
    return QString::fromLatin1(sha256(salt.toUtf8() + ':' + password.toUtf8()));
}

// Runs through the whole text and gathers differences in diff, so the time taken doesn't show
// where the first difference lies. Texts of unequal length differ at once; the two password hashes
// compared here are both 64 hex digits.
bool equalTexts(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

// Rows strictly below a path: "path/..." sorts between "path/" and "path0".
QString belowLow(const QString &path) { return path + QLatin1Char('/'); }
// Both ends are left out by the queries. For "/ann/Yelvo" the range holds "/ann/Yelvo/Sync", but
// not "/ann/Yelvo" itself nor "/ann/Yelvo2", as "2" sorts after "0". This relies on SQLite's
// default comparison by bytes.
QString belowHigh(const QString &path) { return path + QLatin1Char('0'); }

} // namespace

// Encodes the random bytes as base64url without padding: 12 bytes give 16 characters and 16 bytes
// give 22. The result has letters, digits, "-" and "_", so it can also serve as a file name, as
// partialPath() needs.
QString randomToken(int bytes)
{
    QByteArray raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), raw.size());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool Store::open(const QString &dataDir, QString *why)
{
    m_dir = QDir(dataDir).absolutePath();
    // What is cached here was read from the state opened before and may not hold for this one.
    m_knownTokens.clear();
    m_knownAccounts.clear();
    // mkpath() also creates the parents, so this makes the data directory itself, and it succeeds
    // when the directories are already there.
    if (!QDir().mkpath(m_dir + QStringLiteral("/blobs")) || !QDir().mkpath(m_dir + QStringLiteral("/partial"))) {
        if (why)
            *why = QStringLiteral("cannot create %1").arg(m_dir);
        return false;
    }
    // The state holds the accounts' files: only the owner may enter.
    QFile::setPermissions(m_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!m_db.open(m_dir + QStringLiteral("/state.db"), why))
        return false;
    // Runs at each opening. IF NOT EXISTS leaves a present table as it is, so a column added to a
    // CREATE here doesn't reach an older state; that takes an ALTER TABLE step like
    // addUploadConditions().
    return m_db.exec(QStringLiteral(
                         "CREATE TABLE IF NOT EXISTS accounts(name TEXT PRIMARY KEY, salt TEXT, pwhash TEXT, email TEXT,"
                         " brand TEXT, capacity INTEGER, lock_kind INTEGER DEFAULT 0, lock_cause TEXT DEFAULT '',"
                         " soon_terminate INTEGER DEFAULT 0);"
                         "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, kind TEXT, user TEXT, expires INTEGER,"
                         " data TEXT);"
                         "CREATE TABLE IF NOT EXISTS nodes(path TEXT PRIMARY KEY, user TEXT, kind INTEGER, name TEXT,"
                         " deleted INTEGER DEFAULT 0, uuid TEXT, created INTEGER, modified INTEGER, dtype TEXT, cid TEXT,"
                         " display TEXT);"
                         "CREATE TABLE IF NOT EXISTS revisions(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT, number INTEGER,"
                         " state TEXT, md5 TEXT, size INTEGER, created INTEGER, modified INTEGER, updated INTEGER);"
                         // By path and number: a file's current revision is found in the
                         // index alone, as a listing does for every file.
                         "DROP INDEX IF EXISTS revisions_path;"
                         "CREATE INDEX IF NOT EXISTS revisions_path_number ON revisions(path, number);"
                         "CREATE INDEX IF NOT EXISTS revisions_md5 ON revisions(md5);"
                         "CREATE TABLE IF NOT EXISTS uploads(id TEXT PRIMARY KEY, user TEXT, path TEXT, md5 TEXT, size INTEGER,"
                         " created INTEGER, modified INTEGER, received INTEGER DEFAULT 0, replaces TEXT);"
                         "CREATE TABLE IF NOT EXISTS shares(uuid TEXT PRIMARY KEY, owner TEXT, path TEXT, title TEXT, status TEXT,"
                         " created INTEGER);"
                         "CREATE TABLE IF NOT EXISTS share_members(uuid TEXT, user TEXT);"
                         "CREATE TABLE IF NOT EXISTS share_invites(uuid TEXT, user TEXT);"
                         "CREATE TABLE IF NOT EXISTS tasks(user TEXT, kind TEXT);"
                         "CREATE TABLE IF NOT EXISTS reuploads(user TEXT, md5 TEXT);"
                         "CREATE TABLE IF NOT EXISTS autoinstall(code TEXT PRIMARY KEY, config TEXT);"
                         "CREATE TABLE IF NOT EXISTS posts(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, user TEXT, body BLOB,"
                         " at INTEGER);"
                         "CREATE TABLE IF NOT EXISTS public_links(path TEXT PRIMARY KEY, link TEXT);"),
                     why)
           && addUploadConditions(why);
}

// Looks for the column by name, which table_info gives as its second value, and adds it if it
// isn't there. A repeated ALTER would fail on the existing column, hence the check. Old rows get
// NULL in it.
bool Store::addUploadConditions(QString *why)
{
    // A state from before conditional uploads: its uploads are unconditional.
    for (const auto &column : m_db.query(QStringLiteral("PRAGMA table_info(uploads)"))) {
        if (column.value(1).toString() == QLatin1String("replaces"))
            return true;
    }
    return m_db.exec(QStringLiteral("ALTER TABLE uploads ADD COLUMN replaces TEXT"), why);
}

// Refuses a name that isSafeName() rejects or that is already taken. The name becomes the first
// part of the account's paths. The password is stored as a salted hash.
bool Store::addAccount(const Account &a, const QString &password)
{
    if (!isSafeName(a.name) || account(a.name))
        return false;
    const QString salt = randomToken(12);
    bool ok = false;
    m_knownAccounts.clear();
    m_db.query(QStringLiteral("INSERT INTO accounts(name,salt,pwhash,email,brand,capacity,lock_kind,lock_cause,"
                              "soon_terminate) VALUES(?,?,?,?,?,?,?,?,?)"),
               {a.name, salt, hashPassword(salt, password), a.email, a.brand, a.capacity, int(a.lock), a.lockCause,
                a.soonTerminated},
               &ok);
    if (!ok)
        return false;
    // Every account has the sync area.
    Node device, mountpoint;
    // The service's own area is the device "Yelvo" of type "Yelvo".
    createDevice(a.name, QStringLiteral("Yelvo"), QStringLiteral("Yelvo"), QString(), QStringLiteral("Yelvo"), &device);
    // Has to follow the device: createMountpoint() refuses a mount point whose device node isn't
    // there.
    createMountpoint(a.name, QStringLiteral("Yelvo"), QStringLiteral("Sync"), &mountpoint);
    return true;
}

// Takes a fresh salt with each new password. The account cache can stay, as account() loads
// neither salt nor hash. An unknown name matches no row, so the change count is 0 and the result
// false.
bool Store::setPassword(const QString &name, const QString &password)
{
    const QString salt = randomToken(12);
    m_db.query(QStringLiteral("UPDATE accounts SET salt=?, pwhash=? WHERE name=?"),
               {salt, hashPassword(salt, password), name});
    return m_db.changes() == 1;
}

std::optional<Account> Store::account(const QString &name)
{
    // Each request asks for its account's lock: the answer is kept until
    // an account is added or changed.
    const auto known = m_knownAccounts.constFind(name);
    if (known != m_knownAccounts.constEnd())
        return *known;
    const auto rows = m_db.query(
        QStringLiteral("SELECT name,email,brand,capacity,lock_kind,lock_cause,soon_terminate FROM accounts WHERE name=?"),
        {name});
    // An unknown name is not cached, so an account added later is found at the next call.
    if (rows.isEmpty())
        return std::nullopt;
    const auto &r = rows.first();
    Account a;
    a.name = r[0].toString();
    a.email = r[1].toString();
    a.brand = r[2].toString();
    a.capacity = r[3].toLongLong();
    // The lock is stored as the number of its enum value, so renumbering LockKind would change the
    // meaning of stored rows.
    a.lock = LockKind(r[4].toInt());
    a.lockCause = r[5].toString();
    a.soonTerminated = r[6].toLongLong() != 0;
    m_knownAccounts.insert(name, a);
    return a;
}

bool Store::checkPassword(const QString &name, const QString &password)
{
    const auto rows = m_db.query(QStringLiteral("SELECT salt,pwhash FROM accounts WHERE name=?"), {name});
    // An empty password is refused before the hashes are compared, whatever the account holds.
    if (rows.isEmpty() || password.isEmpty())
        return false;
    return equalTexts(hashPassword(rows[0][0].toString(), password), rows[0][1].toString());
}

bool Store::setLock(const QString &name, LockKind kind, const QString &cause, bool soonTerminated)
{
    m_knownAccounts.clear();
    m_db.query(QStringLiteral("UPDATE accounts SET lock_kind=?, lock_cause=?, soon_terminate=? WHERE name=?"),
               {int(kind), cause, soonTerminated, name});
    if (m_db.changes() != 1)
        return false;
    PushEvent c;
    c.user = name;
    c.kind = QStringLiteral("META");
    // The coming termination goes before the lock kind: a write lock set together with
    // soonTerminated is announced as ACCOUNT_SOON_TERMINATE, while both values are stored.
    c.subtype = soonTerminated            ? QStringLiteral("ACCOUNT_SOON_TERMINATE")
                : kind == LockKind::Read  ? QStringLiteral("ACCOUNT_READ_LOCKED")
                : kind == LockKind::Write ? QStringLiteral("ACCOUNT_WRITE_LOCKED")
                                          : QStringLiteral("ACCOUNT_UNLOCKED");
    announce(c);
    return true;
}

// An unset value leaves its column alone. The account is looked up first because the number of
// updates varies from none to two, so a change count could not tell an unknown name.
bool Store::setAccountDetails(const QString &name, std::optional<qint64> capacity, std::optional<QString> brand)
{
    if (!account(name))
        return false;
    // Cleared after the check above, since account() may just have put the old values into the
    // cache.
    m_knownAccounts.clear();
    if (capacity)
        m_db.query(QStringLiteral("UPDATE accounts SET capacity=? WHERE name=?"), {*capacity, name});
    if (brand)
        m_db.query(QStringLiteral("UPDATE accounts SET brand=? WHERE name=?"), {*brand, name});
    PushEvent c;
    c.user = name;
    c.kind = QStringLiteral("META");
    c.subtype = QStringLiteral("SUBSCRIPTION_CHANGE");
    announce(c);
    return true;
}

bool Store::removeDevice(const QString &user, const QString &device)
{
    const QString path = QLatin1Char('/') + user + QLatin1Char('/') + device;
    // Read before the purge, as the announcement needs the uuid and times that go with the row.
    const auto n = node(path);
    if (!n || n->kind != NodeKind::Device)
        return false;
    purgeRows(path);
    announcePath(QStringLiteral("DELETE_DEVICE"), *n);
    return true;
}

// Adds up the size of the newest revision of each file that isn't deleted; older revisions don't
// count. A file with revisions of 10 and then 30 bytes adds 30. The total is cached: addRevision()
// adjusts it, while setDeleted(), move() and purgeRows() drop the totals so that they are counted
// again.
qint64 Store::usage(const QString &user)
{
    const auto known = m_usage.constFind(user);
    if (known != m_usage.constEnd())
        return known.value();
    const qint64 total = m_db
        .value(QStringLiteral("SELECT COALESCE(SUM(r.size),0) FROM nodes n JOIN revisions r ON r.path=n.path"
                              " WHERE n.user=? AND n.kind=4 AND n.deleted=0 AND r.number="
                              "(SELECT MAX(number) FROM revisions WHERE path=n.path)"),
               {user})
        .toLongLong();
    m_usage.insert(user, total);
    return total;
}

// The table gets the hash of the token, not the token, so the returned value can't be read back
// from the state later.
QString Store::issueToken(const QString &kind, const QString &user, qint64 lifetimeSecs, const QJsonObject &data)
{
    const QString value = randomToken();
    // 0 stands for a token without an end; a lifetime of zero or less gives that.
    const qint64 expires = lifetimeSecs > 0 ? yclock::nowSecs() + lifetimeSecs : 0;
    m_db.query(QStringLiteral("INSERT INTO tokens(hash,kind,user,expires,data) VALUES(?,?,?,?,?)"),
               {QString::fromLatin1(sha256(value.toUtf8())), kind, user, expires,
                QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))});
    return value;
}

// Looks in the cache first and then in the table by hash and kind. A value that isn't found is not
// cached. The expiry is tested on each call, for cached tokens too, so a cached token still runs
// out in time.
std::optional<TokenInfo> Store::token(const QString &kind, const QString &value)
{
    if (value.isEmpty())
        return std::nullopt;
    // The line break keeps kind and value apart; without it "ab" with "c" and "a" with "bc" would
    // share one key.
    const QString key = kind + QLatin1Char('\n') + value;
    auto known = m_knownTokens.constFind(key);
    if (known == m_knownTokens.constEnd()) {
        const auto rows = m_db.query(QStringLiteral("SELECT user,expires,data FROM tokens WHERE hash=? AND kind=?"),
                                     {QString::fromLatin1(sha256(value.toUtf8())), kind});
        if (rows.isEmpty())
            return std::nullopt;
        TokenInfo info;
        info.user = rows[0][0].toString();
        info.kind = kind;
        info.expires = rows[0][1].toLongLong();
        info.data = QJsonDocument::fromJson(rows[0][2].toString().toUtf8()).object();
        // Bounded: a client that signs in again and again leaves old ones.
        if (m_knownTokens.size() >= 1024)
            m_knownTokens.clear();
        // The bound is applied before this insert, because clearing afterwards would leave the
        // iterator "known" pointing at nothing.
        known = m_knownTokens.insert(key, info);
    }
    // The end itself is already too late: a token with expires 100 is refused when the clock shows
    // 100.
    if (known->expires != 0 && known->expires <= yclock::nowSecs())
        return std::nullopt;
    return *known;
}

// Deletes the row and reports whether there was one, so a value can be spent once: a second call
// finds nothing and returns false. The cache must be cleared too, or token() would go on accepting
// the value.
bool Store::consumeToken(const QString &kind, const QString &value)
{
    m_knownTokens.clear();
    m_db.query(QStringLiteral("DELETE FROM tokens WHERE hash=? AND kind=?"),
               {QString::fromLatin1(sha256(value.toUtf8())), kind});
    return m_db.changes() == 1;
}

void Store::revokeTokens(const QString &kind, const QString &user)
{
    // The cache keys hold kind and value but not the user, so the whole cache goes.
    m_knownTokens.clear();
    m_db.query(QStringLiteral("DELETE FROM tokens WHERE kind=? AND user=?"), {kind, user});
}

// Batches nest by counting: the outermost one sends BEGIN and the inner ones just raise the depth,
// as SQLite refuses a BEGIN inside a transaction.
Store::Batch::Batch(Store &store) : m_store(store)
{
    if (m_store.m_batchDepth++ == 0)
        m_store.m_batchBegun = m_store.m_db.exec(QStringLiteral("BEGIN"));
}

Store::Batch::~Batch()
{
    // The depth must go down in each case. With two nested batches it goes 1, 2, then 1 when the
    // inner one ends, which returns here, and 0 when the outer one ends, which commits. If BEGIN
    // failed, there is no transaction to end.
    if (--m_store.m_batchDepth > 0 || !m_store.m_batchBegun)
        return;
    m_store.m_batchBegun = false;
    // A commit that fails (a full disk) loses the batch's writes; the
    // connection is left in no transaction for the next request.
    if (!m_store.m_db.exec(QStringLiteral("COMMIT")))
        m_store.m_db.exec(QStringLiteral("ROLLBACK"));
}

namespace {

// A row of the revision columns below, from the given column on.
Revision readRevision(const QVector<QVariant> &r, int at)
{
    Revision rev;
    rev.number = r[at].toInt();
    rev.state = r[at + 1].toString();
    rev.md5 = r[at + 2].toString();
    rev.size = r[at + 3].toLongLong();
    rev.created = r[at + 4].toLongLong();
    rev.modified = r[at + 5].toLongLong();
    rev.updated = r[at + 6].toLongLong();
    return rev;
}

// readRevision() reads these seven from its start column on, so the order must match.
// loadRevisions() starts at 0; descendants() starts at 1, as it selects the path in front.
const char *const kRevisionColumns = "number,state,md5,size,created,modified,updated";

// A row of kNodeColumns, without the revisions.
Node nodeFromRow(const QVector<QVariant> &r)
{
    Node n;
    n.path = r[0].toString();
    n.user = r[1].toString();
    n.kind = NodeKind(r[2].toInt());
    n.name = r[3].toString();
    n.deleted = r[4].toLongLong() != 0;
    n.uuid = r[5].toString();
    n.created = r[6].toLongLong();
    n.modified = r[7].toLongLong();
    n.deviceType = r[8].toString();
    n.clientId = r[9].toString();
    n.displayName = r[10].toString();
    return n;
}

} // namespace

// A file costs two further queries here, one for its revisions and one for its public link. Code
// that reads a large tree goes through descendants() or forEachBelow() instead.
std::optional<Node> Store::readNode(const QVector<QVariant> &r)
{
    Node n = nodeFromRow(r);
    if (n.kind == NodeKind::File) {
        loadRevisions(n);
        n.publicSharePath = publicLink(n.path);
    }
    return n;
}


void Store::loadRevisions(Node &n)
{
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM revisions WHERE path=? ORDER BY number DESC")
                                     .arg(QLatin1String(kRevisionColumns)),
                                 {n.path});
    n.revisions.clear();
    for (const auto &r : rows)
        n.revisions.push_back(readRevision(r, 0));
}

// Finds a plain piece of the name, so "%" and "_" have no special meaning; lower() in SQLite folds
// ASCII letters by default. The order by path keeps the pages steady: first 20 and max 10 give the
// 21st to the 30th match. An empty text is refused because it would match every name.
QVector<Node> Store::searchFiles(const QString &user, const QString &text, int first, int max)
{
    QVector<Node> found;
    if (text.isEmpty() || max <= 0)
        return found;
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM nodes WHERE user=? AND kind=? AND deleted=0"
                                                " AND instr(lower(name), lower(?)) > 0 ORDER BY path LIMIT ? OFFSET ?")
                                     .arg(QLatin1String(kNodeColumns)),
                                 {user, int(NodeKind::File), text, max, qMax(0, first)});
    for (const auto &r : rows) {
        if (auto n = readNode(r))
            found.push_back(*n);
    }
    return found;
}

bool Store::setRevisionState(const QString &path, int number, const QString &state)
{
    m_db.query(QStringLiteral("UPDATE revisions SET state=? WHERE path=? AND number=?"), {state, path, number});
    // SQLite counts the rows matched, so setting a state the revision already has is a success
    // too.
    return m_db.changes() == 1;
}

// Deleted nodes are returned as well; a caller that wants live ones has to look at the deleted
// flag.
std::optional<Node> Store::node(const QString &path)
{
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM nodes WHERE path=?").arg(QLatin1String(kNodeColumns)),
                                 {path});
    if (rows.isEmpty())
        return std::nullopt;
    return readNode(rows.first());
}

QVector<Node> Store::children(const QString &path, bool withDeleted)
{
    QVector<Node> out;
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM nodes WHERE path>? AND path<? ORDER BY kind, name")
                                     .arg(QLatin1String(kNodeColumns)),
                                 {belowLow(path), belowHigh(path)});
    // The range covers the whole subtree, so direct children are told by their slashes.
    // "/ann/Yelvo" has 2, so depth is 3: "/ann/Yelvo/Sync" is kept and "/ann/Yelvo/Sync/a" with 4
    // is passed over, before readNode() spends its queries on it.
    const int depth = path.count(QLatin1Char('/')) + 1;
    for (const auto &r : rows) {
        if (r[0].toString().count(QLatin1Char('/')) != depth)
            continue;
        auto n = readNode(r);
        if (n && (withDeleted || !n->deleted))
            out.push_back(*n);
    }
    return out;
}

// Reads the subtree with two statements: first the revisions, grouped by path, then the nodes,
// which pick up their own group. Deleted nodes are included. Unlike readNode(), it doesn't fill in
// the public link.
QVector<Node> Store::descendants(const QString &path)
{
    // Every revision below the path in one statement (not one per file), as
    // a whole sync area's listing reads them all.
    QHash<QString, QVector<Revision>> revisions;
    m_db.forEach(QStringLiteral("SELECT path,%1 FROM revisions WHERE path>? AND path<? ORDER BY path, number DESC")
                     .arg(QLatin1String(kRevisionColumns)),
                 {belowLow(path), belowHigh(path)},
                 [&revisions](const QVector<QVariant> &r) { revisions[r[0].toString()].push_back(readRevision(r, 1)); });
    QVector<Node> out;
    m_db.forEach(
        QStringLiteral("SELECT %1 FROM nodes WHERE path>? AND path<? ORDER BY path").arg(QLatin1String(kNodeColumns)),
        {belowLow(path), belowHigh(path)}, [&](const QVector<QVariant> &r) {
            Node n = nodeFromRow(r);
            // take() moves the list out of the hash, so the revisions aren't held twice while the
            // result grows.
            if (n.kind == NodeKind::File)
                n.revisions = revisions.take(n.path);
            out.push_back(std::move(n));
        });
    return out;
}

// Hands the nodes over in path order, deleted ones too. It returns false both when visit stops the
// walk and when the reading fails, so a caller that needs to tell them apart must note its own
// stop.
bool Store::forEachBelow(const QString &path, const std::function<bool(const Node &)> &visit)
{
    // The current revision of each file joined in, so that the rows come in
    // one statement and nothing is held but the row at hand; only the
    // columns a listing writes, as a listing reads a whole tree.
    SqliteDb::Cursor rows(m_db, QStringLiteral("SELECT n.path,n.kind,n.name,n.deleted,r.number,r.md5,r.size,r.created,"
                                               "r.modified,r.state FROM nodes n LEFT JOIN revisions r ON r.id="
                                               "(SELECT id FROM revisions WHERE path=n.path ORDER BY number DESC LIMIT 1)"
                                               " WHERE n.path>? AND n.path<? ORDER BY n.path"),
                          {belowLow(path), belowHigh(path)});
    QVector<QVariant> r;
    // One node is filled again for each row, so visit must copy what it keeps. Fields the query
    // doesn't select, such as user and uuid, aren't set here.
    Node n;
    while (rows.next(&r)) {
        n.path = r[0].toString();
        n.kind = NodeKind(r[1].toInt());
        n.name = r[2].toString();
        n.deleted = r[3].toLongLong() != 0;
        n.revisions.clear();
        // The LEFT JOIN also yields nodes without a revision, with NULL in the joined columns.
        // Such a file is passed on with an empty revision list.
        if (n.kind == NodeKind::File && !r[4].isNull()) {
            Revision rev;
            rev.number = r[4].toInt();
            rev.md5 = r[5].toString();
            rev.size = r[6].toLongLong();
            rev.created = r[7].toLongLong();
            rev.modified = r[8].toLongLong();
            rev.state = r[9].toString();
            n.revisions.push_back(rev);
        }
        if (!visit(n))
            return false;
    }
    return !rows.failed();
}

// Counts with one statement: SUM adds up comparisons that are 1 or 0. A file without a revision is
// in neither count, as it fails the EXISTS and isn't of another kind. Over no rows SUM gives NULL,
// which reads as 0. The first arg() fills both places of %1, the second the extra condition.
void Store::countBelow(const QString &path, bool withDeleted, int *files, int *others)
{
    const auto rows = m_db.query(
        QStringLiteral("SELECT SUM(kind=%1 AND EXISTS(SELECT 1 FROM revisions r WHERE r.path=n.path)), SUM(kind<>%1)"
                       " FROM nodes n WHERE path>? AND path<?%2")
            .arg(int(NodeKind::File))
            .arg(withDeleted ? QString() : QStringLiteral(" AND deleted=0")),
        {belowLow(path), belowHigh(path)});
    *files = rows.isEmpty() ? 0 : rows.first().value(0).toInt();
    *others = rows.isEmpty() ? 0 : rows.first().value(1).toInt();
}

// Opens a second, read-only connection to the same file and holds a transaction on it, so a long
// listing sees one unchanging state while this store goes on writing. The view starts with empty
// caches of its own. Its transaction lasts as long as the returned Store, and the write-ahead log
// can't be fully reset meanwhile, so don't keep it longer than needed.
std::unique_ptr<Store> Store::snapshot(QString *why)
{
    auto view = std::make_unique<Store>();
    view->m_dir = m_dir;
    if (!view->m_db.open(m_dir + QStringLiteral("/state.db"), why, true))
        return nullptr;
    // A view reads a whole tree at most: through the file's mapping, not a
    // read call and a copy per page.
    view->m_db.exec(QStringLiteral("PRAGMA mmap_size=268435456"));
    // The transaction's view of the state is fixed by its first read.
    if (!view->m_db.exec(QStringLiteral("BEGIN"), why) || !view->m_db.value(QStringLiteral("SELECT count(*) FROM accounts")).isValid()) {
        // exec() has filled in the reason if BEGIN failed; value() has no such parameter, so its
        // error is fetched from the connection.
        if (why && why->isEmpty())
            *why = view->m_db.lastError();
        return nullptr;
    }
    return view;
}

// The path is the primary key, so an insert at a path that has a row, even a deleted one, fails
// and returns false. Callers look up node() first.
bool Store::insertNode(const Node &n)
{
    bool ok = false;
    m_db.query(QStringLiteral("INSERT INTO nodes(%1) VALUES(?,?,?,?,?,?,?,?,?,?,?)").arg(QLatin1String(kNodeColumns)),
               {n.path, n.user, int(n.kind), n.name, n.deleted, n.uuid, n.created, n.modified, n.deviceType,
                n.clientId, n.displayName},
               &ok);
    return ok;
}

// ----- announcements -----

namespace {
// Kept per thread, so work done on several threads at once doesn't mix up who acts.
thread_local QString t_actingUser;
thread_local QString t_actingDevice;

QString eventTime(qint64 secs)
{
    // The quoted letters are literal and a dash stands before the T: second 0 gives
    // "1970-01-01-T00:00:00Z".
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd-'T'HH:mm:ss'Z'"));
}
} // namespace

// Sets who acts on this thread for the length of a scope. The values found are put aside first and
// the destructor puts them back, so scopes may nest but must end in reverse order, on the thread
// they began on.
Store::Acting::Acting(const QString &user, const QString &device) : m_user(t_actingUser), m_device(t_actingDevice)
{
    t_actingUser = user;
    t_actingDevice = device;
}

Store::Acting::~Acting()
{
    t_actingUser = m_user;
    t_actingDevice = m_device;
}

// Changes the user within the scope, the device staying as it is; the destructor still restores
// the values from before the scope.
void Store::Acting::setUser(const QString &user)
{
    t_actingUser = user;
}

// Works on its own copy, so the defaults filled in here don't reach the caller's event. Without a
// listener or a user to tell, the event is dropped.
void Store::announce(PushEvent change) const
{
    if (!m_changeListener || change.user.isEmpty())
        return;
    // When nobody is set as acting, the account told counts as the one who acted.
    if (change.actor.isEmpty())
        change.actor = t_actingUser.isEmpty() ? change.user : t_actingUser;
    if (change.device.isEmpty())
        change.device = t_actingDevice;
    // Comes after the device default above, so that the data carries the device finally chosen.
    if (change.kind == QLatin1String("PATH"))
        change.data.insert(QStringLiteral("actorDevice"), change.device);
    m_changeListener(change);
}

void Store::announcePath(const QString &subtype, const Node &node, const QString &to, const QString &device)
{
    PushEvent c;
    c.device = device;
    c.user = node.user;
    c.subtype = subtype;
    c.data = {{QStringLiteral("FROM"), node.path},
              {QStringLiteral("uuid"), node.uuid},
              {QStringLiteral("fileuuid"), node.uuid},
              {QStringLiteral("created"), eventTime(node.created)},
              {QStringLiteral("modified"), eventTime(node.modified)}};
    if (!to.isEmpty())
        c.data.insert(QStringLiteral("TO"), to);
    // For a node with a current revision the times of that revision take the place of the node's
    // own, set above.
    if (const Revision *r = node.current()) {
        c.data.insert(QStringLiteral("md5"), r->md5);
        c.data.insert(QStringLiteral("size"), QString::number(r->size));
        c.data.insert(QStringLiteral("revision"), QString::number(r->number));
        c.data.insert(QStringLiteral("created"), eventTime(r->created));
        c.data.insert(QStringLiteral("modified"), eventTime(r->modified));
    }
    // The members of a share are told as well, as the owner's account acting
    // unless someone else acts.
    c.actor = t_actingUser.isEmpty() ? c.user : t_actingUser;
    announce(c);
    // Working out the members' events would be wasted without a listener. They are made from c as
    // it stands here, with the actor already set, because announce() would otherwise fill in each
    // member as the actor of their own event.
    if (m_changeListener) {
        for (const PushEvent &forMember : memberEvents(c, node, to))
            announce(forMember);
    }
}

void Store::announceShare(const QString &subtype, const Share &share, const QStringList &users,
                          const QString &userRemoved, const QString &device) const
{
    PushEvent c;
    c.device = device;
    c.kind = QStringLiteral("META");
    c.subtype = subtype;
    c.data = {{QStringLiteral("FROM"), share.path},
              {QStringLiteral("owner"), share.owner},
              {QStringLiteral("members"), share.members.join(QLatin1Char(','))},
              {QStringLiteral("shareId"), share.uuid}};
    if (!userRemoved.isEmpty())
        c.data.insert(QStringLiteral("userRemoved"), userRemoved);
    // An account named twice, such as an owner who is also in the member list, gets one event.
    QStringList told = users;
    told.removeDuplicates();
    for (const QString &user : told) {
        c.user = user;
        // Each user learns the share at its place in that user's own tree.
        c.data.insert(QStringLiteral("FROM"), share.pathFor(user));
        announce(c);
    }
}

bool Store::createDevice(const QString &user, const QString &name, const QString &type, const QString &cid,
                         const QString &display, Node *out)
{
    const QString path = joinPath({user, name});
    // An empty argument keeps the stored value, so linking again with just a new client id leaves
    // type and display name alone. The UPDATE also revives a deleted device, and the node keeps
    // its uuid.
    if (auto existing = node(path)) {
        // Linking an existing device: it takes the new client id and names.
        m_db.query(QStringLiteral("UPDATE nodes SET cid=?, dtype=?, display=?, deleted=0 WHERE path=?"),
                   {cid.isEmpty() ? existing->clientId : cid, type.isEmpty() ? existing->deviceType : type,
                    display.isEmpty() ? existing->displayName : display, path});
        *out = *node(path);
        return true;
    }
    Node n;
    n.path = path;
    n.user = user;
    n.kind = NodeKind::Device;
    n.name = name;
    n.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.created = n.modified = yclock::nowSecs();
    n.deviceType = type;
    n.clientId = cid;
    n.displayName = display;
    if (!insertNode(n))
        return false;
    *out = n;
    return true;
}

bool Store::createMountpoint(const QString &user, const QString &device, const QString &name, Node *out)
{
    const auto dev = node(joinPath({user, device}));
    if (!dev || dev->kind != NodeKind::Device)
        return false;
    const QString path = joinPath({user, device, name});
    // Calling this again for the same mount point succeeds with the node that is there and
    // announces nothing. If another kind of node holds the path, the result is false, though out
    // is filled in that case too.
    if (auto existing = node(path)) {
        *out = *existing;
        return existing->kind == NodeKind::Mountpoint;
    }
    Node n;
    n.path = path;
    n.user = user;
    n.kind = NodeKind::Mountpoint;
    n.name = name;
    n.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.created = n.modified = yclock::nowSecs();
    if (!insertNode(n))
        return false;
    *out = n;
    announcePath(QStringLiteral("CREATE_MP"), n);
    return true;
}

// Walks down from the mount point and creates the folders that are missing, revives deleted ones
// and leaves live ones alone. Device and mount point must exist already. On failure why is set,
// and folders made on the way down stay.
bool Store::makeFolders(const QString &user, const QStringList &names, Node *out, QString *why,
                        const QString &device)
{
    // names: user, device, mountpoint, folder...
    if (names.size() < 4 || names.first() != user) {
        *why = QStringLiteral("a folder lives below a mount point");
        return false;
    }
    const auto mp = node(joinPath(names.mid(0, 3)));
    if (!mp || mp->kind != NodeKind::Mountpoint) {
        *why = QStringLiteral("no such mount point");
        return false;
    }
    // i counts the names in the path, so a level's own name is at i - 1. For ann, Yelvo, Sync, a,
    // b the loop runs with 4 for the folder a and 5 for the folder b inside it.
    for (int i = 4; i <= names.size(); ++i) {
        const QString path = joinPath(names.mid(0, i));
        if (auto existing = node(path)) {
            if (existing->kind != NodeKind::Folder) {
                *why = QStringLiteral("a file is in the way");
                return false;
            }
            // This revives the one folder; entries inside it keep their own deleted flag, unlike a
            // restore through setDeleted().
            if (existing->deleted) {
                m_db.query(QStringLiteral("UPDATE nodes SET deleted=0 WHERE path=?"), {path});
                changed(QStringLiteral("mkdir"), user, path, QString(), device);
                // This copy was read before the UPDATE and is brought up to date for the
                // announcement.
                existing->deleted = false;
                announcePath(QStringLiteral("CREATE_DIR"), *existing, QString(), device);
            }
            continue;
        }
        Node n;
        n.path = path;
        n.user = user;
        n.kind = NodeKind::Folder;
        n.name = names.at(i - 1);
        n.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        n.created = n.modified = yclock::nowSecs();
        if (!insertNode(n)) {
            *why = m_db.lastError();
            return false;
        }
        changed(QStringLiteral("mkdir"), user, path, QString(), device);
        announcePath(QStringLiteral("CREATE_DIR"), n, QString(), device);
    }
    *out = *node(joinPath(names));
    return true;
}

// Deleting just sets a flag, so rows and revisions stay and the same call can restore them. One
// event and one change are made for the path itself, none for the entries below it.
bool Store::setDeleted(const QString &path, bool deleted, const QString &device)
{
    m_usage.clear();
    m_db.query(QStringLiteral("UPDATE nodes SET deleted=?, modified=? WHERE path=?"),
               {deleted, yclock::nowSecs(), path});
    // Has to be asked before the next UPDATE, which replaces the count. An unknown path ends here
    // with false.
    if (m_db.changes() != 1)
        return false;
    // The flag goes to the whole subtree, but the modified time is set on the top entry alone.
    m_db.query(QStringLiteral("UPDATE nodes SET deleted=? WHERE path>? AND path<?"),
               {deleted, belowLow(path), belowHigh(path)});
    if (auto n = node(path)) {
        changed(deleted ? QStringLiteral("delete") : QStringLiteral("restore"), n->user, path, QString(), device);
        const bool file = n->kind == NodeKind::File;
        announcePath(deleted ? (file ? QStringLiteral("DELETE") : QStringLiteral("DELETE_DIR"))
                             : (file ? QStringLiteral("RESTORE") : QStringLiteral("RESTORE_DIR")),
                     *n, QString(), device);
    }
    return true;
}

// Removes the rows for good. The node is read first because the event needs its kind, uuid and
// times, which are gone afterwards.
void Store::purge(const QString &path)
{
    const auto n = node(path);
    purgeRows(path);
    if (n)
        announcePath(n->kind == NodeKind::File ? QStringLiteral("HARD_DELETE_FILE") : QStringLiteral("HARD_DELETE_DIR"),
                     *n);
}

// Takes out the entry and its subtree without an announcement; the callers decide what to tell.
// Blobs stay on disk, as contents are kept by MD5 and another path may refer to the same one.
void Store::purgeRows(const QString &path)
{
    m_usage.clear();
    m_db.query(QStringLiteral("DELETE FROM revisions WHERE path=? OR (path>? AND path<?)"),
               {path, belowLow(path), belowHigh(path)});
    m_db.query(QStringLiteral("DELETE FROM nodes WHERE path=? OR (path>? AND path<?)"),
               {path, belowLow(path), belowHigh(path)});
}

// Renames an entry with all that lies below it by rewriting the paths in nodes, revisions and
// shares. It refuses an unknown source and a target that is taken by a live entry.
bool Store::move(const QString &from, const QString &to, const QString &device)
{
    m_usage.clear();
    if (!node(from))
        return false;
    if (auto existing = node(to)) {
        // A deleted entry gives its place to the one that moves in.
        if (!existing->deleted)
            return false;
        // The old rows must go first, as the path is the primary key and the UPDATE below would
        // clash with them.
        purgeRows(to);
    }
    // SQLite counts characters, not UTF-16 units.
    const int cut = from.toUcs4().size() + 1;
    // A savepoint: the move is one transaction of its own, or part of a
    // Batch's.
    m_db.exec(QStringLiteral("SAVEPOINT move"));
    // The entry itself lies outside the range below it, so it gets an UPDATE of its own, which
    // also sets the new name.
    m_db.query(QStringLiteral("UPDATE nodes SET path=?, name=? WHERE path=?"),
               {to, to.mid(to.lastIndexOf(QLatin1Char('/')) + 1), from});
    m_db.query(QStringLiteral("UPDATE revisions SET path=? WHERE path=?"), {to, from});
    // substr() counts from 1, so cut points at the slash after the old path. "/ann/Yelvo/Sync/a"
    // has 17 characters and cut is 18: from "/ann/Yelvo/Sync/a/x.txt" the part "/x.txt" is left
    // and joined to the new path. A character outside the basic plane is one for SQLite but two in
    // QString::size(), hence the UCS-4 count.
    m_db.query(QStringLiteral("UPDATE nodes SET path=? || substr(path, ?) WHERE path>? AND path<?"),
               {to, cut, belowLow(from), belowHigh(from)});
    m_db.query(QStringLiteral("UPDATE revisions SET path=? || substr(path, ?) WHERE path>? AND path<?"),
               {to, cut, belowLow(from), belowHigh(from)});
    // A shared folder stays shared where it went.
    m_db.query(QStringLiteral("UPDATE shares SET path=?, title=? WHERE path=?"),
               {to, to.mid(to.lastIndexOf(QLatin1Char('/')) + 1), from});
    m_db.query(QStringLiteral("UPDATE shares SET path=? || substr(path, ?) WHERE path>? AND path<?"),
               {to, cut, belowLow(from), belowHigh(from)});
    // On its own this commits the move; inside a Batch the writes become part of that transaction
    // and wait for its COMMIT.
    if (!m_db.exec(QStringLiteral("RELEASE move")))
        return false;
    if (auto moved = node(to)) {
        changed(QStringLiteral("move"), moved->user, from, to, device);
        // The node was read at its new place. The event needs the old path as FROM, with the new
        // one passed as TO.
        Node before = *moved;
        before.path = from;
        announcePath(moved->kind == NodeKind::File ? QStringLiteral("MOVE_FILE") : QStringLiteral("MOVE_DIR"), before, to,
                     device);
    }
    return true;
}

// Puts a new revision on a file, creating the file and its parent folders as needed, and reviving
// it if it was deleted. It records the MD5 and size as given and doesn't touch the blob; that is
// the work of adoptBlob() or putBlob().
bool Store::addRevision(const QString &user, const QStringList &names, const QString &md5, qint64 size,
                        qint64 created, qint64 modified, Node *out, QString *why, const QString &device)
{
    if (names.size() < 4) {
        *why = QStringLiteral("a file lives below a mount point");
        return false;
    }
    const QString path = joinPath(names);
    // Read before anything is written: the usage sum at the end needs the file's former size and
    // deleted flag.
    auto existing = node(path);
    if (existing && existing->kind != NodeKind::File) {
        *why = QStringLiteral("a folder is in the way");
        return false;
    }
    // With four names, as in ann, Yelvo, Sync, a.txt, the file lies directly in the mount point.
    // The parent would then be three names, which makeFolders() refuses, so the mount point is
    // checked here instead.
    if (names.size() > 4) {
        Node folder;
        if (!makeFolders(user, names.mid(0, names.size() - 1), &folder, why, device))
            return false;
    } else {
        const auto mp = node(joinPath(names.mid(0, 3)));
        if (!mp || mp->kind != NodeKind::Mountpoint) {
            *why = QStringLiteral("no such mount point");
            return false;
        }
    }
    const qint64 now = yclock::nowSecs();
    if (!existing) {
        Node n;
        n.path = path;
        n.user = user;
        n.kind = NodeKind::File;
        n.name = names.last();
        n.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        n.created = created;
        n.modified = modified;
        if (!insertNode(n)) {
            *why = m_db.lastError();
            return false;
        }
    } else {
        // The row is kept, so the file keeps its uuid and its creation time through new revisions.
        m_db.query(QStringLiteral("UPDATE nodes SET deleted=0, modified=? WHERE path=?"), {modified, path});
    }
    // Numbers go on from the highest one: 1 for a new file, 4 after 1 to 3. Revisions outlive a
    // soft delete, so a revived file goes on counting, while a purged path starts again at 1.
    const int number = m_db.value(QStringLiteral("SELECT COALESCE(MAX(number),0) FROM revisions WHERE path=?"), {path})
                           .toInt() + 1;
    bool added = false;
    m_db.query(QStringLiteral("INSERT INTO revisions(path,number,state,md5,size,created,modified,updated)"
                              " VALUES(?,?,?,?,?,?,?,?)"),
               {path, number, QStringLiteral("COMPLETED"), md5, size, created, modified, now}, &added);
    // The new revision replaces what the file counted (nothing when it was new or deleted).
    const QString owner = existing ? existing->user : user;
    auto total = m_usage.find(owner);
    // Without a cached total there is nothing to adjust. With 100 cached, a file going from 30 to
    // 50 bytes gives 120; had the file been deleted, its 30 weren't counted and the total becomes
    // 150. After a failed insert the total is dropped, so that usage() counts anew.
    if (total != m_usage.end()) {
        if (!added)
            m_usage.erase(total);
        else
            total.value() += size - (existing && !existing->deleted && existing->current() ? existing->current()->size : 0);
    }
    *out = *node(path);
    changed(QStringLiteral("upload"), user, path, QString(), device);
    announcePath(QStringLiteral("NEW_UPLOAD"), *out, QString(), device);
    return true;
}

// True when a completed revision in this user's tree has the MD5 and the blob is on disk as well.
// Older revisions and deleted files count too, since neither is filtered out. Content held just by
// other accounts gives false.
bool Store::accountHasContent(const QString &user, const QString &md5, qint64 *size)
{
    const auto rows = m_db.query(QStringLiteral("SELECT r.size FROM revisions r JOIN nodes n ON n.path=r.path"
                                                " WHERE n.user=? AND r.md5=? AND r.state='COMPLETED' LIMIT 1"),
                                 {user, md5});
    if (rows.isEmpty() || !hasBlob(md5))
        return false;
    if (size)
        *size = rows[0][0].toLongLong();
    return true;
}

// Returns an empty path when blobRelativePath() makes none of the given text; hasBlob() and
// adoptBlob() check for that before they touch the disk.
QString Store::blobPath(const QString &md5) const
{
    const QString rel = blobRelativePath(md5);
    return rel.isEmpty() ? QString() : m_dir + QLatin1Char('/') + rel;
}

bool Store::hasBlob(const QString &md5) const
{
    const QString path = blobPath(md5);
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Moves a finished file to its place among the blobs. The MD5 is taken on the caller's word and
// not computed here, so it has to be verified before. On success the given file is gone in both
// cases: renamed, or removed because the content was already there.
bool Store::adoptBlob(const QString &md5, const QString &file)
{
    const QString target = blobPath(md5);
    if (target.isEmpty())
        return false;
    if (QFileInfo::exists(target)) {
        QFile::remove(file);
        return true;
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    return QFile::rename(file, target);
}

bool Store::putBlob(const QByteArray &data, QString *md5)
{
    *md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    const QString target = blobPath(*md5);
    if (QFileInfo::exists(target))
        return true;
    QDir().mkpath(QFileInfo(target).absolutePath());
    // Written under another name and renamed when complete. hasBlob() tests for existence alone,
    // so half-written data under the final name would pass as the whole content.
    QFile f(target + QStringLiteral(".part"));
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    return QFile::rename(f.fileName(), target);
}

namespace {
Upload readUpload(const QVector<QVariant> &r)
{
    Upload u;
    u.id = r[0].toString();
    u.user = r[1].toString();
    u.path = r[2].toString();
    u.md5 = r[3].toString();
    u.size = r[4].toLongLong();
    u.created = r[5].toLongLong();
    u.modified = r[6].toLongLong();
    u.received = r[7].toLongLong();
    // NULL: unconditional; "=" and the MD5 replaced (none for a new file): conditional.
    const QString condition = r[8].toString();
    u.conditional = condition.startsWith(QLatin1Char('='));
    // NULL reads as an empty text, which gives an unconditional upload with nothing to replace;
    // "=" alone is conditional with an empty MD5, and "=" with an MD5 yields that MD5.
    u.replaces = condition.mid(1);
    return u;
}
// readUpload() takes the nine by index, and createUpload() binds the first seven and writes the
// last two as 0 and NULL.
const char *const kUploadColumns = "id,user,path,md5,size,created,modified,received,replaces";
} // namespace

std::optional<Upload> Store::findUpload(const QString &user, const QString &path, const QString &md5, qint64 size)
{
    // All four values must match: the same path with another MD5 or size is a different upload.
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM uploads WHERE user=? AND path=? AND md5=? AND size=?")
                                     .arg(QLatin1String(kUploadColumns)),
                                 {user, path, md5, size});
    if (rows.isEmpty())
        return std::nullopt;
    return readUpload(rows.first());
}

std::optional<Upload> Store::upload(const QString &id)
{
    const auto rows =
        m_db.query(QStringLiteral("SELECT %1 FROM uploads WHERE id=?").arg(QLatin1String(kUploadColumns)), {id});
    if (rows.isEmpty())
        return std::nullopt;
    return readUpload(rows.first());
}

Upload Store::createUpload(const QString &user, const QString &path, const QString &md5, qint64 size, qint64 created,
                           qint64 modified)
{
    Upload u;
    u.id = randomToken(16);
    u.user = user;
    u.path = path;
    u.md5 = md5;
    u.size = size;
    u.created = created;
    u.modified = modified;
    m_db.query(QStringLiteral("INSERT INTO uploads(%1) VALUES(?,?,?,?,?,?,?,0,NULL)").arg(QLatin1String(kUploadColumns)),
               {u.id, user, path, md5, size, created, modified});
    // The row starts with 0 bytes received, so no old data may lie under this id.
    QFile::remove(partialPath(u.id));
    return u;
}

void Store::setUploadCondition(const QString &id, bool conditional, const QString &replaces)
{
    // The "=" keeps a conditional upload that expects no file apart from an unconditional one,
    // which is stored as NULL.
    m_db.query(QStringLiteral("UPDATE uploads SET replaces=? WHERE id=?"),
               {conditional ? QVariant(QLatin1Char('=') + replaces) : QVariant(), id});
}

// Returns an empty text if the upload may go ahead, otherwise the reason against it. Nothing
// stands in the way when the upload is unconditional or when no live file with a revision is at
// the path.
QString replaceRefusal(const std::optional<Node> &current, bool conditional, const QString &replaces,
                       const QString &md5)
{
    if (!conditional || !current || current->deleted || current->kind != NodeKind::File || !current->current())
        return QString();
    const QString held = current->current()->md5;
    // Say the upload expects to replace MD5 A and brings B. If the file holds A, it goes ahead; if
    // it holds B, the content is there already and it goes ahead too; if it holds C, someone
    // else's revision came between and it is refused. With replaces empty, a live file passes just
    // when it holds B.
    if (held.compare(md5, Qt::CaseInsensitive) == 0 || (!replaces.isEmpty() && held.compare(replaces, Qt::CaseInsensitive) == 0))
        return QString();
    return QStringLiteral("Constraint violation: %1 has a newer revision").arg(current->path);
}

void Store::setReceived(const QString &id, qint64 received)
{
    m_db.query(QStringLiteral("UPDATE uploads SET received=? WHERE id=?"), {received, id});
}

// Removes the partial file along with the row; if that was moved to the blobs before, there is
// nothing left to remove.
void Store::removeUpload(const QString &id)
{
    m_db.query(QStringLiteral("DELETE FROM uploads WHERE id=?"), {id});
    QFile::remove(partialPath(id));
}

QVector<Upload> Store::uploadsBelow(const QString &user, const QString &path)
{
    QVector<Upload> out;
    const auto rows = m_db.query(QStringLiteral("SELECT %1 FROM uploads WHERE user=? AND path>? AND path<? ORDER BY path")
                                     .arg(QLatin1String(kUploadColumns)),
                                 {user, belowLow(path), belowHigh(path)});
    for (const auto &r : rows)
        out.push_back(readUpload(r));
    return out;
}

QString Store::partialPath(const QString &id) const
{
    // Upload ids are made here from base64url letters only.
    return m_dir + QStringLiteral("/partial/") + id;
}

// A new share has no members, so the owner is the one told. The title is the last part of the
// path: "/ann/Yelvo/Sync/Docs" gives "Docs". move() keeps path and title in step later.
Share Store::createShare(const QString &owner, const QString &path, const QString &device)
{
    Share s;
    s.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    s.owner = owner;
    s.path = path;
    s.title = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    s.status = QStringLiteral("ACTIVE");
    s.created = yclock::nowSecs();
    m_db.query(QStringLiteral("INSERT INTO shares(uuid,owner,path,title,status,created) VALUES(?,?,?,?,?,?)"),
               {s.uuid, s.owner, s.path, s.title, s.status, s.created});
    changed(QStringLiteral("share"), owner, path, QString(), device);
    announceShare(QStringLiteral("INIT_SHARE_FOLDER"), s, {owner}, QString(), device);
    return s;
}

// Puts the share together from three tables: its own row, the members and those invited.
std::optional<Share> Store::share(const QString &uuid)
{
    const auto rows =
        m_db.query(QStringLiteral("SELECT uuid,owner,path,title,status,created FROM shares WHERE uuid=?"), {uuid});
    if (rows.isEmpty())
        return std::nullopt;
    Share s;
    s.uuid = rows[0][0].toString();
    s.owner = rows[0][1].toString();
    s.path = rows[0][2].toString();
    s.title = rows[0][3].toString();
    s.status = rows[0][4].toString();
    s.created = rows[0][5].toLongLong();
    for (const auto &r : m_db.query(QStringLiteral("SELECT user FROM share_members WHERE uuid=?"), {uuid}))
        s.members << r[0].toString();
    for (const auto &r : m_db.query(QStringLiteral("SELECT user FROM share_invites WHERE uuid=?"), {uuid}))
        s.invited << r[0].toString();
    return s;
}

QVector<Share> Store::shares(const QString &user)
{
    QVector<Share> out;
    // UNION drops duplicates, so a share whose owner is also listed as a member comes once. An
    // invitation alone doesn't make a share appear here.
    const auto rows = m_db.query(QStringLiteral("SELECT uuid FROM shares WHERE owner=? UNION SELECT uuid FROM"
                                                " share_members WHERE user=?"),
                                 {user, user});
    for (const auto &r : rows) {
        if (auto s = share(r[0].toString()))
            out.push_back(*s);
    }
    return out;
}

bool Store::removeShare(const QString &uuid, const QString &device)
{
    // Read before the rows go, as the change and the events need the path and the members.
    const auto gone = share(uuid);
    if (!gone)
        return false;
    m_db.query(QStringLiteral("DELETE FROM share_members WHERE uuid=?"), {uuid});
    m_db.query(QStringLiteral("DELETE FROM share_invites WHERE uuid=?"), {uuid});
    m_db.query(QStringLiteral("DELETE FROM shares WHERE uuid=?"), {uuid});
    changed(QStringLiteral("unshare"), gone->owner, gone->path, gone->members.join(QLatin1Char(',')), device);
    announceShare(QStringLiteral("UNSHARE_SHARED_FOLDER"), *gone, QStringList{gone->owner} + gone->members, QString(),
                  device);
    return true;
}

// Takes a user out of a share, as a member or as someone invited; either one is enough for
// success.
bool Store::removeMember(const QString &uuid, const QString &user, const QString &device)
{
    m_db.query(QStringLiteral("DELETE FROM share_invites WHERE uuid=? AND user=?"), {uuid, user});
    // Noted now, because the next DELETE replaces the count.
    const bool invited = m_db.changes() >= 1;
    m_db.query(QStringLiteral("DELETE FROM share_members WHERE uuid=? AND user=?"), {uuid, user});
    if (m_db.changes() < 1 && !invited)
        return false;
    // Read after the deletion, so the member list no longer has the user; that is why the user is
    // added to those told below. If the share itself is gone, the change is recorded without owner
    // and path, and no event is sent.
    const auto s = share(uuid);
    changed(QStringLiteral("remove-member"), s ? s->owner : QString(), s ? s->path : QString(), user, device);
    if (s)
        announceShare(QStringLiteral("OWNER_REMOVED_MEMBER"), *s, QStringList{s->owner, user} + s->members, user, device);
    return true;
}

// Keeps the latest 1000 changes in memory, while m_changeCount goes on counting. After 1005
// changes on a new store the count is 1005 and the first 5 are dropped, so a reader can tell from
// the count how many it missed.
void Store::changed(const QString &kind, const QString &user, const QString &path, const QString &target,
                    const QString &device)
{
    m_changes.push_back(Change{kind, user, path, target, device});
    ++m_changeCount;
    if (m_changes.size() > 1000)
        m_changes.pop_front();
}

void Store::addTask(const QString &user, const QString &kind)
{
    m_db.query(QStringLiteral("INSERT INTO tasks(user,kind) VALUES(?,?)"), {user, kind});
}

QStringList Store::tasks(const QString &user)
{
    QStringList out;
    // The table has no key of its own; rowid gives the order in which the tasks were added.
    // Reading doesn't remove them.
    for (const auto &r : m_db.query(QStringLiteral("SELECT kind FROM tasks WHERE user=? ORDER BY rowid"), {user}))
        out << r[0].toString();
    return out;
}

void Store::addReupload(const QString &user, const QString &md5)
{
    m_db.query(QStringLiteral("INSERT INTO reuploads(user,md5) VALUES(?,?)"), {user, md5});
}

QStringList Store::reuploads(const QString &user)
{
    QStringList out;
    // In order of adding, as in tasks(), and an MD5 added twice is listed twice.
    for (const auto &r : m_db.query(QStringLiteral("SELECT md5 FROM reuploads WHERE user=? ORDER BY rowid"), {user}))
        out << r[0].toString();
    return out;
}

void Store::setAutoInstallation(const QString &code, const QJsonObject &config)
{
    // The code is the primary key, so a second configuration for the same code takes the place of
    // the first.
    m_db.query(QStringLiteral("INSERT OR REPLACE INTO autoinstall(code,config) VALUES(?,?)"),
               {code, QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))});
}

std::optional<QJsonObject> Store::autoInstallation(const QString &code)
{
    const QVariant v = m_db.value(QStringLiteral("SELECT config FROM autoinstall WHERE code=?"), {code});
    // No value means an unknown code. A stored text that isn't a JSON object comes back as an
    // empty object instead, so the two can be told apart.
    if (!v.isValid())
        return std::nullopt;
    return QJsonDocument::fromJson(v.toString().toUtf8()).object();
}

void Store::addPost(const QString &kind, const QString &user, const QByteArray &body)
{
    // The body goes in as a QByteArray and is bound as a blob, so its bytes come back from posts()
    // unchanged, zero bytes included.
    m_db.query(QStringLiteral("INSERT INTO posts(kind,user,body,at) VALUES(?,?,?,?)"),
               {kind, user, body, yclock::nowSecs()});
}

QList<QByteArray> Store::posts(const QString &kind)
{
    QList<QByteArray> out;
    // The ids rise with each insert, so the bodies come in the order they arrived.
    for (const auto &r : m_db.query(QStringLiteral("SELECT body FROM posts WHERE kind=? ORDER BY id"), {kind}))
        out << r[0].toByteArray();
    return out;
}

QString Store::publicLink(const QString &path)
{
    const auto rows = m_db.query(QStringLiteral("SELECT link FROM public_links WHERE path=?"), {path});
    return rows.isEmpty() ? QString() : rows.first().value(0).toString();
}

// An empty link removes the entry, and publicLink() then returns an empty text. Removing one that
// isn't there succeeds as well, because the result tells whether the statement ran and not whether
// a row changed.
bool Store::setPublicLink(const QString &path, const QString &link)
{
    bool ok = true;
    if (link.isEmpty())
        m_db.query(QStringLiteral("DELETE FROM public_links WHERE path=?"), {path}, &ok);
    else
        m_db.query(QStringLiteral("INSERT OR REPLACE INTO public_links(path,link) VALUES(?,?)"), {path, link}, &ok);
    return ok;
}

} // namespace yemu
