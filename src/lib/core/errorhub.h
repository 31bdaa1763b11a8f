#pragma once

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The process-wide counter of reported errors: the first report of an error
// code emits new_error, every later report of that code repeat_error.
// Reports may come from any thread. Each report is numbered under the hub
// mutex and put on a queue; the queue is delivered outside the mutex by one
// thread at a time, in the order of numbering. A report made while the queue
// is being delivered (for example by a directly connected slot) only joins the
// queue and is delivered by that same thread right after the current one.
class Errorhub : public QObject
{
    Q_OBJECT

public:
    // Use instance(); a hub of one's own is for tests.
    Errorhub();

    // The process-wide hub, created on the first call.
    static std::shared_ptr<Errorhub> instance();

    // Counts the report by its code and emits new_error or repeat_error.
    // Returns whether the code is one the hub was asked to watch, which is
    // never the case in this client.
    bool report(Error error, QString context);

    // How often a code has been reported so far.
    int count(int code) const;

    // Logs "<message> [<context>]" as a warning on the logger "ERRHUB";
    // counts nothing and emits nothing.
    static void errorhub_log(const QString &message, const QByteArray &context);

signals:
    void new_error(Error err, QString context);
    void repeat_error(Error err, QString context);

private:
    struct Pending
    {
        Error error;
        QString context;
        bool first = false;
    };

    QList<Pending> m_queue;
    bool m_delivering = false;
    QHash<int, int> m_counts;
    QHash<int, int> m_watched; // codes the hub would single out; nothing fills it
};
