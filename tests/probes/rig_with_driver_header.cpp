// Built like a rig source that reaches up to the driver: the include must fail.
#include "driver/driver.h"
#include "rig/rig.h"

double rig_with_driver_header_probe() { return hx::rig::angwrap(190.0); }
