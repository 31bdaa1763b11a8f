// The installation configuration, the default folders and exclusions, and
// the reset of the application-data folder.

#include "autosetup.h"
#include "autosetupconfig.h"
#include "setupfolders.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Covers reading the configuration as JSON and as Base64, choosing and checking folders, and the
// two clean-up calls. Several slots work on real folders below the home directory, on environment
// variables and on the settings store, so their results depend on the account they run under.
class TestSetupConfig : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void fromBase64_data();
    void fromBase64();
    void logFormHidesToken();
    void defaultFolders();
    void excludes();
    void checkFolder_data();
    void checkFolder();
    void resetAppData();
    void wipeKeepsDeploymentKeys();
};

void TestSetupConfig::parse_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QStringList>("folders");
    // When both are present, "one-time-token" takes precedence over "token".
    QTest::newRow("one-time token wins") << QByteArray(R"({"one-time-token":"a","token":"b"})") << "a" << QStringList();
    QTest::newRow("token when no one-time token") << QByteArray(R"({"token":"b"})") << "b" << QStringList();
    QTest::newRow("configurable options win")
        << QByteArray(R"({"token":"t","configurable-options":{"default-backup-folders":["pictures"]},
                          "default-folders":["documents"]})")
        << "t" << QStringList{"pictures"};
    // An empty list under the options does not count as a choice, so "default-folders" is used.
    // The empty string and the number in it are dropped, which leaves "documents".
    QTest::newRow("empty options fall back")
        << QByteArray(R"({"token":"t","configurable-options":{"default-backup-folders":[]},
                          "default-folders":["documents","",7]})")
        << "t" << QStringList{"documents"};
    // A bare string is not taken as a list of one folder.
    QTest::newRow("folders that are no array") << QByteArray(R"({"token":"t","default-folders":"documents"})") << "t"
                                               << QStringList();
}

void TestSetupConfig::parse()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, token);
    QFETCH(QStringList, folders);
    // The result can be empty and holds a pointer, hence the check before use and the double
    // dereference.
    const auto config = autosetupconfig::from_bytes(json);
    QVERIFY(config);
    QCOMPARE((*config)->one_time_token, token);
    QCOMPARE((*config)->default_folders, folders);
    // No row names a device, so the computer's name is used instead.
    QCOMPARE((*config)->device_name_or_default(), getComputerName());
    // An array is valid JSON, yet it is refused just like broken text, because the configuration
    // must be an object.
    QVERIFY(!autosetupconfig::from_bytes("[1]"));
    QVERIFY(!autosetupconfig::from_bytes("{broken"));
}

void TestSetupConfig::fromBase64_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    const auto b64 = [](const char *json) { return QByteArray(json).toBase64(); };
    QTest::newRow("complete") << b64(R"({"username":"alice","token":"t"})") << true;
    // White space around the encoded text is tolerated.
    QTest::newRow("surrounding blanks") << (" " + b64(R"({"username":"alice","token":"t"})") + "\n") << true;
    QTest::newRow("no user") << b64(R"({"token":"t"})") << false;
    // A name made of blanks counts as missing.
    QTest::newRow("blank user") << b64(R"({"username":"  ","token":"t"})") << false;
    QTest::newRow("no token") << b64(R"({"username":"alice"})") << false;
    QTest::newRow("array") << b64("[]") << false;
    QTest::newRow("not Base64") << QByteArray("%%%") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The text is well-formed Base64: 300000 is a multiple of four and would decode to 225000 zero
    // bytes. So the encoding is not what gets it refused.
    QTest::newRow("huge") << QByteArray(300000, 'A') << false;
}

void TestSetupConfig::fromBase64()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    QString why;
    const auto config = autosetupconfig::from_base64(text, &why);
    QCOMPARE(bool(config), accepted);
    // A reason is given exactly when the text is refused; on success the string stays empty.
    QCOMPARE(why.isEmpty(), accepted);
}

void TestSetupConfig::logFormHidesToken()
{
    autosetupconfig config;
    config.email = QStringLiteral("a@b");
    config.one_time_token = QStringLiteral("secret-token");
    // Both text forms leave the token out unless to_json is called with true, so the plain forms
    // can go to a log.
    QVERIFY(!config.to_json().contains("secret-token"));
    QVERIFY(!config.to_string().contains(QStringLiteral("secret-token")));
    QVERIFY(!QJsonDocument::fromJson(config.to_json()).object().contains(QStringLiteral("default-folders")));
    // The full form writes the token under "token", which from_bytes accepts when there is no
    // "one-time-token".
    QCOMPARE(QJsonDocument::fromJson(config.to_json(true)).object().value(QStringLiteral("token")).toString(),
             QStringLiteral("secret-token"));
}

void TestSetupConfig::defaultFolders()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The expected list depends on what exists on disk: documents must be there and pictures must
    // not. The repeated "documents" in the input shows that a folder is listed once.
    QDir(pictures).removeRecursively();
    QVERIFY(QDir().mkpath(documents));
    // Unknown names give nothing, a folder that does not exist is left out.
    QCOMPARE(default_backup_folder_paths(QStringList{"documents", "videos", "pictures", "documents"}),
             QStringList{documents});
    // Backslashes separate folders on any platform here, and a trailing slash does not produce an
    // empty name.
    QCOMPARE(folder_display_name(QStringLiteral("C:\\Users\\me\\Documents")), QStringLiteral("Documents"));
    QCOMPARE(folder_display_name(QStringLiteral("/home/me/Pictures/")), QStringLiteral("Pictures"));
}

void TestSetupConfig::excludes()
{
    // Both variables can add entries, so they are cleared before the fixed patterns are counted.
    qunsetenv("WINDIR");
    qunsetenv("TEMP");
    QMultiHash<int, QString> table = defaultExcludes();
    QCOMPARE(table.uniqueKeys(), QList<int>{-1});
    QCOMPARE(table.size(), 16); // the fixed patterns only: unset variables add nothing
    // QMultiHash returns the values of one key with the latest insertion first. These two checks
    // therefore pin the insertion order: the first value was added last, and the last value was
    // added first.
    QCOMPARE(table.values(-1).first(), QStringLiteral("*/iPhoto Library/Previews*"));
    QCOMPARE(table.values(-1).last(), QStringLiteral("*/ThumbJPGSegment.data"));
    QVERIFY(!table.values(-1).contains(QString()));

    qputenv("WINDIR", "C:\\Windows");
    // The environment is read again on each call. The added folder makes 16 + 1 = 17 entries,
    // comes first because it was inserted last, and has its backslashes turned into slashes.
    table = defaultExcludes();
    QCOMPARE(table.size(), 17);
    QCOMPARE(table.values(-1).first(), QStringLiteral("C:/Windows"));
    qunsetenv("WINDIR");
}

void TestSetupConfig::checkFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<bool>("ok");
    // HOME and APPDATA are placeholders that checkFolder replaces with real paths.
    QTest::newRow("existing folder") << QStringLiteral("HOME") << true << true;
    QTest::newRow("relative") << QStringLiteral("Documents") << false << false;
    QTest::newRow("empty") << QString() << false << false;
    QTest::newRow("missing, must exist") << QStringLiteral("HOME/missing") << true << false;
    QTest::newRow("missing, may be made") << QStringLiteral("HOME/missing") << false << true;
    QTest::newRow("application data") << QStringLiteral("APPDATA") << false << false;
    QTest::newRow("below application data") << QStringLiteral("APPDATA/db/x") << false << false;
    // Shares its beginning with the application-data path but is a different folder, so a plain
    // prefix comparison would refuse it wrongly.
    QTest::newRow("next to application data") << QStringLiteral("APPDATA-other") << false << true;
    QTest::newRow("link to application data") << QStringLiteral("HOME/link-to-appdata") << true << false;
    // The last part does not exist yet, so the link above it has to be resolved to see where the
    // folder would end up.
    QTest::newRow("below a link to application data") << QStringLiteral("HOME/link-to-appdata/new") << false << false;
    QTest::newRow("link elsewhere") << QStringLiteral("HOME/link-to-docs") << true << true;
}

void TestSetupConfig::checkFolder()
{
    QFETCH(QString, path);
    QFETCH(bool, mustExist);
    QFETCH(bool, ok);
    const QString appdata = QDir::homePath() + QStringLiteral("/appdata");
    QVERIFY(QDir().mkpath(appdata + QStringLiteral("/db")));
    QVERIFY(QDir().mkpath(QDir::homePath() + QStringLiteral("/docs")));
    // This slot runs once per row and the link remains from the row before. QFile::link then
    // returns false, which is why the result is not checked.
    QFile::link(appdata, QDir::homePath() + QStringLiteral("/link-to-appdata"));
    QFile::link(QDir::homePath() + QStringLiteral("/docs"), QDir::homePath() + QStringLiteral("/link-to-docs"));
    // The replacement is case-sensitive, so the lower-case "appdata" in the link names stays as it
    // is.
    path.replace(QStringLiteral("APPDATA"), appdata).replace(QStringLiteral("HOME"), QDir::homePath());
    const Error result = check_setup_folder(path, appdata, mustExist);
    QCOMPARE(result.code() == Error::NoError, ok);
    // The refusals share one code, so a caller cannot tell a relative path from a missing or
    // forbidden one by the code.
    if (!ok)
        QCOMPARE(result.code(), int(Error::InvalidRequest));
}

void TestSetupConfig::resetAppData()
{
    const WhiteLabel *brand = WhiteLabel::instance();
    QTemporaryDir dir;
    // The reset accepts a path that ends in the organization and application names, so the
    // temporary folder has to imitate that layout.
    const QString own = dir.path() + QLatin1Char('/') + brand->organizationName() + QLatin1Char('/')
                        + brand->applicationName();
    QVERIFY(QDir().mkpath(own + QStringLiteral("/db")));
    QFile old(own + QStringLiteral("/db/old.db"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Closed before the reset, since Windows does not delete a file that is held open.
    old.close();
    QString why;
    QVERIFY2(autosetup::reset_app_data(own, &why), qPrintable(why));
    QVERIFY(!old.exists());
    // The folder is not just emptied: log and db are there again afterwards.
    QVERIFY(QFileInfo(own + QStringLiteral("/log")).isDir());
    QVERIFY(QFileInfo(own + QStringLiteral("/db")).isDir());

    // A folder of another name, the home folder or a link is never removed.
    const QString foreign = dir.path() + QStringLiteral("/Documents");
    QVERIFY(QDir().mkpath(foreign));
    QVERIFY(!autosetup::reset_app_data(foreign, &why));
    QVERIFY(QFileInfo(foreign).isDir());
    QVERIFY(!autosetup::reset_app_data(QDir::homePath(), &why));
    QVERIFY(!autosetup::reset_app_data(QString(), &why));
    // The last two names are right, so a check of names alone would let this path through; it must
    // be refused because its last part is a link. Only the parent is created, as the link needs a
    // free name.
    const QString linked = dir.path() + QStringLiteral("/link/") + brand->organizationName() + QLatin1Char('/')
                           + brand->applicationName();
    QVERIFY(QDir().mkpath(QFileInfo(linked).path()));
    QVERIFY(QFile::link(foreign, linked));
    QVERIFY(!autosetup::reset_app_data(linked, &why));
    QVERIFY(QFileInfo(foreign).isDir());
}

void TestSetupConfig::wipeKeepsDeploymentKeys()
{
    {
        // The block destroys this settings object before the wipe, so its values are written out
        // first and cannot be saved again afterwards.
        std::unique_ptr<QSettings> settings = YWSettings::openBackingStore();
        settings->setValue(QStringLiteral("locale/uname"), QStringLiteral("bob"));
        settings->setValue(QStringLiteral("yth/token"), QStringLiteral("x"));
        settings->setValue(settingkeys::HostApi.key(), QStringLiteral("127.0.0.1:1234"));
        settings->setValue(autosetup::customerApiKeySetting().key(), QStringLiteral("K"));
    }
    autosetup::wipe_settings();
    std::unique_ptr<QSettings> settings = YWSettings::openBackingStore();
    QVERIFY(!settings->contains(QStringLiteral("locale/uname")));
    QVERIFY(!settings->contains(QStringLiteral("yth/token")));
    // The API host and the customer key survive the wipe, while the user name and the token are
    // gone.
    QCOMPARE(settings->value(settingkeys::HostApi.key()).toString(), QStringLiteral("127.0.0.1:1234"));
    QCOMPARE(settings->value(autosetup::customerApiKeySetting().key()).toString(), QStringLiteral("K"));
}

QTEST_GUILESS_MAIN(TestSetupConfig)
#include "tst_setupconfig.moc"
