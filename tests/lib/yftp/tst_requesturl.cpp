/*
 * Checks how request URLs, headers and log texts are built from paths, names and query items;
 * nothing here goes over the network. Most slots take their rows from the _data function of the
 * same name. The host table set in initTestCase is process-wide and stays in force for the run, so
 * the hosts expected by buildUrl and hostChoice depend on it. Refused input is expected as an
 * empty result, with an error code where the function reports one.
 */
#include "requesturl.h"

#include <QRegularExpression>
#include <QtTest>

using Yftp::QStringHash;

class TestRequestUrl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildUrl_data();
    void buildUrl();
    void hostChoice_data();
    void hostChoice();
    void pathSegments_data();
    void pathSegments();
    void checkPath_data();
    void checkPath();
    void headers_data();
    void headers();
    void freshRequestIds();
    void plainRequests_data();
    void plainRequests();
    void secretsLeaveLogs_data();
    void secretsLeaveLogs();
};

// Qt Test runs this once before the other slots. The outer key is matched against a query item's
// name. The inner key is matched against its value, then its name, then "default".
void TestRequestUrl::initTestCase()
{
    Yftp::HostTable hosts;
    hosts["default"]["default"] = "https://files.example";
    hosts["mode"]["bin"] = "https://bin.example";
    hosts["mode"]["default"] = "https://mode-default.example";
    // This service has neither a "default" entry nor one under its own name, so tasks=x finds no
    // host here and must end at the general default.
    hosts["tasks"]["other"] = "https://tasks-other.example";
    hosts["api"]["api"] = "https://api.example";
    Yftp::setHostTable(hosts);
}

void TestRequestUrl::buildUrl_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringHash>("query");
    QTest::addColumn<bool>("underServicePath");
    QTest::addColumn<QByteArray>("expected");

    // The o and the combining diaeresis U+0308 must be composed before encoding. Otherwise the
    // path would end in o%CC%88 instead of %C3%B6 and name a different file.
    QTest::newRow("service path, form C, per-character encoding")
        << QString::fromUtf8("/a b/o\xcc\x88") << QStringHash() << true
        << QByteArray("https://files.example/yfs/a%20b/%C3%B6");
    // Left raw, # and ? would end the path when the URL is parsed, and % would start an escape
    // sequence.
    QTest::newRow("reserved characters stay inside the path")
        << "/x#y?z+%&=" << QStringHash() << true
        << QByteArray("https://files.example/yfs/x%23y%3Fz%2B%25%26%3D");
    QTest::newRow("colon kept") << "/C:/dir" << QStringHash() << false
                                << QByteArray("https://files.example/C:/dir");
    // A raw + in a query is commonly decoded as a blank, so it has to travel as %2B.
    QTest::newRow("query value escaped") << "/f" << QStringHash{{"q", "a+b?c%"}} << true
                                         << QByteArray("https://files.example/yfs/f?q=a%2Bb%3Fc%25");
    QTest::newRow("query delimiters stay inside the value") << "/f" << QStringHash{{"q", "a&b=c#d"}} << true
                                                            << QByteArray("https://files.example/yfs/f?q=a%26b%3Dc%23d");
    // An absolute URL takes neither a host from the table nor the /yfs prefix. Its old=1 is
    // dropped, not merged with the new items.
    QTest::newRow("absolute https unchanged, own query replaced")
        << "https://other.example/p/q?old=1" << QStringHash{{"k", "v"}} << true
        << QByteArray("https://other.example/p/q?k=v");
    // The same kind of value would be sent as a%2Bb on a relative path; on an absolute URL it goes
    // out as given.
    QTest::newRow("absolute http, values not escaped") << "http://127.0.0.1:8080/p" << QStringHash{{"k", "a+b"}} << true
                                                       << QByteArray("http://127.0.0.1:8080/p?k=a+b");
    // The leading slash makes this an ordinary path, so it is joined to the host and the colon and
    // double slash survive.
    QTest::newRow("upper-case scheme is relative") << "/HTTP://x" << QStringHash() << true
                                                   << QByteArray("https://files.example/yfs/HTTP://x");
    // Put after the host text, these would change the host or the port.
    QTest::newRow("no leading slash: host") << ".evil.example/x" << QStringHash() << false << QByteArray();
    QTest::newRow("no leading slash: port") << ":8443/x" << QStringHash() << false << QByteArray();
    // Here files.example would become the user information and the text after the @ the host.
    QTest::newRow("no leading slash: user information") << "@evil.example/x" << QStringHash() << false
                                                        << QByteArray();
    // Even with the prefix in between, the slash is required: plain joining would give /yfsx.
    QTest::newRow("no leading slash, under the service path") << "x" << QStringHash() << true << QByteArray();
}

// An invalid QUrl encodes to an empty array, which is how the rows for refused paths are written.
void TestRequestUrl::buildUrl()
{
    QFETCH(QString, path);
    QFETCH(QStringHash, query);
    QFETCH(bool, underServicePath);
    QFETCH(QByteArray, expected);
    QCOMPARE(Yftp::buildUrl(path, query, underServicePath).toEncoded(), expected);
}

void TestRequestUrl::hostChoice_data()
{
    QTest::addColumn<QStringHash>("query");
    QTest::addColumn<QString>("host");
    QTest::newRow("no items") << QStringHash() << "https://files.example";
    QTest::newRow("by value") << QStringHash{{"mode", "bin"}} << "https://bin.example";
    QTest::newRow("value unknown, service default") << QStringHash{{"mode", "list"}} << "https://mode-default.example";
    QTest::newRow("by name") << QStringHash{{"api", "x"}} << "https://api.example";
    QTest::newRow("service without match is passed over") << QStringHash{{"tasks", "x"}} << "https://files.example";
    QTest::newRow("not a service") << QStringHash{{"dl", "1"}} << "https://files.example";
}

void TestRequestUrl::hostChoice()
{
    QFETCH(QStringHash, query);
    QFETCH(QString, host);
    // The choice is checked on its own first and then through buildUrl, so a failure shows which
    // of the two went wrong.
    QCOMPARE(Yftp::hostFor(query), host);
    const QUrl url = Yftp::buildUrl("/x", query, true);
    // Without path and query only scheme and host remain, the form in which the table holds its
    // entries.
    QCOMPARE(url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString(), host);
}

void TestRequestUrl::pathSegments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("code");
    QTest::newRow("plain") << "alice" << QByteArray("alice") << 0;
    QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb") << 0;
    QTest::newRow("query and fragment") << "a?b#c" << QByteArray("a%3Fb%23c") << 0;
    QTest::newRow("percent and space") << "50% off" << QByteArray("50%25%20off") << 0;
    QTest::newRow("dots inside a name") << "a..b" << QByteArray("a..b") << 0;
    // Dot segments are refused, not encoded, because URL resolution removes them: the request
    // would then address the parent folder instead of an entry with that name.
    QTest::newRow("dot dot") << ".." << QByteArray() << int(Error::InvalidRequest);
    QTest::newRow("dot") << "." << QByteArray() << int(Error::InvalidRequest);
    // An empty name would leave no segment at all, so the URL would address the collection above
    // it.
    QTest::newRow("empty") << "" << QByteArray() << int(Error::InvalidRequest);
}

void TestRequestUrl::pathSegments()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QFETCH(int, code);
    Error error;
    QCOMPARE(Yftp::encodePathSegment(name, &error), expected);
    QCOMPARE(error.code(), code);
    if (code == 0) {
        // The segment is already encoded and must not be encoded again: a%2Fb would turn into
        // a%252Fb.
        const QUrl url = Yftp::buildUrlEncoded("/rest/info/linksByUsername/" + expected, {}, false);
        // path() decodes by default, which would turn %2F back into a slash and hide a name that
        // had split into two segments.
        QCOMPARE(url.path(QUrl::FullyEncoded), QString("/rest/info/linksByUsername/" + expected));
        QCOMPARE(url.fragment(), QString());
        QCOMPARE(url.query(), QString());
    }
}

void TestRequestUrl::checkPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::newRow("ordinary") << QString::fromUtf8("/Docs/\xc3\xa9t\xc3\xa9.txt") << 0;
    QTest::newRow("line feed allowed") << "/a\nb" << 0;
    // This character lies outside the Basic Multilingual Plane, so the QString holds it as a
    // surrogate pair. The accented letters in the first row fit in one unit each and pass.
    QTest::newRow("emoji") << QString::fromUtf8("/pics/\xf0\x9f\x98\x80.jpg") << int(Error::EmojiiInUrl);
    // Tab and line feed are both control characters, yet only the tab is refused.
    QTest::newRow("tab") << "/a\tb" << int(Error::InvalidAsciiInUrl);
    QTest::newRow("delete char") << QString("/a") + QChar(0x7f) << int(Error::InvalidAsciiInUrl);
}

void TestRequestUrl::checkPath()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    QCOMPARE(Yftp::checkPath(path).code(), code);
}

void TestRequestUrl::headers_data()
{
    QTest::addColumn<QString>("rootDevice");
    QTest::addColumn<QByteArray>("sentDevice");
    QTest::newRow("empty root") << "" << QByteArray("Default PC");
    // A root device of this name is treated like an empty one: the default device name is sent in
    // its place.
    QTest::newRow("Yelvo root") << "Yelvo" << QByteArray("Default PC");
    // Base64 keeps the header value in ASCII while carrying the UTF-8 bytes of the name.
    QTest::newRow("named root") << QString::fromUtf8("Büro") << QByteArray("Büro");
}

void TestRequestUrl::headers()
{
    QFETCH(QString, rootDevice);
    QFETCH(QByteArray, sentDevice);
    // Both settings are held outside the request, so they must be set before buildRequest reads
    // them.
    Yftp::setUserAgent("Desktop_Test/1.0");
    Yftp::setDefaultDeviceName("Default PC");
    QString xId;
    const QNetworkRequest r = Yftp::buildRequest(QUrl("https://files.example/yfs/x"), rootDevice, &xId);
    QCOMPARE(r.rawHeader("User-Agent"), QByteArray("Desktop_Test/1.0"));
    QCOMPARE(r.rawHeader("x-yftp-version"), QByteArray("2.4"));
    QCOMPARE(QByteArray::fromBase64(r.rawHeader("X-Yfs-DeviceName-Base64")), sentDevice);
    QCOMPARE(r.rawHeader("X-ID"), xId.toLatin1());
    // Twelve digits with no leading zero, so the id keeps its length even when it is handled as a
    // number.
    QVERIFY(QRegularExpression("^[1-9][0-9]{11}$").match(xId).hasMatch());
}

void TestRequestUrl::freshRequestIds()
{
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = Yftp::randomId();
        QCOMPARE(id.size(), 12);
        seen.insert(id);
    }
    // More than 45 distinct ids out of 50 leaves room for up to four chance repeats, while a
    // constant or slowly changing id still fails.
    QVERIFY(seen.size() > 45);
}

void TestRequestUrl::plainRequests_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("plain");
    QTest::newRow("mode") << "https://h/yfs/x?mode=list" << true;
    QTest::newRow("dl") << "https://h/yfs/x?dl=1" << true;
    QTest::newRow("dlDir") << "https://h/yfs/x?dlDir=1" << true;
    QTest::newRow("nothing") << "https://h/yfs/x" << false;
    // mode=list alone would make the request plain, as in the first row; the key item overrides
    // that.
    QTest::newRow("api key wins") << "https://h/yfs/x?mode=list&APIKEY=s3cret" << false;
}

void TestRequestUrl::plainRequests()
{
    QFETCH(QString, url);
    QFETCH(bool, plain);
    QCOMPARE(Yftp::isPlainRequest(QNetworkRequest(QUrl(url))), plain);
}

void TestRequestUrl::secretsLeaveLogs_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");
    QTest::newRow("ordinary query kept") << "https://h/yfs/x?mode=list" << "https://h/yfs/x?mode=list";
    // The whole query is dropped as soon as it holds a key, not just the key item. The next row
    // loses its harmless mode=list too, and shows that the item name is matched without regard to
    // case.
    QTest::newRow("api key") << "https://h/rest/info?APIKEY=s3cret" << "https://h/rest/info";
    QTest::newRow("lower-case key") << "https://h/p?apikey=s3cret&mode=list" << "https://h/p";
    QTest::newRow("token") << "https://h/p?authToken=s3cret" << "https://h/p";
    QTest::newRow("user information") << "https://me:s3cret@h/p" << "https://h/p";
}

void TestRequestUrl::secretsLeaveLogs()
{
    QFETCH(QString, url);
    QFETCH(QString, logged);
    QCOMPARE(Yftp::logUrl(QUrl(url)), logged);
    // The URL sits in the middle of a longer message here, as in a network error text, so it has
    // to be found and replaced in place.
    const QString text = Yftp::redactUrl("Error transferring " + QUrl(url).toString() + " - server replied", QUrl(url));
    QVERIFY2(!text.contains("s3cret"), qPrintable(text));
    // The shortened URL must still be in the text, so that the message goes on telling which
    // request failed.
    QVERIFY(text.contains(logged));
}

QTEST_MAIN(TestRequestUrl)
#include "tst_requesturl.moc"
