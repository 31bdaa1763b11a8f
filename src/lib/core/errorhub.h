#pragma once

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

// The process-wide counter of reported errors: the first report of an error
// code emits new_error, every later report of that code repeat_error.
// Reports may come from any thread; counting and emission happen under one
// mutex, so a slot connected directly must not report to the hub again.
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
    QHash<int, int> m_counts;
    QHash<int, int> m_watched; // codes the hub would single out; nothing fills it
};
