#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QVector>

#include <functional>

// The pieces of an answer that is made while it is sent.
namespace yemu {

// Where the bytes of an answer go as they are made; false when they cannot
// go on (the peer is gone, a fault cut the answer): the making stops then.
using BodyOut = std::function<bool(const char *data, qint64 size)>;

// A device for QXmlStreamWriter that hands what is written on to a BodyOut
// in pieces of about pieceSize bytes. Once the out refuses, every write
// fails, which sets the writer's error.
class BodyDevice : public QIODevice
{
public:
    explicit BodyDevice(BodyOut out, qint64 pieceSize = 64 * 1024);
    // Hands on what is left; false when the out refused something.
    bool flush();
    bool refused() const { return m_refused; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    BodyOut m_out;
    qint64 m_pieceSize;
    QByteArray m_buffer;
    bool m_refused = false;
};

// Replaces every `find` by its `replace` in a body that passes through in
// pieces, also where a `find` lies across two pieces: the body comes out as
// QByteArray::replace would make it of the whole, one rule after the other.
class BodyRewriter
{
public:
    BodyRewriter(const QList<QPair<QByteArray, QByteArray>> &rules, BodyOut out);
    bool write(const char *data, qint64 size);
    // Sends what was held back in case a `find` went on in the next piece.
    bool finish();

private:
    struct Rule
    {
        QByteArray find, replace, held;
    };
    bool pass(int rule, const QByteArray &bytes);

    QVector<Rule> m_rules;
    BodyOut m_out;
};

} // namespace yemu
