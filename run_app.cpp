// The one executable: the launcher, or with "--crosshair" the crosshair overlay.
#include "launcher.h"

int main(int argc, char** argv) { return hx::app::run_app(argc, argv); }
