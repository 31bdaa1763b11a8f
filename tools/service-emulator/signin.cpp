// Sign-in: the OpenID Connect provider, the link lookups and the tokens.

#include "emulator_p.h"

namespace yemu {

// Routes one request below a realm to its handler. The third path segment is the realm and the
// rest is rejoined with slashes, so segments after the realm of protocol, openid-connect and token
// match the token endpoint. A request that stops at the realm leaves rest empty and ends in the
// 404 at the bottom.
void Emulator::Private::oidc(Call &c)
{
    const QString realm = c.names.at(2);
    static const QRegularExpression realmName(QStringLiteral("^[a-z0-9_]+$"));
    // The realm is tested before it is built into the issuer and every endpoint URL derived from
    // it. It is matched by pattern only, with no lookup in a list of realms.
    if (!realmName.match(realm).hasMatch())
        return jsonError(c, 404, QStringLiteral("Realm not found"));
    const QString issuer = c.base + QStringLiteral("/auth/realms/") + realm;
    const QString rest = c.names.mid(3).join(QLatin1Char('/'));
    const QString oc = QStringLiteral("protocol/openid-connect/");
    if (rest == QLatin1String(".well-known/openid-configuration") && c.req.method == "GET") {
        QJsonObject o{{QStringLiteral("issuer"), issuer},
                      {QStringLiteral("authorization_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("auth")},
                      {QStringLiteral("token_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("token")},
                      {QStringLiteral("userinfo_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("userinfo")},
                      {QStringLiteral("end_session_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("logout")},
                      {QStringLiteral("grant_types_supported"),
                       QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token"),
                                  QStringLiteral("password")}},
                      {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
                      {QStringLiteral("code_challenge_methods_supported"),
                       QJsonArray{QStringLiteral("S256"), QStringLiteral("plain")}},
                      {QStringLiteral("scopes_supported"),
                       QJsonArray{QStringLiteral("openid"), QStringLiteral("offline_access")}},
                      {QStringLiteral("token_endpoint_auth_methods_supported"),
                       QJsonArray{QStringLiteral("client_secret_post"), QStringLiteral("client_secret_basic")}}};
        return sendJson(c, 200, o);
    }
    // No method test here, because the page handles both steps: it shows the form first and then
    // receives the form's POST.
    if (rest == oc + QStringLiteral("auth"))
        return authorizationPage(c);
    if (rest == oc + QStringLiteral("token") && c.req.method == "POST")
        return tokenEndpoint(c, issuer);
    if (rest == oc + QStringLiteral("userinfo")) {
        // The bearer check has to come first, since the reply below is built from c.user.
        if (bearer(c).isEmpty())
            return;
        // The account is copied out under the lock and the reply is built after the lock is
        // released. If the account is missing, the reply still succeeds with an empty email.
        std::optional<Account> account;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            account = store.account(c.user);
        }
        return sendJson(c, 200, {{QStringLiteral("sub"), c.user},
                                 {QStringLiteral("preferred_username"), c.user},
                                 {QStringLiteral("email"), account ? account->email : QString()}});
    }
    if (rest == oc + QStringLiteral("logout") && c.req.method == "POST") {
        const QUrlQuery form = formOf(qb(c.req.body));
        std::lock_guard<std::mutex> lock(stateMutex);
        // The result is ignored, so the client gets 204 whether or not the refresh token was still
        // known.
        store.consumeToken(QStringLiteral("refresh"), formValue(form, "refresh_token"));
        c.res.status = 204;
        return;
    }
    jsonError(c, 404, QStringLiteral("Not found"));
}

// Checks the client's id and secret from either place a client may put them. The form fields are
// read first, and a usable Basic header then replaces both, so the header wins when the two
// disagree.
bool Emulator::Private::clientOk(const QUrlQuery &form, const Call &c) const
{
    QString id = formValue(form, "client_id");
    QString secret = formValue(form, "client_secret");
    const QByteArray basic = qb(c.req.get_header_value("Authorization"));
    if (basic.startsWith("Basic ")) {
        const QByteArray pair = QByteArray::fromBase64(basic.mid(6).trimmed());
        const int colon = pair.indexOf(':');
        // Requires at least one character before the colon; otherwise the form values stay in
        // force. The pair app:s3 has its colon at index 3, giving id app and secret s3.
        if (colon > 0) {
            // Decoding happens after the split, so an id holding an encoded colon, %3A, is not cut
            // in the wrong place.
            id = QUrl::fromPercentEncoding(pair.left(colon));
            secret = QUrl::fromPercentEncoding(pair.mid(colon + 1));
        }
    }
    return id == options.clientId && equalSecret(secret, options.clientSecret);
}

bool Emulator::Private::loopbackRedirect(const QString &uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("http")
           && (url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1"))
           && url.userInfo().isEmpty() && url.fragment().isEmpty();
}

// Serves both halves of the browser sign-in. The first request carries its parameters in the
// query; the form repeats them as hidden fields, so the POST brings them back in its body and
// passes through the same checks again.
void Emulator::Private::authorizationPage(Call &c)
{
    const bool post = c.req.method == "POST";
    const QUrlQuery form = post ? formOf(qb(c.req.body)) : c.query;
    const QString clientId = formValue(form, "client_id");
    const QString redirect = formValue(form, "redirect_uri");
    const QString challenge = formValue(form, "code_challenge");
    QString challengeMethod = formValue(form, "code_challenge_method");
    // A challenge without a method counts as plain, the default in the PKCE standard. The resolved
    // value is what gets stored with the code, so the token endpoint need not repeat this rule.
    if (challengeMethod.isEmpty())
        challengeMethod = QStringLiteral("plain");
    const QString state = formValue(form, "state");
    // A challenge is mandatory here, so no code is issued without PKCE data to check later.
    if (clientId != options.clientId || formValue(form, "response_type") != QLatin1String("code")
        || !loopbackRedirect(redirect) || challenge.isEmpty()
        || (challengeMethod != QLatin1String("S256") && challengeMethod != QLatin1String("plain"))) {
        // Answers with a page instead of redirecting an error to the client, because the redirect
        // address may be the very thing that failed the check.
        return send(c, 400, "<html><body><p>Invalid sign-in request.</p></body></html>", "text/html; charset=utf-8");
    }
    QString message;
    if (post) {
        const QString user = formValue(form, "username");
        bool ok;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            ok = store.checkPassword(user, formValue(form, "password"));
        }
        if (ok) {
            QString code;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                // The code lives for 60 seconds and carries what tokenEndpoint compares on
                // redemption: the redirect address, the challenge and its method.
                code = store.issueToken(QStringLiteral("code"), user, 60,
                                        {{QStringLiteral("redirect_uri"), redirect},
                                         {QStringLiteral("challenge"), challenge},
                                         {QStringLiteral("method"), challengeMethod}});
            }
            QUrl target(redirect);
            // Starts from the query already in the redirect address, so its own parameters
            // survive: a redirect ending in ?x=1 comes back as ?x=1&code= followed by the code.
            QUrlQuery answer(target);
            answer.addQueryItem(QStringLiteral("code"), code);
            // The state is percent-encoded before it is added, so that its own separators cannot
            // split the query. A state of a&b travels as a%26b and the client decodes it back to
            // what it sent.
            if (!state.isEmpty())
                answer.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(state)));
            target.setQuery(answer);
            c.res.status = 302;
            c.res.set_header("Location", toStd(target.toString(QUrl::FullyEncoded)));
            return;
        }
        message = QStringLiteral("<p class=\"error\">Invalid username or password.</p>");
    }
    QString hidden;
    // These are the parameters the POST needs to pass validation and finish the redirect. A new
    // parameter that must survive the form has to be added to this list.
    for (const char *key : {"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                            "code_challenge_method"}) {
        // The values come from the request, so they are escaped before going into an attribute.
        // Passing both to one arg call matters too: a value that contains %1 or %2 is not
        // substituted again.
        hidden += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">\n")
                      .arg(QLatin1String(key), htmlEscape(formValue(form, key)));
    }
    // All three parts are filled in by a single arg call, so percent markers inside the hidden
    // fields stay as they are. The message goes in unescaped because it is fixed markup from
    // above. A failed password shows this page again with status 200.
    const QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>\n"
        "<h1>Sign in</h1>\n%1<form method=\"post\">\n%2"
        "<label>User name <input name=\"username\" value=\"%3\"></label>\n"
        "<label>Password <input type=\"password\" name=\"password\"></label>\n"
        "<button type=\"submit\">Sign in</button>\n</form></body></html>\n")
                             .arg(message, hidden, htmlEscape(formValue(form, "login_hint")));
    send(c, 200, page.toUtf8(), "text/html; charset=utf-8");
}

// Builds a signed JWT: header and claims are each base64url encoded without padding and joined by
// a dot, and the HMAC is taken over that joined text. It takes no lock, which lets tokenEndpoint
// call it while holding stateMutex.
QByteArray Emulator::Private::idToken(const QString &issuer, const QString &user, const QString &session) const
{
    const auto b64 = [](const QByteArray &b) {
        return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    // The clock is read once so that iat and exp differ by exactly the access token lifetime: with
    // 300 seconds and a time of 1000, exp is 1300.
    const qint64 now = yclock::nowSecs();
    const QByteArray head = b64(jsonBytes({{QStringLiteral("alg"), QStringLiteral("HS256")},
                                          {QStringLiteral("typ"), QStringLiteral("JWT")}}));
    const QByteArray body = b64(jsonBytes({{QStringLiteral("iss"), issuer},
                                          {QStringLiteral("sub"), user},
                                          {QStringLiteral("aud"), options.clientId},
                                          {QStringLiteral("iat"), now},
                                          {QStringLiteral("exp"), now + options.accessTokenSecs},
                                          {QStringLiteral("preferred_username"), user},
                                          {QStringLiteral("session_state"), session}}));
    const QByteArray signature =
        QMessageAuthenticationCode::hash(head + '.' + body, idTokenKey, QCryptographicHash::Sha256);
    return head + '.' + body + '.' + b64(signature);
}

// Exchanges a grant for a fresh set of tokens. Each grant branch only has to establish the user,
// and for a refresh the session; the shared tail then checks the account and issues the tokens.
// Failures return early and leave c.user unset.
void Emulator::Private::tokenEndpoint(Call &c, const QString &issuer)
{
    const QUrlQuery form = formOf(qb(c.req.body));
    if (!clientOk(form, c))
        return sendJson(c, 401, {{QStringLiteral("error"), QStringLiteral("unauthorized_client")},
                                 {QStringLiteral("error_description"), QStringLiteral("Invalid client credentials")}});
    const QString grant = formValue(form, "grant_type");
    const auto invalid = [&c](int status, const QString &text) {
        sendJson(c, status, {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                             {QStringLiteral("error_description"), text}});
    };
    QString user;
    // A new session id for a new sign-in; the refresh branch replaces it with the one it
    // continues.
    QString session = randomToken(12);
    {
        // Held from the lookup to the reply, so two requests presenting the same code or refresh
        // token cannot interleave between finding it and consuming it.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (grant == QLatin1String("password")) {
            const QString name = formValue(form, "username");
            const QString password = formValue(form, "password");
            // The password field may hold a one-time token from createToken in place of the real
            // password, so that is tried first.
            auto ott = store.token(QStringLiteral("ott"), password);
            // The owner is compared before the token is consumed, so sending it with the wrong
            // user name does not use it up. When any part fails, the value is tried as an ordinary
            // password.
            if (ott && ott->user == name && store.consumeToken(QStringLiteral("ott"), password))
                user = name;
            else if (store.checkPassword(name, password))
                user = name;
            if (user.isEmpty())
                return invalid(401, QStringLiteral("Invalid user credentials"));
        } else if (grant == QLatin1String("authorization_code")) {
            const QString code = formValue(form, "code");
            auto info = store.token(QStringLiteral("code"), code);
            // The code is consumed before the checks below, so a wrong redirect address or
            // verifier costs the client its code and it must sign in again. The data needed for
            // those checks was already fetched into info.
            if (!info || !store.consumeToken(QStringLiteral("code"), code))
                return invalid(400, QStringLiteral("Code not valid"));
            if (info->data.value(QStringLiteral("redirect_uri")).toString() != formValue(form, "redirect_uri"))
                return invalid(400, QStringLiteral("Incorrect redirect_uri"));
            const QString verifier = formValue(form, "code_verifier");
            const QString challenge = info->data.value(QStringLiteral("challenge")).toString();
            // For S256 the verifier is hashed and encoded the way the client made its challenge:
            // 32 hash bytes become 43 base64url characters once padding is dropped. For plain the
            // verifier itself is compared.
            const QString computed =
                info->data.value(QStringLiteral("method")).toString() == QLatin1String("S256")
                    ? QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
                    : verifier;
            if (verifier.isEmpty() || !equalSecret(computed, challenge))
                return invalid(400, QStringLiteral("PKCE verification failed"));
            user = info->user;
        } else if (grant.compare(QLatin1String("refresh_token"), Qt::CaseInsensitive) == 0) {
            const QString refresh = formValue(form, "refresh_token");
            auto info = store.token(QStringLiteral("refresh"), refresh);
            // The presented refresh token is used up and a new one is issued below, so the client
            // has to keep the token from the latest reply.
            if (!info || !store.consumeToken(QStringLiteral("refresh"), refresh))
                return invalid(400, QStringLiteral("Token is not active"));
            user = info->user;
            // Keeps the session id across refreshes, falling back to the random one if the token
            // carries none.
            session = info->data.value(QStringLiteral("session")).toString(session);
        } else {
            return sendJson(c, 400, {{QStringLiteral("error"), QStringLiteral("unsupported_grant_type")}});
        }
        // Asked for every grant, because an account can disappear between the issue of a code or
        // refresh token and its use.
        if (!store.account(user))
            return invalid(400, QStringLiteral("Account disabled"));
        // Both tokens record the session, which is how a later refresh finds it again.
        const QString access = store.issueToken(QStringLiteral("access"), user, options.accessTokenSecs,
                                                {{QStringLiteral("session"), session}});
        const QString refresh = store.issueToken(QStringLiteral("refresh"), user, options.refreshTokenSecs,
                                                 {{QStringLiteral("session"), session}});
        sendJson(c, 200, {{QStringLiteral("access_token"), access},
                          {QStringLiteral("expires_in"), options.accessTokenSecs},
                          {QStringLiteral("refresh_expires_in"), options.refreshTokenSecs},
                          {QStringLiteral("refresh_token"), refresh},
                          {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                          {QStringLiteral("id_token"), QString::fromLatin1(idToken(issuer, user, session))},
                          {QStringLiteral("not-before-policy"), 0},
                          {QStringLiteral("session_state"), session},
                          {QStringLiteral("scope"), QStringLiteral("openid offline_access")}});
    }
    c.user = user;
}

// Returns the set of service links for a brand or for a user name, as JSON or XML. Callers
// identify themselves with an API key in the query instead of a bearer token. The path must have
// at least four segments, as names is read up to index 3.
void Emulator::Private::links(Call &c)
{
    const QString key = c.query.queryItemValue(QStringLiteral("APIKEY"), QUrl::FullyDecoded);
    bool known = false;
    // With no keys configured, known stays false and the request is refused.
    for (const QString &k : options.linkApiKeys)
        known = known || equalSecret(k, key);
    if (!known)
        return xmlError(c, 401, QStringLiteral("Invalid API key"));
    const QString kind = c.names.at(2);
    const QString name = c.names.at(3);
    const bool json = qs(c.req.get_header_value("Accept")).contains(QLatin1String("json"));
    // A list of pairs instead of a map, so the XML elements come out in the order written here.
    // These fields are common to both lookups, and each branch appends its own.
    QList<QPair<QString, QString>> fields = {
        {QStringLiteral("displayName"), QStringLiteral("Yelvo Cloud")},
        {QStringLiteral("country"), QStringLiteral("SE")},
        {QStringLiteral("host"), c.base},
        {QStringLiteral("facebookLink"), c.base + QStringLiteral("/web/facebook")},
        {QStringLiteral("faqLink"), c.base + QStringLiteral("/web/faq")},
        {QStringLiteral("supportLink"), c.base + QStringLiteral("/web/support")},
        {QStringLiteral("homePageLink"), c.base + QStringLiteral("/web/")},
        {QStringLiteral("upgradeLink"), c.base + QStringLiteral("/web/upgrade")},
        {QStringLiteral("changeCreditCardLink"), c.base + QStringLiteral("/web/payment")},
    };
    if (kind == QLatin1String("linksByBrand")) {
        // An empty realm is the sign of an unknown brand.
        const QString realm = realmOfBrand(name);
        if (realm.isEmpty())
            return json ? jsonError(c, 404, QStringLiteral("Unknown brand")) : xmlError(c, 404, QStringLiteral("Unknown brand"));
        fields << qMakePair(QStringLiteral("forgotPasswordURL"), c.base + QStringLiteral("/web/forgot"));
        // Has the same form as the issuer built in oidc, so a client can append the discovery path
        // to it.
        fields << qMakePair(QStringLiteral("realmUrl"), c.base + QStringLiteral("/auth/realms/") + realm);
    } else if (kind == QLatin1String("linksByUsername")) {
        // Only the existence of the account matters here; none of the fields added below depend on
        // its contents.
        bool exists;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            exists = store.account(name).has_value();
        }
        if (!exists)
            return json ? jsonError(c, 404, QStringLiteral("Unknown user")) : xmlError(c, 404, QStringLiteral("Unknown user"));
        fields << qMakePair(QStringLiteral("supportEmail"), QStringLiteral("support@yelvo.invalid"));
        fields << qMakePair(QStringLiteral("photosHost"), c.base + QStringLiteral("/photos"));
        fields << qMakePair(QStringLiteral("renewSubscriptionLink"), c.base + QStringLiteral("/web/renew"));
    } else {
        return xmlError(c, 404, QStringLiteral("No such lookup"));
    }
    if (json) {
        QJsonObject o;
        // QJsonObject keeps its keys sorted, so the field order is not preserved in this format.
        for (const auto &f : fields)
            o.insert(f.first, f.second);
        return sendJson(c, 200, o);
    }
    // The writer appends to this buffer and escapes the text values; the buffer is complete only
    // after writeEndDocument.
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("links"));
    for (const auto &f : fields)
        w.writeTextElement(f.first, f.second);
    w.writeEndElement();
    w.writeEndDocument();
    sendXml(c, 200, out);
}

// Issues a one-time token that tokenEndpoint accepts once in place of the password, for this user
// only. The bearer check runs before the path check, and a failure of either ends the call with no
// token issued.
void Emulator::Private::createToken(Call &c)
{
    if (bearer(c).isEmpty() || !ownPath(c, {c.names.at(2)}))
        return;
    QString token;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // No extra data is stored, since redeeming the token compares nothing but its user.
        token = store.issueToken(QStringLiteral("ott"), c.user, options.oneTimeTokenSecs);
    }
    sendXml(c, 200, xml::webToken(c.user, token));
}

} // namespace yemu
