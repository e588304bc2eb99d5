// File 1's simulated engine, observed and driven the way a program does it: over PINE, with
// frames stepped by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sim/console.h"
#include "sim/f1.h"
#include "sim/sim.h"
#include "sim_caves.h"
#include "sim_test_pine.h"

namespace {

using namespace hx::sim;
using namespace hx::sim::f1;
using hx::sim::testing::PineLink;

// The program's code caves as the release's memory map gives them.
const std::vector<std::uint32_t> kVbtnCave = {
    0x8ccc0000, 0x3c01002d, 0x3421a004, 0x8c210000, 0x01816024, 0x3c01002d, 0x3421a000,
    0x8c210000, 0x01816025, 0x3c01002d, 0x3421a008, 0x8c210000, 0x1020000a, 0x00000000,
    0x2401c000, 0xa4c00018, 0xa4c1001a, 0xa4c0001c, 0xa4c0001e, 0xa4c00020, 0xa4c10022,
    0xa4c00024, 0xa4c00026, 0x0806bf50, 0x00000000};
constexpr std::uint32_t kVbtnCaveAt = 0x002da010;
// The word is a MIPS jump: its low 26 bits, 0x0b6804, times 4 give 0x002da010, which is
// kVbtnCaveAt. If the cave moves, this word has to change with it.
constexpr std::uint32_t kVbtnHookWord = 0x080b6804;
// The mask words sit just below the cave. Its 25 words end at 0x002da074, short of the reload
// words that start at 0x002da100, so both caves can be installed together.
constexpr std::uint32_t kPressMask = 0x002da000, kKeepMask = 0x002da004, kSilence = 0x002da008;

const std::vector<std::uint32_t>& kReloadCave = hx::sim::testing::kFile1ReloadCave.words;
constexpr std::uint32_t kReloadCaveAt = 0x002da110;
// Built like the first hook word: 0x0b6844 times 4 is 0x002da110, the address in kReloadCaveAt.
constexpr std::uint32_t kReloadHookWord = 0x080b6844;
// The request is read as three bytes from kReloadReq: a flag, the weapon item and the ammunition
// item. The flag goes back to 0 when the request is taken, and the result lands in kReloadRet.
constexpr std::uint32_t kReloadReq = 0x002da100, kReloadFp = 0x002da104, kReloadRet = 0x002da108;

// The PINE server and the simulator share one console, so a write through pine_ is seen by the
// next stepped frame and by direct reads from console_. Frames run when a test calls step, which
// makes exact frame counts safe to assert.
class SimFile1 : public ::testing::Test {
 protected:
  SimFile1()
      : console_(std::make_shared<Console>()),
        server_(Options::tcp(0), console_),
        sim_(console_, "file1"),
        pine_(server_) {}

  // Writes the cave first and the hook last. Once the hook word is in place the engine jumps to
  // the cave, and a jump into a cave that is not there hangs the console.
  void install(const std::vector<std::uint32_t>& cave, std::uint32_t at, std::uint32_t hook,
               std::uint32_t hook_word) {
    for (std::size_t i = 0; i < cave.size(); ++i) {
      pine_.patch(at + 4 * static_cast<std::uint32_t>(i), cave[i]);
    }
    pine_.patch(hook, hook_word);
  }
  // The masks are set before the hook goes in, so the first frame through the cave already finds
  // them. They are data and use plain writes, which the patch audit does not count.
  void install_vbtn(std::uint32_t press, std::uint32_t keep, std::uint32_t silence) {
    pine_.write32(kPressMask, press);
    pine_.write32(kKeepMask, keep);
    pine_.write32(kSilence, silence);
    install(kVbtnCave, kVbtnCaveAt, kVbtnHook, kVbtnHookWord);
  }
  // Reads the k-th float of the camera block, 4 bytes apart, straight from console memory;
  // camera(4) is at kCamSrc + 16.
  float camera(int k) { return console_->read_float(kCamSrc + 4 * static_cast<std::uint32_t>(k)); }
  std::uint32_t held() { return console_->read_u32(char_base(0) + kHeldOff); }
  // The heading is a signed 16-bit angle stored low byte first, with 65536 units to a full turn.
  // Bytes 0x00, 0xc0 give 0xc000, which is -16384, or -90 degrees.
  std::int16_t heading() {
    const auto b = console_->read(char_base(0) + kHeadingOff, 2);
    return static_cast<std::int16_t>(b[0] | b[1] << 8);
  }
  std::uint8_t byte(std::uint32_t a) { return console_->read(a, 1)[0]; }

  // Declared first because the server and the simulator are constructed from it; pine_ comes last
  // because it needs the server.
  std::shared_ptr<Console> console_;
  Server server_;
  Simulator sim_;
  PineLink pine_;
};

TEST_F(SimFile1, BootsIntoALiveLevelWithTheEngineCodeInPlace) {
  const GameInfo info = console_->info();
  EXPECT_EQ(info.serial, "SLPM-65428");
  EXPECT_EQ(info.status, kStatusRunning);
  for (const auto& [addr, word] : engine_words()) {
    EXPECT_EQ(console_->read_u32(addr), word) << std::hex << addr;
    EXPECT_NE(word, 0u) << std::hex << addr;
  }
  // The scratch range has to start out zero, since a nonzero word would mean that a cave placed
  // there overwrites something.
  for (std::uint32_t a = kScratchFrom; a < kScratchTo; a += 4) ASSERT_EQ(console_->read_u32(a), 0u);
  EXPECT_NE(console_->read_float(char_base(0) + kPosOff), 0.0f);
  EXPECT_EQ(byte(char_base(1) + kAiGateOff), 1);
  // Raw pad bits are active low, so 0xffff means that no button is down.
  EXPECT_EQ(console_->read_u32(kRawPad1) & 0xffff, 0xffffu);
  const std::uint32_t frames = console_->read_u32(kFrames);
  sim_.step(3);
  EXPECT_EQ(console_->read_u32(kFrames), frames + 3);
}

TEST_F(SimFile1, CameraHandlerRewritesTheBlockUnlessEveryFreezeSiteIsNop) {
  struct Case {
    const char* name;
    int nop_sites;  // how many of the four sites (in order) hold the NOP word
    bool engine_writes;
  };
  // The case with three sites shows that a partial freeze is no freeze: the one engine site left
  // still rewrites the block.
  const Case cases[] = {
      {"engine code", 0, true}, {"three of four", 3, true}, {"all four", 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Booting again puts the engine words back, so the NOPs of one case do not leak into the next.
    sim_.boot("file1");
    for (int i = 0; i < c.nop_sites; ++i)
      pine_.patch(kCamFreezeSites[static_cast<std::size_t>(i)], 0);
    // 7.0 is a marker. A word that still holds it after the steps was not written by the engine.
    for (int k = 0; k < 6; ++k)
      console_->write_float(kCamSrc + 4 * static_cast<std::uint32_t>(k), 7.0f);
    sim_.step(2);
    EXPECT_EQ(camera(0) != 7.0f, c.engine_writes);
    EXPECT_EQ(camera(4) != 7.0f, c.engine_writes);
  }
}

TEST_F(SimFile1, DoorTransitionWritesTheCameraUnlessItReturnsAtOnce) {
  for (bool early_return : {false, true}) {
    SCOPED_TRACE(early_return ? "jr $ra" : "engine routine");
    sim_.boot("file1");
    // With the per-frame camera handler frozen, the door routine is the one writer left that can
    // disturb the marker.
    for (std::uint32_t site : kCamFreezeSites) pine_.patch(site, 0);
    if (early_return) {
      pine_.patch(kDoorRoutine, kJrRa);
      // The word after a MIPS jump still executes in its delay slot, so it is cleared too;
      // otherwise the routine's second instruction would run on the way out.
      pine_.patch(kDoorRoutine + 4, 0);
    }
    sim_.change_room(1);
    // The marker goes in after the room change is requested and before the frame that carries it
    // out, so a changed word can only come from that frame.
    for (int k = 0; k < 6; ++k)
      console_->write_float(kCamSrc + 4 * static_cast<std::uint32_t>(k), 7.0f);
    sim_.step(1);
    EXPECT_EQ(camera(0) != 7.0f, !early_return);
  }
}

TEST_F(SimFile1, PadRefillAndAProgramWriteToTheRawWordLastingOneFrame) {
  sim_.press(sce::SCE_CIRCLE | sce::SCE_R1);
  sim_.step(1);
  // Pressed buttons clear their bits: 0xffff without 0x2000 and 0x0800 is 0xd7ff. The pad
  // structure checked below works the other way round and sets a bit for a pressed button.
  EXPECT_EQ(console_->read_u32(kRawPad1) & 0xffff, 0xffffu & ~(0x2000u | 0x0800u));
  EXPECT_EQ(console_->read_u32(kRawPad2) & 0xffff, 0xffffu & ~(0x2000u | 0x0800u));
  EXPECT_EQ(console_->read_u32(kPadStruct), kSrcCircle | kSrcR1);
  sim_.release_buttons(sce::SCE_CIRCLE | sce::SCE_R1);
  sim_.step(1);

  // Steering through the raw word: the write holds for the frame that reads it.
  const float z0 = console_->read_float(char_base(0) + kPosOff + 8);
  // Low byte first, these bytes make 0xffef, with only bit 0x0010 clear.
  pine_.write(kRawPad1, {0xef, 0xff});  // up pressed
  sim_.step(1);
  const float z1 = console_->read_float(char_base(0) + kPosOff + 8);
  EXPECT_NEAR(z1 - z0, kWalkPerFrame, 1e-3);
  // The frame reads the raw word before refilling it from the physical pad, so the injected press
  // moves her once and is gone by the next step.
  EXPECT_EQ(console_->read_u32(kRawPad1) & 0xffff, 0xffffu);  // refilled
  sim_.step(1);
  EXPECT_FLOAT_EQ(console_->read_float(char_base(0) + kPosOff + 8), z1);
}

TEST_F(SimFile1, MapperMapsFaceButtonsThroughTheControlType) {
  struct Case {
    std::uint8_t type;
    std::uint16_t button;
    std::uint32_t action;
  };
  const Case cases[] = {{0, sce::SCE_CROSS, kActFire},
                        {0, sce::SCE_CIRCLE, kActDash},
                        {1, sce::kSquare, kActFire},
                        {3, sce::SCE_CIRCLE, kActFire},
                        {5, sce::kSquare, kActFire}};  // 5 & 3 = 1
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " button " << c.button);
    sim_.boot("file1");
    pine_.write(kControlType, {c.type});
    sim_.press(c.button);
    sim_.step(1);  // the refill puts the press in the pad structure
    sim_.step(1);  // the mapper reads it
    EXPECT_EQ(held(), c.action);
    EXPECT_EQ(console_->read_u32(char_base(0) + kPressedOff), c.action);
    sim_.release_buttons(c.button);
    // A release takes the same path as a press: one frame to reach the pad structure and one more
    // for the mapper to drop the action. The third frame lets the word at kPrevOff clear as well.
    sim_.step(3);
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(console_->read_u32(char_base(0) + kPrevOff), 0u);
  }
}

TEST_F(SimFile1, VirtualButtonCaveFromPineReachesTheHeldActionBits) {
  // The press mask adds cross, and a keep mask of all ones strips nothing from the physical pad.
  install_vbtn(kSrcCross, 0xffffffff, 0);
  sim_.step(1);
  EXPECT_EQ(held(), kActFire) << "a press through the cave";
  EXPECT_TRUE(sim_.crashes().empty());

  // Strip square (use) while the player holds it, and press and strip circle (press wins).
  pine_.write32(kPressMask, kSrcCircle);
  pine_.write32(kKeepMask, ~(kSrcSquare | kSrcCircle));
  sim_.press(sce::kSquare);
  // Square needs one frame to reach the pad structure and a second to pass through the mapper,
  // where the cave strips it.
  sim_.step(2);
  EXPECT_EQ(held(), kActDash);

  // Silence: the physical stick pushed forward no longer walks her.
  pine_.write32(kPressMask, 0);
  pine_.write32(kKeepMask, 0xffffffff);
  sim_.release_buttons(sce::kSquare);
  sim_.set_sticks(0x7f, 0x00);
  sim_.step(2);
  EXPECT_EQ(held(), kActForward);
  pine_.write32(kSilence, 1);
  // One frame is enough here, because the cave reads the silence word in the same frame in which
  // the mapper uses the sticks.
  sim_.step(1);
  EXPECT_EQ(held(), 0u);

  const Simulator::PatchAudit audit = sim_.audit_patches();
  // A guarded patch is two writes, the sentinel and then the word. The 25 cave words and the hook
  // make 2 * 26 = 52.
  EXPECT_EQ(audit.writes.size(), 2 * (kVbtnCave.size() + 1));
  EXPECT_TRUE(audit.unguarded.empty());
}

TEST_F(SimFile1, HookIntoAMissingCaveHangsTheConsoleUntilAStateLoad) {
  sim_.save_state("clean");
  pine_.patch(kVbtnHook, kVbtnHookWord);  // the hook without its cave
  const std::uint32_t frames = console_->read_u32(kFrames);
  sim_.step(3);
  ASSERT_EQ(sim_.crashes().size(), 1u);
  EXPECT_EQ(sim_.crashes()[0].site, kVbtnHook);
  EXPECT_TRUE(sim_.hung());
  // The frame that crashes is still counted, but the two steps after it are not.
  EXPECT_EQ(console_->read_u32(kFrames), frames + 1) << "frames stop after the crash";

  ASSERT_TRUE(sim_.load_state("clean"));
  EXPECT_FALSE(sim_.hung());
  // Index 13 is the kVbtnHook entry, so this check depends on the order of engine_words().
  EXPECT_EQ(console_->read_u32(kVbtnHook), engine_words()[13].second);
  sim_.step(2);
  // Loading a state clears the hang but keeps the crash list. A size of 1 is the old crash, with
  // no new one from the two frames just run.
  EXPECT_EQ(sim_.crashes().size(), 1u);
}

TEST_F(SimFile1, UnguardedPatchWritesAreAudited) {
  pine_.write32(kCamFreezeSites[0], 0);  // no sentinel first
  pine_.patch(kCamFreezeSites[1], 0);
  const Simulator::PatchAudit audit = sim_.audit_patches();
  ASSERT_EQ(audit.unguarded.size(), 1u);
  EXPECT_EQ(audit.unguarded[0].addr, kCamFreezeSites[0]);
  // One bare write plus the sentinel and word of the guarded patch make three.
  EXPECT_EQ(audit.writes.size(), 3u);
}

TEST_F(SimFile1, ReloadCaveCallsTheCombineAndReturns) {
  // The request flag is cleared before the cave is hooked in, so its first run finds nothing to
  // do.
  pine_.write32(kReloadReq, 0);
  install(kReloadCave, kReloadCaveAt, kReloadHook, kReloadHookWord);
  sim_.step(1);
  EXPECT_EQ(console_->read_u32(kReloadFp), kReloadReq) << "the cave ran";
  const std::uint32_t gun = item_addr(3) + kItemCountOff, ammo = item_addr(5) + kItemCountOff;
  ASSERT_EQ(console_->read_u32(gun), 10u);

  struct Case {
    const char* name;
    std::uint8_t weapon, ammo;
    std::uint32_t result;
    std::uint32_t gun_after, ammo_after;
  };
  // The cases run in order on one boot and build on each other. The third moves one round, 10 to
  // 11 and 30 to 29, and starts the combine that makes the fourth, identical request fail with 1.
  const Case cases[] = {
      {"a herb is no ammunition", 3, 6, 1, 10, 30},
      {"the partner's rounds", 3, 7, 1, 10, 30},
      {"her own rounds", 3, 5, 0, 11, 29},
      {"again while the combine plays", 3, 5, 1, 11, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 0 nor 1, so a result left over from the case before cannot pass for a new one.
    pine_.write32(kReloadRet, 0xffffffff);
    // Flag and items go in one write, so the cave cannot see the flag set with old items behind
    // it.
    pine_.write(kReloadReq, {1, c.weapon, c.ammo});
    sim_.step(1);
    EXPECT_EQ(byte(kReloadReq), 0) << "request taken";
    EXPECT_EQ(console_->read_u32(kReloadRet), c.result);
    EXPECT_EQ(console_->read_u32(gun), c.gun_after);
    EXPECT_EQ(console_->read_u32(ammo), c.ammo_after);
  }
  EXPECT_EQ(byte(char_base(0) + kSubstateOff), kSubstateAction);
  sim_.step(kCombineFrames);
  EXPECT_EQ(byte(char_base(0) + kSubstateOff), 0);
  EXPECT_TRUE(sim_.crashes().empty());
  // The game's stack slots hold what the cave saved.
  EXPECT_EQ(console_->read_u32(Game::kStackTop - 0x100 + 0x18), char_base(0));
}

TEST_F(SimFile1, TankTurnAndTheMatrixOneFrameLate) {
  sim_.press(sce::SCE_LEFT);
  sim_.step(1);  // refill
  sim_.step(1);
  EXPECT_EQ(heading(), kTurnPerFrame);
  const float fwd_x = console_->read_float(char_base(0) + kMtxOff + 0x20);
  EXPECT_FLOAT_EQ(fwd_x, 0.0f) << "the matrix still shows the heading of the frame before";
  sim_.release_buttons(sce::SCE_LEFT);
  sim_.step(1);  // this frame's mapper still sees left: one more turn
  // No turn happens in this frame, so the matrix, which trails by one frame, catches up with the
  // final heading and the two can be compared.
  sim_.step(1);
  const double yaw = heading() * 2.0 * 3.14159265358979 / 65536.0;
  EXPECT_NEAR(console_->read_float(char_base(0) + kMtxOff + 0x20), std::sin(yaw), 1e-5);
  EXPECT_NEAR(console_->read_float(char_base(0) + kMtxOff + 0x28), std::cos(yaw), 1e-5);
}

TEST_F(SimFile1, AimServoUnlessFreeAimSitesAreNop) {
  const std::uint32_t aim = char_base(0) + kAimAngleOff;
  sim_.press(sce::SCE_R1);
  sim_.step(2);
  EXPECT_EQ(byte(char_base(0) + kStanceOff), kStanceAiming);
  pine_.write(aim, {0x00, 0x10});  // 0x1000 units, about 22.5 degrees
  sim_.step(1);
  // The servo moves the angle by 0x100 in the one frame, from 0x1000 to 0x1100. With it still
  // running, the five frames further down would carry the written angle away.
  EXPECT_EQ(console_->read_u32(aim) & 0xffff, 0x1100u) << "eased toward the upper fixed angle";
  for (std::uint32_t site : kFreeAimSites) pine_.patch(site, 0);
  pine_.write(aim, {0x00, 0x10});
  sim_.step(5);
  EXPECT_EQ(console_->read_u32(aim) & 0xffff, 0x1000u) << "one write holds";
}

TEST_F(SimFile1, EngineChoosesTheCutAndRewritesObjectFlags) {
  sim_.step(1);
  ASSERT_EQ(byte(kCutCount), 3);
  EXPECT_EQ(byte(kCutCurrent), 2) << "nearest authored eye to the spawn";
  // Show every object, as a program would; a cut change puts the engine's choice back.
  std::vector<std::uint8_t> all(24, 1);
  pine_.write(kObjFlags, all);
  // Moving her next to another eye forces a cut change, which is when the engine writes the object
  // flags again.
  sim_.place(-1400.0f, 0.0f, -1400.0f);
  sim_.step(1);
  EXPECT_EQ(byte(kCutCurrent), 0);
  const auto flags = console_->read(kObjFlags, 24);
  // Bit i of 0x00ffff0f is the expected visibility of object i: bits 4 to 7 are clear, so those
  // four are hidden again and the other twenty stay shown. Only the low bit of a flag is compared.
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(flags[static_cast<std::size_t>(i)] & 1, (0x00ffff0fu >> i) & 1) << i;

  pine_.write(kCutForceIdx, {1, 1});  // index 1, forced on
  sim_.step(1);
  EXPECT_EQ(byte(kCutCurrent), 1);
  // Only the switch is cleared. The index still holds 1, yet the engine goes back to its own
  // choice.
  pine_.write(kCutForceOn, {0});
  sim_.step(1);
  EXPECT_EQ(byte(kCutCurrent), 0);
}

TEST_F(SimFile1, TitleMenusFollowRawPadPresses) {
  sim_.go_to_menu();
  EXPECT_EQ(console_->read_u32(kScreenId), kScreenTitle);
  EXPECT_EQ(console_->read_float(char_base(0) + kPosOff), 0.0f);
  // Each press: written to both raw words, seen by one frame, then idle frames.
  auto press = [&](std::uint16_t bit) {
    // Inverted because raw bits are active low: circle, 0x2000, becomes 0xdfff and is written as
    // 0xff, 0xdf.
    const auto word = static_cast<std::uint16_t>(~bit);
    pine_.write(kRawPad1, {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)});
    pine_.write(kRawPad2, {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)});
    // The first frame sees the press and refills the raw words as released. The idle frames after
    // it let the next press count as a new edge, even when it is the same button again.
    sim_.step(3);
  };
  // Direction presses move within a menu and leave the screen id as it was, while circle goes on
  // to the next screen.
  const std::pair<std::uint16_t, std::uint32_t> script[] = {
      {sce::kStart, kScreenMain}, {sce::SCE_UP, kScreenMain}, {sce::kDown, kScreenMain},
      {sce::SCE_CIRCLE, 0x03},    {sce::SCE_CIRCLE, 0x04},    {sce::SCE_RIGHT, 0x04},
      {sce::SCE_CIRCLE, 0x06},    {sce::SCE_CIRCLE, 0x07},    {sce::SCE_CIRCLE, kScreenLobby},
  };
  for (const auto& [bit, screen] : script) {
    press(bit);
    EXPECT_EQ(console_->read_u32(kScreenId), screen) << "after " << bit;
  }
  // A held button makes one edge only.
  sim_.go_to_menu();
  // Unlike a raw write, this press survives the refill and stays down for all five frames.
  sim_.press(sce::kStart);
  sim_.step(5);
  EXPECT_EQ(console_->read_u32(kScreenId), kScreenMain);
}

TEST_F(SimFile1, StateLoadOverPineRestoresTheEngineWords) {
  // Saved before any patch, so the slot holds the untouched engine words and an empty cave area.
  pine_.save_state(1);
  for (std::uint32_t site : kCamFreezeSites) pine_.patch(site, 0);
  install_vbtn(0, 0xffffffff, 0);
  sim_.step(1);
  pine_.load_state(1);
  for (const auto& [addr, word] : engine_words()) EXPECT_EQ(console_->read_u32(addr), word);
  // The load has to clear the cave as well as the hook, since the saved memory had zeros there.
  for (std::size_t i = 0; i < kVbtnCave.size(); ++i) {
    EXPECT_EQ(console_->read_u32(kVbtnCaveAt + 4 * static_cast<std::uint32_t>(i)), 0u);
  }
  for (int k = 0; k < 6; ++k)
    console_->write_float(kCamSrc + 4 * static_cast<std::uint32_t>(k), 7.0f);
  sim_.step(1);
  EXPECT_NE(camera(0), 7.0f) << "the engine owns the camera again";
}

}  // namespace
