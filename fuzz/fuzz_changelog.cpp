// The download job parser's reading of a changelog answer: the first byte
// picks the size of the pieces the answer arrives in. No input may crash or
// hang the reader, and every row it makes stays below the listed folder:
// its relative path has no empty, "." or ".." name, is not absolute and
// holds no character a local name cannot take.

#include "quiet.h"
#include "utils.h"
#include "ydownloadparser.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)fuzz::quiet;
    if (size == 0)
        return 0;
    const int piece = 1 + data[0] % 64;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QString base;
    const QList<DownloadJobDatabase::File> rows =
        YDownload::YDownloadParser::readChangelog(body, QStringLiteral("alice"), {QStringLiteral("/alice")}, piece, &base);
    for (const DownloadJobDatabase::File &row : rows) {
        check(!row.relativeuri.isEmpty(), "an empty relative path");
        check(!row.relativeuri.startsWith(QLatin1Char('/')), "an absolute relative path");
        check(!has_invalid_char(row.relativeuri), "an invalid character in a local name");
        for (const QString &name : row.relativeuri.split(QLatin1Char('/')))
            check(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."), "a name that leaves the folder");
        check(row.uri.startsWith(base + QLatin1Char('/')), "a row outside the listed folder");
        check(row.bytes >= 0, "a negative size");
    }
    return 0;
}
