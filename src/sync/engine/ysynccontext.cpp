/*
 * Holds the parts of one sync and publishes its context through a single global handle.
 * setContextInstance replaces the handle, publishedContext reads through it, and reset takes down
 * the parts and the handle together.
 */
#include "ysynccontext.h"

#include "ysyncdatabase.h"
#include "yftpstub.h"

#include <QDebug>

namespace YSync {

namespace {

// Touched on the sync engine's thread only.
std::shared_ptr<context_instance> g_instance;

} // namespace

ysynccontext::ysynccontext(std::shared_ptr<syncdata> settings) : m_settings(std::move(settings))
{
    // The stub is set nowhere else: if the file service is not running now, stub() stays null for
    // the life of this context.
    if (Yftp::stub::isRunning())
        m_stub = Yftp::stub::create();
}

ysynccontext::~ysynccontext() = default;

void ysynccontext::setServiceTexts(const QString &first, const QString &second, const QString &web)
{
    m_serviceTexts[0] = first;
    m_serviceTexts[1] = second;
    m_serviceTexts[2] = web;
}

QString ysynccontext::toLocalPath(const QString &remotePath) const
{
    return m_settings ? m_settings->toLocalPath(remotePath) : QString();
}

QString ysynccontext::toRemotePath(const QString &localPath) const
{
    return m_settings ? m_settings->toRemotePath(localPath) : QString();
}

void ysynccontext::reset()
{
    // Closed explicitly, since another holder of the shared pointer could keep the database object
    // alive past the reset below.
    if (m_database)
        m_database->close();
    m_database.reset();
    m_pathWatcher.reset();
    m_blackList.reset();
    m_ignoreList.reset();
    m_folderCache.reset();
    m_sharedFolders.reset();
    m_manager = nullptr;
    clearContextInstance();
}

context_instance::~context_instance()
{
    qDebug("__thiscall YSync::context_instance::~context_instance(void)");
}

// Taking the context by value keeps it alive while the previous handle, perhaps its last other
// owner, is dropped.
void setContextInstance(std::shared_ptr<ysynccontext> context)
{
    g_instance.reset();
    auto holder = std::make_shared<context_instance>();
    holder->context = std::move(context);
    g_instance = std::move(holder);
}

std::shared_ptr<context_instance> currentContext()
{
    return g_instance;
}

std::shared_ptr<ysynccontext> publishedContext()
{
    return g_instance ? g_instance->context : nullptr;
}

void clearContextInstance()
{
    g_instance.reset();
}

} // namespace YSync
