/*
 * Gathers, rewrites and passes on the bytes of a body while it is being made. One class joins
 * small writes into larger pieces; the other runs the bytes through a chain of replacements, where
 * the output of one rule is the input of the next and the last feeds the output function. Both
 * hold bytes back between calls, so a caller has to end with flush() or finish(), or the tail is
 * not sent.
 */
#include "bodystream.h"

#include <utility>

namespace yemu {

BodyDevice::BodyDevice(BodyOut out, qint64 pieceSize) : m_out(std::move(out)), m_pieceSize(pieceSize)
{
    open(QIODevice::WriteOnly);
}

qint64 BodyDevice::writeData(const char *data, qint64 size)
{
    if (m_refused)
        return -1;
    m_buffer.append(data, int(size));
    if (m_buffer.size() >= m_pieceSize && !flush())
        return -1;
    return size;
}

bool BodyDevice::flush()
{
    if (!m_refused && !m_buffer.isEmpty()) {
        m_refused = !m_out(m_buffer.constData(), m_buffer.size());
        // Emptied on a refusal too: the bytes are lost, and m_refused makes later writes fail.
        m_buffer.clear();
    }
    return !m_refused;
}

BodyRewriter::BodyRewriter(const QList<QPair<QByteArray, QByteArray>> &rules, BodyOut out) : m_out(std::move(out))
{
    for (const auto &r : rules) {
        // An empty `find` would match without moving `from` on, and the loop in pass() would not
        // end.
        if (!r.first.isEmpty())
            m_rules.push_back({r.first, r.second, QByteArray()});
    }
}

bool BodyRewriter::write(const char *data, qint64 size)
{
    return pass(0, QByteArray::fromRawData(data, int(size)));
}

bool BodyRewriter::finish()
{
    for (int i = 0; i < m_rules.size(); ++i) {
        // What rule i held can no longer become a match, so it goes straight to rule i + 1, whose
        // own tail follows in the next round.
        const QByteArray held = std::exchange(m_rules[i].held, QByteArray());
        if (!pass(i + 1, held))
            return false;
    }
    return true;
}

bool BodyRewriter::pass(int rule, const QByteArray &bytes)
{
    if (rule == m_rules.size())
        return bytes.isEmpty() || m_out(bytes.constData(), bytes.size());
    Rule &r = m_rules[rule];
    const QByteArray data = r.held + bytes;
    QByteArray out;
    int from = 0;
    for (int at; (at = data.indexOf(r.find, from)) >= 0; from = at + r.find.size()) {
        out.append(data.constData() + from, at - from);
        out.append(r.replace);
    }
    // A `find` may begin in the last bytes and go on in the next piece.
    const int keep = qMin(data.size() - from, r.find.size() - 1);
    // With `find` "abc" and data "xxab", keep is min(4, 2) = 2: "xx" goes on and "ab" waits for a
    // possible "c".
    out.append(data.constData() + from, data.size() - from - keep);
    r.held = data.right(keep);
    return pass(rule + 1, out);
}

} // namespace yemu
