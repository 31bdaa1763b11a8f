/*
 * Reads, prints and orders four-part versions, with -1 marking a number that could not be read.
 */
#include "clientversion.h"

#include <QStringList>

ClientVersion ClientVersion::fromString(const QString &text)
{
    ClientVersion v;
    // Empty parts are kept, so "1..2.3" still counts four parts and only its minor number becomes
    // -1.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return v;
    int *numbers[] = {&v.major, &v.minor, &v.patch, &v.build};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const int n = parts.at(i).toInt(&ok, 10);
        *numbers[i] = ok && n >= 0 ? n : -1;
    }
    return v;
}

QString ClientVersion::toString() const
{
    if (!isValid())
        return QStringLiteral("Unknown");
    return QStringLiteral("%1.%2.%3.%4").arg(major).arg(minor).arg(patch).arg(build);
}

bool ClientVersion::isOlderThan(const ClientVersion &announced) const
{
    if (!isValid() || !announced.isValid())
        return false;
    const int mine[] = {major, minor, patch, build};
    const int theirs[] = {announced.major, announced.minor, announced.patch, announced.build};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] != theirs[i])
            return mine[i] < theirs[i];
    }
    return false;
}
