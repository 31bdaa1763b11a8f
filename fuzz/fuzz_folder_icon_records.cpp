// The folder icon record "desktop.ini", which arrives with folders from the
// service (a shared folder's owner writes one on another desktop).

#include "quiet.h"
#include "foldericon.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QString icon = platform::parseFolderIconRecord(bytes);
    // An icon file is one trimmed line.
    if (icon.contains(QLatin1Char('\n')) || icon.contains(QLatin1Char('\r')) || icon != icon.trimmed())
        __builtin_trap();
    // Written the way the client writes a record, it reads back the same.
    if (!icon.isEmpty()) {
        const QByteArray record = QByteArrayLiteral("[.ShellClassInfo]\r\nIconFile=") + icon.toUtf8()
                                  + QByteArrayLiteral("\r\nIconIndex=0\r\n");
        if (platform::parseFolderIconRecord(record) != icon)
            __builtin_trap();
    }
    return 0;
}
