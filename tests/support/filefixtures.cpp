#include "filefixtures.h"

#include <QFile>

namespace testsupport {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

yfs::FaultyFileSystem::Rule onceWhenRead(const QString &name, qint64 afterBytes,
                                         std::function<void(const QString &path)> action)
{
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpRead;
    rule.pathContains = name;
    rule.afterBytes = afterBytes;
    rule.times = 1;
    rule.onReach = std::move(action);
    return rule;
}

void appendTo(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(data);
}

} // namespace testsupport
