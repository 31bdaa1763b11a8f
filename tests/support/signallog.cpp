/*
 * Connects an object's signals to one slot, which finds each signal's name through sender() and
 * senderSignalIndex(); both work only inside a slot called by a signal.
 */
#include "signallog.h"

#include <QMetaMethod>

SignalLog::SignalLog(QObject *source)
{
    const QMetaObject *meta = source->metaObject();
    const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("hit()"));
    // Starting at methodOffset() leaves out inherited signals such as destroyed().
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            connect(source, meta->method(i), this, slot);
    }
}

void SignalLog::hit()
{
    names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name());
}
