/*
 * Polls two account sources: the user record of the file service, read from XML and emitted as a
 * signal, and the customer profile, read from JSON, cached and announced to waiting callbacks.
 * Both pollers send through a fetch function whose default makes its stub on first use, and both
 * catch the answer through a QPointer, so one that arrives after the object is gone is dropped.
 * The profile poller is one shared object that refresh() must make before onInfo() can queue
 * anything. A module mutex guards the pointer to it and the two cached texts.
 */
#include "accountpoller.h"

#include "clock.h"
#include "logging.h"
#include "requestcontext.h"
#include "utils.h"
#include "yftpstub.h"
#include "yftpxml.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>
#include <QXmlStreamReader>

#include <log4cxx/logger.h>

namespace {

const log4cxx::LoggerPtr &managerLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ACMNGR");
    return l;
}

const log4cxx::LoggerPtr &infoLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ACIP");
    return l;
}

// A fetch over a stub of the calling thread.
AccountFetch stubFetch(std::shared_ptr<Yftp::stub> *holder)
{
    // The lambda keeps the bare holder pointer, so the holder must outlive it; both users pass a
    // member of the object that also keeps the fetch. When no stub can be made, the answer runs
    // inside the call, and the next call tries again.
    return [holder](const QString &uri, std::function<void(QByteArray, Error)> answer) {
        if (!*holder)
            *holder = Yftp::stub::create();
        if (!*holder) {
            answer(QByteArray(), Error(Error::InvalidState, QStringLiteral("The file-service client is not running")));
            return;
        }
        (*holder)->get_and_process(uri, [answer](QByteArray body, Error err) { answer(body, err); });
    };
}

} // namespace

// --- AccountManager ---------------------------------------------------------

AccountManager::AccountManager(QObject *parent) : QObject(parent)
{
    // Queued connections can carry the record in updated() only if its type is registered.
    qRegisterMetaType<Yftp::User>("Yftp::User");
    // The half hour for pokes counts from construction, so an early poke is delayed instead of
    // checking at once.
    m_lastCheck = yclock::steadyMs();
}

AccountManager::~AccountManager() = default;

// Makes the timer on first use and leaves a running one alone, so a second start does not shift
// the schedule. No check is made here: the first comes a full interval later.
void AccountManager::start()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(false);
        yclock::setInterval(m_timer, PollInterval);
        connect(m_timer, &QTimer::timeout, this, &AccountManager::check);
    }
    if (!m_timer->isActive()) {
        yclock::start(m_timer, PollInterval);
        YLOG_TRACE(managerLogger(), "starting polling every %1 seconds", PollInterval / 1000);
    }
}

// Halts the periodic timer only; a delayed poke already scheduled still fires.
void AccountManager::stop()
{
    if (m_timer && m_timer->isActive())
        m_timer->stop();
}

void AccountManager::poke()
{
    const qint64 elapsed = yclock::steadyMs() - m_lastCheck;
    if (elapsed >= PokeInterval) {
        YLOG_TRACE(managerLogger(), "Poked");
        check();
        return;
    }
    // One pending delayed poke stands for all that arrive while it waits.
    if (m_delayedPoke)
        return;
    m_delayedPoke = true;
    // A poke 600000 ms after the last check waits 1800000 - 600000 = 1200000 ms.
    const qint64 wait = PokeInterval - elapsed;
    YLOG_TRACE(managerLogger(), "Delay poke in %1ms", wait);
    yclock::singleShot(wait, this, [this] {
        YLOG_TRACE(managerLogger(), "Delayed poke");
        m_delayedPoke = false;
        check();
    });
}

// Skips the half-hour limit, but a check already in flight still turns it away.
void AccountManager::force_poke()
{
    check();
}

void AccountManager::check()
{
    // Stamped before the in-flight test, so even a check that is turned away restarts the half
    // hour.
    m_lastCheck = yclock::steadyMs();
    if (m_checking) {
        YLOG_TRACE(managerLogger(), "Already checking");
        return;
    }
    // Must be set before the fetch: an answer given inside the call clears it, and setting it
    // afterwards would block every later check.
    m_checking = true;
    // The stub is made here, on the manager's own thread, so that its
    // answers come back to this thread: the in-flight flag is never shared.
    if (!m_fetch)
        m_fetch = stubFetch(&m_stub);
    QPointer<AccountManager> self(this);
    m_fetch(YWSettings::instance()->uname(), [self](QByteArray body, Error err) {
        if (self)
            self->answered(body, err);
    });
}

void AccountManager::answered(const QByteArray &body, const Error &err)
{
    // Cleared ahead of the early returns, so a failed or unreadable answer does not block the next
    // check.
    m_checking = false;
    if (err.code() != 0) {
        YLOG_WARN(managerLogger(), "Unable to start account check : %1", err.message());
        return;
    }
    QXmlStreamReader reader(body);
    while (!reader.atEnd() && !reader.isStartElement())
        reader.readNext();
    Error readError;
    const Yftp::User user = Yftp::readUser(reader, &readError);
    // A record that cannot be read whole is no update: nothing is emitted.
    if (readError.code() != 0 || reader.hasError()) {
        YLOG_WARN(managerLogger(), "Unable to start account check : %1",
                  readError.code() != 0 ? readError.message() : reader.errorString());
        return;
    }
    YLOG_TRACE(managerLogger(), "Capacity  %1 / %2", format_size(user.usage), format_size(user.capacity));
    emit updated(user);
}

// --- accountinfo --------------------------------------------------------------

namespace {

QMutex &moduleMutex()
{
    static QMutex m;
    return m;
}

// Null until the first refresh and again after a reset; touch it only with moduleMutex held.
std::shared_ptr<accountinfo> &moduleObject()
{
    static std::shared_ptr<accountinfo> object;
    return object;
}

AccountFetch &testFetch()
{
    static AccountFetch fetch;
    return fetch;
}

qint64 nowSecs()
{
    return yclock::nowUtc().toSecsSinceEpoch();
}

} // namespace

accountinfo::accountinfo()
{
    // Chosen once, at construction: a test fetch set later does not reach an existing object.
    m_fetch = testFetch() ? testFetch() : stubFetch(&m_stub);
}

accountinfo::~accountinfo() = default;

void accountinfo::refresh()
{
    std::shared_ptr<accountinfo> object;
    bool fresh = false;
    {
        QMutexLocker lock(&moduleMutex());
        if (!moduleObject()) {
            moduleObject() = std::make_shared<accountinfo>();
            fresh = true;
        }
        // The copy keeps the object alive through the request, even if a reset drops the shared
        // pointer meanwhile.
        object = moduleObject();
    }
    // The request runs outside the module lock: its answer may come at once.
    if (fresh)
        object->startPolling();
    else
        object->poll();
}

void accountinfo::startPolling()
{
    if (m_pollTimer != -1)
        return;
    YLOG_TRACE(infoLogger(), "started polling");
    poll();
    m_pollTimer = startTimer(yclock::realMs(60000), Qt::CoarseTimer);
}

void accountinfo::poll()
{
    const qint64 now = nowSecs();
    // After a request at second 1000, a poll at 1059 is dropped and one at 1060 goes out.
    if (now - m_lastRequest < 60)
        return;
    m_lastRequest = now;
    QPointer<accountinfo> self(this);
    m_fetch(ClientRequestContext::apiHost() + QStringLiteral("/account/v1/customer"),
            [self](QByteArray body, Error err) {
                if (self)
                    self->answered(body, err);
            });
}

// The outputs are written only on success. A missing email still succeeds and gives an empty text,
// while brand_code must be a JSON string.
bool accountinfo::parseProfile(const QByteArray &body, QString *email, QString *brandCode)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    if (!object.value(QStringLiteral("brand_code")).isString())
        return false;
    *email = object.value(QStringLiteral("email")).toString();
    *brandCode = object.value(QStringLiteral("brand_code")).toString();
    return true;
}

void accountinfo::answered(const QByteArray &body, const Error &err)
{
    if (err.code() != 0) {
        YLOG_TRACE(infoLogger(), "Error updating customer information : %1", err.message());
        return;
    }
    QString email;
    QString brand;
    // A body that is no profile is a failed reply: the last good values stay,
    // and the minute tick asks again.
    if (!parseProfile(body, &email, &brand)) {
        YLOG_TRACE(infoLogger(), "Error updating customer information : %1",
                   QStringLiteral("the customer profile could not be read"));
        return;
    }
    {
        // Held for the two texts only. The mutex is not recursive, so it must be free again before
        // push(), whose callbacks may call email() or brandCode().
        QMutexLocker lock(&moduleMutex());
        m_email = email;
        m_brandCode = brand;
    }
    const qint64 now = nowSecs();
    m_lastReply = now;
    // Backdating halves the wait after a good reply: one at second 1000 stores 970, so refresh()
    // can ask again from 1030.
    m_lastRequest = now - 30;
    push();
}

void accountinfo::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_pollTimer) {
        // With a reply at second 1000 the minute ticks stay idle until 4601. Failures leave
        // m_lastReply unchanged, so once it is that old each tick tries again.
        if (nowSecs() > m_lastReply + 3600)
            poll();
    } else if (event->timerId() == m_pushTimer) {
        // startTimer() repeats, so the timer is killed to fire once; the id is reset before push()
        // so that a callback can arm it again through onInfo().
        killTimer(m_pushTimer);
        m_pushTimer = -1;
        push();
    }
}

// Queues a callback for one run; without a module object it is dropped. If a reply has already
// come, a 1 ms timer delivers it from the event loop, not inside this call; otherwise it waits for
// the first good answer.
void accountinfo::onInfo(std::function<void()> callback)
{
    QMutexLocker lock(&moduleMutex());
    const auto object = moduleObject();
    if (!object)
        return;
    if (object->m_callbacks.size() > 100)
        YLOG_WARN(infoLogger(), "enqueue.warning @ %1", int(object->m_callbacks.size()));
    object->m_callbacks.push_back(std::move(callback));
    if (object->m_lastReply > 0 && object->m_pushTimer == -1)
        object->m_pushTimer = object->startTimer(1, Qt::CoarseTimer);
}

void accountinfo::push()
{
    YLOG_TRACE(infoLogger(), "Pushing info [%1]", int(m_callbacks.size()));
    std::vector<std::function<void()>> callbacks;
    // Swapping first lets a callback call onInfo() during the loop: the newcomer lands in the
    // emptied member and waits for the next push.
    callbacks.swap(m_callbacks);
    for (auto &callback : callbacks)
        callback();
}

QString accountinfo::email()
{
    QMutexLocker lock(&moduleMutex());
    return moduleObject() ? moduleObject()->m_email : QString();
}

QString accountinfo::brandCode()
{
    QMutexLocker lock(&moduleMutex());
    return moduleObject() ? moduleObject()->m_brandCode : QString();
}

accountinfo::ClientInfo accountinfo::clientInfo()
{
    YWSettings *settings = YWSettings::instance();
    return ClientInfo{settings->uname(), QCoreApplication::applicationVersion(), osDescription(),
                      settings->updateChannel()};
}

QStringList accountinfo::supportedLanguages()
{
    return {QStringLiteral("en"), QStringLiteral("nb"), QStringLiteral("sv"), QStringLiteral("da"),
            QStringLiteral("fi"), QStringLiteral("de"), QStringLiteral("nl"), QStringLiteral("cs"),
            QStringLiteral("sr"), QStringLiteral("fr")};
}

void accountinfo::setFetchForTesting(AccountFetch fetch)
{
    testFetch() = std::move(fetch);
}

void accountinfo::resetForTesting()
{
    // Declared outside the locked block, so if this is the last reference the object is destroyed
    // after the mutex is released.
    std::shared_ptr<accountinfo> object;
    {
        QMutexLocker lock(&moduleMutex());
        object.swap(moduleObject());
    }
}
