#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Collects every log4cxx event and every Qt message written while it lives,
// so that tests can look for lines (or make sure that a text never appears).
// Sets the root logger to TRACE while it lives, so every line is produced.
//
//     CapturedLog log;
//     ... run the code ...
//     QVERIFY(log.contains("retry timer set to 5000ms"));
//     QVERIFY(!log.contains(secret));
class CapturedLog
{
public:
    CapturedLog();
    ~CapturedLog();

    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    // Every line so far, as "<LEVEL> <logger> <message>" (Qt messages use the logger "qt").
    QStringList lines() const;
    // Whether any line contains the text.
    bool contains(const QString &text) const;
    // How many lines contain the text.
    int count(const QString &text) const;
    void clear();

    struct Private;

private:
    std::shared_ptr<Private> d;
};
