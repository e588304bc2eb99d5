// The code patcher driving a real PINE client against the console simulator: what reaches EE
// RAM over the wire, in which order, and how a killed run and a save-state load are survived.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patch/patcher.h"
#include "pine/client.h"
#include "scratch_dir.h"
#include "sim/sim.h"
#include "sim_transport.h"

using namespace std::chrono_literals;

namespace {

namespace stdfs = std::filesystem;
using namespace hx::patch;
using hx::pine::Pine;
using hx::pine::Transport;

// Two stores that get a nop, and a hook that jumps into a three-word cave in zeroed memory.
constexpr std::uint32_t kNopA = 0x00201000;
constexpr std::uint32_t kNopB = 0x00201010;
constexpr std::uint32_t kCave = 0x000f0000;
constexpr std::uint32_t kJump = 0x00202000;
const std::vector<std::uint32_t> kNops = {kNopA, kNopB};
const CodePatches kPatches = {
    {kCave, word_of(0x3c020001)},      // lui $v0, 1
    {kCave + 4, word_of(0x03e00008)},  // jr $ra
    {kCave + 8, word_of(0x24420010)},  // addiu $v0, $v0, 0x10 (delay slot)
    {kJump, word_of(0x0803c000)},      // j 0x000f0000
};
const std::vector<std::uint32_t> kSites = {kNopA, kNopB, kCave, kCave + 4, kCave + 8, kJump};
// The engine's code at the sites outside the cave; none of it is one of our words.
const Originals kEngine = {
    {kNopA, word_of(0x0c04a2b0)},  // jal
    {kNopB, word_of(0xe4800010)},  // swc1 $f0, 0x10($a0)
    {kJump, word_of(0x27bdffd0)},  // addiu $sp, $sp, -0x30
};
// What a first run on a clean game knows: the engine's words and the seeded empty cave.
const Originals kAllOriginals = {
    {kNopA, kEngine.at(kNopA)}, {kNopB, kEngine.at(kNopB)}, {kCave, NOP},
    {kCave + 4, NOP},           {kCave + 8, NOP},           {kJump, kEngine.at(kJump)},
};

struct Write {
  std::uint32_t addr;
  Word word;
  bool operator==(const Write&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{0x%08x: %02x%02x%02x%02x}", static_cast<unsigned>(w.addr),
                w.word[0], w.word[1], w.word[2], w.word[3]);
  return os << buf;
}

// The writes a full apply(true) sends: sentinels then nops, sentinels then replacement words.
std::vector<Write> patch_writes() {
  std::vector<Write> out;
  for (auto a : kNops) out.push_back({a, SMC_SENTINEL});
  for (auto a : kNops) out.push_back({a, NOP});
  for (const auto& [a, _] : kPatches) out.push_back({a, SMC_SENTINEL});
  for (const auto& [a, w] : kPatches) out.push_back({a, w});
  return out;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PatchOverSim : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Unix && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets here";
    }
    file_ = dir_ / "hx_code_orig_test.json";
    server_ = hx::test::start_sim(GetParam(), hx::sim::release_info("file1"));
    for (const auto& [addr, w] : kEngine) console().write(addr, w);
    clean_ = console().snapshot();
    connect();
  }
  void TearDown() override {
    patcher_.reset();
    pine_.reset();
    server_.reset();
  }

  // A fresh client, as a new run of the program makes.
  void connect() {
    pine_ = std::make_unique<Pine>();
    hx::test::point_at(*pine_, *server_, GetParam());
    pine_->set_timeout(2s);
    pine_->connect();
  }

  // The patcher as a game map builds it: the client is looked up on each use, and the cave,
  // which is zeroed memory and so reads as our nop, is seeded with its known empty words.
  CodePatcher& make_patcher() {
    patcher_ = std::make_unique<CodePatcher>(file_, kNops, kPatches,
                                             [this]() -> hx::Memory& { return *pine_; });
    for (std::uint32_t a = kCave; a < kCave + 12; a += 4) patcher_->originals().try_emplace(a, NOP);
    return *patcher_;
  }

  // The process dies while patched: no apply(false), the connection just goes away.
  void kill_run() {
    patcher_.reset();
    pine_->close();
    pine_.reset();
  }

  hx::sim::Console& console() { return server_->console(); }
  Word word_at(std::uint32_t addr) {
    auto b = console().read(addr, 4);
    return {b[0], b[1], b[2], b[3]};
  }
  std::vector<Write> writes() {
    std::vector<Write> out;
    for (const auto& r : console().write_log()) {
      EXPECT_EQ(r.data.size(), 4u) << std::hex << r.addr;
      if (r.data.size() == 4)
        out.push_back({r.addr, Word{r.data[0], r.data[1], r.data[2], r.data[3]}});
    }
    return out;
  }
  void expect_patched() {
    for (auto a : kNops) EXPECT_EQ(word_at(a), NOP) << std::hex << a;
    for (const auto& [a, w] : kPatches) EXPECT_EQ(word_at(a), w) << std::hex << a;
  }

  hx::test::ScratchDir scratch_{"hx-patch-sim-"};
  const stdfs::path dir_ = scratch_.path();
  stdfs::path file_;
  std::unique_ptr<hx::sim::Server> server_;
  hx::sim::SaveState clean_;
  std::unique_ptr<Pine> pine_;
  std::unique_ptr<CodePatcher> patcher_;
};

TEST_P(PatchOverSim, FirstRunRecordsPatchesInOrderAndRestoresExactly) {
  CodePatcher& p = make_patcher();
  console().clear_write_log();
  p.apply(true);

  EXPECT_EQ(p.originals(), kAllOriginals);
  EXPECT_EQ(slurp(file_), originals_to_json(kAllOriginals));
  EXPECT_FALSE(stdfs::exists(dir_ / "hx_code_orig_test.json.tmp"));
  auto st = p.code_restore_status();
  EXPECT_EQ(st.restorable, kSites);
  EXPECT_TRUE(st.missing.empty());
  expect_patched();
  // Every word is its own PINE transaction: the recompiler sees each write separately.
  const auto log = console().write_log();
  std::set<std::uint64_t> messages;
  for (const auto& r : log) messages.insert(r.message);
  EXPECT_EQ(messages.size(), log.size());
  EXPECT_EQ(writes(), patch_writes());

  console().clear_write_log();
  p.apply(false);
  // Each site gets the sentinel and then its engine word; the jump into the cave comes out
  // before the cave is emptied.
  EXPECT_EQ(writes(), (std::vector<Write>{{kNopA, SMC_SENTINEL},
                                          {kNopA, kEngine.at(kNopA)},
                                          {kNopB, SMC_SENTINEL},
                                          {kNopB, kEngine.at(kNopB)},
                                          {kJump, SMC_SENTINEL},
                                          {kJump, kEngine.at(kJump)},
                                          {kCave + 8, SMC_SENTINEL},
                                          {kCave + 8, NOP},
                                          {kCave + 4, SMC_SENTINEL},
                                          {kCave + 4, NOP},
                                          {kCave, SMC_SENTINEL},
                                          {kCave, NOP}}));
  EXPECT_TRUE(console().snapshot() == clean_) << "RAM differs from before the first apply";
}

TEST_P(PatchOverSim, StopWritesOnlyTheSitesThatDoNotHoldTheEnginesWord) {
  CodePatcher& first = make_patcher();
  first.apply(true);
  first.apply(false);
  ASSERT_TRUE(stdfs::exists(file_));
  const Word jump = kPatches.back().second;
  struct Case {
    const char* name;
    std::vector<Write> left;  // what an earlier run left in RAM
    std::vector<Write> want;  // what the stop writes
  };
  const Case cases[] = {
      {"nothing patched", {}, {}},
      {"one nop left", {{kNopB, NOP}}, {{kNopB, SMC_SENTINEL}, {kNopB, kEngine.at(kNopB)}}},
      {"a sentinel left mid-write",
       {{kJump, SMC_SENTINEL}},
       {{kJump, SMC_SENTINEL}, {kJump, kEngine.at(kJump)}}},
      {"the jump and one cave word",
       {{kCave + 4, kPatches[1].second}, {kJump, jump}},
       {{kJump, SMC_SENTINEL},
        {kJump, kEngine.at(kJump)},
        {kCave + 4, SMC_SENTINEL},
        {kCave + 4, NOP}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console().restore(clean_);
    for (const auto& w : c.left) console().write(w.addr, w.word);
    kill_run();
    connect();
    CodePatcher& p = make_patcher();  // a new run, its originals file present
    console().clear_write_log();
    console().reset_counters();
    p.apply(false);
    EXPECT_EQ(writes(), c.want);
    // The sites are read in one message before anything is written.
    EXPECT_EQ(console().counters().messages, 1u + c.want.size());
    EXPECT_TRUE(console().snapshot() == clean_) << "RAM differs from the engine's";
  }
}

TEST_P(PatchOverSim, KilledRunWithTheFileKeptRestoresEverything) {
  make_patcher().apply(true);
  kill_run();
  const std::string file_before = slurp(file_);

  connect();
  CodePatcher& p = make_patcher();
  EXPECT_EQ(p.originals(), kAllOriginals);
  console().reset_counters();
  p.apply(true);
  // Every word is known, so RAM (holding our patches) is not even read.
  EXPECT_EQ(console().counters().bytes_read, 0u);
  EXPECT_EQ(p.originals(), kAllOriginals);
  EXPECT_EQ(slurp(file_), file_before);
  EXPECT_EQ(p.code_restore_status().restorable, kSites);
  expect_patched();

  p.apply(false);
  EXPECT_TRUE(console().snapshot() == clean_) << "RAM differs from before the first run";
}

TEST_P(PatchOverSim, KilledRunWithTheFileLostWaitsForASaveStateLoad) {
  make_patcher().apply(true);
  kill_run();
  stdfs::remove(file_);

  connect();
  CodePatcher& p = make_patcher();
  p.apply(true);
  // RAM holds only our words at the engine sites: nothing is taken for the engine's code.
  for (const auto& [a, _] : kEngine) EXPECT_FALSE(p.originals().contains(a)) << std::hex << a;
  EXPECT_FALSE(stdfs::exists(file_));
  auto st = p.code_restore_status();
  EXPECT_EQ(st.missing, (std::vector<std::uint32_t>{kNopA, kNopB, kJump}));
  EXPECT_EQ(st.restorable, (std::vector<std::uint32_t>{kCave, kCave + 4, kCave + 8}));

  console().clear_write_log();
  EXPECT_NO_THROW(p.apply(false));
  for (const auto& w : writes()) EXPECT_FALSE(kEngine.contains(w.addr)) << w;
  for (auto a : kNops) EXPECT_EQ(word_at(a), NOP) << std::hex << a;
  EXPECT_EQ(word_at(kJump), kPatches.back().second);

  console().restore(clean_);  // a save-state load brings the engine's code back
  p.apply(true);
  EXPECT_EQ(p.originals(), kAllOriginals);
  EXPECT_EQ(p.code_restore_status().restorable, kSites);
  EXPECT_EQ(originals_from_json(slurp(file_)), kAllOriginals);
  expect_patched();
  p.apply(false);
  EXPECT_TRUE(console().snapshot() == clean_) << "RAM differs from the save state";
}

TEST_P(PatchOverSim, SiteHoldingTheSentinelCountsAsOurs) {
  // A run died between the sentinel and the wanted word at one site.
  for (std::uint32_t site : {kNopB, kJump}) {
    SCOPED_TRACE(::testing::Message() << std::hex << site);
    console().restore(clean_);
    console().write(site, SMC_SENTINEL);
    stdfs::remove(file_);
    CodePatcher& p = make_patcher();
    p.apply(true);
    EXPECT_FALSE(p.originals().contains(site));
    EXPECT_EQ(p.code_restore_status().missing, std::vector<std::uint32_t>{site});
    EXPECT_FALSE(originals_from_json(slurp(file_)).contains(site));
    for (const auto& [a, w] : kEngine) {
      if (a != site) {
        EXPECT_EQ(p.originals().at(a), w) << std::hex << a;
      }
    }
    expect_patched();
    p.apply(false);
    EXPECT_EQ(word_at(site), site == kJump ? kPatches.back().second : NOP);
  }
}

TEST_P(PatchOverSim, RestoreWithFailingSitesWritesTheOthers) {
  struct Case {
    std::set<std::uint32_t> failing;  // sites whose engine-word write gets an error reply
    const char* message;
  };
  const Case cases[] = {
      {{kNopB}, "could not restore 0x00201010"},
      {{kJump}, "could not restore 0x00202000"},
      {{kNopA, kCave + 4, kJump}, "could not restore 0x00201000, 0x000f0004, 0x00202000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    console().restore(clean_);
    stdfs::remove(file_);
    CodePatcher& p = make_patcher();
    p.apply(true);

    // Once a failing site's sentinel went in, the next message (its engine word) fails.
    server_->set_message_hook([&](const hx::sim::MessageEvent& ev) {
      const auto& r = ev.request;
      if (r.size() != 9 || r[0] != hx::sim::kWrite32) return;
      const std::uint32_t addr =
          r[1] | r[2] << 8 | r[3] << 16 | static_cast<std::uint32_t>(r[4]) << 24;
      if (c.failing.contains(addr) && Word{r[5], r[6], r[7], r[8]} == SMC_SENTINEL) {
        server_->set_fault(hx::sim::Fault::error_result, 1);
      }
    });
    try {
      p.apply(false);
      ADD_FAILURE() << "no RestoreIncomplete";
    } catch (const RestoreIncomplete& e) {
      EXPECT_STREQ(e.what(), c.message);
      // Reported in site order whatever order the writes went in.
      std::vector<std::uint32_t> want;
      for (auto a : kSites) {
        if (c.failing.contains(a)) want.push_back(a);
      }
      EXPECT_EQ(e.addrs, want);
      for (const auto& [addr, err] : e.failures) {
        EXPECT_EQ(err, "PINE returned error code 0xFF") << std::hex << addr;
      }
    }
    server_->set_message_hook(nullptr);
    EXPECT_TRUE(pine_->connected());
    for (const auto& [a, w] : kAllOriginals) {
      EXPECT_EQ(word_at(a), c.failing.contains(a) ? SMC_SENTINEL : w) << std::hex << a;
    }

    // The user can try again once the link behaves.
    EXPECT_NO_THROW(p.apply(false));
    EXPECT_TRUE(console().snapshot() == clean_) << "RAM differs after the retry";
  }
}

TEST_P(PatchOverSim, EnsureAppliedNeverWritesAfterApplyFalse) {
  CodePatcher& p = make_patcher();
  p.apply(true);
  p.apply(false);
  console().clear_write_log();
  console().reset_counters();
  for (int i = 0; i < 90; ++i) EXPECT_FALSE(p.ensure_applied()) << i;
  EXPECT_TRUE(console().write_log().empty());
  EXPECT_EQ(console().counters().messages, 0u);
  EXPECT_TRUE(console().snapshot() == clean_) << "RAM holds patches again";
}

TEST_P(PatchOverSim, EnsureAppliedReappliesOnTheThirtiethCallAfterASaveStateLoad) {
  CodePatcher& p = make_patcher();
  p.apply(true);
  const std::string file_before = slurp(file_);
  console().restore(clean_);
  console().clear_write_log();
  console().reset_counters();

  for (int i = 1; i < 30; ++i) EXPECT_FALSE(p.ensure_applied()) << i;
  EXPECT_EQ(console().counters().messages, 0u);
  EXPECT_TRUE(p.ensure_applied());
  EXPECT_EQ(writes(), patch_writes());
  expect_patched();
  EXPECT_EQ(slurp(file_), file_before);

  // With the patch in place a period costs one 4-byte read and no write.
  console().clear_write_log();
  console().reset_counters();
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(p.ensure_applied()) << i;
  EXPECT_EQ(console().counters().messages, 1u);
  EXPECT_EQ(console().counters().bytes_read, 4u);
  EXPECT_TRUE(console().write_log().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, PatchOverSim,
                         ::testing::Values(Transport::Unix, Transport::Tcp), [](const auto& info) {
                           return info.param == Transport::Unix ? "Unix" : "Tcp";
                         });

}  // namespace
