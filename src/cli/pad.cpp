// hx_pad BUTTON [HOLD_MS] [--hold]: taps or holds one of File 1's controller buttons.
#include <iostream>
#include <string>
#include <vector>

#include "maps/file1/pad.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return hx::pad::run(args, std::cout);
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
}
