// File 1's items and reload against the console simulator: the item table and its owners, the
// reload plan, the reload cave as installed in RAM, and the request bytes (the handshake with
// the engine's cave is in the engine tests).
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "f1_sim_fixture.h"
#include "maps/file1/map.h"

namespace {

using hx::maps::f1::File1Map;

constexpr std::uint32_t kSentinel = 0x00000040;
constexpr std::uint32_t kReq = 0x002da100, kRet = 0x002da108;
constexpr std::uint32_t kHook = 0x006399a4;
constexpr std::uint32_t kHookEngineWord = 0xffbf0010;  // sd $ra, 0x10($sp)
constexpr std::uint32_t kEquipped = 0x00476dd0 + 0xc7c;

// The cave at 0x002da110, as the game map's listing gives it.
const std::vector<std::uint32_t> kReloadCave = {
    0xffbf0010, 0x3c02002d, 0x3442a100, 0xac420004, 0x90430000, 0x1060000b, 0x00000000,
    0xa0400000, 0xffa40018, 0x90450001, 0x90460002, 0x0c18dd6c, 0x00000000, 0x3c01002d,
    0x3421a108, 0xac220000, 0xdfa40018, 0xdfbf0010, 0x0818e66b, 0x00000000,
};

// A clock that keeps the waits asked of it and moves on by each at once.
class Waits final : public hx::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(duration d) override {
    waits.push_back(d);
    t_ += d;
  }
  std::vector<duration> waits;

 private:
  time_point t_{};
};

class ItemsTest : public f1test::SimTest {
 public:
  void SetUp() override {
    SimTest::SetUp();
    put_u32(kHook, kHookEngineWord);
    // A gun (type 10, holds 15) with 3 rounds, carried and in hand by character 0.
    put_item(5, 3, 1, 10);
    put_def(10, 0x00, 15, 0x120, 4);
    put_u8(kEquipped, 5);
    // Carried: plain rounds in 7, flagged rounds in 9, an empty box in 14.
    put_item(7, 30, 1, 20);
    put_item(9, 10, 1, 21);
    put_item(14, 0, 1, 22);
    put_def(20, 0x00, 0, 0, 0);
    put_def(21, 0x02, 0, 0, 0);
    put_def(22, 0x02, 0, 0, 0);
    // The partner's rounds, and rounds on the floor of some room.
    put_item(12, 50, 2, 20);
    put_item(40, 25, 0, 21);
  }
  // Item records from 0x003967d0, 0x3c bytes each.
  void put_item(int slot, std::uint32_t count, std::uint16_t owner, std::uint8_t type) {
    const std::uint32_t rec = 0x003967d0 + static_cast<std::uint32_t>(slot) * 0x3c;
    put_u32(rec + 0x24, count);
    put_u16(rec + 0x28, owner);
    put_u8(rec + 0x2b, type);
  }
  // Definitions from 0x00716980, 0x18 bytes each.
  void put_def(int type, std::uint8_t flags, std::int16_t cap, std::int16_t rule_off,
               std::int16_t rule_n) {
    const std::uint32_t rec = 0x00716980 + static_cast<std::uint32_t>(type) * 0x18;
    put_u8(rec, flags);
    put_u16(rec + 0x04, static_cast<std::uint16_t>(rule_off));
    put_u16(rec + 0x06, static_cast<std::uint16_t>(rule_n));
    put_u16(rec + 0x08, static_cast<std::uint16_t>(cap));
  }
  void set_equipped(std::uint8_t item_slot) { put_u8(kEquipped, item_slot); }
  static std::vector<int> slots(const std::vector<hx::maps::Item>& items) {
    std::vector<int> out;
    for (const auto& i : items) out.push_back(i.slot);
    return out;
  }
};

TEST_F(ItemsTest, TableScanOwnersAndDefinitions) {
  File1Map map(map_link());
  EXPECT_EQ(slots(map.items()), (std::vector<int>{5, 7, 9, 12, 14, 40}));
  const auto gun = map.item_at(5);
  ASSERT_TRUE(gun);
  EXPECT_EQ(gun->addr, 0x003967d0u + 5 * 0x3c);
  EXPECT_EQ(gun->count, 3u);
  EXPECT_EQ(gun->type, 10);
  EXPECT_FALSE(map.item_at(6).has_value());
  EXPECT_EQ(slots(map.items_of_type(20)), (std::vector<int>{7, 12}));
  EXPECT_EQ(slots(map.owned_items(0)), (std::vector<int>{5, 7, 9, 14}));
  EXPECT_EQ(slots(map.owned_items(1)), (std::vector<int>{12}));
  EXPECT_EQ(map.owned_items(0).front().owner, 1);

  const auto def = map.item_def(10);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->addr, 0x00716980u + 10 * 0x18);
  EXPECT_EQ(def->cap, 15);
  EXPECT_EQ(def->rule_off, 0x120);
  EXPECT_EQ(def->rule_n, 4);
  EXPECT_EQ(map.def_flags(21), 0x02);
  EXPECT_EQ(map.equipped_item(), 5);
  EXPECT_EQ(map.equipped_items(), (std::vector<int>{5}));
  put_u8(kEquipped, 0);
  EXPECT_FALSE(map.equipped_item().has_value());
  EXPECT_TRUE(map.equipped_items().empty());

  link().pine().close();
  EXPECT_TRUE(map.items().empty());
  EXPECT_FALSE(map.item_def(10).has_value());
  EXPECT_EQ(map.def_flags(21), 0);
  EXPECT_FALSE(map.find_reload().has_value());
}

TEST_F(ItemsTest, MagazineCountAndItsDirectWrite) {
  File1Map map(map_link());
  put_item(3, 12, 1, 10);
  EXPECT_EQ(map.magazine(), 12u);
  EXPECT_TRUE(map.set_magazine(-5));
  EXPECT_EQ(u32(0x003967d0 + 3 * 0x3c + 0x24), 0u);
  EXPECT_TRUE(map.set_magazine(8, 9));
  EXPECT_EQ(map.magazine(9), 8u);
  EXPECT_FALSE(map.set_magazine(8, 99));
  EXPECT_FALSE(map.magazine(99).has_value());
}

struct PlanCase {
  const char* name;
  std::function<void(ItemsTest&)> change;
  std::vector<int> candidates;  // empty: no plan
  friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class ReloadPlanTest : public ItemsTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(ReloadPlanTest, FindReload) {
  const auto& c = GetParam();
  c.change(*this);
  File1Map map(map_link());
  const auto plan = map.find_reload();
  if (c.candidates.empty()) {
    EXPECT_FALSE(plan.has_value());
    return;
  }
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->weapon.slot, 5);
  EXPECT_EQ(plan->cap, 15);
  EXPECT_EQ(slots(plan->candidates), c.candidates);
  EXPECT_EQ(plan->ammo.slot, c.candidates.front());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadPlanTest,
    ::testing::Values(
        // Flagged ammunition first, then table order; never the partner's, the floor's or an
        // empty box.
        PlanCase{"carried_candidates", [](ItemsTest&) {}, {9, 7}},
        PlanCase{"gun_full", [](ItemsTest& t) { t.put_item(5, 15, 1, 10); }, {}},
        PlanCase{"gun_over_full", [](ItemsTest& t) { t.put_item(5, 16, 1, 10); }, {}},
        PlanCase{"nothing_equipped", [](ItemsTest& t) { t.set_equipped(0); }, {}},
        PlanCase{"equipped_not_carried", [](ItemsTest& t) { t.set_equipped(12); }, {}},
        PlanCase{"capacity_one", [](ItemsTest& t) { t.put_def(10, 0, 1, 0, 0); }, {}},
        PlanCase{"only_empty_or_foreign_rounds",
                 [](ItemsTest& t) {
                   t.put_item(7, 0, 1, 20);
                   t.put_item(9, 0, 1, 21);
                 },
                 {}},
        PlanCase{"unflagged_in_table_order",
                 [](ItemsTest& t) {
                   t.put_def(21, 0x00, 0, 0, 0);
                   t.put_item(30, 2, 1, 23);
                 },
                 {7, 9, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemsTest, ReloadCaveGoesInAsListedAndComesOut) {
  File1Map map(map_link());
  put_u32(kReq, 0x00090501);  // a stale request from an earlier run
  ram().clear_write_log();
  ASSERT_TRUE(map.reload_patch(true));
  EXPECT_EQ(u32(kReq), 0u);
  for (std::size_t i = 0; i < kReloadCave.size(); ++i) {
    const std::uint32_t addr = 0x002da110 + 4 * i;
    EXPECT_EQ(u32(addr), kReloadCave[i]) << "cave word " << i;
    EXPECT_EQ(words_written_at(addr), (std::vector<std::uint32_t>{kSentinel, kReloadCave[i]}));
    EXPECT_LT(first_write_seq(kReq), first_write_seq(addr));
    EXPECT_LT(last_write_seq(addr), last_write_seq(kHook));
  }
  EXPECT_EQ(u32(kHook), 0x080b6844u);
  EXPECT_TRUE(map.reload_patch_ready());
  const auto text = read_text(dir() / "hx_code_orig_f1_reload.json");
  EXPECT_NE(text.find("\"0x006399a4\": \"1000bfff\""), std::string::npos) << text;

  ram().clear_write_log();
  ASSERT_TRUE(map.reload_patch(false));
  for (std::size_t i = 0; i < kReloadCave.size(); ++i) {
    const std::uint32_t addr = 0x002da110 + 4 * i;
    EXPECT_EQ(u32(addr), 0u) << "cave word " << i;
    if (kReloadCave[i] == 0) {
      // A zero word of the cave already reads as the empty cave: it is not written again.
      EXPECT_TRUE(words_written_at(addr).empty()) << "cave word " << i;
      continue;
    }
    EXPECT_LT(last_write_seq(kHook), first_write_seq(addr)) << "cave word " << i;
  }
  EXPECT_EQ(u32(kHook), kHookEngineWord);
  EXPECT_EQ(words_written_at(kHook), (std::vector<std::uint32_t>{kSentinel, kHookEngineWord}));
  // Not ready once unwanted, whatever RAM says.
  put_u32(kHook, 0x080b6844);
  EXPECT_FALSE(map.reload_patch_ready());
}

TEST_F(ItemsTest, RequestBytesAndAnUnansweredRequest) {
  Waits clock;
  File1Map map(map_link(nullptr, &clock));
  ram().clear_write_log();
  EXPECT_FALSE(map.request_reload(300, 2).has_value());
  // Twelve waits of 0.05 s, all on the clock the map was given.
  EXPECT_EQ(clock.waits, std::vector<hx::Clock::duration>(12, std::chrono::milliseconds(50)));
  EXPECT_EQ(ram().read(kReq, 3), (std::vector<std::uint8_t>{1, 0x2C, 2}));
  EXPECT_EQ(u32(kRet), 0xFFFFFFFFu);
  // The result is preset before the flag goes up.
  EXPECT_LT(last_write_seq(kRet), first_write_seq(kReq));
}

using ReloadTest = ItemsTest;

TEST_F(ReloadTest, WithoutTheCaveNothingIsTouched) {
  File1Map map(map_link());
  ram().clear_write_log();
  EXPECT_FALSE(map.do_reload().has_value());
  EXPECT_TRUE(ram().write_log().empty());
}

}  // namespace
