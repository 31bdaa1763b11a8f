// The set-up link's payloads as the helper reads and writes them.

#include "openidcconfig.h"
#include "setupmessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Readers are fed literal JSON and compared field by field; writers are parsed back and compared
// as objects. No link or window takes part.
class tst_setupmessages : public QObject
{
    Q_OBJECT

private:
    // Comparing objects instead of bytes keeps the tests independent of key order and white space.
    static QJsonObject parse(const QByteArray &payload)
    {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            qWarning() << "not a JSON object:" << payload;
        // Gives an empty object for malformed input, so after the warning the caller's comparison
        // fails with a readable difference.
        return doc.object();
    }

private slots:
    void settings_are_read_from_their_keys()
    {
        // The text values all differ, so two keys mixed up in the reader would be noticed. Both
        // flags are true because false is also what a missing key gives.
        const QByteArray payload = "{\"whitelabel_shortname\": \"Brisholm Cloud\", \"whitelabel_syncfolder_name\": \"Brisholm\", \"whitelabel_link_color\": \"#1789E6\", \"whitelabel_syncfolder_clsid\": \"{x}\", \"settings_cid\": \"c1\", \"settings_language\": \"nb\", \"settings_sync_folder_location\": \"/home/u/Brisholm\", \"settings_sync_database_path\": \"/db\", \"settings_local_device_name\": \"laptop\", \"upgradeurl\": \"https://u\", \"appdatadir\": \"/data\", \"settings_syncfolder_should_check_capabilities\": true, \"settings_initialsetup\": true}";
        const app_settings s = app_settings::from_json(payload);
        QCOMPARE(s.whitelabel_shortname, QStringLiteral("Brisholm Cloud"));
        QCOMPARE(s.whitelabel_syncfolder_name, QStringLiteral("Brisholm"));
        QCOMPARE(s.whitelabel_link_color, QStringLiteral("#1789E6"));
        QCOMPARE(s.whitelabel_syncfolder_clsid, QStringLiteral("{x}"));
        QCOMPARE(s.settings_cid, QStringLiteral("c1"));
        QCOMPARE(s.settings_language, QStringLiteral("nb"));
        QCOMPARE(s.settings_sync_folder_location, QStringLiteral("/home/u/Brisholm"));
        QCOMPARE(s.settings_sync_database_path, QStringLiteral("/db"));
        QCOMPARE(s.settings_local_device_name, QStringLiteral("laptop"));
        QCOMPARE(s.upgradeurl, QStringLiteral("https://u"));
        QCOMPARE(s.appdatadir, QStringLiteral("/data"));
        QVERIFY(s.settings_syncfolder_should_check_capabilities);
        QVERIFY(s.settings_initialsetup);
    }

    // Every payload goes through all the readers in the test below, so none of the rows belongs to
    // one message type.
    void malformed_payloads_read_as_defaults_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty") << QByteArray();
        // The closing brace is missing. The name before the cut must not be taken over: a payload
        // is read whole or not at all.
        QTest::newRow("not json") << QByteArray("{\"whitelabel_shortname\": \"X\"");
        QTest::newRow("array") << QByteArray("[1, 2]");
        // Valid JSON with the right keys but the wrong kind of value. It joins the keys of the
        // settings, the login answer and the user info, so each reader meets its own bad fields.
        QTest::newRow("wrong types") << QByteArray("{\"whitelabel_shortname\": 5, \"settings_initialsetup\": \"yes\", \"error\": \"bad\", \"url\": 3, \"devices\": \"laptop\", \"email\": [], \"name\": {}}");
        // The explicit length is needed: without it the array would end at the first NUL and
        // repeat the empty row.
        QTest::newRow("nul bytes") << QByteArray("\0\0\0{", 4);
    }

    void malformed_payloads_read_as_defaults()
    {
        QFETCH(QByteArray, payload);
        const app_settings s = app_settings::from_json(payload);
        QVERIFY(s.whitelabel_shortname.isEmpty());
        QVERIFY(!s.settings_initialsetup);
        QVERIFY(!s.settings_syncfolder_should_check_capabilities);
        const login_response r = login_response::from_json(payload);
        // A payload without a readable error gives the default Error, which is the same value as
        // for a successful answer. Callers cannot tell the two apart by the error.
        QCOMPARE(r.error, Error());
        QVERIFY(r.url.isEmpty());
        QVERIFY(r.devices.isEmpty());
        QCOMPARE(read_error_response(payload), Error());
        const user_info u = read_user_info(payload);
        QVERIFY(u.email.isEmpty() && u.name.isEmpty());
        QCOMPARE(u.error, Error());
    }

    void answers_carry_their_error_and_fields()
    {
        const login_response r = login_response::from_json(
            "{\"error\": {\"message\": \"Locked\", \"type\": 47}, \"url\": \"https://pay\", \"devices\": [\"Laptop\", 7, \"Desk\"]}");
        // The number on the wire is the error code itself: 47 arrives as ReadPaymentLock.
        QCOMPARE(r.error.code(), int(Error::ReadPaymentLock));
        QCOMPARE(r.error.text, QStringLiteral("Locked"));
        QCOMPARE(r.url, QStringLiteral("https://pay"));
        // A number in the list keeps its place as an empty name.
        QCOMPARE(r.devices, (QStringList{"Laptop", "", "Desk"}));

        // Each half of the error may be missing by itself. Without a message the text is empty,
        // and without a type the code is 0 while the text is kept.
        QCOMPARE(read_error_response("{\"error\": {\"type\": 27}}"), Error(27, QString()));
        QCOMPARE(read_error_response("{\"error\": {\"message\": \"m\"}}"), Error(0, QStringLiteral("m")));
        // The fields are read even when the answer carries an error, so a non-zero code does not
        // blank the address or the name.
        const user_info u = read_user_info("{\"email\": \"a@b.c\", \"name\": \"Ann\", \"error\": {\"message\": \"x\", \"type\": 4}}");
        QCOMPARE(u.email, QStringLiteral("a@b.c"));
        QCOMPARE(u.name, QStringLiteral("Ann"));
        QCOMPARE(u.error, Error(4, QStringLiteral("x")));
    }

    void requests_have_their_shapes()
    {
        QCOMPARE(parse(create_device_request_json("Laptop", "laptop")),
                 (QJsonObject{{"devicename", "Laptop"}, {"displayname", "laptop"}}));
        QCOMPARE(parse(install_by_code_json("AB12CD")), (QJsonObject{{"code", "AB12CD"}}));
        // The confirmation takes the form of an error object with type 0, the value that stands
        // for no error.
        QCOMPARE(parse(install_confirmation_json()),
                 (QJsonObject{{"error", QJsonObject{{"message", "Great success?"}, {"type", 0}}}}));

        setup_sync_request sync;
        sync.local = "/home/u/Yelvo";
        sync.remote = "r";
        sync.databasepath = "/db";
        // Fields left unset, here appdata and username, are still written as empty strings, so the
        // object has all five keys in every case.
        QCOMPARE(parse(sync.to_json()), (QJsonObject{{"remote", "r"}, {"local", "/home/u/Yelvo"}, {"appdata", ""},
                                                     {"username", ""}, {"databasepath", "/db"}}));

        backup_folder docs;
        docs.name = "My Documents";
        docs.path = "/home/u/Documents";
        backup_folder desk;
        desk.name = "Desktop";
        desk.path = "/home/u/Desktop";
        // The folders are written in the order given, and the comparison of arrays depends on it.
        QCOMPARE(parse(add_backup_folders_request_json({docs, desk})),
                 (QJsonObject{{"folders", QJsonArray{QJsonObject{{"name", "My Documents"}, {"path", "/home/u/Documents"}},
                                                     QJsonObject{{"name", "Desktop"}, {"path", "/home/u/Desktop"}}}}}));
        // With no folders the key is still there and holds an empty array.
        QCOMPARE(parse(add_backup_folders_request_json({})), (QJsonObject{{"folders", QJsonArray()}}));

        auto cfg = std::make_shared<yauth::openidcconfig>("https://id/.well-known", "/callback", "client", "", 4242);
        // Set separately because the constructor does not take it. The verifier has to survive the
        // trip, since the token request must present the verifier that belongs to the challenge of
        // the sign-in.
        cfg->code_verifier = "verifier";
        const QJsonObject login = parse(login_request_json(cfg, "the-code"));
        QCOMPARE(login.value("code").toString(), QStringLiteral("the-code"));
        // The configuration is nested as an object under cfg, in the form write_client() gives,
        // and not as a string of JSON.
        QCOMPARE(login.value("cfg").toObject(), cfg->write_client());
        // The client reads the configuration back as it was sent.
        QCOMPARE(yauth::openidcconfig(login.value("cfg").toObject()).code_verifier, QStringLiteral("verifier"));
    }

    void windows_version_is_any_other_version_unless_set()
    {
        // The value without an override, checked first so that the later return to 19 means
        // something.
        QCOMPARE(windows_version(), 19);
        set_windows_version_override([] { return 0; });
        QCOMPARE(windows_version(), 0);
        // An empty function removes the override. It is set through a free function and outlives
        // the test body, so leaving it in place would change the version for whatever runs later
        // in this process.
        set_windows_version_override({});
        QCOMPARE(windows_version(), 19);
    }
};

// Nothing here creates a widget, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(tst_setupmessages)
#include "tst_setupmessages.moc"
