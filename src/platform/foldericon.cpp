#include "foldericon.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace platform {

namespace {

QString recordPath(const QString &folder)
{
    return folder + QStringLiteral("/desktop.ini");
}

} // namespace

bool setFolderIcon(const QString &folder, const QString &iconPath)
{
    const QFileInfo dir(folder);
    if (!dir.isDir() || dir.isSymLink())
        return false;
    const QString path = recordPath(folder);
    if (QFileInfo(path).isSymLink())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QString text = QStringLiteral("[.ShellClassInfo]\r\nIconResource=%1,0\r\n").arg(iconPath);
    file.write(text.toUtf8());
    return file.commit();
}

bool hasFolderIcon(const QString &folder)
{
    const QString path = recordPath(folder);
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || info.size() > 64 * 1024)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if ((line.startsWith("IconResource=") || line.startsWith("IconFile=")) && !line.endsWith('='))
            return true;
    }
    return false;
}

} // namespace platform
