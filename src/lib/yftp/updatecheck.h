#pragma once

#include "networkrequest.h"
#include "yftptypes.h"

// Asks the software-update server which client version is current for a
// channel and platform ("/update/<path>"), and whether the update is demanded
// (reply header "x-forceupdate: true"). No bearer token goes with it and a
// failure is not retried.
namespace Yftp {

// "https://" + the update server's host (serviceHosts().update); a host
// configured with its scheme is used as it stands.
QString updateServerBase();

class CheckUpdateTask : public NetworkRequest
{
    Q_OBJECT
public:
    static constexpr qint64 MaxAnswerSize = 1024 * 1024;

    CheckUpdateTask(QString path, QByteArray userAgent, YNetworkAccessManager *networkAccess,
                    QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("CheckUpdateTask"); }
    Error start() override;

    // Read once finished: the channel, its download locations made absolute.
    Channel channel;
    bool forceUpdate = false;

public slots:
    bool retry() override { return false; }

protected:
    void parseData(const QByteArray &data) override;
    void addData(const QByteArray &) override {}
    void handleError() override {}

private:
    QString m_path;
    QByteArray m_userAgent;
};

} // namespace Yftp
