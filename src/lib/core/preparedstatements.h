#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <map>
#include <memory>

// The statements of one connection, each prepared at its first use and kept
// for the next: a store that runs the same few statements for every row has
// each one parsed once. A statement that cannot be prepared (a store that did
// not open) is kept as well: each use fails with the reason, until clear().
// The statements go before their connection is closed or removed.
class PreparedStatements
{
public:
    QSqlQuery &get(const QSqlDatabase &db, const QString &sql)
    {
        std::unique_ptr<QSqlQuery> &slot = m_statements[sql];
        if (!slot) {
            slot = std::make_unique<QSqlQuery>(db);
            // Their rows are read once, in order: none is kept behind the one read.
            slot->setForwardOnly(true);
            slot->prepare(sql);
        }
        return *slot;
    }
    void clear() { m_statements.clear(); }

private:
    std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
};
