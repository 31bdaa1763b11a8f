// Makes the client's installation in this environment (the settings and the
// application-data folder that HOME and the XDG variables lead to) an older
// one, as an update of an older client finds it: the sign-in token stored
// without its OpenID Connect part (a legacy token, which the client migrates
// at its next start), the older client's database in the application-data
// folder, and the migration not yet done.
//
//   old-installation
//
// Run with the client stopped, after its set-up; scripts/screenshots.sh
// shows the sign-in repair window with it.

#include "oldinstallation.h"
#include "signinstorage.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString key = QStringLiteral("yauth.token");
    signinstorage::Store store;
    QJsonObject token = QJsonDocument::fromJson(store.read(key)).object();
    if (token.value(QStringLiteral("access_token")).toString().isEmpty()) {
        std::fprintf(stderr, "old-installation: no stored sign-in token; set the client up first\n");
        return 1;
    }
    token.remove(QStringLiteral("id_token"));
    store.write(key, QJsonDocument(token).toJson(QJsonDocument::Compact));

    YWSettings *settings = YWSettings::instance();
    const QString database = settings->appDir() + QStringLiteral("/db/main.db");
    QFile::remove(database);
    oldinstallation::writeOldDatabase(database);
    settings->setPatchApplied(false);
    settings->setPatchAppliedAgain(false);
    std::printf("old-installation: %s\n", qPrintable(database));
    return 0;
}
