// Standard input without blocking forever, so hx_sim's main thread can also watch for Ctrl+C.
// Platform code lives in hx_sim_stdin_posix.cpp and hx_sim_stdin_win32.cpp.
#pragma once

#include <cstddef>
#include <span>

namespace hx::sim {

enum class InputWait { ready, timeout, closed };

// Waits up to timeout_s for standard input to have data or reach its end.
InputWait wait_stdin(double timeout_s);
// Reads what is available after wait_stdin() said ready; 0 = end of input.
std::size_t read_stdin(std::span<char> buffer);

}  // namespace hx::sim
