#pragma once

// Shared by the parts of the sync database.

#include <log4cxx/logger.h>

namespace YDao {

const log4cxx::LoggerPtr &syncDatabaseLogger();

namespace {
inline const log4cxx::LoggerPtr &logger()
{
    return syncDatabaseLogger();
}
} // namespace

} // namespace YDao
