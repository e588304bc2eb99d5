#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/patcher.h"
#include "scratch_dir.h"

namespace {

namespace stdfs = std::filesystem;
using namespace hx::patch;

// A few MiB of EE RAM with a write log and per-address failure switches; enough for the
// patcher's own logic. The simulator-backed tests below cover the real wire.
class FakeRam : public hx::Memory {
 public:
  struct Write {
    std::uint32_t addr;
    Word word;
    bool operator==(const Write&) const = default;
  };

  FakeRam() : bytes_(4u << 20) {}

  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) override {
    ++reads;
    if (fail_reads) throw std::runtime_error("read refused");
    check(addr, size);
    return {bytes_.begin() + addr, bytes_.begin() + addr + size};
  }

  void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) override {
    if (fail_writes.contains(addr)) throw std::runtime_error("write refused");
    check(addr, data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + addr);
    if (data.size() == 4) log.push_back({addr, Word{data[0], data[1], data[2], data[3]}});
  }

  Word word(std::uint32_t addr) const {
    return {bytes_[addr], bytes_[addr + 1], bytes_[addr + 2], bytes_[addr + 3]};
  }
  void set(std::uint32_t addr, Word w) { std::copy(w.begin(), w.end(), bytes_.begin() + addr); }
  std::vector<std::uint8_t> snapshot() const { return bytes_; }
  void restore(const std::vector<std::uint8_t>& s) { bytes_ = s; }

  std::vector<Write> log;
  std::set<std::uint32_t> fail_writes;
  bool fail_reads = false;
  int reads = 0;

 private:
  void check(std::uint32_t addr, std::size_t size) const {
    if (std::size_t{addr} + size > bytes_.size()) throw std::out_of_range("outside fake RAM");
  }
  std::vector<std::uint8_t> bytes_;
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two NOP sites and one early return, over engine code that is none of our words.
constexpr std::uint32_t kNopA = 0x00201000;
constexpr std::uint32_t kNopB = 0x00201010;
constexpr std::uint32_t kRet = 0x00202000;
constexpr Word kJrRa = word_of(0x03e00008);
const Originals kEngine = {
    {kNopA, word_of(0x0c04a2b0)},  // jal
    {kNopB, word_of(0xe4800010)},  // swc1 $f0, 0x10($a0)
    {kRet, word_of(0x27bdffd0)},   // addiu $sp, $sp, -0x30
};

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "hx_code_orig_test.json";
    for (const auto& [addr, w] : kEngine) ram_.set(addr, w);
  }

  CodePatcher make() { return CodePatcher(file_, {kNopA, kNopB}, {{kRet, kJrRa}}, &ram_); }

  void expect_engine_code() {
    for (const auto& [addr, w] : kEngine) EXPECT_EQ(ram_.word(addr), w) << std::hex << addr;
  }
  void expect_patched() {
    EXPECT_EQ(ram_.word(kNopA), NOP);
    EXPECT_EQ(ram_.word(kNopB), NOP);
    EXPECT_EQ(ram_.word(kRet), kJrRa);
  }

  hx::test::ScratchDir scratch_{"hx-patch-test-"};
  const stdfs::path dir_ = scratch_.path();
  stdfs::path file_;
  FakeRam ram_;
};

using W = FakeRam::Write;

TEST(OriginalsFile, TextFormatAndRoundTrip) {
  const Originals o = {
      {0x00201000, kJrRa},
      {0x001fff00, Word{0xde, 0xad, 0xbe, 0xef}},
      {0x00000000, NOP},
  };
  const std::string text = originals_to_json(o);
  EXPECT_EQ(text,
            "{\n"
            "  \"0x00000000\": \"00000000\",\n"
            "  \"0x001fff00\": \"deadbeef\",\n"
            "  \"0x00201000\": \"0800e003\"\n"
            "}\n");
  EXPECT_EQ(originals_from_json(text), o);
  EXPECT_EQ(originals_to_json({}), "{}\n");
}

TEST(OriginalsFile, Reading) {
  const Word jr = kJrRa;
  struct Case {
    const char* name;
    std::string text;
    Originals want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"not json", "garbage", {}},
      {"truncated", "{\"0x00201000\": \"0800e003\"", {}},
      {"array", "[\"0x00201000\", \"0800e003\"]", {}},
      {"empty object", "{}", {}},
      {"upper case and no prefix",
       "{\"0X00201000\": \"0800E003\", \"201004\": \"00000000\"}",
       {{0x00201000, jr}, {0x00201004, NOP}}},
      {"bad entries skipped, good kept",
       R"({"zz": "0800e003", "0x00201004": "0800e0", "0x00201008": 5,
           "0x100000000": "0800e003", "0x0020100c": "0800e0zz", "": "00000000",
           "0x00201010": "0800e003"})",
       {{0x00201010, jr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originals_from_json(c.text), c.want) << c.name;
  }
}

TEST_F(PatchTest, MissingOrUnreadableFileLoadsEmpty) {
  EXPECT_TRUE(make().originals().empty());
  stdfs::create_directory(file_);  // a directory where the file should be
  EXPECT_TRUE(make().originals().empty());
  EXPECT_TRUE(make().load_originals().empty());
}

TEST_F(PatchTest, SitesAndDefaults) {
  CodePatcher p(file_, {kNopB, kNopA}, {{0x000f0004, kJrRa}, {kRet, kJrRa}}, &ram_);
  EXPECT_EQ(p.sites(), (std::vector<std::uint32_t>{kNopB, kNopA, 0x000f0004, kRet}));
  EXPECT_FALSE(p.wants_applied());
  EXPECT_EQ(p.nop(), NOP);
  EXPECT_EQ(p.sentinel(), SMC_SENTINEL);
  EXPECT_EQ(SMC_SENTINEL, word_of(0x40));
  EXPECT_EQ(kJrRa, (Word{0x08, 0x00, 0xe0, 0x03}));
}

TEST_F(PatchTest, FirstRunRecordsEverySiteWritesInOrderAndRestores) {
  CodePatcher p = make();
  p.apply(true);
  EXPECT_TRUE(p.wants_applied());
  expect_patched();
  EXPECT_EQ(ram_.log, (std::vector<W>{{kNopA, SMC_SENTINEL},
                                      {kNopB, SMC_SENTINEL},
                                      {kNopA, NOP},
                                      {kNopB, NOP},
                                      {kRet, SMC_SENTINEL},
                                      {kRet, kJrRa}}));
  EXPECT_EQ(p.originals(), kEngine);
  EXPECT_EQ(slurp(file_), originals_to_json(kEngine));
  EXPECT_FALSE(stdfs::exists(dir_ / "hx_code_orig_test.json.tmp"));
  auto st = p.code_restore_status();
  EXPECT_EQ(st.restorable, p.sites());
  EXPECT_TRUE(st.missing.empty());

  ram_.log.clear();
  p.apply(false);
  EXPECT_FALSE(p.wants_applied());
  expect_engine_code();
  EXPECT_EQ(ram_.log, (std::vector<W>{{kNopA, SMC_SENTINEL},
                                      {kNopA, kEngine.at(kNopA)},
                                      {kNopB, SMC_SENTINEL},
                                      {kNopB, kEngine.at(kNopB)},
                                      {kRet, SMC_SENTINEL},
                                      {kRet, kEngine.at(kRet)}}));
}

TEST_F(PatchTest, CaveWordsGoInBeforeTheJumpAndComeOutAfterIt) {
  // Cave memory is zeroed, which reads as our nop: the map seeds the cave's originals.
  const std::uint32_t cave = 0x000f0000;
  const CodePatches patches = {
      {cave, word_of(0x3c020001)}, {cave + 4, kJrRa}, {cave + 8, NOP}, {kRet, word_of(0x0803c000)}};
  CodePatcher p(file_, {}, patches, &ram_);
  for (std::uint32_t a = cave; a < cave + 12; a += 4) p.originals().try_emplace(a, NOP);
  p.apply(true);
  std::vector<W> want;
  for (const auto& [a, _] : patches) want.push_back({a, SMC_SENTINEL});
  for (const auto& [a, w] : patches) want.push_back({a, w});
  EXPECT_EQ(ram_.log, want);
  EXPECT_TRUE(p.code_restore_status().missing.empty());
  // The seeded entries reached the file with the recorded one.
  Originals stored = p.load_originals();
  EXPECT_EQ(stored.at(cave + 4), NOP);
  EXPECT_EQ(stored.at(kRet), kEngine.at(kRet));

  ram_.log.clear();
  p.apply(false);
  for (std::uint32_t a = cave; a < cave + 12; a += 4) EXPECT_EQ(ram_.word(a), NOP);
  EXPECT_EQ(ram_.word(kRet), kEngine.at(kRet));
  // The game runs on between writes: the jump comes out before the cave is emptied. The
  // cave's last word is a nop, the word the empty cave holds anyway, so it is not written.
  EXPECT_EQ(ram_.log, (std::vector<W>{{kRet, SMC_SENTINEL},
                                      {kRet, kEngine.at(kRet)},
                                      {cave + 4, SMC_SENTINEL},
                                      {cave + 4, NOP},
                                      {cave, SMC_SENTINEL},
                                      {cave, NOP}}));

  // Failures are still reported in site order.
  p.apply(true);
  ram_.fail_writes = {cave, kRet};
  try {
    p.apply(false);
    ADD_FAILURE() << "no RestoreIncomplete";
  } catch (const RestoreIncomplete& e) {
    EXPECT_STREQ(e.what(), "could not restore 0x000f0000, 0x00202000");
    EXPECT_EQ(e.addrs, (std::vector<std::uint32_t>{cave, kRet}));
  }
  EXPECT_EQ(ram_.word(cave + 4), NOP);
}

TEST_F(PatchTest, KilledWhilePatchedThenNewRun) {
  make().apply(true);  // destroyed without apply(false), patches left in RAM
  const std::string file_before = slurp(file_);

  CodePatcher p = make();
  EXPECT_EQ(p.originals(), kEngine);
  ram_.reads = 0;
  p.apply(true);
  EXPECT_EQ(ram_.reads, 0);  // every word known; RAM is not consulted
  EXPECT_EQ(p.originals(), kEngine);
  EXPECT_EQ(slurp(file_), file_before);
  EXPECT_EQ(p.code_restore_status().restorable, p.sites());
  p.apply(false);
  expect_engine_code();
}

TEST_F(PatchTest, KilledWhilePatchedWithFileDeleted) {
  const auto clean = ram_.snapshot();
  make().apply(true);
  stdfs::remove(file_);

  CodePatcher p = make();
  p.apply(true);
  EXPECT_TRUE(p.originals().empty());  // our own words are never taken for the engine's
  EXPECT_FALSE(stdfs::exists(file_));
  auto st = p.code_restore_status();
  EXPECT_TRUE(st.restorable.empty());
  EXPECT_EQ(st.missing, p.sites());

  ram_.log.clear();
  EXPECT_NO_THROW(p.apply(false));
  EXPECT_TRUE(ram_.log.empty());
  expect_patched();

  ram_.restore(clean);  // a save-state load puts the engine's code back
  p.apply(true);
  EXPECT_EQ(p.originals(), kEngine);
  EXPECT_EQ(p.code_restore_status().restorable, p.sites());
  EXPECT_EQ(originals_from_json(slurp(file_)), kEngine);
  p.apply(false);
  expect_engine_code();
}

TEST_F(PatchTest, WhatCountsAsOurs) {
  CodePatcher p = make();
  const Word engine = kEngine.at(kNopA);
  struct Case {
    std::uint32_t addr;
    Word word;
    bool ours;
  };
  const Case cases[] = {
      {kNopA, NOP, true},
      {kRet, NOP, true},
      {kNopA, SMC_SENTINEL, true},  // a run died between the two writes
      {kRet, kJrRa, true},
      {kNopA, kJrRa, false},  // a replacement word counts only at its own site
      {kNopA, engine, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.is_our_patch(c.addr, c.word), c.ours) << std::hex << c.addr;
    ram_.set(c.addr, c.word);
    p.originals().clear();
    EXPECT_EQ(p.remember_original(c.addr), !c.ours) << std::hex << c.addr;
    EXPECT_EQ(p.originals().contains(c.addr), !c.ours) << std::hex << c.addr;
  }
}

TEST_F(PatchTest, OtherNopAndSentinelWords) {
  const Word nop = word_of(0x00000021);  // addu $zero, $zero, $zero
  const Word sentinel = word_of(0x000000c0);
  CodePatcher p(file_, {kNopA}, {}, &ram_, nop, sentinel);
  EXPECT_TRUE(p.is_our_patch(kNopA, nop));
  EXPECT_TRUE(p.is_our_patch(kNopA, sentinel));
  EXPECT_FALSE(p.is_our_patch(kNopA, NOP));
  p.apply(true);
  EXPECT_EQ(ram_.log, (std::vector<W>{{kNopA, sentinel}, {kNopA, nop}}));
}

TEST_F(PatchTest, KnownOriginalIsNeverReadAgainOrOverwritten) {
  CodePatcher p = make();
  const Word seeded = word_of(0x12345678);
  p.originals()[kNopA] = seeded;
  ram_.reads = 0;
  EXPECT_TRUE(p.remember_original(kNopA));
  EXPECT_EQ(ram_.reads, 0);
  p.apply(true);
  p.apply(false);
  EXPECT_EQ(ram_.word(kNopA), seeded);
  EXPECT_EQ(p.load_originals().at(kNopA), seeded);
}

TEST_F(PatchTest, RestoreCollectsFailuresAndTriesEverySite) {
  struct Case {
    std::set<std::uint32_t> failing;
    const char* message;
  };
  const Case cases[] = {
      {{kNopB}, "could not restore 0x00201010"},
      {{kNopA, kRet}, "could not restore 0x00201000, 0x00202000"},
  };
  for (const auto& c : cases) {
    for (const auto& [addr, w] : kEngine) ram_.set(addr, w);
    stdfs::remove(file_);
    CodePatcher p = make();
    p.apply(true);
    ram_.fail_writes = c.failing;
    try {
      p.apply(false);
      ADD_FAILURE() << "no RestoreIncomplete for " << c.message;
    } catch (const RestoreIncomplete& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.addrs, (std::vector<std::uint32_t>(c.failing.begin(), c.failing.end())));
      ASSERT_EQ(e.failures.size(), c.failing.size());
      for (const auto& [addr, err] : e.failures) {
        EXPECT_TRUE(c.failing.contains(addr));
        EXPECT_EQ(err, "write refused");
      }
    }
    EXPECT_FALSE(p.wants_applied());
    for (const auto& [addr, w] : kEngine) {
      if (!c.failing.contains(addr)) {
        EXPECT_EQ(ram_.word(addr), w) << std::hex << addr;
      }
    }
    ram_.fail_writes.clear();
  }
}

TEST_F(PatchTest, RestoreThatCannotReadRamWritesNothingAndReportsEveryKnownSite) {
  CodePatcher p = make();
  p.apply(true);
  ram_.log.clear();
  ram_.fail_reads = true;
  try {
    p.apply(false);
    ADD_FAILURE() << "no RestoreIncomplete";
  } catch (const RestoreIncomplete& e) {
    EXPECT_EQ(e.addrs, p.sites());
    for (const auto& [addr, err] : e.failures) EXPECT_EQ(err, "read refused") << std::hex << addr;
  }
  EXPECT_TRUE(ram_.log.empty());
  expect_patched();
  ram_.fail_reads = false;
  p.apply(false);
  expect_engine_code();
}

TEST_F(PatchTest, PatchWriteErrorPropagatesAndLeavesLaterSites) {
  CodePatcher p = make();
  ram_.fail_writes = {kNopB};
  EXPECT_THROW(p.apply(true), std::runtime_error);
  EXPECT_EQ(ram_.word(kNopA), SMC_SENTINEL);
  EXPECT_EQ(ram_.word(kNopB), kEngine.at(kNopB));
  EXPECT_EQ(ram_.word(kRet), kEngine.at(kRet));
  // Every original was recorded before the first write.
  EXPECT_EQ(p.originals(), kEngine);
}

TEST_F(PatchTest, EnsureAppliedNeverWritesAfterApplyFalse) {
  CodePatcher p = make();
  p.apply(true);
  p.apply(false);
  ram_.log.clear();
  ram_.reads = 0;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(p.ensure_applied());
  EXPECT_TRUE(ram_.log.empty());
  EXPECT_EQ(ram_.reads, 0);
  expect_engine_code();
}

TEST_F(PatchTest, EnsureAppliedReappliesAfterSaveStateLoad) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> nops;
    int every;
  };
  const Case cases[] = {
      {"nop site first, default period", {kNopA, kNopB}, 30},
      {"code patch only", {}, 30},
      {"short period", {kNopA, kNopB}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [addr, w] : kEngine) ram_.set(addr, w);
    const auto clean = ram_.snapshot();
    CodePatcher p(file_, c.nops, {{kRet, kJrRa}}, &ram_);
    p.apply(true);
    ram_.restore(clean);
    ram_.log.clear();
    ram_.reads = 0;
    auto check = [&] { return c.every == 30 ? p.ensure_applied() : p.ensure_applied(c.every); };
    for (int i = 1; i < c.every; ++i) EXPECT_FALSE(check()) << i;
    EXPECT_EQ(ram_.reads, 0);
    EXPECT_TRUE(ram_.log.empty());
    EXPECT_TRUE(check());
    EXPECT_EQ(ram_.word(kRet), kJrRa);
    if (!c.nops.empty()) {
      EXPECT_EQ(ram_.word(kNopA), NOP);
    }

    // With the patch in place the next period costs one read and no write.
    ram_.log.clear();
    ram_.reads = 0;
    for (int i = 0; i < c.every; ++i) EXPECT_FALSE(check());
    EXPECT_EQ(ram_.reads, 1);
    EXPECT_TRUE(ram_.log.empty());
    p.apply(false);
  }
}

TEST_F(PatchTest, EnsureAppliedSwallowsErrors) {
  CodePatcher p = make();
  const auto clean = ram_.snapshot();
  p.apply(true);
  ram_.restore(clean);
  ram_.fail_reads = true;
  for (int i = 0; i < 30; ++i) EXPECT_NO_THROW(EXPECT_FALSE(p.ensure_applied()));
  ram_.fail_reads = false;
  ram_.fail_writes = {kNopA};
  for (int i = 0; i < 30; ++i) EXPECT_NO_THROW(EXPECT_FALSE(p.ensure_applied()));
  EXPECT_TRUE(p.wants_applied());
}

TEST_F(PatchTest, EmptySetTouchesNothing) {
  int resolved = 0;
  CodePatcher p(file_, {}, {}, [&]() -> hx::Memory& {
    ++resolved;
    return ram_;
  });
  p.apply(true);
  EXPECT_TRUE(p.wants_applied());
  EXPECT_FALSE(p.ensure_applied(1));
  p.apply(false);
  EXPECT_FALSE(p.wants_applied());
  EXPECT_EQ(resolved, 0);
  EXPECT_TRUE(ram_.log.empty());
}

TEST_F(PatchTest, MemoryAndPathAreResolvedOnEachUse) {
  FakeRam other;
  for (const auto& [addr, w] : kEngine) other.set(addr, w);
  hx::Memory* current = &ram_;
  stdfs::path path = file_;
  CodePatcher p([&] { return path; }, {kNopA, kNopB}, {{kRet, kJrRa}},
                [&]() -> hx::Memory& { return *current; });
  current = &other;  // a reconnect replaced the client
  path = dir_ / "elsewhere.json";
  p.apply(true);
  EXPECT_TRUE(ram_.log.empty());
  EXPECT_EQ(other.word(kRet), kJrRa);
  EXPECT_FALSE(stdfs::exists(file_));
  EXPECT_EQ(originals_from_json(slurp(path)), kEngine);
}

TEST_F(PatchTest, FailedSaveIsSilentAndKeepsTheOldFile) {
  {
    CodePatcher p(dir_ / "missing" / "orig.json", {kNopA, kNopB}, {{kRet, kJrRa}}, &ram_);
    EXPECT_NO_THROW(p.apply(true));
    expect_patched();
    EXPECT_EQ(p.originals(), kEngine);
    EXPECT_NO_THROW(p.apply(false));
    expect_engine_code();
  }
  // A directory squatting on the temporary name makes the write fail before the rename.
  CodePatcher p = make();
  p.originals()[kNopA] = kEngine.at(kNopA);
  p.save_originals();
  const std::string before = slurp(file_);
  stdfs::create_directory(dir_ / "hx_code_orig_test.json.tmp");
  EXPECT_NO_THROW(p.apply(true));
  EXPECT_EQ(slurp(file_), before);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "hx_code_orig_test.json.tmp"));
}

}  // namespace
