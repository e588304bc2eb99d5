// The link doctor: from what the socket search, PCSX2's own settings and a probe of each place
// found, one state with a sentence saying what is wrong and one saying exactly what to change.
// A pure decision: it opens nothing and reads nothing, so each state is tested from its facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pine/locate.h"
#include "pine/pcsx2_settings.h"
#include "pine/probe.h"

namespace hx::pine {

// A release as the player knows it: "File #1" and the serial its disc reports.
struct GameName {
  std::string label;
  std::string serial;
};

struct ProbedCandidate {
  Candidate candidate;
  Probe probe;
};

struct LinkFacts {
  int our_slot = STANDARD_SLOT;
  // The program's own link: the place it is connected through, and what the emulator told it.
  std::optional<Candidate> connected;
  std::string serial;
  std::optional<std::uint32_t> emulator_status;  // 0 running, 1 paused, 2 shut down
  // Our own driver holds the link. PINE serves one client, so a probe of the link's place
  // would find it held by ourselves: the caller makes none, and a silent answer is never read
  // as another client.
  bool driver_holds_link = false;
  LinkSearch search;
  // The present candidates probed (on every slot searched), when the link is not connected.
  std::vector<ProbedCandidate> probes;
  // What each form's PCSX2.ini says.
  std::vector<Pcsx2Settings> settings;
  // The releases this program drives, and the one selected; empty where nothing is known of
  // them (a tool that only talks PINE).
  std::vector<GameName> games;
  std::optional<GameName> expected;
};

struct Diagnosis {
  // ready, paused, no_game, unknown_game, other_release, no_emulator, pine_off, wrong_slot,
  // stale_socket, socket_busy, flatpak_hidden.
  std::string state;
  std::string text;
  std::string advice;  // "" when nothing needs doing
  // wrong_slot: the slot PCSX2 uses, which "use slot N" sets here.
  std::optional<int> use_slot;
  // The PCSX2.ini the state rests on, when one does.
  std::filesystem::path ini;
  // The place the link reached, as the console and the page name it ("PCSX2 (Flatpak) on
  // slot 28011"); "" when not connected.
  std::string found;
};

Diagnosis diagnose(const LinkFacts& facts);

struct ExamineOptions {
  // The running emulator's executable, when known: a portable install keeps its settings
  // beside it.
  std::optional<std::filesystem::path> emulator_image;
  // A socket path set on the page.
  std::optional<std::filesystem::path> named_in_settings;
  // Slots worth a look besides ours, PCSX2's default and the ones its settings name.
  std::vector<int> other_slots;
  std::chrono::nanoseconds probe_timeout = std::chrono::milliseconds(500);
};

// Fills in what the link itself does not know: each form's PCSX2.ini, the search over our
// slot, PCSX2's default slot and the slots its settings name, and, only while the link is
// not connected and our driver does not hold it, one probe of every place present.
void examine(LinkFacts& facts, const HostEnvironment& env, const ExamineOptions& options = {});

}  // namespace hx::pine
