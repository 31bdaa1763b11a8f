#include "credentialkeys.h"

#include "ywsettings.h"

#include <QSettings>

namespace {

const char *const PublicKeySetting = "security/publicKeyFile";
const char *const PrivateKeySetting = "security/privateKeyFile";
const char *const PassphraseSetting = "security/privateKeyPassphrase";

} // namespace

yauth::KeySource configuredKeySource()
{
    yauth::KeySource source = yauth::KeySource::defaults();
    std::unique_ptr<QSettings> store = YWSettings::openBackingStore();
    source.publicKeyFile = store->value(QLatin1String(PublicKeySetting), source.publicKeyFile).toString();
    source.privateKeyFile = store->value(QLatin1String(PrivateKeySetting), source.privateKeyFile).toString();
    source.passphraseBase64 =
        store->value(QLatin1String(PassphraseSetting), source.passphraseBase64).toString().toLatin1();
    return source;
}
