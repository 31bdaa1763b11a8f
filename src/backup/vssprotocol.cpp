/*
 * Builds the text of a work request, turns the helper's status words into states, and finds which
 * users own the TCP listeners that a loopback connection could reach. The functions keep no state
 * between calls, and only localListenerOwners touches the system, by reading the kernel's socket
 * tables. listenerBelongsTo reduces its result to a yes or no.
 */
#include "vssprotocol.h"

#include <QFile>

namespace YVss {

// The explicit length keeps the zero byte as data; without it the array would end before that
// byte.
const QByteArray Identity("YelvoVssRq\0", 11);
const QByteArray Greeting("MSG_HELLO_FROM_YELVO_CLIENT_1");
const QByteArray Answer("MSG_HELLO_RESPONSE_FROM_VSS_HELPER");
const QByteArray WorkHeader("MSG_HELLOWORK_REQUEST_COPY_1");

QByteArray workBody(const QString &folder, const QString &source)
{
    if (folder.isEmpty() || source.isEmpty() || folder.contains(QLatin1Char(Separator))
        || source.contains(QLatin1Char(Separator)))
        return QByteArray();
    // Folder /tmp/x and source /data/a.db give MSG_HELLOWORK_REQUEST_COPY_1?/tmp/x?/data/a.db?0.
    return WorkHeader + Separator + folder.toUtf8() + Separator + source.toUtf8() + Separator + '0';
}

StatusStep readStatusWord(const QByteArray &frame)
{
    // The word for an initial failure sets only the error text, so the defaults stand: an earlier
    // state is kept and reading goes on.
    StatusStep step;
    const QString word = QString::fromUtf8(frame);
    if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_SUCCESS"))
        step.state = Copied;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_PARTIAL_SUCCESS"))
        step.state = PartlyCopied;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_INVALID_COPYLOCATION"))
        step.state = InvalidLocation;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_NOFILESTOCOPY"))
        step.state = NothingToCopy;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_FAIL"))
        step.state = CopyFailed;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_VSSFAIL"))
        step.state = ShadowCopyFailed;
    else if (word == QLatin1String("MSG_HELLOWORK_RESPONSE_INITIALFAIL"))
        step.error = QStringLiteral("FATAL ERROR IN VSS SERVICE");
    else if (word == QLatin1String("MSG_UNKNOWN_ERROR")) {
        step.state = BadAnswer;
        step.accepted = false;
        step.error = QStringLiteral("Unkonwn error returned from vss service");
    } else {
        step.state = BadAnswer;
        step.accepted = false;
        step.error = QStringLiteral("Invalid response from vss service");
    }
    return step;
}

int readStatusFrames(const QList<QByteArray> &frames, int state)
{
    // A later word overrides an earlier one: partial success followed by success ends as Copied.
    for (const QByteArray &frame : frames) {
        if (frame.isEmpty())
            return BadAnswer;
        const StatusStep step = readStatusWord(frame);
        if (step.state >= 0)
            state = step.state;
        if (!step.accepted)
            return BadAnswer;
    }
    return state;
}

namespace {

bool reachableFromLoopback(const QByteArray &address)
{
    // IPv4: 8 hex digits in the kernel's byte order; IPv6: 32 hex digits as
    // four 32-bit words in the kernel's byte order.
    if (address.size() == 8)
        return address == "0100007F" || address == "00000000";
    if (address.size() == 32)
        return address == "00000000000000000000000000000000"   // ::
               || address == "0000000000000000FFFF00000100007F" // ::ffff:127.0.0.1
               || address == "0000000000000000FFFF000000000000"; // ::ffff:0.0.0.0
    return false;
}

} // namespace

QList<uint> listenerOwners(const QByteArray &table, quint16 port)
{
    QList<uint> owners;
    const QList<QByteArray> lines = table.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        if (fields.size() < 8)
            continue;
        if (fields.at(3) != "0A") // LISTEN
            continue;
        const QByteArray &local = fields.at(1);
        const int colon = local.indexOf(':');
        if (colon <= 0)
            continue;
        bool ok = false;
        // The port is hexadecimal: a local field of 0100007F:AE16 matches port 44566.
        const uint localPort = local.mid(colon + 1).toUInt(&ok, 16);
        if (!ok || localPort != port)
            continue;
        if (!reachableFromLoopback(local.left(colon).toUpper()))
            continue;
        const uint uid = fields.at(7).toUInt(&ok, 10);
        if (!ok)
            continue;
        owners.append(uid);
    }
    return owners;
}

QList<uint> localListenerOwners(quint16 port)
{
    QList<uint> owners;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        // A table that cannot be opened, such as tcp6 on a system without IPv6, adds no owners.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        owners += listenerOwners(file.readAll(), port);
    }
    return owners;
}

bool listenerBelongsTo(quint16 port, uint uid)
{
    const QList<uint> owners = localListenerOwners(port);
    // Without this test the loop would accept a port on which nothing listens.
    if (owners.isEmpty())
        return false;
    // Listeners on different addresses can share a port, and one foreign owner is enough to refuse
    // it: owners 1000 and 0 fail for user 1000.
    for (uint owner : owners) {
        if (owner != uid)
            return false;
    }
    return true;
}

} // namespace YVss
