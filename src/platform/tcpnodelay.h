#pragma once

#include <QtGlobal>

namespace platform {

// What lowDelayOnConnectionsTo sets.
enum LowDelay {
    // Nagle's algorithm off (TCP_NODELAY): a small write goes out at once
    // instead of waiting until the peer acknowledged what was sent before.
    NoDelay = 1,
    // The acknowledgement of what arrives goes out at once (TCP_QUICKACK),
    // and one held back now is sent: a peer that keeps Nagle's algorithm on
    // waits for it before the rest of its answer. The kernel drops it again
    // by itself, so it is set anew on every call.
    QuickAck = 2,
};

// Sets `options` (LowDelay values) on every TCP connection of this process
// whose peer port is peerPort; returns on how many connections it changed
// something.
//
// For connections made by code that offers no switch of its own: Qt 5's
// network access writes a request's headers and its body in two writes, the
// second of which Nagle's algorithm holds back until the peer acknowledges
// the first, and it acknowledges an answer's first part late, which holds a
// peer with Nagle's algorithm on back in turn: each costs a delayed
// acknowledgement, some 40 ms, per small request. Any thread may call it: it
// reads the process's descriptor table and changes only the options, which
// the kernel guards. The connections found are remembered per port (under a
// lock), so that a call costs a system call or two per known connection;
// the table is read again when one of them has gone (looked at when NoDelay
// is asked for, found by a failed option otherwise), and every few calls for
// connections opened beside them.
int lowDelayOnConnectionsTo(quint16 peerPort, int options);

} // namespace platform
