// Built like a simulator source that reaches for a game map: the include must fail.
#include "hx_addresses.h"
#include "hx_sim.h"

int sim_with_map_header_probe() { return hx::sim::kDefaultSlot; }
