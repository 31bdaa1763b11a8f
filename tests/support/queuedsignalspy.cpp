/*
 * Receives a signal without a moc-generated slot: init() stores the parameter types and connects
 * to a bare method index, and qt_metacall() answers that index by appending the arguments as one
 * row. Rows are added when the spy's thread runs its event loop, as wait() does.
 */
#include "queuedsignalspy.h"

#include <QTest>

QueuedSignalSpy::QueuedSignalSpy(const QObject *sender, const char *signal)
{
    // SIGNAL() puts a code digit before the signature; it is checked here and skipped with signal
    // + 1 below.
    if (!sender || !signal || (signal[0] - '0') != QSIGNAL_CODE) {
        qWarning("QueuedSignalSpy: use the SIGNAL() macro");
        return;
    }
    const QByteArray normalized = QMetaObject::normalizedSignature(signal + 1);
    const int index = sender->metaObject()->indexOfSignal(normalized.constData());
    if (index < 0) {
        qWarning("QueuedSignalSpy: no such signal %s", normalized.constData());
        return;
    }
    init(sender, sender->metaObject()->method(index));
}

void QueuedSignalSpy::init(const QObject *sender, const QMetaMethod &signal)
{
    if (!sender || signal.methodType() != QMetaMethod::Signal) {
        qWarning("QueuedSignalSpy: not a signal");
        return;
    }
    // The types are gathered before connecting because qt_metacall() needs them to read the raw
    // arguments.
    for (int i = 0; i < signal.parameterCount(); ++i) {
        const int type = signal.parameterType(i);
        if (type == QMetaType::UnknownType) {
            qWarning("QueuedSignalSpy: argument %d of %s is not a registered meta type", i,
                     signal.methodSignature().constData());
            return;
        }
        m_types << type;
    }
    // The spy's own "slot" is the first method index after QObject's.
    m_valid = QMetaObject::connect(sender, signal.methodIndex(), this, QObject::staticMetaObject.methodCount(),
                                   Qt::QueuedConnection, nullptr);
    if (!m_valid)
        qWarning("QueuedSignalSpy: could not connect to %s", signal.methodSignature().constData());
}

bool QueuedSignalSpy::wait(int timeoutMs)
{
    // Counted from entry, so rows recorded before the call do not satisfy the wait.
    const int before = size();
    return QTest::qWaitFor([&]() { return size() > before; }, timeoutMs);
}

int QueuedSignalSpy::qt_metacall(QMetaObject::Call call, int id, void **args)
{
    // QObject takes off its own methods, so the index used in connect() arrives here as 0.
    id = QObject::qt_metacall(call, id, args);
    if (id < 0)
        return id;
    if (call == QMetaObject::InvokeMetaMethod) {
        if (id == 0) {
            QList<QVariant> values;
            values.reserve(m_types.size());
            // args[0] is the place for a return value, so the arguments of a signal (int, QString)
            // are args[1] and args[2]. A QVariant argument is copied as it is, to avoid wrapping
            // it in another.
            for (int i = 0; i < m_types.size(); ++i) {
                if (m_types[i] == QMetaType::QVariant)
                    values << *reinterpret_cast<QVariant *>(args[i + 1]);
                else
                    values << QVariant(m_types[i], args[i + 1]);
            }
            append(values);
        }
        --id;
    }
    return id;
}
