#pragma once

#include "networkrequest.h"

namespace Yftp {

// Common ground of the requests whose whole answer body is kept.
class KeptAnswerTask : public NetworkRequest
{
    Q_OBJECT
public:
    using NetworkRequest::NetworkRequest;
    QByteArray data() const override { return m_answer; }

protected:
    void parseData(const QByteArray &data) override { m_answer = data; }

private:
    QByteArray m_answer;
};

// A plain retrieval below "/yfs" (or of an absolute address) whose whole
// answer body is kept; 60-second idle time-out.
class GetTask : public KeptAnswerTask
{
    Q_OBJECT
public:
    GetTask(QString uri, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    GetTask(QString uri, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent = nullptr);

    QString description() const override;
    Error start() override;
    // Lowers the largest answer kept (DefaultMaxBodySize unless set); a
    // larger one is stopped as it arrives. Set it before the event loop runs.
    void setAnswerLimit(qint64 bytes) { setMaxBodySize(bytes); }

private:
    QString m_uri;
    QStringHash m_params;
};

// A POST whose answer body is kept: a form POST (the items travel in the
// query) or a POST of a raw body with its content type.
class PostTask : public KeptAnswerTask
{
    Q_OBJECT
public:
    PostTask(QString path, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent = nullptr);
    PostTask(QString path, YNetworkAccessManager *networkAccess, QByteArray body, QByteArray contentType,
             QStringHash params, QObject *parent = nullptr);

    QString description() const override;
    Error start() override;

private:
    QString m_path;
    QStringHash m_params;
    QByteArray m_body;
    QByteArray m_contentType;
};

// A retrieval whose answer is passed on piece by piece through streamed().
class StreamTask : public NetworkRequest
{
    Q_OBJECT
public:
    StreamTask(QString path, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent = nullptr);

    QString description() const override;
    Error start() override;

protected:
    void addData(const QByteArray &data) override;
    void parseData(const QByteArray &data) override;

private:
    QString m_path;
    QStringHash m_params;
};

} // namespace Yftp
