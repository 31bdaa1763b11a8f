#pragma once

// The file-service client pointed at a running emulator: host table, token
// source, signed-in user and maintenance host, as the application sets them.

#include "../../tools/service-emulator/emulatorfixture.h"

#include "accountuser.h"
#include "faketokensource.h"
#include "networkrequest.h"
#include "requesturl.h"
#include "servicehosts.h"
#include "yftpstub.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>

struct EmulatorClient
{
    EmulatorFixture fixture;
    FakeTokenSource tokens;

    bool start(bool tls = true, yemu::Options options = yemu::Options())
    {
        if (!fixture.start(options))
            return false;
        yemu::Emulator &emu = *fixture.emulator;
        const QUrl base = emu.baseUrl(tls);
        Yftp::HostTable hosts;
        hosts["default"]["default"] = base.toString();
        Yftp::setHostTable(hosts);
        Yftp::setUserAgent("Desktop_Yelvo_Test/1.0");
        Yftp::setDefaultDeviceName("Test PC");
        tokens.token = emu.createAccessToken(QStringLiteral("alice"));
        tokens.install();
        Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
        ServiceHosts serviceHosts = ServiceHosts::defaults();
        serviceHosts.tasks = QStringLiteral("%1://127.0.0.1:%2").arg(base.scheme()).arg(base.port());
        setServiceHosts(serviceHosts);
        return true;
    }

    yemu::Emulator &emulator() { return *fixture.emulator; }

    // The environment of the test program run again as a child whose client
    // goes to this emulator (plain HTTP) as alice; the marker variable tells
    // the child which part it plays. The child sets up with startChildClient.
    QProcessEnvironment childEnvironment(const QString &marker) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(marker, QStringLiteral("1"));
        env.insert(QStringLiteral("CHILD_BASE"), fixture.emulator->httpUrl().toString());
        env.insert(QStringLiteral("CHILD_TOKEN"), tokens.token);
        return env;
    }

    // Puts content on the service at /alice/<names...>; returns its MD5.
    QString addFile(const QStringList &names, const QByteArray &content, qint64 modified = 1500000000)
    {
        QString md5;
        emulator().withStore([&](yemu::Store &store) {
            if (!store.putBlob(content, &md5))
                return;
            yemu::Node node;
            QString why;
            // The device and mount point that the file lives in.
            if (!store.node(QStringLiteral("/alice/") + names.value(0)))
                store.createDevice(QStringLiteral("alice"), names.value(0), QStringLiteral("LINUX"), QString(),
                                   names.value(0), &node);
            if (!store.node(QStringLiteral("/alice/") + names.value(0) + QLatin1Char('/') + names.value(1)))
                store.createMountpoint(QStringLiteral("alice"), names.value(0), names.value(1), &node);
            if (!store.addRevision(QStringLiteral("alice"), QStringList{QStringLiteral("alice")} + names, md5,
                                   content.size(), modified, modified, &node, &why, QStringLiteral("Phone")))
                md5.clear();
        });
        return md5;
    }

    bool exists(const QString &path, bool *deleted = nullptr)
    {
        bool found = false;
        emulator().withStore([&](yemu::Store &store) {
            const auto node = store.node(path);
            found = bool(node);
            if (node && deleted)
                *deleted = node->deleted;
        });
        return found;
    }
};

// In a child of childEnvironment: the file-service client set up from the
// environment, as the application does at start.
inline void startChildClient()
{
    Yftp::HostTable hosts;
    hosts["default"]["default"] = qEnvironmentVariable("CHILD_BASE");
    Yftp::initialize("Desktop_Yelvo_Test/1.0", "Test PC", hosts);
    const QString token = qEnvironmentVariable("CHILD_TOKEN");
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
}

// Runs the test program again as a child with the environment, its error
// output passed through; false when it did not start within 10 s.
inline bool startChild(QProcess &child, const QProcessEnvironment &env)
{
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    return child.waitForStarted(10000);
}

// Waits (bounded) for the request's finished(id) and gives its error.
inline Error finishedError(Yftp::NetworkRequest *request, int timeoutMs = 20000)
{
    QSignalSpy spy(request, &Yftp::NetworkRequest::finished);
    if (!request->isFinished() || spy.isEmpty())
        spy.wait(timeoutMs);
    if (spy.isEmpty())
        return Error(Error::Timeout, QStringLiteral("no finished"));
    return request->error();
}
