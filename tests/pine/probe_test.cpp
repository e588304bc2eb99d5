// One probe of a place against hx_sim in each of the states a player's PCSX2 can be in: it
// answers (also with an error code, as an older build without a game does), another client
// holds it (the busy fault), it closed its socket (the refuse fault), or it was killed and left
// its socket file behind.
#include "pine/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/socket.h"
#include "scratch_dir.h"
#include "sim_process.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using hx::pine::Answer;
using hx::pine::Transport;

class ProbeOfAPlace : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Unix && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets here";
    }
  }
};

TEST_P(ProbeOfAPlace, SaysWhatAnswersThere) {
  const bool unix_socket = GetParam() == Transport::Unix;
  struct Case {
    const char* name;
    std::function<void(hx::test::SimProcess&)> arrange;
    Answer unix_answer;
    Answer tcp_answer;  // nothing is left behind of a TCP port
    std::optional<std::uint32_t> status;
  };
  const Case cases[] = {
      {"running", [](auto&) {}, Answer::answered, Answer::answered, 0u},
      {"paused", [](auto& sim) { sim.ok("status 1"); }, Answer::answered, Answer::answered, 1u},
      {"an error code for the request", [](auto& sim) { sim.ok("fault error_result"); },
       Answer::answered, Answer::answered, std::nullopt},
      {"another client holds it", [](auto& sim) { sim.ok("fault busy"); }, Answer::silent,
       Answer::silent, std::nullopt},
      {"its socket closed", [](auto& sim) { sim.ok("fault refuse"); }, Answer::missing,
       Answer::refused, std::nullopt},
      {"killed",
       [](auto& sim) {
         sim.child().kill();
         ASSERT_TRUE(sim.child().wait(10s));
       },
       Answer::refused, Answer::refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx::test::ScratchDir dir;
    const auto [slot, control_port] = hx::test::two_free_ports();
    hx::pine::Candidate place;
    place.transport = GetParam();
    place.slot = slot;
    std::vector<std::string> args = {"--release", "file1"};
    if (unix_socket) {
      place.path = dir.path() / "pcsx2.sock";
      place.seen = hx::pine::Seen::socket;  // until the case takes it away
      args.insert(args.end(), {"--unix", place.path.string()});
    } else {
      place.seen = hx::pine::Seen::untested;
      args.insert(args.end(), {"--tcp", "--port", std::to_string(slot)});
    }
    hx::test::SimProcess sim(args, "tcp:" + std::to_string(control_port));
    c.arrange(sim);
    if (unix_socket && hx::pine::status_of(place.path) != fs::file_type::socket) {
      place.seen = hx::pine::Seen::missing;
    }

    const hx::pine::Probe seen = hx::pine::probe(place, 300ms);
    EXPECT_EQ(hx::pine::answer_name(seen.answer),
              hx::pine::answer_name(unix_socket ? c.unix_answer : c.tcp_answer))
        << seen.error;
    EXPECT_EQ(seen.status, c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ProbeOfAPlace,
                         ::testing::Values(Transport::Unix, Transport::Tcp), [](const auto& info) {
                           return info.param == Transport::Unix ? "Unix" : "Tcp";
                         });

}  // namespace
