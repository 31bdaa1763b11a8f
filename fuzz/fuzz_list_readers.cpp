// The incremental readers of list answers. The first byte picks the reader,
// the next four choose two places where the answer is cut; the rest is the
// answer. Read whole and read
// in three pieces, every reader must give the same result, and no result may
// hold a path that leaves its root or a size below zero.

#include "quiet.h"
#include "yftplists.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborting is what makes the fuzzer keep the input as a crash; the printed line tells which rule
// broke.
void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Asks the library's own path rule again about a path the reader has already kept, so a reader
// that skips the rule is caught here.
void checkPath(const QString &path)
{
    check(!Yftp::checkRelativeServicePath(path).isError(), "a refused path was kept");
}

// Flattens the revisions to text in list order, so a different order counts as a difference too.
// State and checksum go in with one arg call, which keeps a place marker inside the state from
// being filled with the checksum.
QString revisions(const Yftp::File &file)
{
    QString text;
    for (const Yftp::Revision &r : file.revisions) {
        check(r.size >= 0, "negative revision size");
        text += QStringLiteral("[%1 %2 %3 %4 %5 %6]")
                    .arg(r.number)
                    .arg(r.state, r.md5)
                    .arg(r.size)
                    .arg(r.current)
                    .arg(r.modified.toString(Qt::ISODate));
    }
    return text;
}

// Only the fact of an error and the number of refused entries are compared, not the error's
// details. The summaries add the entries whether or not there was an error, so what was kept
// before a failure must match as well.
QString describe(const Yftp::ListReader &reader)
{
    return QStringLiteral("error=%1 ended=%2 refused=%3\n")
        .arg(reader.error().isError())
        .arg(reader.atEnd())
        .arg(reader.refused().size());
}

QString summary(const Yftp::FileList &list)
{
    QString text = describe(list);
    for (const Yftp::File &f : *list.files()) {
        // The rule is applied to the joined path, while name and path go into the text separately.
        checkPath(Yftp::fullPath(f));
        text += f.name + QLatin1Char('|') + f.path + QLatin1Char('|') + f.uuid + QLatin1Char('|') + revisions(f)
                + QLatin1Char('\n');
    }
    return text;
}

QString summary(const Yftp::SharedFolderList &list)
{
    QString text = describe(list);
    for (const Yftp::SharedFolderInfo &s : *list.folders()) {
        // Only the local path has to pass the path rule; the service's path is just compared.
        checkPath(s.localPath);
        text += QStringList{s.uuid, s.path, s.localPath, s.title, s.owner, s.status, s.operation, s.operationType,
                            s.members.join(QLatin1Char(','))}
                    .join(QLatin1Char('|'))
                + QLatin1Char('\n');
    }
    return text;
}

QString summary(const Yftp::ModeListResult &list)
{
    const Yftp::ModeListData &d = *list.data();
    check(d.fileBytes >= 0 && d.deletedFileBytes >= 0, "negative total");
    QString text = describe(list)
                   + QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                         .arg(d.fileCount)
                         .arg(d.fileBytes)
                         .arg(d.folderCount)
                         .arg(d.deletedFileCount)
                         .arg(d.deletedFileBytes)
                         .arg(d.deletedFolderCount);
    // File sizes are checked inside revisions(), folders carry none.
    for (const Yftp::File &f : d.files) {
        checkPath(f.path);
        text += f.path + QLatin1Char('|') + revisions(f) + QLatin1Char('\n');
    }
    for (const Yftp::ModeListFolder &f : d.folders) {
        checkPath(f.path);
        text += f.path + QLatin1Char('|') + QString::number(f.deleted) + QLatin1Char('\n');
    }
    return text;
}

QString summary(const Yftp::ModeListStreamResult &list)
{
    const Yftp::ModeListStreamData &d = *list.data();
    check(d.totalSize >= 0, "negative total");
    // The expected counts are compared between the two readings, but not held against the entries
    // found.
    QString text = describe(list)
                   + QStringLiteral("%1 %2 %3 %4 %5\n")
                         .arg(d.fileCount)
                         .arg(d.folderCount)
                         .arg(d.totalSize)
                         .arg(d.expectedFiles)
                         .arg(d.expectedFolders);
    for (const Yftp::ModeListStreamEntry &e : d.entries) {
        checkPath(e.path);
        check(e.size >= -1, "negative size"); // -1: none given
        text += QStringLiteral("%1|%2|%3|%4|%5|%6\n").arg(e.path, e.md5).arg(e.size).arg(e.cr).arg(e.modified).arg(e.created);
    }
    for (const QString &f : d.folders)
        text += f + QLatin1Char('\n');
    return text;
}

// Reader must be default constructible and have a summary() overload, which is chosen by its type.
// The cuts must satisfy 0 <= first <= second <= body size.
template<class Reader>
void compare(const QByteArray &body, int first, int second)
{
    Reader whole;
    whole.read(body);
    whole.finish();

    Reader pieces;
    // The three pieces cover the body exactly once: with 10 bytes and cuts at 3 and 7 they are
    // bytes 0-2, 3-6 and 7-9. Equal cuts give an empty middle piece, so empty reads are tried too.
    pieces.read(body.left(first));
    pieces.read(body.mid(first, second - first));
    pieces.read(body.mid(second));
    pieces.finish();

    // Building a summary also runs its checks, so a bad path or size aborts here even when both
    // readings agree.
    const QString a = summary(whole);
    const QString b = summary(pieces);
    if (a != b) {
        std::fprintf(stderr, "whole:\n%s\npieces (%d, %d):\n%s\n", qPrintable(a), first, second, qPrintable(b));
        std::abort();
    }
}

// The full check's reader names each file below the area it is given: the
// same files as the plain reader's, each path with the area in front.
void comparePrefixed(const QByteArray &body)
{
    const QString area = QStringLiteral("/alice/Yelvo");
    Yftp::ModeListStreamResult plain;
    plain.read(body);
    plain.finish();
    Yftp::ModeListStreamResult prefixed(area);
    prefixed.read(body);
    prefixed.finish();
    const auto &a = plain.data()->entries;
    const auto &b = prefixed.data()->entries;
    // Equal sizes come first, because the loop indexes b by a's positions; it stops at the first
    // mismatch.
    bool same = a.size() == b.size();
    for (size_t i = 0; same && i < a.size(); ++i)
        same = b[i].path == area + a[i].path && b[i].md5 == a[i].md5 && b[i].size == a[i].size;
    // Folders are expected without the area in front, the same in both readers.
    if (!same || plain.data()->folders != prefixed.data()->folders) {
        std::fprintf(stderr, "the prefixed reader differs from the plain one\n");
        for (const auto &e : a)
            std::fprintf(stderr, "plain: %s %s %lld\n", qPrintable(e.path), qPrintable(e.md5), (long long)e.size);
        for (const auto &e : b)
            std::fprintf(stderr, "prefixed: %s %s %lld\n", qPrintable(e.path), qPrintable(e.md5), (long long)e.size);
        for (const QString &f : plain.data()->folders)
            std::fprintf(stderr, "plain folder: %s\n", qPrintable(f));
        for (const QString &f : prefixed.data()->folders)
            std::fprintf(stderr, "prefixed folder: %s\n", qPrintable(f));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly five bytes pass and give an empty body.
    if (size < 5)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data) + 5, int(size - 5));
    // The + 1 lets a cut fall at the very end and avoids a division by zero for an empty body.
    // Bytes 1 and 4 make 260, which in a 100-byte body gives 260 % 101 = 58.
    int first = int((data[1] << 8 | data[2]) % (body.size() + 1));
    int second = int((data[3] << 8 | data[4]) % (body.size() + 1));
    // compare() takes second - first as a length, so the cuts must be in order.
    if (first > second)
        std::swap(first, second);
    // One reader per input keeps each run short; the first byte picks it.
    switch (data[0] % 4) {
    case 0: compare<Yftp::FileList>(body, first, second); break;
    case 1: compare<Yftp::SharedFolderList>(body, first, second); break;
    case 2: compare<Yftp::ModeListResult>(body, first, second); break;
    // The prefix check reads the body whole and ignores the cuts.
    case 3:
        compare<Yftp::ModeListStreamResult>(body, first, second);
        comparePrefixed(body);
        break;
    }
    return 0;
}
