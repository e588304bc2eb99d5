// Built like a simulator source that reaches for a game map: the include must fail.
#include "maps/file1/map.h"
#include "sim/sim.h"

int sim_with_map_header_probe() { return hx::sim::kDefaultSlot; }
