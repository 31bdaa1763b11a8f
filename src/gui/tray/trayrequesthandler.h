#pragma once

#include "error.h"
#include "tokenstore.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace YTray {

// Opens web pages that need the user signed in: each address waits for a web
// token from the token store and is then opened with "username" and "token"
// put in front of its own query items. Requests wait in order; one token
// answers every waiting request. Lives on the GUI thread.
class RequestHandler : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        YToken token;
        QUrl url;
    };
    // Opens an address (the production form: the redirect-page opener).
    using Opener = std::function<void(const QUrl &url)>;
    // Asks for a token; the answer must come back through receiveToken.
    using TokenSource = std::function<void(RequestHandler *handler)>;

    explicit RequestHandler(QObject *parent = nullptr);

    void addRequest(const QUrl &url);
    void requestToken();
    void openWithToken(const Request &request);
    // Stores the user name of the query item, only when none is stored yet.
    void setUserName(const QString &name);
    QString userName() const { return m_userName; }

    int pendingCount() const { return m_pending.size(); }
    bool hasCurrent() const { return m_hasCurrent; }

    // For tests and the tray: where pages go and where tokens come from
    // (defaults: the redirect-page opener and the process-wide token store).
    void setOpener(Opener opener);
    void setTokenSource(TokenSource source);

public slots:
    void receiveToken(YToken token);

private:
    QList<Request> m_pending;
    Request m_current;
    bool m_hasCurrent = false;
    QString m_userName;
    Opener m_opener;
    TokenSource m_tokenSource;
};

} // namespace YTray
