// Built like a simulator source: the simulator's and the transport's headers are all it sees.
#include "net/socket.h"
#include "sim/sim.h"

int sim_plain_probe() { return hx::sim::kDefaultSlot; }
