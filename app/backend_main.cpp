// The backend on its own, without a window: hx_backend [port].
#include "server.h"

int main(int argc, char** argv) { return hx::app::serve_main(argc, argv); }
