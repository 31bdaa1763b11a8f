/*
 * Checks the yauth value types without contacting a server: identities, configurations, tokens,
 * errors and registrations are built from inline JSON or by constructor, and several are written
 * out and read back to show what survives. The provider description in discoveryDocument feeds the
 * identity, configuration and token tests. A slot whose name ends in _data fills a table, and Qt
 * Test then runs the slot of the same name once per row. Where an expiry boundary matters, the
 * time is passed in as plain seconds, so the result does not depend on the clock. The slots share
 * no state and can run alone.
 */
#include "identityobj.h"
#include "jsonfields.h"
#include "openidcconfig.h"
#include "pkce.h"
#include "registration.h"
#include "token.h"
#include "yautherror.h"
#include "utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QtTest>

using namespace yauth;

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void identityRoundTrip();
    void identityFlagsAndTypes();
    void configRoundTrip();
    void configDefaultsAndWrongTypes();
    void tokenExpiry();
    void tokenReading_data();
    void tokenReading();
    void tokenRoundTripDropsScope();
    void tokenNested();
    void tokenEndpointAndAuthorize();
    void expiryText();
    void errorFromJson_data();
    void errorFromJson();
    void errorConstructors();
    void registrationRoundTrip();
    void fingerprintAndPkce();
};

// identityRoundTrip depends on what is absent here: userinfo_endpoint and claims_supported must
// stay out, or its checks for omitted empty values fail. The missing
// request_uri_parameter_supported shows there that an absent flag is still written.
static QByteArray discoveryDocument()
{
    return R"({
        "issuer": "https://id.example/auth/realms/r",
        "authorization_endpoint": "https://id.example/auth",
        "token_endpoint": "https://id.example/token",
        "end_session_endpoint": "https://id.example/logout",
        "jwks_uri": "https://id.example/certs",
        "grant_types_supported": ["authorization_code", "refresh_token", "password"],
        "response_types_supported": ["code"],
        "scopes_supported": ["openid", "offline_access"],
        "code_challenge_methods_supported": ["S256", "plain"],
        "claims_parameter_supported": true,
        "request_parameter_supported": false
    })";
}

void TestRecords::identityRoundTrip()
{
    const auto identity = make_identity(discoveryDocument());
    QCOMPARE(identity->issuer, QStringLiteral("https://id.example/auth/realms/r"));
    QCOMPARE(identity->token_endpoint, QStringLiteral("https://id.example/token"));
    QCOMPARE(identity->grant_types_supported,
             QStringList({"authorization_code", "refresh_token", "password"}));
    QCOMPARE(identity->code_challenge_methods_supported, QStringList({"S256", "plain"}));
    QVERIFY(identity->claims_parameter_supported);
    QCOMPARE(identityobj::grant_type(), QStringLiteral("authorization_code"));

    const QJsonObject written = identity->write_discovery();
    QVERIFY(!written.contains("userinfo_endpoint"));   // empty strings are left out
    QVERIFY(!written.contains("claims_supported"));    // so are empty lists
    QCOMPARE(written.value("claims_parameter_supported").toBool(), true);
    QVERIFY(written.contains("request_uri_parameter_supported")); // flags always

    // Reading the written object and writing it again must give the same object. A member written
    // under one key but read under another would vanish in the second pass and fail here.
    const identityobj back(written);
    QCOMPARE(back.write_discovery(), written);
}

void TestRecords::identityFlagsAndTypes()
{
    // Wrong JSON types are ignored; a missing flag is written as false.
    const auto identity = make_identity(R"({"issuer": 5, "scopes_supported": "openid",
                                            "claims_parameter_supported": "yes"})");
    // The number is not turned into text, and the lone string is not wrapped into a list of one.
    QVERIFY(identity->issuer.isEmpty());
    QVERIFY(identity->scopes_supported.isEmpty());
    // Compared with a JSON false instead of through toBool(), because toBool() also gives false
    // for a key that is missing altogether.
    QCOMPARE(identity->write_discovery().value("claims_parameter_supported"), QJsonValue(false));

    // Garbage gives an empty identity.
    QVERIFY(make_identity("not json")->token_endpoint.isEmpty());
}

void TestRecords::configRoundTrip()
{
    openidcconfig cfg("https://id.example/.well-known/openid-configuration", "/callback", "desktop", "s3cret", 8080);
    cfg.loaded = true;
    cfg.identity = make_identity(discoveryDocument());
    cfg.code_challenge = "challenge";
    cfg.code_verifier = "verifier";
    cfg.code_challenge_method = "S256";

    // The JSON form carries the client secret, the PKCE values and the nested identity, so a
    // stored configuration comes back whole.
    const auto back = openidcconfig::from_json(cfg.to_json());
    QCOMPARE(back->url, cfg.url);
    QCOMPARE(back->callback, cfg.callback);
    QCOMPARE(back->clientid, cfg.clientid);
    QCOMPARE(back->clientsecret, cfg.clientsecret);
    QCOMPARE(back->port, 8080);
    QCOMPARE(back->loaded, true);
    QCOMPARE(back->code_challenge, cfg.code_challenge);
    QCOMPARE(back->code_verifier, cfg.code_verifier);
    QCOMPARE(back->code_challenge_method, cfg.code_challenge_method);
    QVERIFY(back->identity);
    // Reading creates a new identity object, so the two are compared by their written form and not
    // by pointer.
    QCOMPARE(back->identity->write_discovery(), cfg.identity->write_discovery());
    QCOMPARE(back->write_client(), cfg.write_client());
    // The redirect address is put together from port and callback: 8080 and "/callback" give the
    // text below.
    QCOMPARE(back->redirect_uri(), QStringLiteral("http://localhost:8080/callback"));
}

void TestRecords::configDefaultsAndWrongTypes()
{
    // Values of the wrong type are not converted: the string "80" leaves the port at 0, and the
    // number 1 leaves loaded false.
    const auto cfg = openidcconfig::from_json(QByteArray(R"({"url": "u", "port": "80", "loaded": 1, "ptr": []})"));
    QCOMPARE(cfg->url, QStringLiteral("u"));
    QCOMPARE(cfg->port, 0);
    QCOMPARE(cfg->loaded, false);
    QVERIFY(!cfg->identity);

    const QJsonObject written = openidcconfig().write_client();
    // Empty strings are left out, while the flag and the number are written even at their
    // defaults. QJsonObject returns its keys sorted, so the order here is fixed.
    QCOMPARE(written.keys(), QStringList({"loaded", "port"}));
}

void TestRecords::tokenExpiry()
{
    const auto t = make_token(R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600,
                                  "created_at": 1000, "expires_at": 99})");
    // The expiry is computed as created_at plus expires_in, 1000 + 3600 = 4600; the "expires_at"
    // of 99 in the input has no effect.
    QCOMPARE(t->expires_at(), qint64(4600));
    // A token counts as expired 30 seconds early. At 4569 there are 31 seconds left and it is
    // still valid; at 4570 there are 30 left and it is not.
    QVERIFY(!t->is_expired(4569));
    QVERIFY(t->is_expired(4570));

    // Without "created_at" the token is fresh.
    const auto fresh = make_token(R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600})");
    // The clock may tick between reading the token and this check, hence the tolerance of two
    // seconds.
    QVERIFY(qAbs(fresh->created_at() - current_time_s()) <= 2);
    QVERIFY(!fresh->is_expired());
}

void TestRecords::tokenReading_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint64>("expiresIn");

    QTest::newRow("complete") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":60})") << true << qint64(60);
    // The lifetime is still read, but a token without a refresh token is not complete.
    QTest::newRow("no refresh token") << QByteArray(R"({"access_token":"a","expires_in":60})") << false << qint64(60);
    // A lifetime of the wrong type reads as 0 and does not make the token incomplete, since
    // completeness here follows the token strings.
    QTest::newRow("expires_in as string") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":"60"})") << true << qint64(0);
    QTest::newRow("garbage") << QByteArray("{{{") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    // Valid JSON, but the top level is no object, so it ends like garbage.
    QTest::newRow("array") << QByteArray("[1,2]") << false << qint64(0);
}

void TestRecords::tokenReading()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, complete);
    QFETCH(qint64, expiresIn);
    const auto t = make_token(json);
    QCOMPARE(t->is_complete(), complete);
    QCOMPARE(t->expires_in(), expiresIn);
    // An incomplete token is expired whatever its lifetime says: the row without a refresh token
    // has 60 seconds left and must still fail.
    if (!complete) {
        QVERIFY(t->is_expired());
        QCOMPARE(t->expiry_text(), QStringLiteral("Invalid token"));
    }
}

void TestRecords::tokenRoundTripDropsScope()
{
    const auto t = make_token(R"({"access_token":"a","refresh_token":"r","scope":"openid","id_token":"i",
                                  "token_type":"Bearer","session_state":"s","expires_in":300,
                                  "refresh_expires_in":1800,"created_at":1000,"mUsername":"bob"})");
    QCOMPARE(t->scope(), QStringLiteral("openid"));
    const auto back = make_token(t->to_json());
    // The scope is read from a reply but not written by to_json, so it is gone after one round
    // trip.
    QVERIFY(back->scope().isEmpty());
    QCOMPARE(back->access_token(), QStringLiteral("a"));
    QCOMPARE(back->refresh_token(), QStringLiteral("r"));
    QCOMPARE(back->id_token(), QStringLiteral("i"));
    QCOMPARE(back->token_type(), QStringLiteral("Bearer"));
    QCOMPARE(back->session_state(), QStringLiteral("s"));
    QCOMPARE(back->username(), QStringLiteral("bob"));
    QCOMPARE(back->refresh_expires_in(), qint64(1800));
    QCOMPARE(back->created_at(), qint64(1000));
    // Recomputed from the restored fields: 1000 + 300.
    QCOMPARE(back->expires_at(), qint64(1300));
    QVERIFY(back->has_id_token());
    // Both texts match although only t still has a scope, because neither of them contains it.
    QCOMPARE(back->to_json(), t->to_json());
}

void TestRecords::tokenNested()
{
    auto t = make_token(R"({"access_token":"a","refresh_token":"r","expires_in":300})");
    auto cfg = std::make_shared<openidcconfig>("u", "/callback", "desktop", "", 0);
    t->set_identity(make_identity(discoveryDocument()));
    t->set_openidconfig(cfg);
    auto reg = std::make_shared<registration>();
    reg->client_id = "cid";
    t->set_registration(reg);

    // The token's own JSON embeds the identity, the configuration and the registration, so one
    // text restores all three.
    const auto back = make_token(t->to_json());
    QVERIFY(back->identity());
    QCOMPARE(back->identity()->token_endpoint, QStringLiteral("https://id.example/token"));
    QVERIFY(back->openidconfig());
    QCOMPARE(back->openidconfig()->clientid, QStringLiteral("desktop"));
    QVERIFY(back->reg());
    QCOMPARE(back->reg()->client_id, QStringLiteral("cid"));
}

void TestRecords::tokenEndpointAndAuthorize()
{
    auto t = make_token(R"({"access_token":"abc","refresh_token":"r"})");
    // Without an identity the token falls back to a default endpoint; once set, the identity's
    // token_endpoint takes its place.
    QCOMPARE(t->token_endpoint_url().path(), QStringLiteral("/auth/v1/token"));
    t->set_identity(make_identity(discoveryDocument()));
    QCOMPARE(t->token_endpoint_url(), QUrl("https://id.example/token"));

    QNetworkRequest request;
    t->authorize(request);
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer abc"));

    QNetworkRequest empty;
    // An empty token still sets the header, with nothing after the blank. Callers that want no
    // header must check the token first.
    token().authorize(empty);
    QCOMPARE(empty.rawHeader("Authorization"), QByteArray("Bearer "));
}

void TestRecords::expiryText()
{
    const auto t = make_token(R"({"access_token":"a","refresh_token":"r","expires_in":100,"created_at":1000})");
    // The token ends at 1000 + 100 = 1100, so 1040 leaves 60 seconds. The text counts to the real
    // end without the 30-second margin of is_expired, and the exact end still reads as "expires in
    // 0".
    QCOMPARE(t->expiry_text(1040), QStringLiteral("token expires in 60 seconds"));
    QCOMPARE(t->expiry_text(1100), QStringLiteral("token expires in 0 seconds"));
    QCOMPARE(t->expiry_text(1107), QStringLiteral("token expired 7 seconds ago"));
}

void TestRecords::errorFromJson_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // The message is taken from "error", not from the description.
    QTest::newRow("invalid grant") << QByteArray(R"({"error":"invalid_grant","error_description":"Token is not active"})")
                                   << 4 << "invalid_grant";
    // This one error name has its own code and message; other names give code 4 and are passed on
    // as they are.
    QTest::newRow("two factor") << QByteArray(R"({"error":"invalid_client_or_otp_missing_or_wrong"})")
                                << 5 << "two_factor_auth_required";
    QTest::newRow("no error member") << QByteArray(R"({"access_token":"x"})") << 0 << "";
    QTest::newRow("garbage") << QByteArray("<html>") << 0 << "";
    // The presence of "error" decides that the reply is a failure; a value that is no string just
    // leaves the message empty.
    QTest::newRow("error not a string") << QByteArray(R"({"error": 7})") << 4 << "";
    // Answers beyond the size cap are not parsed at all.
    QByteArray padded = R"({"error":"invalid_grant","error_description":")";
    padded += QByteArray(json::max_json_bytes, 'x') + "\"}";
    QTest::newRow("over the size cap") << padded << 0 << "";
    QByteArray duplicates = "{";
    // The loop stops once the text has passed the cap, and the last pair, without a comma, closes
    // a well-formed object. The expected code 0 therefore comes from the size and not from broken
    // JSON.
    while (duplicates.size() <= json::max_json_bytes)
        duplicates += R"("error":"invalid_grant",)";
    duplicates += R"("error":"invalid_grant"})";
    QTest::newRow("duplicate keys over the size cap") << duplicates << 0 << "";
    // The text around the padding takes 32 bytes, so the reply is 68 bytes below the cap and must
    // be parsed normally.
    QTest::newRow("just under the cap") << R"({"error":"invalid_grant","x":")"
                                              + QByteArray(json::max_json_bytes - 100, 'x') + "\"}"
                                        << 4 << "invalid_grant";
}

void TestRecords::errorFromJson()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    QFETCH(QString, message);
    const auto e = error::from_json(reply);
    QCOMPARE(e->code(), code);
    QCOMPARE(e->ok(), code == 0);
    QCOMPARE(e->message(), message);
    // A parsed reply is never a time-out, not even when it is garbage.
    QVERIFY(!e->timeout());
}

void TestRecords::errorConstructors()
{
    QCOMPARE(error().code(), 0);
    QVERIFY(error().ok());

    const error auth(2);
    QCOMPARE(auth.code(), 2);
    QVERIFY(auth.message().isEmpty());

    const error text(QStringLiteral("Unable to persist token."));
    QCOMPARE(text.code(), 3);
    QCOMPARE(text.message(), QStringLiteral("Unable to persist token."));
    QVERIFY(!text.timeout());

    // In C++ a string literal converts to bool in preference to QString, so without a fitting
    // overload it would end up in the time-out constructor.
    const error literal("plain text");
    QCOMPARE(literal.code(), 3);

    // A time-out never reads as success nor as "authentication required".
    const auto timeout = error::timed_out();
    QVERIFY(timeout->timeout());
    QVERIFY(!timeout->ok());
    QVERIFY(timeout->code() != 2);
    const error flagged(true); // the time-out constructor, not the code one
    QVERIFY(flagged.timeout());
    QVERIFY(!flagged.ok());
    QVERIFY(flagged.code() != 1 && flagged.code() != 2);
    // The named code must reach the code constructor; the bool one would make it a time-out, whose
    // code is not 1.
    QCOMPARE(error(error::Uninitialized).code(), 1);

    QCOMPARE(error::code_text(1), QStringLiteral("uninitialized yauth"));
    QCOMPARE(error::code_text(42), QStringLiteral("unknown error"));
}

void TestRecords::registrationRoundTrip()
{
    const auto reg = registration::from_bytes(R"({"client_id":"c","client_secret":"s","client_name":"n",
        "grant_types":["refresh_token"],"redirect_uris":["http://localhost/cb"],"application_type":"native"})");
    // A missing expiry reads as 0 and is still written, whereas the empty response_types list is
    // left out.
    QCOMPARE(reg->client_secret_expires_at, qint64(0));
    const QJsonObject written = reg->to_json();
    QCOMPARE(written.value("client_secret_expires_at"), QJsonValue(0));
    QVERIFY(!written.contains("response_types"));
    const auto back = registration::from_bytes(reg->to_bytes());
    QCOMPARE(back->to_json(), written);
    QCOMPARE(back->grant_types, QStringList({"refresh_token"}));
    QCOMPARE(reg->to_string().toUtf8(), reg->to_bytes());
}

void TestRecords::fingerprintAndPkce()
{
    // The fingerprint is SHA-1 in lower-case hex: 20 bytes give 40 digits.
    QCOMPARE(fingerprint("abc"), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));

    // Base64url of SHA-256, without padding (value from an independent tool).
    QCOMPARE(pkce::challenge_of("dBjftJeZ4CVP-mJrzZz0E5Ew0l0Bs6Prqzdm_fF3xCk"),
             QStringLiteral("9g3RK1bTwaHX8s5cNw4E4WgVkec_yKDquIG4cQ-XQVA"));
    const pkce a = pkce::make();
    const pkce b = pkce::make();
    // PKCE allows verifiers of 43 to 128 characters, so another length must stay in that range.
    QCOMPARE(a.verifier.size(), 64);
    QVERIFY(a.verifier != b.verifier);
    QCOMPARE(a.challenge, pkce::challenge_of(a.verifier));
    openidcconfig cfg;
    // Verifier and challenge belong together: the server hashes the verifier and compares it with
    // the challenge sent earlier, so apply must copy both from the same pair.
    a.apply(cfg);
    QCOMPARE(cfg.code_challenge_method, QStringLiteral("S256"));
    QCOMPARE(cfg.code_verifier, a.verifier);
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
