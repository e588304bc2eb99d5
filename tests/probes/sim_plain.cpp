// Built like a simulator source: the simulator's and the transport's headers are all it sees.
#include "hx_net.h"
#include "hx_sim.h"

int sim_plain_probe() { return hx::sim::kDefaultSlot; }
