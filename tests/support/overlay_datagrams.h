// Talking to an overlay under test: a free loopback UDP port for it to listen on, and datagrams
// sent to it as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "net/socket.h"

namespace hx::test {

inline std::uint16_t free_udp_port() { return hx::net::Datagram::bind("127.0.0.1", 0).port(); }

inline void send_datagram(std::uint16_t port, const std::string& text) {
  hx::net::Datagram::open().send_to(
      "127.0.0.1", port,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
}

}  // namespace hx::test
