#pragma once

// What the client and the shadow-copy helper process say to each other, and
// the pure readers of the helper's answers (no sockets here).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace YVss {

// The states of one copy request, as the requester ends it.
enum State {
    NoResult = 0,
    Copied = 1,
    PartlyCopied = 2,
    NoHelper = 3,
    InvalidLocation = 4,
    NothingToCopy = 5,
    CopyFailed = 6,
    NotSent = 7,
    ShadowCopyFailed = 8,
    NoFinalAnswer = 9,
    BadAnswer = 10,
};

constexpr int FirstPort = 44566;
constexpr int LastPort = 44585;
constexpr qint64 DiscoveryTimeoutMs = 2000;
constexpr qint64 WorkTimeoutMs = 300000;

// The fixed texts agreed with the helper.
extern const QByteArray Identity;   // 10 characters and a terminating zero byte
extern const QByteArray Greeting;   // 29 characters
extern const QByteArray Answer;     // 34 characters
extern const QByteArray WorkHeader; // 28 characters
constexpr char Separator = '?';

// Frame 2 of a work request: header?folder?source?0. Empty when a path holds
// the separator (it would shift the fields) or is empty.
QByteArray workBody(const QString &folder, const QString &source);

// One status word read: the state it sets (-1: unchanged) and whether reading
// goes on (false: reading stops, the word was not a status word).
struct StatusStep
{
    int state = -1;
    bool accepted = true;
    QString error; // the error line to log, empty when none
};
StatusStep readStatusWord(const QByteArray &frame);

// The state after reading the frames of one answer in order, starting from
// `state`; an empty frame or a word that is not a status word ends reading
// with BadAnswer.
int readStatusFrames(const QList<QByteArray> &frames, int state = NoResult);

// The owners of the listening TCP sockets on `port` in a kernel socket table
// (the text of /proc/net/tcp or /proc/net/tcp6) that a client connecting to
// 127.0.0.1 may reach: bound to 127.0.0.1, to any address, or (tcp6) to the
// unspecified or IPv4-mapped loopback address. Malformed lines are skipped.
QList<uint> listenerOwners(const QByteArray &table, quint16 port);

// The owners of the listeners on the port from the kernel's tables.
QList<uint> localListenerOwners(quint16 port);

// True when something listens on the port and every listener belongs to uid.
bool listenerBelongsTo(quint16 port, uint uid);

} // namespace YVss
