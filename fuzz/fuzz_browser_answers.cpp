// The browser's readers of the file service's answers: a listing document
// (of the user, a device, a backed-up folder, a folder or a file) and a
// search answer. Both read the same bytes; the first byte also cuts the
// input short at a place, as a broken answer would end. No reader may crash
// or hang, every time read is a real UTC time or the "no date" value, and a
// backed-up folder's listing holds only completed files.

#include "quiet.h"
#include "searchresultparser.h"
#include "ywlisting.h"

#include <QDateTime>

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

void checkTime(qint64 secs)
{
    if (secs == 0 || secs == InvalidServiceTime)
        return;
    const QString text =
        QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd-'T'HH:mm:ss'Z'"));
    check(serviceTimeSecs(text) == secs, "a service time does not read back as itself");
}

void checkRevision(const YWRevision &r)
{
    checkTime(r.created);
    checkTime(r.modified);
    checkTime(r.updated);
    check(!r.hasRedirect || !r.redirectPath.isEmpty(), "a redirect without its path");
}

void checkFile(const YWFile &f)
{
    for (const YWRevision *r : {&f.currentRevision, &f.latestRevision, &f.foundRevision})
        checkRevision(*r);
    for (const YWRevision &r : f.revisions)
        checkRevision(r);
    check(f.revisionCount() == f.revisions.size() + 1, "revision count");
    check(f.isPublic || (f.publicUri.isEmpty() && f.publicSharePath.isEmpty()), "a public link on a private file");
}

void read(const QByteArray &bytes)
{
    const YWListing listing = parseMountpointListing(bytes);
    check(!listing.error || !listing.errorString.isEmpty(), "an error without its text");
    for (const YWFile &f : listing.files)
        checkFile(f);
    for (const YWRevision &r : listing.revisions)
        checkRevision(r);
    if (bytes.trimmed().startsWith("<mountPoint")) {
        for (const YWFile &f : listing.files)
            check(f.state() == QLatin1String("COMPLETED"), "an unfinished file in a backed-up folder's listing");
    }
    QString broken;
    const QList<YWFile *> found = searchResultParser::readAnswer(bytes, &broken);
    for (const YWFile *f : found)
        checkFile(*f);
    qDeleteAll(found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    read(bytes);
    // The same answer cut short somewhere.
    read(bytes.left(int(bytes.size() * data[0] / 256)));
    return 0;
}
