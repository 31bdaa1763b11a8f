#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class YNetworkAccessManager;

namespace YFTP {

// A one-shot task of the file service client: started once, it ends with
// completed() and keeps its outcome.
class YftpTask : public QObject
{
    Q_OBJECT

public:
    explicit YftpTask(YNetworkAccessManager *network, QObject *parent = nullptr)
        : QObject(parent)
        , m_network(network)
    {
    }

    virtual bool start() = 0;
    virtual QString name() const = 0;

    bool isDone() const { return m_done; }
    bool hasSucceeded() const { return m_succeeded; }
    QString errorText() const { return m_errorText; }
    QVariant result() const { return m_result; }

signals:
    void completed();

protected:
    YNetworkAccessManager *network() const { return m_network; }
    // Stores the outcome; the task is done.
    void setResult(const QVariant &value)
    {
        m_result = value;
        m_done = true;
        m_succeeded = true;
    }

private:
    YNetworkAccessManager *m_network = nullptr;
    bool m_done = false;
    bool m_succeeded = false;
    QString m_errorText;
    QVariant m_result;
};

} // namespace YFTP
