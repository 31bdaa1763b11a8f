#pragma once

#include <QObject>
#include <QStringList>

// Records the names of every signal an object emits, in the order the
// signals reach this log (in the log's thread).
class SignalLog : public QObject
{
    Q_OBJECT

public:
    explicit SignalLog(QObject *source);

    QStringList names;

private slots:
    void hit();
};
