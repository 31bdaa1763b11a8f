#pragma once

#include <QMetaType>
#include <QString>

// The four numbers of a client version and whether the update to it must be
// installed without asking. An unset number is -1.
struct ClientVersion
{
    int major = -1;
    int minor = -1;
    int patch = -1;
    int build = -1;
    bool forced = false;

    // "a.b.c.d": exactly four parts, each a decimal number; a part that is
    // not a number reads as -1, any other count of parts as all -1.
    static ClientVersion fromString(const QString &text);
    // "a.b.c.d", or "Unknown" when a number is unset.
    QString toString() const;
    bool isValid() const { return major >= 0 && minor >= 0 && patch >= 0 && build >= 0; }

    // Whether `announced` is a later version than this one. The numbers are
    // compared in order as numbers, the first difference deciding; a version
    // with an unset number on either side is never newer.
    bool isOlderThan(const ClientVersion &announced) const;
};

Q_DECLARE_METATYPE(ClientVersion)
