/*
 * Shows that disabling the network stops requests across the whole process, not just in one
 * manager. One request succeeds first; after the switch a second manager's get, post and tracked
 * post fail with an error text, and a link lookup built on that manager ends as a connection
 * error. The loopback server stays up throughout, so its request count proves that nothing more
 * was sent.
 */
#include "linktasks.h"
#include "loopbackserver.h"
#include "requesturl.h"
#include "ynetworkaccessmanager.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// disable_network cannot be undone, so it has a test program of its own.
class TestNetworkDisabled : public QObject
{
    Q_OBJECT

private slots:
    void requestsFailAtOnce();
};

void TestNetworkDisabled::requestsFailAtOnce()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("*", "/*", ScriptedAnswer::status(200, "ok"));

    YNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> before(nam.get(QNetworkRequest(server.url("/before"))));
    QTRY_VERIFY(before->isFinished());
    QCOMPARE(before->error(), QNetworkReply::NoError);
    QCOMPARE(nam.trackedCount(), 1);

    QVERIFY(!YNetworkAccessManager::network_disabled());
    YNetworkAccessManager::disable_network();
    QVERIFY(YNetworkAccessManager::network_disabled());

    // Removal actions connected earlier do nothing any more.
    before.reset();
    QCOMPARE(nam.trackedCount(), 1);

    YNetworkAccessManager other;
    QNetworkRequest request(server.url("/after"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    std::unique_ptr<QNetworkReply> get(other.get(request));
    std::unique_ptr<QNetworkReply> post(other.post(request, "x"));
    std::unique_ptr<YNetworkReply> tracked(other.post_tracked(request, "y"));
    // The spies are connected after the requests were made, so this passes only if the failure is
    // signalled from the event loop and not from inside get() or post_tracked().
    QSignalSpy getFinished(get.get(), &QNetworkReply::finished);
    QSignalSpy trackedFinished(tracked.get(), &YNetworkReply::finished);
    QVERIFY(getFinished.wait(2000));
    QTRY_COMPARE(trackedFinished.count(), 1);
    for (QNetworkReply *reply : {get.get(), post.get(), tracked->reply.data()}) {
        QVERIFY(reply->isFinished());
        QVERIFY(reply->errorString().contains("Network access is disabled"));
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }
    QVERIFY(!other.isStuck());

    // A request attaches the failing reply and reads it as a lost connection.
    Yftp::setHostTable({{QStringLiteral("default"), {{QStringLiteral("default"), server.baseUrl().toString()}}}});
    std::unique_ptr<Yftp::GetLinksByUsernameTask> task(Yftp::makeGetLinksByUsernameTask(QStringLiteral("me"), &other));
    QSignalSpy taskFinished(task.get(), &Yftp::NetworkRequest::finished);
    QVERIFY(taskFinished.wait(2000));
    QCOMPARE(task->error().code(), int(Error::ConnectionError));
    // The one request is "/before".
    QCOMPARE(server.requestCount(), 1);
}

QTEST_GUILESS_MAIN(TestNetworkDisabled)
#include "tst_networkdisabled.moc"
