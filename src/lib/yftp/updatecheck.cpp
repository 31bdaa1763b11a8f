#include "updatecheck.h"

#include "servicehosts.h"
#include "yftpxml.h"

#include <QXmlStreamReader>

namespace Yftp {

QString updateServerBase()
{
    QString host = serviceHosts().update;
    if (!host.startsWith(QLatin1String("https://")) && !host.startsWith(QLatin1String("http://")))
        host = QStringLiteral("https://") + host;
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

CheckUpdateTask::CheckUpdateTask(QString path, QByteArray userAgent, YNetworkAccessManager *networkAccess,
                                 QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_path(std::move(path)),
      m_userAgent(std::move(userAgent))
{
    setMaxBodySize(MaxAnswerSize);
}

Error CheckUpdateTask::start()
{
    const QUrl url(QStringLiteral("%1/update/%2").arg(updateServerBase(), m_path));
    if (!url.isValid())
        return setError(Error(Error::InvalidRequest, QStringLiteral("Invalid update path")));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_userAgent);
    return getWithoutToken(request);
}

void CheckUpdateTask::parseData(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    channel = readChannel(reader);
    const QString base = updateServerBase();
    for (ChannelFile *file : {&channel.winInstaller, &channel.winScript, &channel.macInstaller, &channel.macScript})
        if (!file->url.isEmpty())
            file->url = base + file->url;
    forceUpdate = replyHeaders().value(QStringLiteral("x-forceupdate")) == QLatin1String("true");
    channel.forceUpdate = forceUpdate;
}

} // namespace Yftp
