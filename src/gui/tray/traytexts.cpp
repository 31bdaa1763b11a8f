/*
 * Asks the installed translators first and, when they give the source back unchanged, an English
 * catalogue that is loaded once, on first use.
 */
#include "traytexts.h"

#include <QCoreApplication>
#include <QTranslator>

#include <mutex>

// Q_INIT_RESOURCE must not be used inside a namespace, so it has a function of its own at file
// scope.
static void initTrayCatalogues()
{
    Q_INIT_RESOURCE(traycatalogues);
}

namespace {

const QTranslator &englishCatalogue()
{
    static QTranslator catalogue;
    static std::once_flag once;
    std::call_once(once, [] {
        initTrayCatalogues();
        if (!catalogue.load(QStringLiteral(":/lang/tray_en.qm")))
            qWarning("The English catalogue of the tray is missing");
    });
    return catalogue;
}

} // namespace

QString tray_text(const char *source)
{
    static const char *const context = "YWSystemTray";
    const QString translated = QCoreApplication::translate(context, source);
    if (translated != QLatin1String(source))
        return translated;
    const QString english = englishCatalogue().translate(context, source);
    return english.isEmpty() ? translated : english;
}
