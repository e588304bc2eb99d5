// PCSX2 on Windows serves PINE over TCP only; the socket directory exists for a Unix transport
// chosen by hand.
#include "pine/client.h"

namespace hx::pine::detail {

std::string socket_dir() { return hx::net::temp_dir(); }

Transport platform_transport() { return Transport::Tcp; }

}  // namespace hx::pine::detail
