// The tray icon as a desktop panel sees it: on a message bus of the test's own
// (tests/run-with-dbus.sh) and a virtual display, with a StatusNotifierWatcher
// and a notification server served here. The icon registers with the
// watcher, its menu is read and triggered over the bus, its icon and tooltip
// follow the state, a balloon becomes a notification, and the icon registers
// again when the watcher comes back. The application object wires the tray
// as the client does.
//
// With YELVO_SCREENSHOT_DIR set, it leaves pictures there: the icons as the
// bus carries them, the menu drawn from the exported layout (and the layout
// as text), and the windows the menu and the status line open.

#include "quietfactory.h"
#include "applicationstate.h"
#include "block.h"
#include "blockerror.h"
#include "capturedlog.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "transformerrorwidget.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "ywaboutwindow.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QRandomGenerator>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QMutex>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

// NotificationsService is also the interface name of the ActionInvoked signal in
// clickNotification, so bus name and interface have to stay the same string.
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// What the stand-ins saw, written on their thread, read on the test's.
struct Seen
{
    // Guards both lists. The bus slots lock it directly on the desktop thread; the test goes
    // through the two take functions.
    QMutex mutex;
    // Entries are appended and not removed, not even when the watcher goes away, so a new
    // registration shows as a longer list.
    QStringList registrations; // the item services that registered
    struct Note
    {
        uint id;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Note> notes;

    // Returns a copy made under the lock and leaves the list as it is, in spite of its name.
    // Asking twice gives the same entries again, and the caller can go through its copy without
    // holding the lock.
    QStringList takeRegistrations()
    {
        QMutexLocker lock(&mutex);
        return registrations;
    }
    // A copy as well: the notes stay in the list, which Notify relies on for its ids.
    QList<Note> takeNotes()
    {
        QMutexLocker lock(&mutex);
        return notes;
    }
};

// The desktop's tray host, as far as tray icons talk to it.
class Watcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    // The record is borrowed, not owned, and has to outlive this object.
    explicit Watcher(Seen *seen) : m_seen(seen) {}
    // Qt's tray code asks for this before it counts a tray as available; with false the icon would
    // find no host to register with.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_seen->takeRegistrations(); }

public slots:
    // The trailing QDBusMessage is not part of the D-Bus signature: Qt fills it with the incoming
    // call, which is how the slot learns the sender. A call from ":1.7" with "/StatusNotifierItem"
    // is recorded as ":1.7"; a call with a bus name is recorded as that name.
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        // A service given as a path stands for the sender's own name.
        const QString item = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        // Locked just for the append, as the item name is worked out from the call's own data.
        QMutexLocker lock(&m_seen->mutex);
        m_seen->registrations << item;
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    Seen *m_seen;
};

// The desktop's notification server: records what it is asked to show.
class Notifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit Notifications(Seen *seen) : m_seen(seen) {}

public slots:
    // The parameter types make up the D-Bus signature, so their order and types must stay even
    // where a value is ignored. The second one, the id of a note to replace, is ignored too: a
    // replacing call is recorded as a new note.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        QMutexLocker lock(&m_seen->mutex);
        // The first note gets 1, the second 2. Zero is not a valid notification id, and since no
        // note is removed no id comes twice. Size and append sit under one lock, so ids match
        // positions in the list.
        const uint id = uint(m_seen->notes.size() + 1);
        m_seen->notes.append({id, summary, body, actions});
        return id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
    void CloseNotification(uint) {}
    // Qt sends the return value as the first output argument and the reference parameters after
    // it, which gives the reply its four strings: name, vendor, version, spec version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("test notifications");
    }

private:
    Seen *m_seen;
};

// The stand-ins, on a connection and a thread of their own: the client's
// tray asks the watcher with blocking calls from the GUI thread.
class Desktop
{
public:
    // A named connection separate from QDBusConnection::sessionBus(), which the test's own calls
    // go through. Both reach the same bus, so calls between the two sides travel over it as they
    // would between two programs.
    Desktop() : m_bus(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "desktop"))
    {
        m_thread.setObjectName(QStringLiteral("desktop"));
        m_thread.start();
        // Created without a parent, because moveToThread refuses an object that has one. The
        // destructor therefore has to delete both by hand.
        m_watcher = new Watcher(&seen);
        m_notifications = new Notifications(&seen);
        // Registered first, so that what the bus library makes for them
        // moves to their thread with them.
        m_bus.registerObject(WatcherPath, m_watcher, QDBusConnection::ExportAllContents);
        m_bus.registerObject(NotificationsPath, m_notifications, QDBusConnection::ExportAllContents);
        // moveToThread must be called from the thread the object lives on now, so it belongs here
        // in the constructor. From then on the slots run on m_thread and can answer while the GUI
        // thread is blocked in a call.
        m_watcher->moveToThread(&m_thread);
        m_notifications->moveToThread(&m_thread);
    }
    // Off the bus first, so that no call reaches them while they go; once
    // their thread has ended they are freed here.
    ~Desktop()
    {
        m_bus.unregisterService(WatcherService);
        m_bus.unregisterService(NotificationsService);
        m_bus.unregisterObject(WatcherPath);
        m_bus.unregisterObject(NotificationsPath);
        m_thread.quit();
        // The objects are deleted from this thread, which is allowed only once the thread they
        // live on has stopped running their events.
        if (m_thread.wait(5000)) {
            delete m_watcher;
            delete m_notifications;
        }
        // m_bus is just a handle: Qt keeps the connection under its name until it is told to drop
        // it.
        QDBusConnection::disconnectFromBus(m_bus.name());
    }

    // False when the name could not be taken, for example because another watcher owns it on this
    // bus; initTestCase then fails at once.
    bool startWatcher() { return m_bus.registerService(WatcherService); }
    // Gives up the name alone. The object stays exported and the record is kept, so startWatcher
    // can bring the same watcher back.
    bool stopWatcher() { return m_bus.unregisterService(WatcherService); }
    bool startNotifications() { return m_bus.registerService(NotificationsService); }
    // Tells the client that the notification's default action was taken.
    bool clickNotification(uint id)
    {
        // The arguments are path, interface and signal name; the second is an interface here, not
        // the receiver of the signal.
        QDBusMessage signal = QDBusMessage::createSignal(NotificationsPath,
                                                         NotificationsService, QStringLiteral("ActionInvoked"));
        // "default" is the key the notification specification uses for a click on the notification
        // itself, as opposed to one of its buttons.
        signal << id << QStringLiteral("default");
        return m_bus.send(signal);
    }

    // Declared before the thread and so destroyed after it, as the objects on that thread write
    // into it.
    Seen seen;

private:
    QDBusConnection m_bus;
    QThread m_thread;
    Watcher *m_watcher = nullptr;
    Notifications *m_notifications = nullptr;
};

using TestFactory = testapp::QuietFactory;

// One entry of a com.canonical.dbusmenu layout.
struct MenuNode
{
    // The number that clickMenu sends back to say which entry is meant.
    int id = 0;
    // Holds just what the exporter sent. The protocol lets it leave out properties that have their
    // default value, so the readers below supply the defaults.
    QVariantMap properties;
    QList<MenuNode> children;

    // An underscore marks the access key in dbusmenu labels: "_Quit" is compared as "Quit". All
    // underscores go, so a label with a literal one loses it too.
    QString label() const
    {
        QString text = properties.value(QStringLiteral("label")).toString();
        text.remove(QLatin1Char('_'));
        return text;
    }
    bool isSeparator() const { return properties.value(QStringLiteral("type")).toString() == "separator"; }
    // A missing property means enabled; without the default of true, ordinary entries would read
    // as disabled.
    bool isEnabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    bool isVisible() const { return properties.value(QStringLiteral("visible"), true).toBool(); }
    // Depth first, with an exact match on the label: an entry is tested before its children, and
    // those before its next sibling. Hidden entries are found as well. The pointer leads into this
    // node's own tree and is valid only as long as the tree is; null means no match.
    const MenuNode *find(const QString &text) const
    {
        for (const MenuNode &c : children) {
            if (c.label() == text)
                return &c;
            if (const MenuNode *deeper = c.find(text))
                return deeper;
        }
        return nullptr;
    }
    // The shown entries as text: "-" for a separator, "(x)" for a disabled one,
    // a submenu's entries indented below it.
    QStringList lines(const QString &indent = QString()) const
    {
        QStringList out;
        for (const MenuNode &c : children) {
            // A hidden entry takes its whole submenu with it.
            if (!c.isVisible())
                continue;
            out << indent + (c.isSeparator() ? QStringLiteral("-")
                                             : (c.isEnabled() ? c.label() : QStringLiteral("(%1)").arg(c.label())));
            out << c.lines(indent + QStringLiteral("    "));
        }
        return out;
    }
};

// Reads one (id, properties, children) structure and calls itself for the children. A
// QDBusArgument is a cursor, so the reads must follow the order of the D-Bus signature exactly,
// with each begin matched by its end.
MenuNode readNode(const QDBusArgument &arg)
{
    MenuNode node;
    arg.beginStructure();
    arg >> node.id;
    arg >> node.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        // A D-Bus signature cannot contain itself, so the protocol wraps each child in a variant.
        // What comes out of the variant is again an unread QDBusArgument.
        QDBusVariant child;
        arg >> child;
        node.children << readNode(child.variant().value<QDBusArgument>());
    }
    arg.endArray();
    arg.endStructure();
    return node;
}

// A pixmap of a StatusNotifierItem "IconPixmap" entry: width, height, ARGB32
// in network byte order.
QImage busImage(const QDBusArgument &arg)
{
    // Stays null when the array is empty or has no usable entry; callers test for that.
    QImage best;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
        // Protects the pixel loop from reading past the data: a 22x22 picture must bring exactly
        // 1936 bytes. The structure has been read to its end by now, so skipping it leaves the
        // cursor at the next entry.
        if (w <= 0 || h <= 0 || data.size() != w * h * 4)
            continue;
        QImage image(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const uchar *p = reinterpret_cast<const uchar *>(data.constData()) + (y * w + x) * 4;
                // The bytes arrive as alpha, red, green, blue, while qRgba takes alpha last.
                // Building the value byte by byte makes it right on hosts of either byte order.
                line[x] = qRgba(p[1], p[2], p[3], p[0]);
            }
        }
        // The widest picture wins; of two with the same width the first one stays.
        if (best.isNull() || w > best.width())
            best = image;
    }
    arg.endArray();
    return best;
}

} // namespace

// QtTest runs the slots in the order they are declared, and the order matters. The first one finds
// the tray's bus name, and the others skip without it. Each one that changes the tray's state
// brings it back to "Up to date" for those after it.
class TestTrayBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void iconRegistersWithTheWatcher();
    void menuIsExportedAndFollowsTheState();
    void iconAndTooltipFollowTheState();
    void balloonIsANotificationAndItsClickActs();
    void menuItemTriggeredOverTheBusOpensAbout();
    void statusLineOverTheBusOpensTheProblemWindows();
    void iconRegistersAgainWhenTheWatcherComesBack();

private:
    // Invalid when the call fails, which converts to an empty string or path at the callers.
    QVariant itemProperty(const QString &name);
    MenuNode layout();
    // The id of the entry with the text in the exported menu; -1 without one.
    int menuId(const QString &label, bool *enabled = nullptr);
    // True says that the menu accepted the event, not that its action has finished, so callers
    // poll for the effect.
    bool clickMenu(int id);
    void shot(QWidget *window, const QString &name);
    // Empty when the variable is not set, which turns off the pictures.
    QString shotDir() const { return qEnvironmentVariable("YELVO_SCREENSHOT_DIR"); }

    std::unique_ptr<Desktop> m_desktop;
    // Stays empty if an application state already exists; then this object does not own it.
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::shared_ptr<TestFactory> m_factory;
    YelvoWorld *m_world = nullptr;
    // Empty until iconRegistersWithTheWatcher has seen a registration.
    QString m_item; // the tray's bus name
};

void TestTrayBus::initTestCase()
{
    // The desktop has to own its bus names before setup_tray, so that the icon finds a watcher
    // when it is first shown.
    m_desktop = std::make_unique<Desktop>();
    QVERIFY(m_desktop->startWatcher());
    QVERIFY(m_desktop->startNotifications());

    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    s->setDevName(QStringLiteral("PC"));
    s->setupCompleted();
    // The menu test expects the entry "Pause synchronization", so the client must start unpaused.
    s->setPaused(false);
    m_factory = std::make_shared<TestFactory>();
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_sync();
    m_world->setup_window_manager();
    m_world->setup_tray();
    m_world->setup_power();
    QVERIFY(m_world->tray());
    QVERIFY(m_world->tray()->isVisible());
}

void TestTrayBus::cleanupTestCase()
{
    // The world goes first, tray included, while watcher and notification server can still answer.
    // With the desktop gone first, the tray would be taken down on a bus without them.
    delete m_world;
    m_world = nullptr;
    m_desktop.reset();
}

QVariant TestTrayBus::itemProperty(const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(m_item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    // The item lives on this thread: wait with the event loop running.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return QVariant();
    // Get returns the value inside a variant, hence the second unwrapping; value(0) gives an
    // invalid QVariant instead of failing if the reply is empty.
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// Takes two calls: the item's Menu property names the object that holds the menu, and that object
// is asked for its layout. Any failure gives an empty node without children, so polling callers
// just try again.
MenuNode TestTrayBus::layout()
{
    const QString path = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (path.isEmpty())
        return MenuNode();
    QDBusMessage get = QDBusMessage::createMethodCall(m_item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 means all levels, and the empty name list asks for all
    // properties.
    get << 0 << -1 << QStringList();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::BlockWithGui, 10000);
    // The reply is a revision number followed by the layout, so the tree is the second argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return MenuNode();
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
}

// Fetches the whole layout anew on each call, which lets the QTRY macros poll it until the
// exported menu has caught up with the tray.
int TestTrayBus::menuId(const QString &label, bool *enabled)
{
    const MenuNode menu = layout();
    const MenuNode *node = menu.find(label);
    // Written even when there is no such entry, and then false, so the caller's variable does not
    // keep an old value.
    if (enabled)
        *enabled = node && node->isEnabled();
    return node ? node->id : -1;
}

bool TestTrayBus::clickMenu(int id)
{
    const QString path = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage event = QDBusMessage::createMethodCall(m_item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    // The types must match the signature of Event: int id, string event, variant data, unsigned
    // timestamp. The plain 0 has to be wrapped in QDBusVariant to go out as a variant, and the
    // last one must be a uint.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(event, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning() << "menu event refused:" << reply.errorName() << reply.errorMessage();
    return reply.type() == QDBusMessage::ReplyMessage;
}

// A failed QVERIFY in here records the failure but returns from this helper alone; the calling
// test goes on.
void TestTrayBus::shot(QWidget *window, const QString &name)
{
    if (shotDir().isEmpty() || !window)
        return;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Exposed means that the window is on the display; the short wait leaves time for its content
    // to settle before the grab.
    QTest::qWait(100);
    QVERIFY(window->grab().save(QDir(shotDir()).filePath(name)));
}

void TestTrayBus::iconRegistersWithTheWatcher()
{
    QTRY_VERIFY_WITH_TIMEOUT(!m_desktop->seen.takeRegistrations().isEmpty(), 10000);
    m_item = m_desktop->seen.takeRegistrations().first();
    // Both forms are legal: a well-known name of the item's own, or the connection's unique name,
    // which Watcher records when the item registers by path.
    QVERIFY2(m_item.startsWith(QLatin1String("org.kde.StatusNotifierItem-")) || m_item.startsWith(QLatin1Char(':')),
             qPrintable(m_item));
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(m_item));
    QCOMPARE(itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
}

void TestTrayBus::menuIsExportedAndFollowsTheState()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    YWSystemTray *tray = m_world->tray();
    // The state is set by calling the tray directly, with no engine or server behind it.
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    Yelvo::AccountInfo account;
    account.received = true;
    account.userName = QStringLiteral("alice");
    // Bytes: 100 GiB and 25 GiB, which the menu must show as "100 GB account (25% used)". The LL
    // is needed, as 100 << 30 does not fit an int.
    account.capacity = 100LL << 30;
    account.usage = 25LL << 30;
    tray->AccountInfoChanged(account);
    YelvoLinks links;
    links.ok = true;
    links.links.insert(YelvoLinks::WebHost, QStringLiteral("https://web.yelvo.test"));
    links.links.insert(YelvoLinks::Faq, QStringLiteral("https://web.yelvo.test/web/faq"));
    links.links.insert(YelvoLinks::Support, QStringLiteral("https://web.yelvo.test/web/support"));
    links.links.insert(YelvoLinks::HomePage, QStringLiteral("https://web.yelvo.test/web/"));
    tray->receiveLinks(links);

    // Taken from the white label settings, so the expected texts hold under another product name
    // too.
    const QString product = WhiteLabel::instance()->productName();
    // In the notation of MenuNode::lines: parentheses for a disabled entry, four more spaces for a
    // submenu's entry. The comparison covers the order and the separators as well.
    const QStringList expected{QStringLiteral("Open %1 application...").arg(product),
                               QStringLiteral("%1 Sync Folder...").arg(product),
                               "-",
                               QStringLiteral("Visit %1 website...").arg(product),
                               "Share a folder...",
                               "-",
                               "(100 GB account (25% used))",
                               "(Up to date)",
                               "Pause synchronization",
                               "-",
                               "Settings...",
                               "-",
                               "Help",
                               "    Frequently Asked Questions...",
                               "    Support",
                               "Upgrade account...",
                               "About",
                               "-",
                               "Quit"};
    QTRY_COMPARE_WITH_TIMEOUT(layout().lines(), expected, 10000);

    // Paused from the menu: the application pauses, the status and the item follow.
    const int pause = menuId(QStringLiteral("Pause synchronization"));
    QVERIFY(pause >= 0);
    QVERIFY(clickMenu(pause));
    QTRY_VERIFY_WITH_TIMEOUT(menuId(QStringLiteral("Continue synchronization")) >= 0, 10000);
    QTRY_VERIFY(menuId(QStringLiteral("Paused by user")) >= 0);

    // Written while still paused, so the text file shows the paused menu; the picture further down
    // shows the running one.
    if (!shotDir().isEmpty()) {
        QFile text(QDir(shotDir()).filePath(QStringLiteral("tray-menu.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
        text.write(layout().lines().join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    // Back to work for the tests that follow.
    const int resume = menuId(QStringLiteral("Continue synchronization"));
    QVERIFY(resume >= 0 && clickMenu(resume));
    // Both have to change: the running state and the stored setting.
    QTRY_VERIFY_WITH_TIMEOUT(!Yelvo::ApplicationState::isPaused() && !YWSettings::instance()->isPaused(), 10000);
    tray->setBusyMode(YWSystemTray::Running);
    QTRY_VERIFY_WITH_TIMEOUT(menuId(QStringLiteral("Up to date")) >= 0, 10000);

    if (!shotDir().isEmpty()) {
        // The menu as a panel draws it, from the exported layout.
        QMenu drawn;
        // A std::function because the lambda calls itself and needs a name to capture for that.
        std::function<void(QMenu *, const MenuNode &)> fill = [&fill](QMenu *menu, const MenuNode &node) {
            for (const MenuNode &c : node.children) {
                if (!c.isVisible())
                    continue;
                if (c.isSeparator()) {
                    menu->addSeparator();
                } else if (!c.children.isEmpty()) {
                    fill(menu->addMenu(c.label()), c);
                } else {
                    menu->addAction(c.label())->setEnabled(c.isEnabled());
                }
            }
        };
        fill(&drawn, layout());
        // popup returns at once, where exec would block until the menu is closed.
        drawn.popup(QPoint(40, 40));
        shot(&drawn, QStringLiteral("tray-02-menu.png"));
        drawn.hide();
    }
}

void TestTrayBus::iconAndTooltipFollowTheState()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    YWSystemTray *tray = m_world->tray();
    // The property is a structure of icon name, list of pixmaps, title and text. The pixmaps are
    // of no interest here but must be read through, or the cursor would not reach the two strings.
    // The result has the form "title|text".
    auto tooltip = [this] {
        const QDBusArgument arg = itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString icon, title, text;
        arg.beginStructure();
        arg >> icon;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w, h;
            QByteArray data;
            arg.beginStructure();
            arg >> w >> h >> data;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> text;
        arg.endStructure();
        return title + QLatin1Char('|') + text;
    };
    auto icon = [this] { return busImage(itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>()); };

    QTRY_VERIFY_WITH_TIMEOUT(tooltip().contains(QStringLiteral("Up to date")), 10000);
    // Kept for the end of the test, where the reconnected icon must be the same picture again.
    const QImage complete = icon();
    QVERIFY(!complete.isNull());
    tray->NetDisconnected();
    QTRY_VERIFY_WITH_TIMEOUT(tooltip().contains(QStringLiteral("Not connected")), 10000);
    // Polled separately from the tooltip, which is another property read in a call of its own.
    QTRY_VERIFY(icon() != complete);
    const QImage error = icon();
    // The pictures on the bus are the tray's own.
    const QImage ownError =
        YWSystemTray::stillIcon(YWSystemTray::ErrorIcon).pixmap(error.size()).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(error, ownError);

    if (!shotDir().isEmpty()) {
        // The icons in their states as the bus carries them, side by side.
        QList<QImage> states{error};
        // Makes a change, waits until the picture on the bus differs from the last one taken, and
        // keeps the new one. So each change has to lead to another picture than the step before
        // it. On a timeout the macro leaves the lambda and nothing is added.
        auto take = [&](auto change) {
            change();
            const QImage before = states.last();
            QTRY_VERIFY(icon() != before);
            states << icon();
        };
        take([tray] { tray->NetConnected(); });           // up to date
        take([tray] { tray->StartedSynching(); });         // turning
        take([tray] {
            tray->StoppedSynching();
            auto blocked = std::make_shared<YSync::BlockState>();
            blocked->uploads = 2;
            tray->BlockStateUpdated(blocked);               // attention
        });
        take([tray] {
            // An empty block state clears the two blocked uploads of the step before.
            tray->BlockStateUpdated(std::make_shared<YSync::BlockState>());
            tray->startedStartup();                         // starting
        });
        const int edge = 64, gap = 24;
        // With all five states the strip is 24 + 5 * 88 = 464 wide and 64 + 48 = 112 high; the
        // second icon starts at x = 112.
        QImage strip(gap + states.size() * (edge + gap), edge + 2 * gap, QImage::Format_ARGB32);
        strip.fill(QColor(0xee, 0xee, 0xee));
        QPainter p(&strip);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        for (int i = 0; i < states.size(); ++i)
            p.drawImage(QRect(gap + i * (edge + gap), gap, edge, edge), states.at(i));
        // The painter must let go of the image before it is saved.
        p.end();
        QVERIFY(strip.save(QDir(shotDir()).filePath(QStringLiteral("tray-01-icons.png"))));
        tray->StartedSynching(); // ends the start-up state
        tray->StoppedSynching();
    }
    // Back to the state at the start of the test, also for the tests that follow.
    tray->NetConnected();
    QTRY_VERIFY_WITH_TIMEOUT(tooltip().contains(QStringLiteral("Up to date")), 10000);
    QTRY_COMPARE(icon(), complete);
}

void TestTrayBus::balloonIsANotificationAndItsClickActs()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    // Captured by reference in the message's callback, so it counts the runs while this function
    // polls.
    int clicked = 0;
    Yelvo::ApplicationState::postTrayMessage(
        Yelvo::TrayMessage(QStringLiteral("File shared!"), QStringLiteral("The link was copied"), [&clicked] { ++clicked; }));
    QTRY_VERIFY_WITH_TIMEOUT(!m_desktop->seen.takeNotes().isEmpty(), 10000);
    const Seen::Note note = m_desktop->seen.takeNotes().last();
    QCOMPARE(note.summary, QStringLiteral("File shared!"));
    QCOMPARE(note.body, QStringLiteral("The link was copied"));
    // Sent from the desktop's connection with the id that Notify handed out; by that id the client
    // can tell which message was clicked.
    QVERIFY(m_desktop->clickNotification(note.id));
    QTRY_COMPARE_WITH_TIMEOUT(clicked, 1, 10000);
}

void TestTrayBus::menuItemTriggeredOverTheBusOpensAbout()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    const int about = menuId(QStringLiteral("About"));
    QVERIFY(about >= 0);
    QVERIFY(clickMenu(about));
    // The world hands out a more general type, and aboutWindow() needs the concrete one.
    auto *windows = qobject_cast<WindowManager *>(m_world->windowManager());
    QVERIFY(windows);
    // The window may appear after the menu event has been answered, so both its existence and its
    // visibility are polled.
    QTRY_VERIFY_WITH_TIMEOUT(windows->aboutWindow() && windows->aboutWindow()->isVisible(), 10000);
    shot(windows->aboutWindow(), QStringLiteral("tray-03-about.png"));
    windows->aboutWindow()->close();
}

void TestTrayBus::statusLineOverTheBusOpensTheProblemWindows()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    YWSystemTray *tray = m_world->tray();
    // A name in the sync folder that cannot be repaired.
    transformmodel *repairs = m_world->transformModel();
    QVERIFY(repairs);
    const transforms::blockerror_ptr block = transforms::make_blockerror(
        blockitem::DeleteFolder, 41, 0, QStringLiteral("/home/alice/Yelvo Sync/Holiday/2026"), QString());
    repairs->added_block(block);
    QTRY_VERIFY_WITH_TIMEOUT(menuId(QStringLiteral("Synchronization problem. Show details...")) >= 0, 10000);
    // The status line is disabled in the normal state, as "(Up to date)" shows; with a problem it
    // has to be enabled, or it could not be clicked.
    bool enabled = false;
    const int line = menuId(QStringLiteral("Synchronization problem. Show details..."), &enabled);
    QVERIFY(enabled);
    QVERIFY(clickMenu(line));
    QTRY_VERIFY_WITH_TIMEOUT(tray->syncErrorsWindow() && tray->syncErrorsWindow()->isVisible(), 10000);
    QTRY_COMPARE(tray->syncErrorsWindow()->rowButtons().size(), 1);
    shot(tray->syncErrorsWindow(), QStringLiteral("tray-05-sync-errors.png"));
    // Its problem's details.
    QSignalSpy details(tray->syncErrorsWindow()->delegate(), &transformmodelwidgetdelegate::detailsShown);
    QTest::mouseClick(tray->syncErrorsWindow()->rowButtons().first(), Qt::LeftButton);
    QCOMPARE(details.count(), 1);
    // The signal's first argument is the details window. The QPointer turns null when the window
    // is destroyed, which the check after removed_block depends on.
    QPointer<QWidget> detailsWindow = details.last().at(0).value<QWidget *>();
    QVERIFY(detailsWindow);
    // Finds a label by its object name. A missing one gives an empty string, so the comparison
    // fails instead of the test crashing.
    auto label = [&detailsWindow](const char *name) {
        auto *l = detailsWindow->findChild<QLabel *>(QLatin1String(name));
        return l ? l->text() : QString();
    };
    QCOMPARE(label("error_value"), QStringLiteral("Failed to delete folder."));
    QCOMPARE(label("path_value"), QStringLiteral("\"/home/alice/Yelvo Sync/Holiday/2026\""));
    QVERIFY(label("suggestion_value").startsWith(QLatin1String("The folder couldn't be deleted.")));
    // A blocked operation is retried by the engine: no Retry here.
    QVERIFY(!detailsWindow->findChild<QPushButton *>(QStringLiteral("pushButton"))->isVisible());
    shot(detailsWindow, QStringLiteral("tray-06-sync-error-details.png"));
    tray->syncErrorsWindow()->close();
    repairs->removed_block(block->id);
    // The details window must be destroyed, not just hidden: a hidden one would leave the pointer
    // set.
    QTRY_VERIFY(!detailsWindow);

    // An upload the service refused.
    UploadErrorManager::UploadError failed;
    // The same id is passed to removeErrorUpload at the end, to take exactly this error away
    // again.
    failed.id = 5;
    failed.mountpoint = 1;
    failed.attempts = 3;
    failed.path = QStringLiteral("/home/alice/Documents/Letters/report.pdf");
    failed.error = Error(Error::YfsError, QStringLiteral("The service refused the file"));
    m_world->uploadErrorModel()->addErrorUpload(failed);
    QTRY_VERIFY_WITH_TIMEOUT(menuId(QStringLiteral("Backup problem. Show details...")) >= 0, 10000);
    QVERIFY(clickMenu(menuId(QStringLiteral("Backup problem. Show details..."))));
    QTRY_VERIFY_WITH_TIMEOUT(tray->uploadErrorsWindow() && tray->uploadErrorsWindow()->isVisible(), 10000);
    tray->uploadErrorsWindow()->resize(860, 300);
    shot(tray->uploadErrorsWindow(), QStringLiteral("tray-04-upload-errors.png"));
    tray->uploadErrorsWindow()->close();
    m_world->uploadErrorModel()->removeErrorUpload(5);
    // With both problems removed the status line must return to normal by itself.
    QTRY_VERIFY_WITH_TIMEOUT(menuId(QStringLiteral("Up to date")) >= 0, 10000);
}

void TestTrayBus::iconRegistersAgainWhenTheWatcherComesBack()
{
    if (m_item.isEmpty())
        QSKIP("the icon did not register");
    // The earlier registrations stay in the list, so only growth beyond this count proves a new
    // one.
    const int before = m_desktop->seen.takeRegistrations().size();
    QVERIFY(m_desktop->stopWatcher());
    // Capturing starts before the watcher returns, so the tray's log line cannot be missed.
    CapturedLog log;
    QVERIFY(m_desktop->startWatcher());
    QTRY_VERIFY_WITH_TIMEOUT(m_desktop->seen.takeRegistrations().size() > before, 10000);
    // The icon must come back under the name it had, which m_item still holds.
    QCOMPARE(m_desktop->seen.takeRegistrations().last(), m_item);
    // The client's own road: the tray host's return reached the tray.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Show tray icon again")), 10000);
    QVERIFY(m_world->tray()->isVisible());
}

// The tray icon needs a display: a virtual one of its own, started before
// the application (the platform reads it once).
int main(int argc, char **argv)
{
    // A display number of our own (a taken one makes the server end, and we
    // try another): two servers searching with -displayfd at once can both
    // report the same number.
    QByteArray display;
    // The running server's process id, needed at the end to stop it.
    pid_t xvfb = -1;
    for (int attempt = 0; attempt < 8 && display.isEmpty(); ++attempt) {
        // The server reports its display number through this pipe once it is ready.
        int fds[2];
        if (pipe(fds) != 0)
            return 90;
        // bounded(800) gives 0 to 799, so the displays run from ":100" to ":899".
        const QByteArray number = ":" + QByteArray::number(100 + int(QRandomGenerator::global()->bounded(800)));
        xvfb = fork();
        if (xvfb == 0) {
            // Has the kernel end the server when the test process dies, so that a crash leaves
            // none behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Descriptors from pipe() stay open across exec, so the server can be given this one
            // by number.
            const QByteArray fd = QByteArray::number(fds[1]);
            ::close(fds[0]);
            // Not the test's output: whoever reads it must see it end with the test.
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", number.constData(), "-displayfd", fd.constData(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", static_cast<char *>(nullptr));
            // Reached only if execlp failed. _exit skips the exit handlers and output buffers
            // copied from the parent, which must not run twice.
            _exit(91);
        }
        ::close(fds[1]);
        // The parent has closed its own write end, so a server that dies shows up as end of file
        // and not as a long wait.
        pollfd wait{fds[0], POLLIN, 0};
        // A loaded machine can take half a minute to bring a server up.
        for (int i = 0; i < 900 && !display.endsWith('\n'); ++i) {
            if (poll(&wait, 1, 100) > 0) {
                char c;
                // End of file or an error: the server has ended, perhaps because the number was
                // taken, and the next attempt draws another.
                if (read(fds[0], &c, 1) != 1)
                    break;
                display.append(c);
            }
        }
        ::close(fds[0]);
        if (!display.endsWith('\n')) {
            // The outer loop goes on only while this is empty, so half a number must not stay in
            // it. The child is then ended and waited for, so that no zombie is left before the
            // next attempt.
            display.clear();
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    if (display.isEmpty()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 92;
    }
    // trimmed() drops the newline: "123\n" becomes ":123".
    qputenv("DISPLAY", ":" + display.trimmed());
    // Forces the X11 platform, whatever the surrounding session has set, so that the windows land
    // on the display started above.
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        // In a block of its own so that the test object and the application are gone before the
        // server is stopped; an X client that loses its server is ended with an error.
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        app.setApplicationVersion(QStringLiteral("3.2.98.1071")); // as the program names itself
        TestTrayBus test;
        QTEST_SET_MAIN_SOURCE_PATH
        rc = QTest::qExec(&test, argc, argv);
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return rc;
}

#include "tst_traybus.moc"
