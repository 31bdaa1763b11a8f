// The device check's file list and the web token answer. The first two bytes
// choose where the list is cut; the rest is the answer. A sound list read
// whole and read in three pieces must give the same entries, none with a size
// below -1, and a broken one is never complete; the token reader must never
// mark an answer with an error as valid.

#include "quiet.h"
#include "confirmtasks.h"
#include "tokenstore.h"

#include <QXmlStreamReader>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

QString entries(const QByteArray &body, int cutA, int cutB, bool *complete, bool *failed)
{
    auto store = std::make_shared<Yftp::ConfirmfileStore>(QString(), nullptr);
    Yftp::ConfirmListParser parser(store);
    const int a = qMin(cutA, int(body.size()));
    const int b = qBound(a, cutB, int(body.size()));
    parser.feed(body.left(a));
    parser.feed(body.mid(a, b - a));
    parser.feed(body.mid(b));
    *complete = parser.isComplete();
    *failed = parser.hasError();
    check(store->count == int(store->pending.size()), "an entry went missing from memory");
    QString text;
    for (const auto &f : store->pending) {
        check(f->size >= -1, "negative size");
        text += f->path + QLatin1Char('|') + f->checksum + QLatin1Char('|') + QString::number(f->size)
                + QLatin1Char('|') + QString::number(f->deleted) + QLatin1Char('\n');
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data) + 2, int(size - 2));
    bool wholeComplete = false, piecesComplete = false, wholeFailed = false, piecesFailed = false;
    const QString whole = entries(body, body.size(), body.size(), &wholeComplete, &wholeFailed);
    const QString pieces = entries(body, data[0] * 4, data[0] * 4 + data[1] * 4, &piecesComplete, &piecesFailed);
    // A broken answer may stop at another entry when it comes in pieces (the
    // reader finds a bad encoding per piece); a sound one reads the same.
    if (!wholeFailed && !piecesFailed) {
        check(whole == pieces, "pieces read differently");
        check(wholeComplete == piecesComplete, "completeness differs");
    }
    check(!(wholeFailed && wholeComplete) && !(piecesFailed && piecesComplete), "a broken answer is complete");

    QXmlStreamReader reader(body);
    YToken token;
    token.fromReply(reader);
    check(!(token.valid && reader.hasError()), "a broken token answer is valid");
    const YToken stored = YToken::fromXml(body);
    check(!stored.valid || !stored.token.isEmpty(), "the store would hand out an empty token");
    return 0;
}
