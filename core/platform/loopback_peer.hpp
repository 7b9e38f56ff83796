// Who is on the other end of a loopback TCP connection.
//
// Both loopback servers of the program (the in-memory segment store and the
// asset server) accept only connections made by processes of our own user: a
// token in a URL is visible to every local user (FFmpeg's command line), so the
// peer's socket owner is looked up in /proc/net/tcp. Thread-safe; no state.
#pragma once

#include <sys/types.h>

#include "core/base/error.hpp"

namespace zavo::platform {

// The user that owns the socket at the other end of the connected IPv4
// loopback socket `fd`. Fails with Io when the sockets cannot be named, and
// with Invalid when the peer is not a local socket listed in /proc/net/tcp.
Result<uid_t> loopback_peer_uid(int fd);

// True when the peer of `fd` belongs to the user running this process; false
// on any failure to tell.
bool loopback_peer_is_own_user(int fd);

}  // namespace zavo::platform
