/*
 * Translates revision states between the words of a text form, the enum's numbers and names for
 * display, and registers SyncFile with Qt's meta-type system during static initialisation.
 */
#include "syncfile.h"

namespace SyncManagerMessage {

int SyncFile::parseState(const QString &text)
{
    static const struct
    {
        const char *word;
        int state;
    } words[] = {{"COMPLETED", Completed}, {"CORRUPT", Corrupt}, {"ADDED", Added}, {"INCOMPLETE", Incomplete}};
    for (const auto &w : words) {
        // The whole word must match: "added" gives 1, but " added" with a leading blank falls
        // through to Invalid.
        if (text.compare(QLatin1String(w.word), Qt::CaseInsensitive) == 0)
            return w.state;
    }
    return Invalid;
}

QString SyncFile::stateName(int state)
{
    switch (state) {
    case Added:
        return QStringLiteral("SyncFile::Added");
    case Incomplete:
        return QStringLiteral("SyncFile::Incomplete");
    case Completed:
        return QStringLiteral("SyncFile::Completed");
    case Corrupt:
        return QStringLiteral("SyncFile::Corrupt");
    default:
        return QStringLiteral("SyncFile::Invalid");
    }
}

namespace {
const int kSyncFileMetaType = qRegisterMetaType<SyncFile>("SyncManagerMessage::SyncFile");
}

} // namespace SyncManagerMessage
