// Built like a rig source: the rig's and the base layer's headers are all it sees.
#include "base/vec.h"
#include "rig/rig.h"

double rig_plain_probe() { return hx::rig::angwrap(190.0); }
