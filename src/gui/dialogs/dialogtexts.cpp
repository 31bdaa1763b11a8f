/*
 * Looks a text up in the application's translations first, then in a bundled English catalogue
 * that is loaded once, on first need.
 */
#include "dialogtexts.h"

#include <QCoreApplication>
#include <QTranslator>

#include <mutex>

// Outside any namespace, as the resource's registration function is.
static void initCatalogues()
{
    Q_INIT_RESOURCE(dialogcatalogues);
}

namespace {

const QTranslator &englishCatalogue()
{
    static QTranslator catalogue;
    static std::once_flag once;
    std::call_once(once, [] {
        initCatalogues();
        if (!catalogue.load(QStringLiteral(":/lang/dialogs_en.qm")))
            qWarning("The English catalogue of the dialogs is missing");
    });
    return catalogue;
}

} // namespace

QString dialog_text(const char *context, const char *source)
{
    const QString translated = QCoreApplication::translate(context, source);
    // QCoreApplication::translate() returns the source itself when it finds nothing, so an
    // unchanged text counts as missing; if English lacks it too, the source is returned.
    if (translated != QLatin1String(source))
        return translated;
    const QString english = englishCatalogue().translate(context, source);
    return english.isEmpty() ? translated : english;
}
