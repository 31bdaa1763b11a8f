#include "sharedfoldermanager.h"

#include "ysynccontext.h"

namespace YSync {

SharedFolderManager::SharedFolderManager(std::shared_ptr<ysynccontext> context) : m_context(context) {}

} // namespace YSync
