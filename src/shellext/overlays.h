#pragma once

// The four overlays of the file manager (Updated, Working, Error, Excluded)
// and the connector each one asks through. An adapter makes them with the
// create_* functions, on the thread it asks from, and asks either blocking
// (isMemberOf: at most QuestionWaitMs) or without waiting (isMemberOfAsync:
// the answer comes later on the adapter's thread; a file manager's interface
// thread uses this form).

#include "ventilator.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace shellext {

// File names that never get an overlay.
bool is_skipped_name(const QString &fileName);

class YConnector : public QObject
{
    Q_OBJECT

public:
    explicit YConnector(OverlayState type, QObject *parent = nullptr);
    ~YConnector() override;

    void init();
    OverlayState type() const { return m_type; }

    enum Route { NotAsked, AskedSync, AskedBackup };
    // Whether and how a path would be asked about: never for a skipped name,
    // without a client, in a system folder, inside an excluded folder or
    // outside every root.
    static Route route(const QString &path);

    bool query(const QString &path);

    // Answer: (whether this overlay applies, the state). Returns false when
    // the answer is known at once (nothing is asked, `answer` is not
    // called: the overlay does not apply); true when it will come.
    using Answer = std::function<void(bool member, int state)>;
    bool queryAsync(const QString &path, Answer answer);

public slots:
    void client_connected();
    void client_disconnected();

private:
    RequestPtr request(const QString &path, Route route) const;

    OverlayState m_type;
    bool m_initDone = false;
    bool m_connected = false;
    YQueue *m_queue = nullptr;
    std::shared_ptr<AnswerTarget> m_target;
};

class YShellOverlay
{
public:
    virtual ~YShellOverlay() = default;

    bool isMemberOf(const QString &path) { return m_connector.query(path); }
    bool isMemberOfAsync(const QString &path, YConnector::Answer answer)
    {
        return m_connector.queryAsync(path, std::move(answer));
    }
    OverlayState type() const { return m_connector.type(); }
    // The emblem's icon name (the adapter installs the icons).
    virtual QString iconName() const = 0;
    int priority() const { return 0; }

protected:
    explicit YShellOverlay(OverlayState type) : m_connector(type) { m_connector.init(); }

private:
    YConnector m_connector;
};

class YShellOverlayUpdated : public YShellOverlay
{
public:
    YShellOverlayUpdated() : YShellOverlay(UpdatedOverlay) {}
    QString iconName() const override { return QStringLiteral("emblem-yelvo-updated"); }
};

class YShellOverlayWorking : public YShellOverlay
{
public:
    YShellOverlayWorking() : YShellOverlay(WorkingOverlay) {}
    QString iconName() const override { return QStringLiteral("emblem-yelvo-working"); }
};

class YShellOverlayError : public YShellOverlay
{
public:
    YShellOverlayError() : YShellOverlay(ErrorOverlay) {}
    QString iconName() const override { return QStringLiteral("emblem-yelvo-error"); }
};

class YShellOverlayUtil : public YShellOverlay
{
public:
    YShellOverlayUtil() : YShellOverlay(ExcludedOverlay) {}
    QString iconName() const override { return QStringLiteral("emblem-yelvo-excluded"); }
};

// The adapters' way in. Each answers null, and starts nothing at all (no
// thread, socket or log), unless this process is an allowed file manager.
// The first one makes the Qt core application when the host has none, on
// the calling thread, installs the log and starts the link.
std::unique_ptr<YShellOverlay> create_updated_overlay();
std::unique_ptr<YShellOverlay> create_working_overlay();
std::unique_ptr<YShellOverlay> create_error_overlay();
std::unique_ptr<YShellOverlay> create_excluded_overlay();

// Prepares the process for the extension's objects (the host rule, the log,
// the core application); false in a process that is not an allowed host.
// The create_* functions call it; a menu adapter calls it before its first
// object.
bool prepare_extension();

} // namespace shellext
