// One look at a candidate socket with a connection of its own: does an emulator answer there,
// is the socket a file left behind by one that is gone, or is another client holding it? The
// link doctor's evidence. Never to be called on a place our own driver is connected to: PINE
// serves one client at a time, so the probe would find the socket held, by ourselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pine/locate.h"

namespace hx::pine {

enum class Answer {
  answered,  // a PINE server replied (an error code is a reply too)
  refused,   // the connect was refused: nothing listens (a socket file left behind)
  silent,    // the connect was taken but no reply came within the time-out: another client
             // is being served
  missing,   // no socket file at the place
  failed     // anything else; the error says what
};

struct Probe {
  Answer answer = Answer::missing;
  std::optional<std::uint32_t> status;  // the emulator's status when it answered with one
  std::string error;                    // failed: the reason
};

// "answered", "refused", "silent", "missing", "failed".
std::string_view answer_name(Answer answer);

// Connects to the candidate, asks for the emulator's status (every PCSX2 answers it, with or
// without a game) and closes again. `timeout` bounds the connect and the wait for the reply.
Probe probe(const Candidate& candidate, std::chrono::nanoseconds timeout);

}  // namespace hx::pine
