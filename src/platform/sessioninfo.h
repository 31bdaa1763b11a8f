#pragma once

#include <QtGlobal>

#include <optional>

namespace platform {

// The login session of this process (the kernel's audit session id, shared
// by every process of one log-in); nothing when the system keeps none.
std::optional<quint32> session_id();

// The effective user id of this process.
uint current_user_id();

// The user id of the process at the other end of a connected local socket
// (its descriptor); nothing when the system cannot tell.
std::optional<uint> peer_user_id(qintptr socketDescriptor);

} // namespace platform
