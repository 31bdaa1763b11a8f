#pragma once

#include "networkrequest.h"
#include "yftptypes.h"

#include <QByteArray>
#include <QString>

// Asks the software-update server for the version document of one update
// channel: a GET of "<base>/update/<path>" that carries only the
// "User-Agent" header and no token. After finished(id), `channel` holds the
// answer (default when the request failed): its download locations are put
// on the server's base address, and its force flag is set when the answer
// carries "x-forceupdate: true".
class UpdateCheckRequest : public Yftp::NetworkRequest
{
    Q_OBJECT

public:
    // base: scheme and authority of the update server, e.g. "https://host".
    UpdateCheckRequest(const QString &base, const QString &path, const QByteArray &userAgent,
                       YNetworkAccessManager *networkAccess, QObject *parent = nullptr);

    QString description() const override { return QStringLiteral("CheckUpdateTask"); }
    Error start() override;

    Yftp::Channel channel;
    bool forceUpdate = false;

    // The channel document read from bytes, its locations put on base.
    static Yftp::Channel readChannel(const QByteArray &body, const QString &base, Error *error = nullptr);

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override {}
    bool retry() override { return false; }

private:
    QString m_base;
    QString m_path;
    QByteArray m_userAgent;
};

// The update server's base address: the environment variable
// YELVO_UPDATE_HOST, else the settings key "hosts/update", else the
// download host; a host without a scheme is spoken to over HTTPS (plain
// HTTP for a loopback address).
QString updateServerBase();
