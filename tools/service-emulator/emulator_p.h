#pragma once

// The emulator's inside, shared by the files that serve its areas: the
// state and the servers (emulator.cpp), one request's way through
// (routing.cpp), its answers, checks and bodies (calls.cpp), sign-in
// (signin.cpp), listings (listings.cpp), transfers (transfers.cpp), sync
// operations (syncrequests.cpp), the REST services (rest.cpp) and the admin
// paths (admin.cpp). The small text and time helpers are in helpers.cpp.

#include "emulator.h"


#include "answers.h"
#include "bodystream.h"
#include "clock.h"
#include "forms.h"
#include "notify.h"
#include "paths.h"
#include "service.h"
#include "tlsidentity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <QXmlStreamWriter>

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace yemu {

std::string toStd(const QByteArray &b);
std::string toStd(const QString &s);
QString qs(const std::string &s);
QByteArray qb(const std::string &s);
bool equalSecret(const QString &a, const QString &b);
QByteArray jsonBytes(const QJsonObject &o);
bool isSecretName(const QString &name);
QString htmlEscape(const QString &text);
QString realmOfBrand(const QString &brand);
void dropConnection(quint16 localPort, int remotePort);
bool parseRange(const QByteArray &header, qint64 total, qint64 *from, qint64 *to);
qint64 parseTime(const QJsonValue &v);
qint64 parseHeaderTime(const QByteArray &value);
QString md5Hex(const QByteArray &data);
bool isMd5(const QString &text);

struct Emulator::Private
{
    Options options;
    Store store;
    std::mutex stateMutex; // the store and the update files

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::Server> https;
    std::unique_ptr<PushServer> push;
    std::thread httpThread, httpsThread;
    // Set by each listening thread as it returns.
    std::atomic<bool> httpEnded{false}, httpsEnded{false};
    quint16 httpPort = 0, httpsPort = 0;
    TlsIdentity identity;
    QString adminKey;
    QByteArray idTokenKey;

    mutable std::mutex faultMutex;
    std::condition_variable stallWake;
    std::atomic<bool> stopping{false};
    int stallGeneration = 0;
    int nextFaultId = 1;
    QMap<int, Fault> faults;
    QList<LoggedRequest> log;
    QMap<QString, Counter> counters;
    qint64 lastRequestId = 0; // guarded by faultMutex

    QSet<QString> activeUploads; // guarded by faultMutex
    int diagnosticsInFlight = 0;  // guarded by faultMutex
    int diagnosticsPeak = 0;
    QHash<QString, QPair<QByteArray, bool>> updateDocuments;
    QHash<QString, QByteArray> updateFiles;

    // One request on its way through.
    struct Call
    {
        Call(const httplib::Request &r, httplib::Response &s, bool t, QString b)
            : req(r), res(s), tls(t), base(std::move(b))
        {
        }
        const httplib::Request &req;
        httplib::Response &res;
        bool tls;
        QString base;
        QByteArray rawPath;
        QStringList names; // decoded path names
        QString path;
        QString endpoint = QStringLiteral("other");
        QString user;
        QString xId;
        QUrlQuery query;
        QStringList faultNames;
        std::optional<Fault> bodyFault; // stall or short
        bool wrongMd5 = false;
        QList<QPair<QByteArray, QByteArray>> rewrites; // find -> replace in the answer body
        bool dropped = false;
        qint64 shortAfter = -1; // bytes a short body sends
        const httplib::ContentReader *reader = nullptr; // the body, read as it arrives (uploads)
        bool bodyRead = false;
        qint64 bodyBytes = -1; // bytes of the body taken in, when read through reader
        qint64 startedMs = 0;
        qint64 id = 0;
    };

    QUrl base(bool tls) const;

    // ----- answers -----

    static void send(Call &c, int status, const QByteArray &body, const char *type);
    static void sendXml(Call &c, int status, const QByteArray &body) { send(c, status, body, "application/xml"); }
    static void sendJson(Call &c, int status, const QJsonObject &o) { send(c, status, jsonBytes(o), "application/json"); }
    static void sendJsonArray(Call &c, int status, const QJsonArray &a);
    static void xmlError(Call &c, int status, const QString &message, const QString &cause = QString());
    static void jsonError(Call &c, int status, const QString &message, const QString &cause = QString());
    static void errorFor(Call &c, int status, const QString &message, const QString &cause = QString());

    // ----- checks -----

    QString bearer(Call &c);
    Request requestOf(const Call &c) const;
    static QString deviceOf(const Call &c);
    static void reply(Call &c, const Answer &a);
    bool ownPath(Call &c, const QStringList &names);
    bool lockRefuses(Call &c, bool write);

    // ----- dispatch -----

    void handle(const httplib::Request &req, httplib::Response &res, bool tls,
                const httplib::ContentReader *reader = nullptr);
    bool applyFaults(Call &c);

    static bool tls(const Call &c) { return c.tls; }

    // Reads length bytes of an answer body from offset; fewer bytes end the answer.
    using BodyReader = std::function<QByteArray(qint64 offset, qint64 length)>;
    void provide(Call &c, qint64 total, const std::string &type, BodyReader read);
    void finishBody(Call &c);

    // Makes a body while it is sent (chunked), so that it is never held
    // whole: make writes it through the out it is given, which returns only
    // once the peer has taken the piece in (the socket's write blocks while
    // the peer reads slowly), so the making waits for the peer. The rewrites
    // and a stall or short-body fault apply to the bytes as they go; a
    // making that stops (the peer gone, a cut) ends the answer without its
    // last chunk, which the peer sees as a cut answer.
    using BodyMaker = std::function<bool(const BodyOut &out)>;
    void stream(Call &c, int status, const std::string &type, BodyMaker make);
    void streamEnded(qint64 id, qint64 sent);
    void record(Call &c);
    void route(Call &c);

    // ----- OpenID Connect -----

    void oidc(Call &c);
    bool clientOk(const QUrlQuery &form, const Call &c) const;
    static bool loopbackRedirect(const QString &uri);
    void authorizationPage(Call &c);
    QByteArray idToken(const QString &issuer, const QString &user, const QString &session) const;
    void tokenEndpoint(Call &c, const QString &issuer);

    // ----- links and tokens -----

    void links(Call &c);
    void createToken(Call &c);

    // ----- file service -----

    void yfs(Call &c);
    // The Trash, Photos and archive areas of the service's own device; false
    // when names lie elsewhere.
    bool serviceArea(Call &c, const QStringList &names, const QString &mode);
    void listing(Call &c, const Node &root, bool full, const xml::Grafts &grafts);

    // An XML answer read from the state: streamed from the snapshot view, or
    // without one made at once from the state under the lock the caller holds.
    using StateAnswer = std::function<bool(Store &from, const BodyOut &out)>;
    void sendFromState(Call &c, const std::shared_ptr<Store> &view, const StateAnswer &make);
    QByteArray userRecord(const QString &user);

    QByteArray entryXml(const Node &node, bool withRevisions) { return xml::entry(store, node, withRevisions); }

    void download(Call &c, const Node &node);
    void thumbnail(Call &c, const Node &node);
    void search(Call &c);
    void yfsPost(Call &c, const QStringList &names);

    // ----- uploads -----

    QStringList uploadNames(const QString &user, const QString &path, QString *why);
    QJsonObject fileJson(const Node &n, const QString &state);
    void allocate(Call &c);
    void uploadData(Call &c);

    // ----- REST -----

    void customer(Call &c);
    void posted(Call &c, const QString &kind, bool needsBearer);
    void webrest(Call &c);
    void sharePages(Call &c);
    void opin(Call &c);
    void diagnostics(Call &c);
    void update(Call &c);

    // ----- admin -----

    void admin(Call &c);

    // ----- servers -----

    void configure(httplib::Server &server, bool tls);
};

} // namespace yemu
