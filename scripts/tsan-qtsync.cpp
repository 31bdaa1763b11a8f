// Makes Qt's locks and event hand-over visible to ThreadSanitizer in the
// sanitizer run (scripts/sanitize.sh tsan preloads it into every test program).
//
// Qt is not instrumented, and on Linux its QMutex sleeps on a futex, not on a
// pthread mutex: ThreadSanitizer sees neither the locking nor the order it
// brings, and reports every access made under a QMutex as a race. The calls
// our code makes into Qt's lock functions go through the dynamic linker, so
// this library can stand in front of them: it calls Qt's own function and
// tells ThreadSanitizer what the lock did (acquire after locking, release
// before unlocking), keyed on the lock's address. The locks Qt takes inside
// its own library are not seen this way; scripts/tsan.supp covers those.
//
// Events: a queued call or signal is handed to the receiving thread through
// Qt's posted-event queue, under locks ThreadSanitizer cannot see. Every
// emission, queued invocation and posted event made from our code releases
// one process-wide mark, and every event delivery acquires it (through Qt's
// event-notify hook). That orders what the sender did before the hand-over
// before what the receiver does with it, and, coarsely, before any later
// event: a race between two threads that are only ordered by unrelated
// events can go unseen. The arguments of a queued call are copied inside
// the call, so the mark is released after it too; a receiver can run the
// event before that, and what it then reads of Qt's copies is left to
// scripts/tsan.supp.
//
// An object destroyed while queued calls to it still wait takes the mark
// too: Qt drops those calls and destroys their argument copies on the
// destroying thread.
//
// Threads: QThread ends a thread and wakes the waiters of wait() under its
// own lock. A thread started from our code releases its object as its last
// step (on finished(), emitted on the ending thread before the waiters are
// woken), and a wait() that saw the end acquires it.
//
// Tasks: QtConcurrent::run hands its task object to a pool thread inside
// QThreadPool. The task reports itself started on the calling thread just
// before the hand-over, and its first step on the pool thread asks whether
// it was cancelled: the first releases the task, the second acquires it.
//
// A function handed to QThreadPool::start() or tryStart() goes to a pool
// thread the same way, and an idle pool thread takes it up without a thread
// start ThreadSanitizer would see: the function is wrapped in one that
// acquires a mark of its own before it runs, released on the calling thread
// just before the hand-over.
//
// Built by scripts/sanitize.sh, without instrumentation of its own.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFutureInterfaceBase>
#include <QMetaObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>

#include <functional>
#include <memory>

// Weak: the preload reaches child processes without the ThreadSanitizer
// runtime too (the web engine's helper program); there the hooks only pass
// the calls on.
extern "C" {
__attribute__((weak)) void __tsan_acquire(void *addr);
__attribute__((weak)) void __tsan_release(void *addr);
}

namespace {

inline void tsanAcquire(void *addr)
{
    if (__tsan_acquire)
        __tsan_acquire(addr);
}

inline void tsanRelease(void *addr)
{
    if (__tsan_release)
        __tsan_release(addr);
}

template <typename Fn>
Fn next(const char *symbol)
{
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found)
        __builtin_trap();
    return reinterpret_cast<Fn>(found);
}

char g_events; // the mark of the event hand-over

void handOver()
{
    tsanRelease(&g_events);
}

bool onEventDelivery(void **)
{
    // What this thread did so far (a previous event it handled, say) goes
    // out with the mark too, and what others handed over comes in.
    tsanRelease(&g_events);
    tsanAcquire(&g_events);
    return false; // deliver as usual
}

__attribute__((constructor)) void hookEventDelivery()
{
    // Only in programs that load Qt (not in ctest or the shell).
    using Register = bool (*)(QInternal::Callback, qInternalCallback);
    if (void *found = dlsym(RTLD_DEFAULT, "_ZN9QInternal16registerCallbackENS_8CallbackEPFbPPvE"))
        reinterpret_cast<Register>(found)(QInternal::EventNotifyCallback, &onEventDelivery);
}

} // namespace

void QMetaObject::activate(QObject *sender, const QMetaObject *meta, int localSignalIndex, void **argv)
{
    static const auto real =
        next<void (*)(QObject *, const QMetaObject *, int, void **)>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    handOver();
    real(sender, meta, localSignalIndex, argv);
    handOver();
}

void QMetaObject::activate(QObject *sender, int signalOffset, int localSignalIndex, void **argv)
{
    static const auto real = next<void (*)(QObject *, int, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    handOver();
    real(sender, signalOffset, localSignalIndex, argv);
    handOver();
}

void QMetaObject::activate(QObject *sender, int signalIndex, void **argv)
{
    static const auto real = next<void (*)(QObject *, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    handOver();
    real(sender, signalIndex, argv);
    handOver();
}

namespace {

// Wraps the functor of a blocking queued call: the receiving thread releases
// the mark right after running it, before Qt wakes the caller.
class ReleasingSlot : public QtPrivate::QSlotObjectBase
{
public:
    explicit ReleasingSlot(QtPrivate::QSlotObjectBase *inner) : QSlotObjectBase(&impl), m_inner(inner) {}

private:
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        auto *me = static_cast<ReleasingSlot *>(self);
        switch (which) {
        case Call:
            me->m_inner->call(receiver, args);
            tsanRelease(&g_events);
            break;
        case Compare:
            *ret = me->m_inner->compare(args);
            break;
        case Destroy:
            me->m_inner->destroyIfLastRef();
            delete me;
            break;
        }
    }
    QtPrivate::QSlotObjectBase *m_inner;
};

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type, void *ret)
{
    static const auto real = next<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (type == Qt::BlockingQueuedConnection && slot)
        slot = new ReleasingSlot(slot);
    handOver();
    const bool done = real(object, slot, type, ret);
    handOver();
    tsanAcquire(&g_events); // a blocking call returns after the receiver ran it
    return done;
}

bool QMetaObject::invokeMethod(QObject *obj, const char *member, Qt::ConnectionType type, QGenericReturnArgument ret,
                               QGenericArgument val0, QGenericArgument val1, QGenericArgument val2,
                               QGenericArgument val3, QGenericArgument val4, QGenericArgument val5,
                               QGenericArgument val6, QGenericArgument val7, QGenericArgument val8,
                               QGenericArgument val9)
{
    using Fn = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                        QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                        QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto real = next<Fn>("_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE"
                                      "22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    handOver();
    const bool done = real(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    handOver();
    tsanAcquire(&g_events); // a blocking call returns after the receiver ran it
    return done;
}

void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority)
{
    static const auto real = next<void (*)(QObject *, QEvent *, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    handOver();
    real(receiver, event, priority);
}

// An object that goes while queued calls to it wait drops them inside Qt,
// under the posted-event lock their senders took, and destroys their
// argument copies on the destroying thread. Our classes' destructors reach
// QObject's through the dynamic linker: the destruction acquires the mark
// first, as a delivery would. (Declared under the destructor's mangled
// name, so that the compiler adds no member destruction of its own.)
void objectGoes(QObject *object) __asm__("_ZN7QObjectD2Ev");
void objectGoes(QObject *object)
{
    static const auto real = next<void (*)(QObject *)>("_ZN7QObjectD2Ev");
    tsanAcquire(&g_events);
    real(object);
}

void plainObjectGoes(QObject *object) __asm__("_ZN7QObjectD1Ev");
void plainObjectGoes(QObject *object)
{
    static const auto real = next<void (*)(QObject *)>("_ZN7QObjectD1Ev");
    tsanAcquire(&g_events);
    real(object);
}

void QThread::start(Priority priority)
{
    static const auto real = next<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    static const char *const hooked = "_tsan_end_hooked";
    if (!property(hooked).toBool()) {
        setProperty(hooked, true);
        QObject::connect(this, &QThread::finished, this, [this] { tsanRelease(this); }, Qt::DirectConnection);
    }
    real(this, priority);
}

namespace {

// The function, run on the pool thread after what the caller did before the
// hand-over.
std::function<void()> handedToPool(std::function<void()> run)
{
    if (!run)
        return run;
    auto mark = std::make_shared<char>();
    tsanRelease(mark.get());
    return [mark, run = std::move(run)] {
        tsanAcquire(mark.get());
        run();
    };
}

} // namespace

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    static const auto real =
        next<void (*)(QThreadPool *, std::function<void()>, int)>("_ZN11QThreadPool5startESt8functionIFvvEEi");
    real(this, handedToPool(std::move(functionToRun)), priority);
}

bool QThreadPool::tryStart(std::function<void()> functionToRun)
{
    static const auto real =
        next<bool (*)(QThreadPool *, std::function<void()>)>("_ZN11QThreadPool8tryStartESt8functionIFvvEE");
    return real(this, handedToPool(std::move(functionToRun)));
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto real = next<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        tsanAcquire(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static const auto real = next<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        tsanAcquire(this);
    return ended;
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = next<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    real(this);
    tsanAcquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = next<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        tsanAcquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = next<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    tsanRelease(this);
    real(this);
}

// QBasicMutex locks in line on an atomic (seen) and falls back to these.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = next<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    real(this);
    tsanAcquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = next<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        tsanAcquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static const auto real = next<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    tsanRelease(this);
    real(this);
}

void QReadWriteLock::lockForRead()
{
    static const auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    tsanAcquire(this);
}

void QReadWriteLock::lockForWrite()
{
    static const auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    tsanAcquire(this);
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static const auto real = next<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        tsanAcquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static const auto real = next<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        tsanAcquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    static const auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock6unlockEv");
    tsanRelease(this);
    real(this);
}

// A wait gives the mutex up and takes it again inside Qt.
bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline)
{
    static const auto real =
        next<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    tsanRelease(mutex);
    const bool woken = real(this, mutex, deadline);
    tsanAcquire(mutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time)
{
    static const auto real = next<bool (*)(QWaitCondition *, QMutex *, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    tsanRelease(mutex);
    const bool woken = real(this, mutex, time);
    tsanAcquire(mutex);
    return woken;
}

void QFutureInterfaceBase::reportStarted()
{
    static const auto real = next<void (*)(QFutureInterfaceBase *)>("_ZN20QFutureInterfaceBase13reportStartedEv");
    real(this);
    tsanRelease(this);
}

bool QFutureInterfaceBase::isCanceled() const
{
    static const auto real = next<bool (*)(const QFutureInterfaceBase *)>("_ZNK20QFutureInterfaceBase10isCanceledEv");
    tsanAcquire(const_cast<QFutureInterfaceBase *>(this));
    return real(this);
}
