#pragma once

#include "networkrequest.h"
#include "yftptypes.h"

// Asks the software-update server which client version is current for a
// channel and platform ("/update/<path>"), and whether the update is demanded
// (reply header "x-forceupdate: true"). No bearer token goes with it and a
// failure is not retried.
namespace Yftp {

// The update server's scheme and authority, from serviceHosts().update; a
// host without a scheme is spoken to over HTTPS (plain HTTP for a loopback
// address).
QString updateServerBase();

class CheckUpdateTask : public NetworkRequest
{
    Q_OBJECT
public:
    static constexpr qint64 MaxAnswerSize = 1024 * 1024;

    // base: scheme and authority of the update server; empty for
    // updateServerBase(). Every part of path is sent as one segment, so a
    // channel name never changes where the request goes.
    CheckUpdateTask(QString path, QByteArray userAgent, YNetworkAccessManager *networkAccess,
                    QObject *parent = nullptr, QString base = QString());
    QString description() const override { return QStringLiteral("CheckUpdateTask"); }
    Error start() override;

    // Read once finished: the channel, its download locations put on the
    // server's address (default when the request failed or the answer was
    // unreadable).
    Channel channel;
    bool forceUpdate = false;

    // The channel document read from bytes: a server path goes on base, an
    // absolute http(s) address stays, anything else is no location at all.
    static Channel readChannel(const QByteArray &body, const QString &base, Error *error = nullptr);

public slots:
    bool retry() override { return false; }

protected:
    void parseData(const QByteArray &data) override;
    void addData(const QByteArray &) override {}
    void handleError() override {}

private:
    QString m_path;
    QByteArray m_userAgent;
    QString m_base;
};

} // namespace Yftp
