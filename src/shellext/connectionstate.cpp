/*
 * Keeps the connected flag and the last named language behind one mutex, so that callers on
 * different threads read consistent values, and relays menu commands as a signal. A changed
 * language also reloads the single translator object, which is handed to the application after its
 * first successful load.
 */
#include "connectionstate.h"

#include "contextmenu.h"
#include "extlog.h"

#include <QCoreApplication>
#include <QTranslator>

namespace shellext {

YConnectionState *YConnectionState::instance()
{
    static YConnectionState *state = new YConnectionState; // lives as long as the process
    return state;
}

bool YConnectionState::isConnected() const
{
    QMutexLocker lock(&m_mutex);
    return m_connected;
}

QString YConnectionState::language() const
{
    QMutexLocker lock(&m_mutex);
    return m_language;
}

void YConnectionState::issueCommand(const QString &cmd, const QVariant &data)
{
    // Emitted without taking the mutex, so a directly connected slot can call isConnected() or
    // language() without deadlocking on the non-recursive lock.
    emit CommandIssued(cmd, data);
}

void YConnectionState::setConnected()
{
    QMutexLocker lock(&m_mutex);
    EXTLOG() << "Connected == true";
    m_connected = true;
}

void YConnectionState::setDisconnected()
{
    QMutexLocker lock(&m_mutex);
    EXTLOG() << "Connected == false";
    m_connected = false;
}

void YConnectionState::languageChanged(const QString &newLanguage)
{
    QMutexLocker lock(&m_mutex);
    if (newLanguage == m_language)
        return; // the client names its language in every root list
    EXTLOG() << "Changing language from" << m_language << "to" << newLanguage;
    m_language = newLanguage;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        EXTLOG() << "No qapp";
        return;
    }
    // The translations are compiled-in resources and must be registered before load() can find a
    // ":lang/" path.
    init_menu_resources();
    if (!m_translator)
        m_translator = new QTranslator;
    // Loading replaces what the translator held: "de" reads ":lang/de", and if that fails English
    // is tried. m_language keeps the requested name even then.
    bool loaded = m_translator->load(QStringLiteral(":lang/%1").arg(newLanguage));
    if (!loaded) {
        EXTLOG() << "Unable to load translations";
        loaded = m_translator->load(QStringLiteral(":lang/en"));
        if (!loaded)
            EXTLOG() << "Unable to load fall-back translations";
    }
    if (loaded && !m_translatorInstalled) {
        // Installed on the application's own thread, which the change of
        // language is announced on; later loads change it in place.
        QTranslator *translator = m_translator;
        QMetaObject::invokeMethod(app, [app, translator] { app->installTranslator(translator); },
                                  Qt::QueuedConnection);
        m_translatorInstalled = true;
        EXTLOG() << "Installed translator";
    }
}

} // namespace shellext
