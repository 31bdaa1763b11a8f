#pragma once

#include "ywlisting.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QThread;
class treeItem;

// One page of a search of the stored files by name: asks the file service
// ("/<user>?search=<query>&first=<n>&max=<n>&asc=true") through a network
// manager of its own, on a thread of its own, reads the "file" elements of
// the answer and hands them over with completedSearch (the receiver owns the
// records). However it ends (answer, failure, no token, cancel) it emits
// ended(), releases itself and ends the thread it was started on with start().
class searchResultParser : public QObject
{
    Q_OBJECT

public:
    // An answer past this size fails: a page of results is far smaller.
    static constexpr qint64 MaxAnswerBytes = 8 * 1024 * 1024;

    explicit searchResultParser(QObject *parent = nullptr);
    ~searchResultParser() override;

    QString query;
    int first = 0;
    int max = 100;
    // The search node that asked for this further page; null for a new search.
    treeItem *searchNode = nullptr;
    // The account searched; the signed-in user unless set before the start.
    QString user;

    // Moves the parser to a new thread, starts it and the request there.
    // The thread ends and goes with the parser.
    static QThread *start(searchResultParser *parser);

    // The "file" elements of a search answer; a broken document keeps what
    // was read before the break and names it in *xmlErrorText.
    static QList<YWFile *> readAnswer(const QByteArray &body, QString *xmlErrorText = nullptr);

    bool xmlError() const { return m_xmlError; }
    QString xmlErrorText() const { return m_xmlErrorText; }

public slots:
    void startParsing();
    void stoprightnow();

signals:
    void completedSearch(QList<YWFile *> files, bool ok, QString resultMessage);
    void ended();

private slots:
    void finished();
    void error(QNetworkReply::NetworkError code);

private:
    void send(const QString &accessToken);
    void parseXml(const QByteArray &body);
    void end();

    bool m_started = false;
    bool m_ended = false;
    bool m_cancelled = false;
    QList<YWFile *> m_results;
    bool m_xmlError = false;
    QString m_xmlErrorText;
    QString m_failure;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    QByteArray m_body;
};
