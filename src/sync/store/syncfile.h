#pragma once

// A file the sync engine hands to the application for download, which comes
// back with the download's outcome; upload events carry the same record.

#include <QMetaType>
#include <QString>

namespace SyncManagerMessage {

class SyncFile
{
public:
    // The states of a file revision on the service; 0 is invalid.
    enum RevisionState { Invalid = 0, Added = 1, Incomplete = 2, Completed = 3, Corrupt = 4 };

    // The state of a state word, compared without regard to case ("completed"
    // is 3); 0 for any other word.
    static int parseState(const QString &text);
    // "SyncFile::Added" ... "SyncFile::Corrupt"; "SyncFile::Invalid" otherwise.
    static QString stateName(int state);

    qint64 size = -1;
    int revision = 0;
    // The id of the file's database row, -1 when there is none.
    qint64 id = -1;
    qint64 furtherId = -1; // carried unchanged
    // MD5 of the content, 32 lower-case hexadecimal digits.
    QString checksum;
    // Seconds since 1970-01-01 UTC.
    qint64 modified = 0;
    qint64 created = 0;
    int spare = 0;       // carried unchanged
    QString spareText;   // carried unchanged
    QString localPath;
    QString remotePath;
    // The text form of the remote change's id.
    QString changeId;
    // Who made the remote change, for display.
    QString actor;
    // Set by upload events when the database already held a row for the file.
    bool knownToDatabase = false;
    int spareFlag1 = 0;  // carried unchanged
    bool spareFlag2 = false;
    int spareFlag3 = 0;
};

} // namespace SyncManagerMessage

Q_DECLARE_METATYPE(SyncManagerMessage::SyncFile)
