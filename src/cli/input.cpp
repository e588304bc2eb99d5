/*
 * Passes the command line unchanged to input_main and returns its result.
 */
#include "input/devices.h"

int main(int argc, char** argv) { return hx::input::input_main(argc, argv); }
