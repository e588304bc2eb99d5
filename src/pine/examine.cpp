// The doctor's evidence gathered: files read and places probed, each failure kept as data.
#include "pine/doctor.h"

namespace hx::pine {

void examine(LinkFacts& facts, const HostEnvironment& env, const ExamineOptions& options) {
  facts.settings = read_all_pcsx2_settings(env, options.emulator_image);
  std::vector<std::optional<int>> others = {STANDARD_SLOT};
  for (const Pcsx2Settings& s : facts.settings) others.push_back(s.pine_slot);
  for (int slot : options.other_slots) others.push_back(slot);
  facts.search =
      search_link(env, slots_to_try(facts.our_slot, others), status_of, options.named_in_settings);
  facts.probes.clear();
  if (facts.connected || facts.driver_holds_link) return;
  for (const Candidate& c : facts.search.candidates) {
    if (c.present()) facts.probes.push_back({c, probe(c, options.probe_timeout)});
  }
}

}  // namespace hx::pine
