#include "credentialkeys.h"

#include "ywsettings.h"

yauth::KeySource configuredKeySource()
{
    yauth::KeySource source = yauth::KeySource::defaults();
    // Read while the settings store may still be being made: a fresh read of its file.
    auto stored = [](const SettingKey &key, const QString &fallback) {
        const QString value = YWSettings::storedValue(key).toString();
        return value.isEmpty() ? fallback : value;
    };
    source.publicKeyFile = stored(settingkeys::PublicKeyFile, source.publicKeyFile);
    source.privateKeyFile = stored(settingkeys::PrivateKeyFile, source.privateKeyFile);
    source.passphraseBase64 =
        stored(settingkeys::PrivateKeyPassphrase, QString::fromLatin1(source.passphraseBase64)).toLatin1();
    return source;
}
