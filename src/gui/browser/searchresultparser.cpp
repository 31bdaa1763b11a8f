/*
 * Runs one search request and hands the records found to whoever listens to completedSearch. After
 * start has moved the parser to its thread, startParsing asks for an access token, send makes the
 * request and gathers the answer in m_body, and finished sorts out failure, cancel and success.
 * The paths meet in end, which emits ended once and schedules the deletion. Records sit in
 * m_results only until they are emitted; the list is then cleared, because the receiver owns them.
 */
#include "searchresultparser.h"

#include "logging.h"
#include "requesturl.h"
#include "tokensource.h"
#include "ywsettings.h"

#include <QNetworkAccessManager>
#include <QThread>
#include <QXmlStreamReader>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SEARCH");
    return l;
}

// completedSearch crosses from the parser's thread to the receiver's, and a queued signal can
// carry only registered types.
struct MetaTypes
{
    MetaTypes()
    {
        qRegisterMetaType<YWFile *>("YWFile*");
        qRegisterMetaType<QList<YWFile *>>("QList<YWFile*>");
    }
};

} // namespace

searchResultParser::searchResultParser(QObject *parent) : QObject(parent)
{
    static const MetaTypes registered;
    user = YWSettings::instance()->uname();
}

searchResultParser::~searchResultParser()
{
    // Deletes just the records not handed over; those emitted have been cleared from the list
    // before.
    qDeleteAll(m_results);
}

// The parser must have no parent, as Qt does not move a child object to another thread. The start
// is queued, so startParsing runs on the new thread. The caller must not use the parser directly
// afterwards, since it deletes itself.
QThread *searchResultParser::start(searchResultParser *parser)
{
    auto *thread = new QThread;
    parser->moveToThread(thread);
    connect(parser, &searchResultParser::ended, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    QMetaObject::invokeMethod(parser, &searchResultParser::startParsing, Qt::QueuedConnection);
    return thread;
}

void searchResultParser::startParsing()
{
    if (m_started)
        return;
    m_started = true;
    // Made here and not in the constructor, so that the manager and its replies belong to the
    // thread that runs the request.
    m_network = new QNetworkAccessManager(this);
    Yftp::requestAccessToken(this, [this](const QString &token, const Error &err) {
        // A cancel during the wait for the token has no reply to abort, so it takes effect here,
        // without completedSearch.
        if (m_cancelled) {
            end();
            return;
        }
        if (err.code() != Error::NoError) {
            YLOG_WARN(logger(), "No token for the search: %1", err.message());
            emit completedSearch(m_results, false, err.message());
            m_results.clear();
            end();
            return;
        }
        send(token);
    });
}

void searchResultParser::send(const QString &accessToken)
{
    Yftp::QStringHash items;
    items.insert(QStringLiteral("search"), query);
    items.insert(QStringLiteral("first"), QString::number(first));
    items.insert(QStringLiteral("max"), QString::number(max));
    items.insert(QStringLiteral("asc"), QStringLiteral("true"));
    const QUrl url = Yftp::buildUrl(QLatin1Char('/') + user, items, true);
    if (url.isEmpty()) {
        emit completedSearch(m_results, false, tr("The account name cannot be searched"));
        end();
        return;
    }
    QNetworkRequest request = Yftp::buildRequest(url);
    Yftp::authorize(request, accessToken);
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        if (!m_reply || !m_failure.isEmpty())
            return;
        // Reads at most one byte past the limit, enough to tell that the answer is too large. With
        // 8388000 bytes held, up to 609 more are read, and 8388609 is over the limit of 8388608.
        m_body += m_reply->read(qMax<qint64>(0, MaxAnswerBytes + 1 - m_body.size()));
        if (m_body.size() > MaxAnswerBytes) {
            m_failure = tr("The search answer is larger than %1 bytes").arg(MaxAnswerBytes);
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &searchResultParser::finished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &searchResultParser::error);
}

void searchResultParser::stoprightnow()
{
    m_cancelled = true;
    if (m_reply)
        m_reply->abort(); // finished() ends it
    else if (!m_started)
        end();
    // Otherwise the token's answer ends it.
}

void searchResultParser::error(QNetworkReply::NetworkError)
{
    if (m_reply)
        qDebug() << "searchresultparsing networkerror" << m_reply->errorString();
}

void searchResultParser::finished()
{
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    if (!reply)
        return;
    reply->deleteLater();
    // Asked before the cancel test: an answer over the limit was aborted too and carries the same
    // error code, but has to be reported.
    if (!m_failure.isEmpty()) {
        emit completedSearch(m_results, false, m_failure);
        m_results.clear();
    } else if (reply->error() == QNetworkReply::OperationCanceledError || m_cancelled) {
        // Stopped: nobody waits for an answer.
    } else if (reply->error() != QNetworkReply::NoError) {
        emit completedSearch(m_results, false, reply->errorString());
        m_results.clear();
    } else {
        if (m_body.size() < MaxAnswerBytes)
            m_body += reply->read(MaxAnswerBytes + 1 - m_body.size());
        if (m_body.size() > MaxAnswerBytes) {
            emit completedSearch(m_results, false, tr("The search answer is larger than %1 bytes").arg(MaxAnswerBytes));
        } else {
            qDebug() << "searchGetting::finished" << Yftp::logUrl(reply->url());
            parseXml(m_body);
            emit completedSearch(m_results, true, query);
        }
        m_results.clear();
    }
    m_body.clear();
    end();
}

// The caller owns the records. A document that merely ends early, an empty body included, leaves
// *xmlErrorText untouched; other XML errors are put there, and the files read so far are still
// returned.
QList<YWFile *> searchResultParser::readAnswer(const QByteArray &body, QString *xmlErrorText)
{
    QList<YWFile *> files;
    QXmlStreamReader reader(body);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("file"))
            files.append(new YWFile(YWFile::fromFileElement(reader)));
    }
    if (xmlErrorText && reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        *xmlErrorText = reader.errorString();
    return files;
}

void searchResultParser::parseXml(const QByteArray &body)
{
    QString broken;
    m_results.append(readAnswer(body, &broken));
    // A broken answer does not fail the search: finished still reports ok with the files read, and
    // xmlError() tells the difference.
    if (!broken.isEmpty()) {
        m_xmlError = true;
        m_xmlErrorText = broken;
        YLOG_DEBUG(logger(), "Search answer broken after %1 files: %2", m_results.size(), broken);
    }
}

void searchResultParser::end()
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
    deleteLater();
}
