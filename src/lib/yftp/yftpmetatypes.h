#pragma once

namespace Yftp {

// Registers every value of the file-service client that crosses threads in
// queued signals and calls (the XML values, ServerPath, YelvoLinks, YToken), under
// their qualified names. Safe to call more than once.
void registerClientMetaTypes();

} // namespace Yftp
