// The few socket calls that differ between POSIX and Winsock, for socket.cpp. Implemented in
// socket_posix.cpp and socket_win32.cpp; not part of the library's interface.
#pragma once

#include "net/socket.h"

namespace hx::net::detail {

enum class Direction { Both, Send };

// Closes a valid handle.
void close_handle(NativeHandle handle) noexcept;
// Stops one or both directions of a valid handle; errors are ignored.
void shutdown_handle(NativeHandle handle, Direction direction) noexcept;
// A new unbound IPv4 UDP socket; throws std::system_error.
Socket new_datagram_socket();

}  // namespace hx::net::detail
