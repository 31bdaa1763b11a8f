#include "requestfactories.h"

namespace Yftp {

GetTask *makeGetTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<GetTask>(uri, networkAccess, params);
}

PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<PostTask>(uri, networkAccess, params);
}

PostTask *makePostTask(const QString &uri, YNetworkAccessManager *networkAccess, const QByteArray &data,
                       const QByteArray &contentType, const QStringHash &params)
{
    return makeTask<PostTask>(uri, networkAccess, data, contentType, params);
}

StreamTask *makeStreamTask(const QString &uri, YNetworkAccessManager *networkAccess, const QStringHash &params)
{
    return makeTask<StreamTask>(uri, networkAccess, params);
}

} // namespace Yftp
