#pragma once

#include "error.h"
#include "publishsubscribe.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

// The bus member that watches the backup managers for faults that retrying
// cannot fix (a refused sign-in, a lost connection). Each kind of fault turns
// into one description and one stopManagers, once per kind until the
// managers are started again (clearQueued). It also carries the account's
// write-lock state to the other managers.
class ExceptionManager : public PublishSubscribe
{
    Q_OBJECT

public:
    enum ExceptionInfoType {
        ExceptionInfoUnknown = 0,
        ExceptionInfoAuthenticationError = 1,
        ExceptionInfoAccountLocked = 2,
        ExceptionInfoAccountWriteLocked = 3,
        ExceptionInfoServerConnectionError = 4,
        ExceptionInfoNetworkDownError = 5,
        ExceptionInfoDeviceDeleted = 6,
        ExceptionInfoSpuriousTransition = 255,
    };

    struct ExceptionInfo
    {
        ExceptionInfo() = default;
        explicit ExceptionInfo(int type) : type(type) {}

        qint32 value1 = 0;
        qint32 value2 = 0;
        QHash<int, QVariant> table;
        QStringList texts;
        qint32 type = ExceptionInfoUnknown;
        QVariant detail;

        bool operator==(const ExceptionInfo &other) const;
        bool operator!=(const ExceptionInfo &other) const { return !(*this == other); }
    };

    explicit ExceptionManager(QObject *parent = nullptr);
    ~ExceptionManager() override;

    static QString exception_info_name(int kind);

    // Publishes the change (kind 3 when locked, 4 when not) and emits locked;
    // nothing when the state is unchanged.
    void setLocked(bool locked, const Error &err);
    int lockState() const { return m_lockState; }

    // Forgets what was reported, so that each kind can stop the managers again.
    void clearQueued();
    // Records the description; true when no equal one was recorded before.
    bool queueOnce(const ExceptionInfo &info);

signals:
    void startManagers();
    void stopManagers(ExceptionManager::ExceptionInfo info);
    void locked(Error err);

public slots:
    void accountLocked();
    void deviceDeleted();
    void credentialsRequested();
    void connectionStateChanged(bool connected);

protected:
    void handleMessages() override;

private:
    // Emits stopManagers for a new description; logs the repeat line otherwise.
    void report(const ExceptionInfo &info, int newLevel, const QString &newLine, const QString &repeatLine);

    int m_lockState = 0;
    QSet<ExceptionInfo> m_reported;
};

uint qHash(const ExceptionManager::ExceptionInfo &info, uint seed = 0);

Q_DECLARE_METATYPE(ExceptionManager::ExceptionInfo)
