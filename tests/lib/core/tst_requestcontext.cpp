/*
 * Checks the values that identify this client to the service: the system description, the user
 * agent built from it, the request headers, and the service addresses. The first tests feed
 * made-up system records and strings to the plain functions, row by row; the later ones go through
 * clientRequestContext(), which reads process-wide state. That state is the application version,
 * the client identity and the service hosts, so it has to be set before the context is asked for.
 * The identity also reaches YWSettings, which the last test reads back.
 */
#include "requestcontext.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QtTest>

using platform::OsVersionRecord;
// Lets a record travel through a test data column, which stores its values as QVariant. The macro
// has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(OsVersionRecord)

namespace {

// The defaults describe a 64-bit workstation, so a row spells out only what makes it differ.
OsVersionRecord windows(int major, int minor, int build, int productType = OsVersionRecord::Workstation,
                        int architecture = OsVersionRecord::ArchitectureAmd64, unsigned suite = 0, bool r2 = false)
{
    OsVersionRecord record;
    record.family = OsVersionRecord::Windows;
    record.major = major;
    record.minor = minor;
    record.build = build;
    record.productType = productType;
    record.processorArchitecture = architecture;
    record.suiteMask = suite;
    record.serverR2 = r2;
    return record;
}

OsVersionRecord linuxRecord(const QString &machine)
{
    OsVersionRecord record;
    // The family is left at the record's default here, unlike in windows().
    record.name = QStringLiteral("Linux");
    record.major = 6;
    record.minor = 1;
    record.build = 0;
    record.machine = machine;
    // Every machine other than x86_64 gets the Intel code, even aarch64. The expected "Linux 6.1.0
    // aarch64" therefore shows that the machine name is used there and not this code.
    record.processorArchitecture =
        machine == QLatin1String("x86_64") ? OsVersionRecord::ArchitectureAmd64 : OsVersionRecord::ArchitectureIntel;
    return record;
}

} // namespace

class TestRequestContext : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void osDescription_data();
    void osDescription();
    void runningSystem();
    void userAgent_data();
    void userAgent();
    void processUserAgent();
    void headers();
    void ensureScheme_data();
    void ensureScheme();
    void endpoints();
    void identity();
};

void TestRequestContext::initTestCase()
{
    // Runs once before the other tests. processUserAgent() expects exactly this version in the
    // agent string, so the version must be set before any context is built.
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.98.1071"));
}

void TestRequestContext::osDescription_data()
{
    const int server = OsVersionRecord::Server;
    const int x86 = OsVersionRecord::ArchitectureIntel;
    QTest::addColumn<OsVersionRecord>("record");
    QTest::addColumn<QString>("expected");
    QTest::newRow("xp") << windows(5, 1, 2600, 1, x86) << "Windows_XP 5.1.2600 x86";
    QTest::newRow("2003") << windows(5, 2, 3790, server) << "Windows_Server_2003 5.2.3790 x86_64";
    QTest::newRow("home server") << windows(5, 2, 3790, server, x86, 0x8000)
                                 << "WWindows_Home_Server 5.2.3790 x86";
    // Same version, mask and architecture as the row before. Setting serverR2 is enough to take
    // the record out of the home-server case.
    QTest::newRow("2003 R2 with the home-server bit") << windows(5, 2, 3790, server, x86, 0x8000, true)
                                                      << "Windows_Server_2003 5.2.3790 x86";
    QTest::newRow("vista") << windows(6, 0, 6002) << "Windows_Vista 6.0.6002 x86_64";
    QTest::newRow("2008") << windows(6, 0, 6002, server) << "Windows_Server_2008 6.0.6002 x86_64";
    // From here on pairs share a version and differ in product type: 6.1 is Windows_7 on a
    // workstation and Windows_Server_2008_R2 on a server.
    QTest::newRow("7 64-bit") << windows(6, 1, 7601) << "Windows_7 6.1.7601 x86_64";
    QTest::newRow("2008 R2") << windows(6, 1, 7601, server) << "Windows_Server_2008_R2 6.1.7601 x86_64";
    QTest::newRow("8") << windows(6, 2, 9200) << "Windows_8 6.2.9200 x86_64";
    QTest::newRow("2012") << windows(6, 2, 9200, server) << "Windows_Server_2012 6.2.9200 x86_64";
    QTest::newRow("8.1") << windows(6, 3, 9600, 1, x86) << "Windows_8.1 6.3.9600 x86";
    QTest::newRow("2012 R2") << windows(6, 3, 9600, server) << "Windows_Server_2012_R2 6.3.9600 x86_64";
    // Versions below 5.1 or above 6.3 lose their name but keep number and architecture, so
    // 10.0.19045 can still be read from the text.
    QTest::newRow("5.0") << windows(5, 0, 2195) << "Unsupported_Windows_version 5.0.2195 x86_64";
    QTest::newRow("6.4") << windows(6, 4, 1) << "Unsupported_Windows_version 6.4.1 x86_64";
    QTest::newRow("10") << windows(10, 0, 19045) << "Unsupported_Windows_version 10.0.19045 x86_64";
    QTest::newRow("linux x86_64") << linuxRecord(QStringLiteral("x86_64")) << "Linux 6.1.0 x86_64";
    QTest::newRow("linux i686") << linuxRecord(QStringLiteral("i686")) << "Linux 6.1.0 x86";
    QTest::newRow("linux arm") << linuxRecord(QStringLiteral("aarch64")) << "Linux 6.1.0 aarch64";
}

void TestRequestContext::osDescription()
{
    QFETCH(OsVersionRecord, record);
    QFETCH(QString, expected);
    QCOMPARE(describeOs(record), expected);
}

void TestRequestContext::runningSystem()
{
    // The leading :: is needed because the test class has a member of the same name, which would
    // otherwise be found first.
    const QString description = ::osDescription();
    QVERIFY(description.startsWith(QSysInfo::kernelType(), Qt::CaseInsensitive));
    // Two blanks mean three fields: name, version and architecture. Names use underscores inside,
    // so splitting at blanks stays possible.
    QCOMPARE(description.count(QLatin1Char(' ')), 2);
    QCOMPARE(::osDescription(), description);
}

void TestRequestContext::userAgent_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << "Yelvocloud" << QByteArray("Desktop_Yelvocloud 1.2.3.4 Linux 6.1.0 x86_64");
    // A blank in the product name would add a field to the agent string, so it becomes an
    // underscore.
    QTest::newRow("blank") << "Yelvo cloud" << QByteArray("Desktop_Yelvo_cloud 1.2.3.4 Linux 6.1.0 x86_64");
    // These four bytes are the UTF-8 form of the two characters that appear when the UTF-8 bytes
    // of "ø" (C3 B8) are read as Latin-1. The pair must come out as a plain "o", giving "Bjorn".
    QTest::newRow("o-slash read as Latin-1") << QString::fromUtf8("Bj\xc3\x83\xc2\xb8rn")
                                             << QByteArray("Desktop_Bjorn 1.2.3.4 Linux 6.1.0 x86_64");
}

void TestRequestContext::userAgent()
{
    QFETCH(QString, product);
    QFETCH(QByteArray, expected);
    QCOMPARE(buildUserAgent(product, QStringLiteral("1.2.3.4"), QStringLiteral("Linux 6.1.0 x86_64")), expected);
}

void TestRequestContext::processUserAgent()
{
    const QByteArray agent = clientRequestContext().userAgent();
    QCOMPARE(agent, QByteArray("Desktop_Yelvocloud 3.2.98.1071 ") + ::osDescription().toLatin1());
}

void TestRequestContext::headers()
{
    setClientIdentity(QStringLiteral("cid"), QStringLiteral("sid"), QString());
    QNetworkRequest request;
    QVERIFY(clientRequestContext().applyHeaders(request));
    // An empty device name leaves its header out altogether, so only the agent and the API version
    // are set.
    QCOMPARE(request.rawHeaderList().size(), 2);
    QCOMPARE(request.rawHeader("User-Agent"), clientRequestContext().userAgent());
    QCOMPARE(request.rawHeader("X-YelvoAPIVersion"), QByteArray("2.2"));

    setClientIdentity(QStringLiteral("cid"), QStringLiteral("sid"), QStringLiteral("Kjøkken-PC"));
    // A second request is used because headers stay on a request once set, and the count of three
    // would then prove less.
    QNetworkRequest named;
    clientRequestContext().applyHeaders(named);
    QCOMPARE(named.rawHeaderList().size(), 3);
    // The name is sent as UTF-8: "Kjøkken-PC" has 10 characters and 11 bytes.
    QCOMPARE(named.rawHeader("X-Yfs-DeviceName"), QStringLiteral("Kjøkken-PC").toUtf8());
}

void TestRequestContext::ensureScheme_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bare host") << "api.example.com" << "https://api.example.com";
    QTest::newRow("remote host with port") << "api.example.com:8443" << "https://api.example.com:8443";
    QTest::newRow("loopback with port") << "127.0.0.1:8080" << "http://127.0.0.1:8080";
    QTest::newRow("loopback range") << "127.0.0.2:8080" << "http://127.0.0.2:8080";
    QTest::newRow("localhost with port") << "localhost:9000" << "http://localhost:9000";
    QTest::newRow("IPv6 loopback") << "[::1]:9000" << "http://[::1]:9000";
    QTest::newRow("private address") << "10.0.0.5:8080" << "https://10.0.0.5:8080";
    // The host must equal "localhost" as a whole; beginning with it is not enough to get http.
    QTest::newRow("localhost lookalike") << "localhost.evil.example:80" << "https://localhost.evil.example:80";
    QTest::newRow("has a scheme") << "https://api.example.com" << "https://api.example.com";
}

void TestRequestContext::ensureScheme()
{
    QFETCH(QString, host);
    QFETCH(QString, expected);
    QCOMPARE(::ensureScheme(host), expected);
}

void TestRequestContext::endpoints()
{
    // The hosts are shared by the whole process, so the old set is kept and put back at the end
    // for the tests that follow.
    const ServiceHosts saved = serviceHosts();
    ServiceHosts hosts = saved;
    // The trailing slash is deliberate input: the endpoint table keeps it, and allocateUrl() must
    // still join its path with a single slash.
    hosts.api = QStringLiteral("127.0.0.1:7000/");
    hosts.fileService = QStringLiteral("fs.example.com");
    setServiceHosts(hosts);
    const ClientRequestContext::Endpoints table = ClientRequestContext::endpoints();
    QCOMPARE(table.value(QStringLiteral("api")).value(QStringLiteral("api")), QStringLiteral("http://127.0.0.1:7000/"));
    QCOMPARE(table.value(QStringLiteral("default")).value(QStringLiteral("default")),
             QStringLiteral("https://fs.example.com"));
    // This entry is built from the same host as "api" but with a fixed https, so it differs from
    // the http that the loopback rule gives above. The "liststream2" entry also has https put
    // straight in front of its host.
    QCOMPARE(table.value(QStringLiteral("default")).value(QStringLiteral("brand")),
             QStringLiteral("https://127.0.0.1:7000/"));
    QCOMPARE(table.value(QStringLiteral("mode")).value(QStringLiteral("bin")), ::ensureScheme(hosts.download));
    QCOMPARE(table.value(QStringLiteral("mode")).value(QStringLiteral("liststream2")),
             QStringLiteral("https://") + hosts.development);
    QCOMPARE(table.value(QStringLiteral("umode")).value(QStringLiteral("nomultipart")), ::ensureScheme(hosts.upload));
    QCOMPARE(table.value(QStringLiteral("tasks")).value(QStringLiteral("tasks")), ::ensureScheme(hosts.tasks));
    // The groups are api, default, mode, umode and tasks; a group added to the table has to be
    // counted here.
    QCOMPARE(table.size(), 5);
    QCOMPARE(ClientRequestContext::allocateUrl(), QStringLiteral("http://127.0.0.1:7000/files/v1/allocate"));
    setServiceHosts(saved);
}

void TestRequestContext::identity()
{
    setClientIdentity(QStringLiteral("client"), QStringLiteral("S-1-5"), QStringLiteral("laptop"));
    setClientIdentityHost(QStringLiteral("https://fs.example.com/yfs"));
    setClientIdentityFlag(1);
    // The context is taken after all three setters and held in a variable, so the checks look at
    // one and the same state.
    const ClientRequestContext context = clientRequestContext();
    QCOMPARE(context.flag, 1);
    QCOMPARE(context.deviceName, QStringLiteral("laptop"));
    QCOMPARE(context.sid, QStringLiteral("S-1-5"));
    QCOMPARE(context.baseUrl, QStringLiteral("https://fs.example.com/yfs"));
    // The id is compared with the one the settings hold, not with the text passed to
    // setClientIdentity(). The session id and device name, by contrast, must match the arguments
    // both here and in the settings.
    QCOMPARE(context.clientId, YWSettings::instance()->clientId());
    QCOMPARE(YWSettings::instance()->sid(), QStringLiteral("S-1-5"));
    QCOMPARE(YWSettings::instance()->devName(), QStringLiteral("laptop"));
}

QTEST_GUILESS_MAIN(TestRequestContext)
#include "tst_requestcontext.moc"
