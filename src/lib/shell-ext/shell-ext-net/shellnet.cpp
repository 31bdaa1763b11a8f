/*
 * Converts messages between their in-memory form and protobuf bytes, and ties both directions to
 * one Filesocket::Peer. An operation on the Writer encodes its arguments and emits newData, which
 * ReadWriter::readyWrite passes to Peer::write; the outcome returns through the err pointer before
 * the operation ends. In the other direction, readyRead decodes each payload and emits either
 * message or error. The writer's enabled flag is the shared switch: the ReadWriter sets it once
 * its signals are connected and clears it when a write fails or the peer disconnects, after which
 * operations return Disabled.
 */
#include "shellnet.h"

#include "filesocket.h"
#include "message.pb.h"

#include <QDebug>

#include <google/protobuf/io/coded_stream.h>

#include <string>

namespace shellext {
namespace net {

namespace {

// A text ends at its first zero character, both ways.
QString fromWire(const std::string &text)
{
    // c_str() loses the length, so "ab", a zero and "cd" arrive as "ab". Bytes that are not valid
    // UTF-8 become replacement characters; the conversion does not fail.
    return QString::fromUtf8(text.c_str());
}

std::string toWire(const QString &text)
{
    const int zero = text.indexOf(QChar(0));
    return (zero < 0 ? text : text.left(zero)).toUtf8().toStdString();
}

semessage::Message envelope(semessage::Message::Type type)
{
    semessage::Message m;
    // decode() refuses a message whose version is not 1, so each encoder starts from this
    // envelope.
    m.set_protocolversion(1);
    m.set_type(type);
    return m;
}

QByteArray serialise(const semessage::Message &m)
{
    std::string bytes;
    // The partial form does not check required fields: a message with one left unset still gives
    // bytes, and it is the receiver's parse that rejects them. encodeRootList relies on this for
    // an unknown root type.
    m.SerializePartialToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

// A cast would mix up two types, as the numbers differ: Sync is 2 on the wire but SyncRoot is 3,
// and 2 here means ExcludedRoot. An unlisted number becomes 0, which encodeRootList leaves unset.
RootType rootTypeFromWire(int type)
{
    switch (type) {
    case semessage::Root::Mountpoint: return MountpointRoot;
    case semessage::Root::Sync: return SyncRoot;
    case semessage::Root::Excluded: return ExcludedRoot;
    case semessage::Root::Shared: return SharedRoot;
    default: return RootType(0);
    }
}

Error failed(const char *text)
{
    return Error{Error::Failed, QString::fromLatin1(text)};
}

} // namespace

// --- Message -------------------------------------------------------------------------

PathQuery Message::pathQuery() const
{
    // kind is a public field and can disagree with the stored pointers, so both are tested. A
    // mismatch gives a default-constructed value, not a null dereference; the accessors below
    // follow the same rule.
    return kind == Query && m_pathQuery ? *m_pathQuery : PathQuery();
}

PathQueryResponse Message::pathQueryResponse() const
{
    return kind == Response && m_pathQueryResponse ? *m_pathQueryResponse : PathQueryResponse();
}

RootList Message::rootList() const
{
    return kind == Roots && m_rootList ? *m_rootList : RootList();
}

Command Message::command() const
{
    return kind == CommandKind && m_command ? *m_command : Command();
}

QString Message::errorText() const
{
    return kind == ErrorKind && m_errorText ? *m_errorText : QString();
}

Message Message::fromProto(const semessage::Message &m)
{
    Message out;
    // Taken over as a number, so the values of Kind must stay equal to the wire's type numbers;
    // the accessors compare against them.
    out.kind = m.type();
    switch (m.type()) {
    case semessage::Message::PathQueryType: {
        auto q = std::make_shared<PathQuery>();
        q->path = fromWire(m.pathq().query_path());
        // Whatever is not Sync counts as a backup query.
        q->type = m.pathq().query_type() == semessage::PathQuery::Sync ? SyncQuery : BackupQuery;
        // Filled through a pointer to non-const and stored as a pointer to const: copies of the
        // message share the object, and no receiver can change it for the others.
        out.m_pathQuery = q;
        break;
    }
    case semessage::Message::PathQueryResponseType: {
        auto r = std::make_shared<PathQueryResponse>();
        r->path = fromWire(m.pathqr().queried_path());
        // A plain cast is enough here, unlike for root types, because PathState uses the wire's
        // numbers.
        r->state = PathState(m.pathqr().path_state());
        out.m_pathQueryResponse = r;
        break;
    }
    case semessage::Message::RootListType: {
        auto l = std::make_shared<RootList>();
        l->language = fromWire(m.roots().language());
        l->username = fromWire(m.roots().username());
        for (const semessage::Root &root : m.roots().roots()) {
            RootEntry entry;
            entry.path = fromWire(root.root_path());
            entry.type = rootTypeFromWire(root.root_type());
            for (const semessage::Member &member : root.members())
                entry.members.append(qMakePair(fromWire(member.name()), fromWire(member.member_type())));
            l->roots.append(entry);
        }
        out.m_rootList = l;
        break;
    }
    case semessage::Message::CommandType: {
        auto c = std::make_shared<Command>();
        c->path = fromWire(m.command().command_path());
        c->command = fromWire(m.command().command());
        out.m_command = c;
        break;
    }
    case semessage::Message::ErrorType:
        out.m_errorText = std::make_shared<QString>(fromWire(m.error().error()));
        break;
    // Ping and pong end here: they have no content beyond their kind.
    default:
        break;
    }
    return out;
}

// error must not be null; it is written on success too, which clears an earlier failure. After a
// failure the returned message has the kind Nothing, so callers must look at the error first, as
// ReadWriter::readyRead does.
Message Message::decode(const QByteArray &payload, Error *error)
{
    semessage::Message m;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const google::protobuf::uint8 *>(payload.constData()),
                                              payload.size());
    // Both limits must be on the stream before parsing starts. The byte limit, 1048576, equals
    // Filesocket::MaxPayload, so a payload that the packet layer lets through is not too long
    // here.
    in.SetTotalBytesLimit(MaxMessageBytes);
    in.SetRecursionLimit(MaxMessageDepth);
    // Fails on a broken encoding, a missing required field (an enumeration
    // value outside its list counts as missing) and on the limits.
    if (payload.size() > MaxMessageBytes || !m.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        *error = failed("parse error");
        return Message();
    }
    // Looked at only after a complete parse, so a message of another version that also lacks a
    // required field is reported as "parse error".
    if (m.protocolversion() != 1) {
        *error = failed("protocol mismatch");
        return Message();
    }
    *error = Error();
    return fromProto(m);
}

// --- Writer --------------------------------------------------------------------------

QByteArray Writer::encodePathQuery(const QString &path, QueryType type)
{
    semessage::Message m = envelope(semessage::Message::PathQueryType);
    semessage::PathQuery *q = m.mutable_pathq();
    q->set_query_path(toWire(path));
    // Mapped by name because the numbers differ: BackupQuery is 0 here and 1 on the wire,
    // SyncQuery 1 and 2.
    if (type == BackupQuery)
        q->set_query_type(semessage::PathQuery::Backup);
    else if (type == SyncQuery)
        q->set_query_type(semessage::PathQuery::Sync);
    return serialise(m);
}

QByteArray Writer::encodePathQueryResponse(const QString &path, PathState state)
{
    semessage::Message m = envelope(semessage::Message::PathQueryResponseType);
    semessage::PathQueryResponse *r = m.mutable_pathqr();
    r->set_queried_path(toWire(path));
    switch (state) {
    case Updated: r->set_path_state(semessage::PathQueryResponse::Updated); break;
    case Excluded: r->set_path_state(semessage::PathQueryResponse::Excluded); break;
    case ErrorState: r->set_path_state(semessage::PathQueryResponse::Error); break;
    // NoState has no number on the wire, so it does not survive the trip: 0 goes out as 2 and is
    // decoded as Working.
    default: r->set_path_state(semessage::PathQueryResponse::Working); break;
    }
    return serialise(m);
}

// Roots and their members keep their order. The type is translated by name, the reverse of
// rootTypeFromWire: ExcludedRoot, 2 here, goes out as 3 and is read back as 2.
QByteArray Writer::encodeRootList(const QString &language, const QString &username, const QList<RootEntry> &roots)
{
    semessage::Message m = envelope(semessage::Message::RootListType);
    semessage::RootList *list = m.mutable_roots();
    list->set_language(toWire(language));
    list->set_username(toWire(username));
    for (const RootEntry &entry : roots) {
        semessage::Root *root = list->add_roots();
        root->set_root_path(toWire(entry.path));
        switch (entry.type) {
        case MountpointRoot: root->set_root_type(semessage::Root::Mountpoint); break;
        case ExcludedRoot: root->set_root_type(semessage::Root::Excluded); break;
        case SyncRoot: root->set_root_type(semessage::Root::Sync); break;
        case SharedRoot: root->set_root_type(semessage::Root::Shared); break;
        default: break; // left unset: the receiver refuses the list
        }
        for (const auto &member : entry.members) {
            semessage::Member *mm = root->add_members();
            mm->set_name(toWire(member.first));
            mm->set_member_type(toWire(member.second));
        }
    }
    return serialise(m);
}

// The command comes first and the path second. Both are strings, so the compiler does not notice
// swapped arguments.
QByteArray Writer::encodeCommand(const QString &command, const QString &path)
{
    semessage::Message m = envelope(semessage::Message::CommandType);
    m.mutable_command()->set_command_path(toWire(path));
    m.mutable_command()->set_command(toWire(command));
    return serialise(m);
}

QByteArray Writer::encodePing()
{
    return serialise(envelope(semessage::Message::PingType));
}

QByteArray Writer::encodePong()
{
    return serialise(envelope(semessage::Message::PongType));
}

// The slot must run before emit returns, since it writes through a pointer to the local result; a
// queued connection would write after that has gone. With no slot connected, the result stays
// NoError. The copy is needed because the signal takes a non-const reference.
Error Writer::send(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return Error{Error::EmptyMessage, QString()};
    Error result;
    QByteArray data = bytes;
    emit newData(data, &result);
    return result;
}

// The expression is evaluated after the test, so a disabled writer encodes nothing. The macro
// expands to two statements that both return, so it has to be the whole body of a function: under
// an if without braces, the send would fall outside the condition.
#define YSHELLNET_SEND(expr)                                                                                          \
    if (!enabled())                                                                                                   \
        return Error{Error::Disabled, QString()};                                                                     \
    return send(expr)

Error Writer::pathQuery(const QString &path, QueryType type)
{
    YSHELLNET_SEND(encodePathQuery(path, type));
}

Error Writer::pathQueryResponse(const QString &path, PathState state)
{
    YSHELLNET_SEND(encodePathQueryResponse(path, state));
}

Error Writer::rootList(const QString &language, const QString &username, const QList<RootEntry> &roots)
{
    YSHELLNET_SEND(encodeRootList(language, username, roots));
}

Error Writer::command(const QString &command, const QString &path)
{
    YSHELLNET_SEND(encodeCommand(command, path));
}

Error Writer::pong()
{
    YSHELLNET_SEND(encodePong());
}

Error Writer::ping()
{
    YSHELLNET_SEND(encodePing());
}

#undef YSHELLNET_SEND

// --- ReadWriter ----------------------------------------------------------------------

ReadWriter::ReadWriter(Filesocket::Peer *peer) : QObject(peer), m_writer(new Writer), m_peer(peer)
{
    // Done before the first signal can carry one of these types to another thread.
    register_meta_types();
    // Direct, because readyWrite fills the Error that lies on the stack of Writer::send.
    connect(m_writer, &Writer::newData, this, &ReadWriter::readyWrite, Qt::DirectConnection);
    connect(peer, &Filesocket::Peer::newData, this, &ReadWriter::readyRead, Qt::DirectConnection);
    connect(peer, &Filesocket::Peer::peerDisconnected, this, &ReadWriter::disconnected, Qt::DirectConnection);
    // Comes last: a new Writer is disabled, so no operation gets through before its signal has a
    // receiver.
    m_writer->setEnabled(true);
}

ReadWriter::~ReadWriter()
{
    // The writer was created without a parent, so it is deleted by hand. m_peer is left alone, as
    // this destructor may be running from within the peer's own, which deletes its children.
    delete m_writer;
}

void ReadWriter::readyWrite(QByteArray &data, Error *err)
{
    if (!m_peer) {
        *err = failed("Not connected");
        return;
    }
    // Peer::write returns the payload's length even when bytes are still queued, so a slow
    // receiver is no failure here. Without a socket it returns -9, which no size equals; this is
    // how a connection closed by Peer::disconnect() shows, since that emits no peerDisconnected.
    if (m_peer->write(data) != data.size()) {
        m_writer->setEnabled(false);
        *err = failed("Could not write to peer socket");
    }
}

void ReadWriter::readyRead(QByteArray &data)
{
    Error err;
    const Message decoded = Message::decode(data, &err);
    if (err.code != Error::NoError) {
        // A payload that cannot be decoded is reported and skipped; the connection and the writer
        // stay as they are, and the next payload is decoded as usual.
        emit error(err);
        return;
    }
    emit message(decoded);
}

void ReadWriter::disconnected()
{
    qDebug() << "Disconnected";
    // Disabled before the signal, so a receiver of stopped that still calls the API gets Disabled
    // and no write is tried.
    m_writer->setEnabled(false);
    emit stopped(m_peer, failed("Disconnected"));
}

void register_meta_types()
{
    // The initialiser of a local static runs once, even if several threads arrive together, so
    // each ReadWriter can call this. The names repeat the fully qualified spelling used in the
    // signal declarations, by which Qt can look up the type of a queued argument.
    static const bool registered = [] {
        qRegisterMetaType<PathState>("shellext::net::PathState");
        qRegisterMetaType<RootList>("shellext::net::RootList");
        qRegisterMetaType<Message>("shellext::net::Message");
        qRegisterMetaType<Error>("shellext::net::Error");
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace net
} // namespace shellext
