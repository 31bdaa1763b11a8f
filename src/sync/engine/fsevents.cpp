/*
 * Keeps the root, the callback and a flag; the callback is stored but not called.
 */
#include "fsevents.h"

namespace YSync {

Error FSEvents::watch(const QString &root, Callback callback)
{
    m_root = root;
    m_callback = std::move(callback);
    m_watching = true;
    return Error();
}

void FSEvents::stop()
{
    m_watching = false;
    m_callback = nullptr;
}

} // namespace YSync
