// The whole-body readers of the file service's XML answers.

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
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    Error error;
    const Yftp::Folder folder = Yftp::readFolder(body, &error);
    check(depthOf(folder) <= Yftp::MaxElementDepth);
    Yftp::readUser(body, &error);
    Yftp::readFile(body, &error);
    Yftp::readDevice(body, &error);
    Yftp::readChannel(body, &error);
    Yftp::readErrorDocument(body);
    {
        QXmlStreamReader reader(body);
        Yftp::readShareFolderStart(reader);
    }
    {
        QXmlStreamReader reader(body);
        Error refusal;
        const Yftp::SharedFolderInfo info = Yftp::readSharedFolder(reader, QStringLiteral("/root"),
                                                                   QStringLiteral("user"), &refusal);
        if (!refusal.isError() && !info.localPath.isEmpty())
            check(info.localPath.startsWith(QLatin1String("/root/")));
    }

    const QDateTime time = Yftp::parseServiceTime(QString::fromUtf8(body));
    if (time.isValid())
        check(time.date().year() >= 0 && time.date().year() <= 9999);
    return 0;
}
