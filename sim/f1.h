// File 1 (SLPM-65428) as the simulator lays it out: the engine's addresses, record layouts,
// code sites with the words the simulated engine keeps there, and the factory of its engine
// model. These tables are the simulator's own, typed from the release's memory map; they are
// never shared with the program's game map, so a wrong constant on either side shows up as a
// disagreement instead of passing unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace hx::sim {
class Game;
}

namespace hx::sim::f1 {

// Camera source block.
inline constexpr std::uint32_t kCamSrc = 0x00306338;  // eye x,y,z then target x,y,z
inline constexpr std::uint32_t kCamNear = 0x00306374;
inline constexpr std::uint32_t kCamFar = 0x00306378;
inline constexpr std::uint32_t kCamFovDeg = 0x00306380;
inline constexpr std::uint32_t kFovScale = 0x00239d48;

// Character records.
inline constexpr std::uint32_t kCharBase = 0x00476dd0;
inline constexpr std::uint32_t kCharStride = 0x10e0;
inline constexpr std::uint32_t char_base(int slot) {
  return kCharBase + static_cast<std::uint32_t>(slot) * kCharStride;
}
inline constexpr std::uint32_t kStanceOff = 0x08;
inline constexpr std::uint32_t kSubstateOff = 0x09;
inline constexpr std::uint32_t kPosOff = 0x38;
inline constexpr std::uint32_t kMtxOff = 0x50;
inline constexpr std::uint32_t kHeadingOff = 0x92;
inline constexpr std::uint32_t kAimAngleOff = 0xbc8;
inline constexpr std::uint32_t kEquippedOff = 0xc7c;
inline constexpr std::uint32_t kPressedOff = 0xf78;
inline constexpr std::uint32_t kReleasedOff = 0xf7c;
inline constexpr std::uint32_t kHeldOff = 0xf80;
inline constexpr std::uint32_t kPrevOff = 0xf84;
inline constexpr std::uint32_t kAiGateOff = 0xff0;
inline constexpr std::uint8_t kStanceAiming = 2;
inline constexpr std::uint8_t kSubstateAction = 0x40;

// Action bits.
inline constexpr std::uint32_t kActForward = 0x01, kActTurnLeft = 0x04, kActTurnRight = 0x08,
                               kActDash = 0x10, kActFire = 0x20, kActUse = 0x100;

inline constexpr std::uint32_t kFrames = 0x003065c4;
inline constexpr std::uint32_t kRawPad1 = 0x00292b9c;  // u16, active-low SCE
inline constexpr std::uint32_t kRawPad2 = 0x00292c1c;
inline constexpr std::uint32_t kScreenId = 0x00292db0;  // u32 menu screen id
// The simulator keeps the menus' cursors beside the screen id.
inline constexpr std::uint32_t kMenuCursor = 0x00292db4;
inline constexpr std::uint32_t kScreenTitle = 0x14, kScreenMain = 0x15, kScreenLobby = 0x01;
inline constexpr std::uint32_t kScreenPlay = 0x40, kScreenInventory = 0x41;

// Controls: control type byte, face-button table, the mapper's pad structure.
inline constexpr std::uint32_t kControlType = 0x003065bc;
inline constexpr std::uint32_t kBtnMapTable = 0x002168c0;  // 4 x (square, cross, circle) u32
inline constexpr std::uint32_t kPadStruct = 0x00306418;    // +0 source word, +0x18 sticks
// Source bits of the mapper's active-high word.
inline constexpr std::uint32_t kSrcSquare = 0x0100, kSrcCross = 0x0010, kSrcCircle = 0x0020,
                               kSrcR1 = 0x0400, kSrcL1 = 0x0800, kSrcR2 = 0x0040, kSrcL2 = 0x0080;

// Scene.
inline constexpr std::uint32_t kCutHeader = 0x003aef50;
inline constexpr std::uint32_t kCutCount = 0x003aef51;
inline constexpr std::uint32_t kCutCurrent = 0x003aef53;
inline constexpr std::uint32_t kCutForceIdx = 0x003aef55;
inline constexpr std::uint32_t kCutForceOn = 0x003aef56;
inline constexpr std::uint32_t kCutBase = 0x003aef84;
inline constexpr std::uint32_t kCutStride = 0x198;
inline constexpr std::uint32_t kCutEyeOff = 0xa0;
inline constexpr std::uint32_t kCutTargetOff = 0xb8;
inline constexpr std::uint32_t kObjCount = 0x00470902;
inline constexpr std::uint32_t kObjFlags = 0x00470930;
inline constexpr std::uint32_t kGroupMask = 0x0048ae9c;
inline constexpr std::uint32_t kEntityLight = 0x00306298;
inline constexpr std::uint32_t kEntityLightMode = 0x003062bc;
inline constexpr std::uint32_t kCullTable = 0x006d6cf0;  // 4 floats

// The room whose walls stand close around the spawn (change_room, the `room` command).
inline constexpr int kWalledRoom = 2;

// Collision: the pointer to the current room's table, the buffers the engine builds tables
// in (in turn), and the record flags of room geometry and of furniture.
inline constexpr std::uint32_t kWallPtr = 0x003938c4;
inline constexpr std::array<std::uint32_t, 4> kWallTables = {0x00a10000, 0x00a14000, 0x00a18000,
                                                             0x00a1c000};
inline constexpr std::uint32_t kShellFlags = 0x00010000, kPropFlags = 0x00010001;

// Items.
inline constexpr std::uint32_t kItemTable = 0x003967d0;
inline constexpr std::uint32_t kItemStride = 0x3c;
inline constexpr std::uint32_t item_addr(int slot) {
  return kItemTable + static_cast<std::uint32_t>(slot) * kItemStride;
}
inline constexpr std::uint32_t kItemCountOff = 0x24;  // u32
inline constexpr std::uint32_t kItemOwnerOff = 0x28;  // u16, character slot + 1
inline constexpr std::uint32_t kItemTypeOff = 0x2b;   // u8
inline constexpr std::uint32_t kItemDefs = 0x00716980;
inline constexpr std::uint32_t kDefStride = 0x18;
inline constexpr std::uint32_t kDefCapOff = 0x08;
inline constexpr std::uint32_t kItemCombineFn = 0x006375b0;

// Code sites and the engine's words at them.
inline constexpr std::array<std::uint32_t, 4> kCamFreezeSites = {0x0058eaec, 0x0058eafc, 0x0058eb0c,
                                                                 0x005a91e0};
inline constexpr std::uint32_t kDoorRoutine = 0x005a9080;  // + the word after it
inline constexpr std::uint32_t kJrRa = 0x03e00008;
inline constexpr std::array<std::uint32_t, 7> kFreeAimSites = {
    0x00556968, 0x00556980, 0x00556998, 0x005569cc, 0x005569d8, 0x005569e4, 0x005569e8};
inline constexpr std::uint32_t kVbtnHook = 0x001afd38;
inline constexpr std::uint32_t kVbtnBack = 0x001afd40;
inline constexpr std::uint32_t kReloadHook = 0x006399a4;
inline constexpr std::uint32_t kReloadBack = 0x006399ac;
// Scratch memory the game leaves unused (caves and their data go here); zero at boot.
inline constexpr std::uint32_t kScratchFrom = 0x002da000;
inline constexpr std::uint32_t kScratchTo = 0x002da160;

// The engine's words at every patch site and hook, as booted.
std::span<const std::pair<std::uint32_t, std::uint32_t>> engine_words();

// Simulator tuning of the character.
inline constexpr float kWalkPerFrame = 1.5f;  // 90 units/s
inline constexpr float kDashPerFrame = 3.0f;
inline constexpr int kTurnPerFrame = 0x180;  // heading units per frame of a tank turn
inline constexpr int kAimServoStep = 0x100;  // units per frame toward the nearest fixed angle
inline constexpr std::array<int, 3> kAimFixedAngles = {-0x1555, 0, 0x1555};
inline constexpr int kCombineFrames = 45;

std::unique_ptr<Game> make_game();

}  // namespace hx::sim::f1
