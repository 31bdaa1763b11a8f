#pragma once

#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QVariant>
#include <QVector>

// A QSignalSpy for objects that emit on another thread. QSignalSpy records
// with a direct connection, in the emitting thread, while the test reads the
// list in its own: a data race. This spy is connected queued, so that every
// emission is handed over to the spy's thread and recorded there; the test
// reads what has arrived (count(), at(), wait()) without racing the emitter.
// The signal's argument types must be registered meta types.
class QueuedSignalSpy : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Func>
    QueuedSignalSpy(const typename QtPrivate::FunctionPointer<Func>::Object *sender, Func signal)
    {
        init(sender, QMetaMethod::fromSignal(signal));
    }
    // With a SIGNAL() text, for signals that are not reachable as members.
    QueuedSignalSpy(const QObject *sender, const char *signal);

    bool isValid() const { return m_valid; }
    // Processes events until a new emission has arrived or timeoutMs passed.
    bool wait(int timeoutMs = 5000);

    int qt_metacall(QMetaObject::Call call, int id, void **args) override;

private:
    void init(const QObject *sender, const QMetaMethod &signal);

    bool m_valid = false;
    QVector<int> m_types;
};
