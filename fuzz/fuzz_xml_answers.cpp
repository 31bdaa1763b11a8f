// The whole-body readers of the file service's XML answers. The first byte
// picks the reader; the rest is the answer.

#include "quiet.h"
#include "yftpxml.h"

#include <QXmlStreamReader>

#include <cstdint>
#include <cstdlib>

namespace {

// Walks a folder tree without recursion and gives its depth.
int depthOf(const Yftp::Folder &root)
{
    std::vector<std::pair<const Yftp::Folder *, int>> open{{&root, 1}};
    int deepest = 0;
    while (!open.empty()) {
        const auto [folder, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        for (const Yftp::Folder &child : folder->folders)
            open.push_back({&child, depth + 1});
    }
    return deepest;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // One reader per input keeps each run short; the first byte picks it.
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    Error error;
    switch (data[0] % 9) {
    case 0: {
        const Yftp::Folder folder = Yftp::readFolder(body, &error);
        check(depthOf(folder) <= Yftp::MaxElementDepth);
        break;
    }
    case 1: Yftp::readUser(body, &error); break;
    case 2: Yftp::readFile(body, &error); break;
    case 3: Yftp::readDevice(body, &error); break;
    case 4: Yftp::readChannel(body, &error); break;
    case 5: Yftp::readErrorDocument(body); break;
    case 6: {
        QXmlStreamReader reader(body);
        Yftp::readShareFolderStart(reader);
        break;
    }
    case 7: {
        QXmlStreamReader reader(body);
        Error refusal;
        const Yftp::SharedFolderInfo info =
            Yftp::readSharedFolder(reader, QStringLiteral("/root"), QStringLiteral("user"), &refusal);
        if (!refusal.isError() && !info.localPath.isEmpty())
            check(info.localPath.startsWith(QLatin1String("/root/")));
        break;
    }
    case 8: {
        const QDateTime time = Yftp::parseServiceTime(QString::fromUtf8(body));
        if (time.isValid())
            check(time.date().year() >= 0 && time.date().year() <= 9999);
        break;
    }
    }
    return 0;
}
