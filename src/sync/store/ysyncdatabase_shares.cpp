// The share and block rows of the sync database.

#include "ysyncdatabase.h"

#include "logging.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "ysyncdatabase_p.h"

namespace YDao {

// --- shares --------------------------------------------------------------------

bool YSyncDatabase::insertShare(const YSync::SharedFolder &share)
{
    // Returns true when the row was inserted, or when updateShare replaced an existing row whose
    // remote path differed only in letter case. Any other failure is logged and returns false.
    QSqlQuery &q = statement(QStringLiteral("INSERT INTO ywt_shares (ywc_shareid, ywc_localpath, ywc_remotepath, "
                                                "ywc_owner, ywc_members )values(:id, :local, :remote, :owner, "
                                                ":members )"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), share.shareId());
    q.bindValue(QStringLiteral(":local"), share.localPath());
    q.bindValue(QStringLiteral(":remote"), share.remotePath());
    q.bindValue(QStringLiteral(":owner"), share.owner());
    q.bindValue(QStringLiteral(":members"), share.membersText());
    if (q.exec())
        return true;
    // Copied before another statement runs, so that the last log line still names the insert's
    // failure and not the outcome of the lookup below.
    const QSqlError error = q.lastError();
    // A constraint failure can mean that this share id already has a row. The lookup goes by id
    // alone, so a clash with no row for this id finds nothing and ends in the error below.
    if (isConstraintError(error)) {
        QSqlQuery &stored = statement(QStringLiteral("SELECT * FROM ywt_shares WHERE ywc_shareid = :id"));
        const Finish finished(stored);
        stored.bindValue(QStringLiteral(":id"), share.shareId());
        if (!stored.exec()) {
            YLOG_ERROR(logger(), "Unable to get share after unique contraint failed: %1 for folder : %2",
                       stored.lastError().text(), share.shareId());
            return false;
        }
        if (stored.next()) {
            const YSync::SharedFolder existing = YSync::SharedFolder::fromRecord(stored.record());
            // A stored "/Team" and a new "/team" are unequal but match without case, so the row is
            // updated. An identical path, or a different one such as "/Other", leaves the stored
            // row alone and the insert fails.
            if (existing.remotePath() != share.remotePath()
                && existing.remotePath().compare(share.remotePath(), Qt::CaseInsensitive) == 0) {
                YLOG_TRACE(logger(), "Updated share due to case-mismatch in path : %1 == %2", share.toString(),
                           existing.toString());
                return updateShare(share);
            }
        }
    }
    YLOG_ERROR(logger(), "Error inserting share %1 %2 %3", error.text(), share.remotePath(), share.shareId());
    return false;
}

// Rewrites every column insertShare fills except the id, which selects the row. A share without a
// row is a failure: nothing is inserted in its place.
bool YSyncDatabase::updateShare(const YSync::SharedFolder &share)
{
    QSqlQuery &q = statement(QStringLiteral("UPDATE ywt_shares SET ywc_localpath = :ywc_localpath, ywc_remotepath = "
                                                ":ywc_remotepath, ywc_owner = :ywc_owner, ywc_members = :ywc_members "
                                                "WHERE ywc_shareid = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":ywc_localpath"), share.localPath());
    q.bindValue(QStringLiteral(":ywc_remotepath"), share.remotePath());
    q.bindValue(QStringLiteral(":ywc_owner"), share.owner());
    q.bindValue(QStringLiteral(":ywc_members"), share.membersText());
    q.bindValue(QStringLiteral(":id"), share.shareId());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to update share %1", q.lastError().text());
        YLOG_ERROR(logger(), "QRY %1", q.lastQuery());
        return false;
    }
    // The statement can succeed and still match nothing, so the count decides: 0 means that no row
    // has this id.
    const int changed = q.numRowsAffected();
    if (changed != 1) {
        YLOG_ERROR(logger(), "Not 1 row affected for updateShare but '%1'", changed);
        return false;
    }
    return true;
}

// Tries the id, then the local path, then the remote path, and stops at the first key that deletes
// something. If the id matches no row but the local path does, the first step logs a warning, the
// second returns true and the remote path is not tried. A statement that fails ends the search at
// once.
bool YSyncDatabase::deleteShare(const YSync::SharedFolder &share)
{
    const struct
    {
        const char *sql;
        // Must be spelled as in the sql of the same step, since the value is bound by this name.
        const char *placeholder;
        QString value;
        const char *key;
    } steps[] = {
        {"DELETE FROM ywt_shares WHERE ywc_shareid = :id", ":id", share.shareId(), "id"},
        {"DELETE FROM ywt_shares WHERE ywc_localpath = :localpath", ":localpath", share.localPath(), "lpath"},
        {"DELETE FROM ywt_shares WHERE ywc_remotepath = :remotepath", ":remotepath", share.remotePath(), "rpath"},
    };
    for (const auto &step : steps) {
        QSqlQuery &q = statement(QLatin1String(step.sql));
        const Finish finished(q);
        q.bindValue(QLatin1String(step.placeholder), step.value);
        if (!q.exec()) {
            YLOG_ERROR(logger(), "unable to delete from ywt_shares by %1 %2", step.key, q.lastError().text());
            return false;
        }
        if (q.numRowsAffected() > 0) {
            YLOG_DEBUG(logger(), "deleted share by %1 [%2]", step.key, step.value);
            return true;
        }
        YLOG_WARN(logger(), "no share deleted by %1 '%2'", step.key, step.value);
    }
    return false;
}

// An empty set stands for an empty table as well as for a failed query; only the log tells them
// apart.
SharedFolderSet YSyncDatabase::getShares()
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * from ywt_shares"));
    const Finish finished(q);
    SharedFolderSet shares;
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to get from ywt_shares %1", q.lastError().text());
        return shares;
    }
    while (q.next())
        shares.insert(YSync::SharedFolder::fromRecord(q.record()));
    return shares;
}

// --- blocks --------------------------------------------------------------------

bool YSyncDatabase::insertBlock(YSync::Block &block)
{
    // A failure is returned without a log line, so reporting it is left to the caller.
    QSqlQuery &q = statement(QStringLiteral("INSERT INTO ywt_blockingevents (ywc_type, ywc_path, ywc_attempts, "
                                                "ywc_lastattempt )values(:type, :path, :attempts, :lastattempt )"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":type"), YSync::blockTypeToString(block.type()));
    q.bindValue(QStringLiteral(":path"), block.path());
    q.bindValue(QStringLiteral(":attempts"), block.attempts());
    q.bindValue(QStringLiteral(":lastattempt"), block.lastAttempt());
    if (!q.exec())
        return false;
    // updateBlock and removeBlock find the row by this id, so the block must carry it before
    // either is called. After a failed insert the block keeps the id it had.
    block.setId(q.lastInsertId().toLongLong());
    return true;
}

// The type is not written: a row keeps the type it was inserted with.
bool YSyncDatabase::updateBlock(const YSync::Block &block)
{
    QSqlQuery &q = statement(QStringLiteral("UPDATE ywt_blockingevents SET ywc_path = :path, ywc_attempts = "
                                                ":attempts, ywc_lastattempt = :lastattempt WHERE ywc_id = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), block.path());
    q.bindValue(QStringLiteral(":attempts"), block.attempts());
    q.bindValue(QStringLiteral(":lastattempt"), block.lastAttempt());
    q.bindValue(QStringLiteral(":id"), block.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to update block by id %1 - %2", block.id(), q.lastError().text());
        return false;
    }
    if (q.numRowsAffected() != 1) {
        YLOG_ERROR(logger(), "No block updated %1 %2", block.id(), block.path());
        return false;
    }
    return true;
}

// Goes by id alone; the path serves only the log. Removing the same block twice returns false the
// second time, since no row is affected.
bool YSyncDatabase::removeBlock(const YSync::Block &block)
{
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_blockingevents WHERE ywc_id = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), block.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to remove block %1 - %2", block.id(), q.lastError().text());
        return false;
    }
    if (q.numRowsAffected() != 1) {
        YLOG_ERROR(logger(), "No block removed %1 %2", block.id(), block.path());
        return false;
    }
    return true;
}

// Appends without clearing, so entries already in the list stay. Unlike getShares, a failed query
// shows in the result: it returns false and leaves the list untouched, while an empty table
// returns true. The pointer must not be null.
bool YSyncDatabase::getBlocks(QList<YSync::Block> *blocks)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * from ywt_blockingevents"));
    const Finish finished(q);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to get from ywt_blockingevents %1", q.lastError().text());
        return false;
    }
    while (q.next())
        blocks->append(YSync::Block::fromRecord(q.record()));
    return true;
}

} // namespace YDao
