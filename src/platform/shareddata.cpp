/*
 * Returns PROGRAMDATA unchanged when it names an existing folder, else an empty string.
 */
#include "shareddata.h"

#include <QFileInfo>
#include <QProcessEnvironment>

namespace platform {

QString shared_data_dir()
{
    const QString folder = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PROGRAMDATA"));
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return QString();
    return folder;
}

} // namespace platform
