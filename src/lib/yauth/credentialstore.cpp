#include "credentialstore.h"

#include "credentialkeys.h"
#include "filesystem.h"
#include "obfuscator.h"
#include "privatefiles.h"
#include "yauthcrypto.h"
#include "ywsettings.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>

#include <log4cxx/logger.h>

namespace yauth {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YW");

// Entry names are made by the obfuscator (hex digests); anything that could
// leave the "db" folder is refused.
bool isPlainName(const QString &name)
{
    // Backslashes are refused on every platform, not just where they separate folders. A zero
    // character would end the name early in system calls that take C strings.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

} // namespace

credential_files::credential_files(const QString &folder, bool log) : m_folder(folder), m_log(log) {}

// The settings copy is the fallback throughout: it is returned before set-up is complete, for a
// refused name, and when the file is missing or cannot be opened.
QByteArray credential_files::read(const QString &name)
{
    const QByteArray value = YWSettings::instance()->userValue(name);
    if (!YWSettings::instance()->isSetupCompleted() || !isPlainName(name))
        return value;
    const QString file = path(name);
    if (!FileSystem::Exists(file))
        return value;

    // Guards the mismatch counter as well as the file, so a read does not meet a half-written file
    // from a write through the same object.
    QMutexLocker lock(&m_lock);
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        if (m_log)
            LOG4CXX_WARN(logger, QStringLiteral("unable to read %1").arg(file).toStdString());
        return value;
    }
    const QByteArray stored = in.readAll();
    in.close();
    if (stored == value)
        return value;
    // The copies differ: hand out the settings copy first and the file copy on the
    // next read, so a reader that finds one unusable gets the other when it asks again.
    ++m_mismatches;
    // The first mismatch makes the count 1 and returns the settings copy, the second makes it 2
    // and returns the file copy. The count covers all names of this object, so mismatches on other
    // entries shift the turn too.
    return (m_mismatches % 2 == 0) ? stored : value;
}

void credential_files::write(const QString &name, const QByteArray &bytes)
{
    // The settings are written first and for any name, so a file that cannot be written does not
    // lose the value.
    YWSettings::instance()->setUserValue(name, bytes);
    if (!isPlainName(name)) {
        if (m_log)
            LOG4CXX_WARN(logger, QStringLiteral("unable to write to %1").arg(name).toStdString());
        return;
    }

    QMutexLocker lock(&m_lock);
    const QString file = path(name);
    // Only the user may enter the folder and read the file, from its creation on.
    const bool isPrivate = platform::makePrivateDir(QFileInfo(file).absolutePath()) && platform::makePrivateFile(file);
    QFile out(file);
    if (isPrivate && out.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        const qint64 written = out.write(bytes);
        out.close();
        if (!m_log)
            return;
        if (written == bytes.size())
            LOG4CXX_TRACE(logger, QStringLiteral("wrote %1").arg(written).toStdString());
        else
            LOG4CXX_WARN(logger, QStringLiteral("wrote %1 not %2").arg(written).arg(bytes.size()).toStdString());
    } else if (m_log) {
        LOG4CXX_WARN(logger, QStringLiteral("unable to write to %1").arg(file).toStdString());
    }
}

namespace {

// Reusing one object per folder is what makes the alternation in read() work: a new object for
// each call would start its count at 0 and hand out the settings copy every time. Entries stay for
// the life of the process.
std::shared_ptr<credential_files> filesFor(const QString &folder)
{
    static QMutex lock;
    static QHash<QString, std::shared_ptr<credential_files>> byFolder;
    QMutexLocker guard(&lock);
    auto &files = byFolder[folder];
    if (!files)
        files = std::make_shared<credential_files>(folder);
    return files;
}

} // namespace

QByteArray read_credential(const QString &folder, const QString &name)
{
    return filesFor(folder)->read(name);
}

void write_credential(const QString &folder, const QString &name, const QByteArray &bytes)
{
    filesFor(folder)->write(name, bytes);
}

authstore::authstore(const QString &folder)
    : m_files(std::make_shared<credential_files>(folder, false)), m_crypto(std::make_unique<yauth_crypto>(std::make_shared<crypton>(configuredKeySource())))
{
    // The two functions capture this shared pointer and not the object itself. The encryption
    // object goes in as a raw pointer, so m_crypto has to live as long as m_store is in use.
    const auto files = m_files;
    m_store = std::make_shared<obfuscator<yauth_crypto>>(
        m_crypto.get(), [files](const QString &name) { return files->read(name); },
        [files](const QString &name, const QByteArray &bytes) { files->write(name, bytes); });
}

authstore::~authstore() = default;

QByteArray authstore::get(const QString &key)
{
    return m_store->get(key);
}

void authstore::set(const QString &key, const QByteArray &bytes)
{
    m_store->set(key, bytes);
}

std::shared_ptr<authstore> make_authstore(const QString &folder)
{
    return std::make_shared<authstore>(folder);
}

std::shared_ptr<authstore> make_authstore()
{
    return make_authstore(roaming_app_data_path());
}

} // namespace yauth
