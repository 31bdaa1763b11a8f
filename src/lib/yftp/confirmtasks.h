#pragma once

#include "listtasks.h"

#include <QString>
#include <QXmlStreamReader>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The device check's listing of every file the service holds for one mount
// point of this device, and the store it is read into: in memory, indexed by
// path and checksum, or in batches into a throw-away SQLite database when the
// owner's rule says so.
namespace Yftp {

// Twelve characters drawn from letters and digits (database connection names).
QString randomString(int length = 12);

// One listed file.
struct ConfirmFile
{
    QString path;
    QString checksum;
    int state = 0;
    bool deleted = false;
    qint64 size = -1;
};

// The throw-away database of a store: table "files", written in transactions.
// Each object has its own connection name, so several stores can be open at once.
class ConfirmfileDatabase
{
public:
    explicit ConfirmfileDatabase(QString path);
    ~ConfirmfileDatabase();
    ConfirmfileDatabase(const ConfirmfileDatabase &) = delete;
    ConfirmfileDatabase &operator=(const ConfirmfileDatabase &) = delete;

    // Creates the table and its index in a new file. A file that holds the
    // table already cannot be opened. On failure the connection is released.
    bool open();
    bool add(const std::shared_ptr<ConfirmFile> &file);
    // In one transaction; failed rows are logged. Always true.
    bool add(std::vector<std::shared_ptr<ConfirmFile>> files);
    // Closes and releases the connection; removeFile also deletes the file.
    void close(bool removeFile);

    QString path() const { return m_path; }
    QString connectionName() const { return m_connection; }
    bool isOpen() const { return m_open; }

private:
    QString m_path;
    QString m_connection;
    bool m_open = false;
    bool m_added = false;
};

// Where the entries of a listing go.
class ConfirmfileStore
{
public:
    // Rows written per batch once the database is in use (the 101st entry
    // triggers the write).
    static constexpr int BatchSize = 100;

    ConfirmfileStore(QString databasePath, std::function<bool(int)> decide);
    // A store that used its database closes it and deletes the file.
    ~ConfirmfileStore();
    ConfirmfileStore(const ConfirmfileStore &) = delete;
    ConfirmfileStore &operator=(const ConfirmfileStore &) = delete;

    void add(const std::shared_ptr<ConfirmFile> &file);
    // Writes what is still pending (a store that uses its database); the
    // reader of the rows calls it once the listing has finished.
    void flush();

    // A fresh database path in the client's private temporary folder; empty
    // when there is no private folder.
    static QString defaultDatabasePath();

    int count = 0;
    std::vector<std::shared_ptr<ConfirmFile>> pending;
    std::unordered_map<std::string, std::shared_ptr<ConfirmFile>> byPath;
    std::unordered_map<std::string, std::shared_ptr<ConfirmFile>> byChecksum;
    std::shared_ptr<ConfirmfileDatabase> database;
    bool databaseOpen = false;
    // Opening was tried and failed: the store stays in memory for good.
    bool databaseFailed = false;
    QString databasePath;
    std::function<bool(int)> decide;
};

// Reads the listing's XML as it arrives and hands each finished "File" entry
// to the store. Pure over bytes: a malformed body stops the reading, keeping
// what was stored; a body cut short waits for the next piece.
class ConfirmListParser
{
public:
    explicit ConfirmListParser(std::shared_ptr<ConfirmfileStore> store);
    void feed(const QByteArray &piece);
    bool hasError() const { return m_reader.hasError() && m_reader.error() != QXmlStreamReader::PrematureEndOfDocumentError; }
    // The whole document was read: its root element has ended.
    bool isComplete() const { return m_complete && !hasError(); }
    QString errorString() const { return m_reader.errorString(); }

private:
    QXmlStreamReader m_reader;
    std::vector<QString> m_open;
    bool m_complete = false;
    QString m_text; // the text of the innermost open element so far
    std::shared_ptr<ConfirmFile> m_current;
    std::shared_ptr<ConfirmfileStore> m_store;
};

// Which mount point to list: the device's and the mount point's names.
struct BackupConfirmData
{
    QString device;
    QString mountpoint;
};

// GET "/opin/devicecheck/<user>/getMountPointFileList/<device>/<mount point>"
// on the maintenance host; every name goes in as one encoded path segment.
class GetBackupConfirmInfoTask : public MaintenanceRequest
{
    Q_OBJECT
public:
    static constexpr qint64 MaxListingSize = 512LL * 1024 * 1024;

    // An empty databasePath takes ConfirmfileStore::defaultDatabasePath().
    GetBackupConfirmInfoTask(std::shared_ptr<BackupConfirmData> data, YNetworkAccessManager *networkAccess,
                             QString databasePath, std::function<bool(int)> decide, QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("GetBackupConfirmInfoTask"); }
    Error start() override;
    std::shared_ptr<ConfirmfileStore> result() const { return m_store; }

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;

private:
    std::shared_ptr<BackupConfirmData> m_data;
    std::shared_ptr<ConfirmfileStore> m_store;
    ConfirmListParser m_parser;
};

GetBackupConfirmInfoTask *makeGetBackupConfirmInfoTask(std::shared_ptr<BackupConfirmData> data,
                                                       YNetworkAccessManager *networkAccess,
                                                       const QString &databasePath, std::function<bool(int)> decide);

} // namespace Yftp
