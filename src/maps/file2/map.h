// File 2's game map (serial SLPM-65692): the EE addresses of its view-matrix camera, the player
// record, the controls with the pad pointer, the scene and the inventory, the engine code it
// patches, the caves it places in free RAM (two in the input processor, one for the animated
// reload) and the logic over them. A program's main builds one over its PINE link and data
// folder and hands it down; called from the driver thread, plus the pad-shadow copier's rounds
// wherever their pacer runs them. Reads that feed per-frame decisions answer neutral values on
// failure; camera, field-of-view, clip, position and heading operations let the error through.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/mips.h"
#include "base/rounds.h"
#include "maps/common.h"
#include "maps/release.h"

namespace hx::patch {
class CodePatcher;
}

namespace hx::maps::f2 {

inline constexpr std::string_view EXPECTED_GAME_ID = "SLPM-65692";

// ---- camera ------------------------------------------------------------------------------------

inline constexpr std::uint32_t CAM_SRC = 0x003134f0;  // 16 floats, the world-to-view matrix
inline constexpr std::size_t CAM_MATRIX_BYTES = 64;
inline constexpr std::uint32_t C_EYE = CAM_SRC + 0x58;
inline constexpr std::uint32_t C_LOOK = CAM_SRC + 0x64;
inline constexpr std::uint32_t C_NEAR = CAM_SRC + 0x94;
inline constexpr std::uint32_t C_FAR = CAM_SRC + 0x98;
inline constexpr std::uint32_t C_FOV_DEG = CAM_SRC + 0xa0;
inline constexpr double C_FOV_DEG_DEFAULT = 60.0;
// Defined as on File 1; File 2 has no horizontal projection-scale field.
inline constexpr double C_FOV_DEFAULT = 1.33333;
inline constexpr double CAM_EPS = 1.0;

inline constexpr std::array<std::uint32_t, 2> CAM_FREEZE_ADDRS = {0x00348b98, 0x00348ba4};
inline constexpr std::array<std::uint32_t, 12> FOV_FREEZE_ADDRS = {
    0x00348844, 0x00348948, 0x003489c8, 0x00595488, 0x0059577c, 0x00595784,
    0x005957cc, 0x00595c3c, 0x00595c40, 0x005972f8, 0x005aa858, 0x005aab40};
inline constexpr std::array<std::uint32_t, 2> NEARFAR_FREEZE_ADDRS = {0x00348830, 0x00348890};
inline constexpr std::array<std::uint32_t, 49> CAMSRC_FREEZE_ADDRS = {
    0x00348810, 0x00348820, 0x00348828, 0x00348838, 0x00348850, 0x00348868, 0x00595434,
    0x00595444, 0x00595454, 0x005954e0, 0x005954f0, 0x00595500, 0x005956d0, 0x005956e0,
    0x005956f0, 0x00595794, 0x005957a4, 0x005957b4, 0x00595828, 0x00595838, 0x00595848,
    0x00595850, 0x00595860, 0x00595878, 0x00595884, 0x00595898, 0x005958c8, 0x005958d4,
    0x005958e0, 0x00595948, 0x00595954, 0x00595964, 0x00595974, 0x00595984, 0x00595994,
    0x00595b8c, 0x00595ba0, 0x00595bb0, 0x00595cc8, 0x00595cd4, 0x00595ce4, 0x0059724c,
    0x00597254, 0x0059725c, 0x00597264, 0x0059726c, 0x00597274, 0x005aacbc, 0x005aacc8};
inline constexpr std::array<std::uint32_t, 2> OBJVIS_FREEZE_ADDRS = {0x005c3b88, 0x005c338c};

inline constexpr std::array<std::uint32_t, 8> HEADING_FREEZE_ADDRS = {
    0x00640ad8, 0x00640aec, 0x0064117c, 0x00641190, 0x006414b8, 0x006414cc, 0x00641898, 0x006418b0};
// Not in the heading set: the quick turn keeps working while the heading is frozen.
inline constexpr std::uint32_t QUICKTURN_STORE = 0x00641ec0;

inline constexpr std::string_view ORIG_FILE_CAMERA = "hx_code_orig_f2.json";
inline constexpr std::string_view ORIG_FILE_HEADING = "hx_code_orig_f2_heading.json";
inline constexpr std::string_view ORIG_FILE_FREEAIM = "hx_code_orig_f2_freeaim.json";
inline constexpr std::string_view ORIG_FILE_OBJALL = "hx_code_orig_f2_objall.json";
inline constexpr std::string_view ORIG_FILE_WALLVIS = "hx_code_orig_f2_wallvis.json";
inline constexpr std::string_view ORIG_FILE_RELOAD = "hx_code_orig_f2_reload.json";

// The camera set's NOP sites in patch order: CAM, FOV, NEARFAR, CAMSRC, OBJVIS.
std::vector<std::uint32_t> camera_nop_sites();

// ---- player ------------------------------------------------------------------------------------

inline constexpr std::uint32_t P_BASE = 0x0047bd30;
inline constexpr std::uint32_t P_MTX = P_BASE + 0x50;
inline constexpr std::uint32_t M_FWD_X = P_MTX + 0x20;
inline constexpr std::uint32_t M_FWD_Z = P_MTX + 0x28;
inline constexpr std::uint32_t P_POS = P_BASE + 0x80;
inline constexpr std::uint32_t P_HEADING = P_BASE + 0x92;
inline constexpr int HEADING_UNITS = 65536;
inline constexpr std::uint32_t ACT_MARK = P_BASE + 0x54b;
inline constexpr std::uint8_t ACT_MARK_IDLE = 0;
inline constexpr std::uint8_t ACT_MARK_WALK = 1;
inline constexpr std::uint8_t ACT_MARK_COMBINE = 28;
inline constexpr std::uint8_t ACT_MARK_AIM = 128;
inline constexpr std::array<std::uint8_t, 3> CONTROLLABLE_MARKS = {0, 1, 128};

inline constexpr std::uint32_t UI_OPEN = 0x00767110;
// The two copies of the raw SCE button word the game decodes (active-low).
inline constexpr std::array<std::uint32_t, 2> RAW_PAD = {0x002a0d5c, 0x002a0ddc};
inline constexpr std::uint16_t PAD_IDLE = 0xFFFF;
inline constexpr std::uint16_t SCE_UP = 0x0010;
inline constexpr std::uint16_t SCE_RIGHT = 0x0020;
inline constexpr std::uint16_t SCE_LEFT = 0x0080;
inline constexpr std::uint16_t SCE_CIRCLE = 0x2000;

// ---- controls ----------------------------------------------------------------------------------

inline constexpr std::uint32_t CONTROL_TYPE = 0x003137cc;
// The frame counter (u32, one step per game frame, menus included). Not in the release's
// documented map: the word is the one that follows the control type as File 1's counter does
// in the engine's globals block they share, and the driver only reads it for its timing (a
// word that does not count frames never locks the camera to it).
inline constexpr std::uint32_t FRAMES = CONTROL_TYPE + 8;
inline constexpr std::uint32_t BTN_MAP_TABLE = 0x0021c160;
inline constexpr std::uint32_t BTN_MAP_STRIDE = 12;
struct ButtonSource {
  std::string_view name;
  std::uint32_t code;  // carried with the table, not used on this release
};
inline constexpr std::array<ButtonSource, 3> BTN_MAP_SOURCES = {
    {{"square", 0x100}, {"cross", 0x10}, {"circle", 0x20}}};
inline constexpr std::array<std::string_view, 3> BTN_SOURCE_NAMES = {"square", "cross", "circle"};
inline constexpr std::array<std::string_view, 2> BTN_SAFE_TO_SUPPRESS = {"square", "circle"};

inline constexpr std::uint32_t ACT_FORWARD = 0x0001;
inline constexpr std::uint32_t ACT_DASH = 0x0010;
inline constexpr std::uint32_t ACT_FIRE = 0x0020;
inline constexpr std::uint32_t ACT_USE = 0x0100;
inline constexpr std::uint32_t ACT_AIM = 0x0400;
inline constexpr std::uint32_t ACT_AIMWALK = 0x0800;

inline constexpr std::uint32_t ACT_PRESSED = P_BASE + 0xf88;
inline constexpr std::uint32_t ACT_RELEASED = P_BASE + 0xf8c;
inline constexpr std::uint32_t ACT_HELD = P_BASE + 0xf90;
inline constexpr std::uint32_t ACT_PREV = P_BASE + 0xf94;
inline constexpr int ACTION_ROUNDS = 12;

// Virtual buttons: a scratch mask both caves OR into the held mask every frame.
inline constexpr std::uint32_t VBTN_SCRATCH = 0x001ee800;
inline constexpr std::uint32_t CAVE = 0x001ee804;
inline constexpr std::size_t CAVE_WORDS = 9;
inline constexpr std::uint32_t VBTN_HOOK = 0x006367a4;
inline constexpr std::uint32_t BACK = 0x006367a8;
inline constexpr std::uint32_t CAVE2 = 0x001ee830;
inline constexpr std::size_t CAVE2_WORDS = 9;
inline constexpr std::uint32_t VBTN_HOOK2 = 0x0063680c;
inline constexpr std::uint32_t BACK2 = 0x00636814;
inline constexpr std::uint32_t VBTN_HOOK_WORD = mips::j(CAVE);
inline constexpr std::uint32_t VBTN_HOOK2_WORD = mips::j(CAVE2);
// The game's word at VBTN_HOOK that cave 1 runs in its place, and the mask cave 2 leaves in $v0.
inline constexpr std::uint32_t VBTN_DISPLACED = mips::lw(mips::v1, 0xbbc, mips::s0);
inline constexpr std::uint16_t VBTN_HELD_TEST = 0x440;
inline constexpr std::int16_t HELD_OFF = 0xf90;

// Pad block and shadow.
inline constexpr std::uint32_t PAD_PTR = 0x00267918;
inline constexpr std::uint32_t PAD_BLOCK = 0x002a0d40;
inline constexpr std::uint32_t PAD_SHADOW = 0x001ee880;
inline constexpr std::size_t PAD_SHADOW_SIZE = 256;
inline constexpr std::array<std::uint32_t, 2> PAD_BTN_OFFS = {0x1c, 0x9c};

// Aim.
inline constexpr std::uint32_t AIM_ANGLE = P_BASE + 0xbe0;
inline constexpr std::uint32_t AIM_ZONE = P_BASE + 0xbe5;
inline constexpr std::uint32_t AUTOAIM_TARGET = P_BASE + 0xce4;
inline constexpr double AIM_ANGLE_PER_DEG = 65536.0 / 360.0;
inline constexpr int AIM_ANGLE_MAX = 8192;
inline constexpr std::uint8_t AUTOAIM_NONE = 255;
inline constexpr std::array<std::uint32_t, 7> FREEAIM_FREEZE_ADDRS = {
    0x00557d70, 0x00557d88, 0x00557da0, 0x00557dd0, 0x00557ddc, 0x00557de8, 0x00557dec};

// ---- reload (scratch memory shared with the caves above) ---------------------------------------

inline constexpr std::uint32_t RELOAD_REQ = 0x001eeb00;
inline constexpr std::uint32_t RELOAD_CAVE = 0x001eeb10;
inline constexpr std::size_t RELOAD_CAVE_WORDS = 19;
inline constexpr std::uint32_t RELOAD_HOOK = 0x00640410;
inline constexpr std::uint32_t RL_BACK = 0x00640414;
inline constexpr std::uint32_t RL_DISPLACED = mips::addiu(mips::sp, mips::sp, -0x20);
inline constexpr std::uint32_t ITEM_COMBINE_FN = 0x0063d070;
inline constexpr std::uint32_t RELOAD_HOOK_WORD = mips::j(RELOAD_CAVE);

inline constexpr std::array<ScratchRegion, 6> SCRATCH_REGIONS = {{
    {"VBTN_SCRATCH", VBTN_SCRATCH, VBTN_SCRATCH + 4},
    {"vbtn cave 1", CAVE, CAVE + 4 * CAVE_WORDS},
    {"vbtn cave 2", CAVE2, CAVE2 + 4 * CAVE2_WORDS},
    {"PAD_SHADOW", PAD_SHADOW, PAD_SHADOW + PAD_SHADOW_SIZE},
    {"reload request", RELOAD_REQ, RELOAD_REQ + 4},
    {"reload cave", RELOAD_CAVE, RELOAD_CAVE + 4 * RELOAD_CAVE_WORDS},
}};
// Fine when the regions stand apart, else the load-time refusal text for the overlap.
hx::Result<void> scratch_layout(std::span<const ScratchRegion> regions);
// Throws std::logic_error with that text.
void check_scratch_layout(std::span<const ScratchRegion> regions);

// Cave 1: held |= scratch, then the game word the hook replaced, back to hook + 4.
std::array<std::uint32_t, CAVE_WORDS> vbtn_cave();
// Cave 2: held |= scratch, leaving held AND 0x440 in $v0, back to hook + 8.
std::array<std::uint32_t, CAVE2_WORDS> vbtn_cave2();
// The reload cave: on a pending request, take it and call the game's combine with the hook's
// $a0 and the two item indices; both paths end with the displaced instruction.
std::array<std::uint32_t, RELOAD_CAVE_WORDS> reload_cave();

// ---- scene -------------------------------------------------------------------------------------

inline constexpr std::uint32_t CUT_HEADER = 0x003b31d0;
inline constexpr std::uint32_t CUT_COUNT = CUT_HEADER + 0x01;
inline constexpr std::uint32_t CUT_CURRENT = CUT_HEADER + 0x03;
inline constexpr std::uint32_t CUT_FORCE_IDX = CUT_HEADER + 0x05;
inline constexpr std::uint32_t CUT_FORCE_ON = CUT_HEADER + 0x06;
inline constexpr std::uint32_t GEOMETRY_MASK = CUT_HEADER + 0x1c;
inline constexpr std::uint32_t CUT_BASE = CUT_HEADER + 0x30;
inline constexpr std::uint32_t CUT_STRIDE = 408;
inline constexpr std::uint32_t CUT_EYE = 0xa0;
inline constexpr std::uint32_t CUT_TARGET = 0xb8;
inline constexpr std::uint32_t CUT_OBJ_MASK = 0x154;
inline constexpr std::uint32_t CUT_GROUP_MASK = 0x190;
inline constexpr int CUT_MAX = 32;
inline constexpr int CUT_TARGET_FAR = 20000;

inline constexpr std::uint32_t OBJ_COUNT = 0x00475052;
inline constexpr std::uint32_t OBJ_FLAGS = 0x00475080;
inline constexpr int OBJ_MAX = 128;
inline constexpr std::uint32_t STAGE_GROUPS = 0x00490100;
inline constexpr double MASK_AGREEMENT = 0.85;

inline constexpr std::uint32_t OBJVIS_CUT_APPLICATOR = 0x00595148;
inline constexpr std::uint32_t OBJALL_ORIG_WORD = 0xa0c308a0;  // sb $v1, 0x8a0($a2)

inline constexpr std::array<std::uint32_t, 1> WALLVIS_FREEZE_ADDRS = {0x00546ed0};
inline constexpr std::uint32_t WALL_FADE_BRANCH = 0x00546ea8;
inline constexpr std::uint32_t WALL_FADE_MOVE = 0x00546ec4;
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 2> WALL_FADE_PATCHES = {{
    {WALL_FADE_BRANCH, mips::b(WALL_FADE_BRANCH, 0x00546eb8)},
    {WALL_FADE_MOVE, mips::mov_s(0, 1)},
}};

inline constexpr int CHUNK_COUNT = 32;
inline constexpr std::uint32_t CHUNK_BASE = 0x003d2ac0;
inline constexpr std::uint32_t CHUNK_STRIDE = 0x250;
inline constexpr std::uint32_t CHUNK_DESC = 0x24;
inline constexpr std::uint32_t DESC_FLAGS = 0x01;
inline constexpr std::uint8_t DESC_FADES = 0x20;
inline constexpr std::uint32_t DESC_NEAR = 0x28;
inline constexpr std::uint32_t DESC_FAR = 0x2c;

inline constexpr std::uint32_t CULL_TABLE = 0x00718db0;
inline constexpr int CULL_KINDS = 8;

inline constexpr std::uint32_t ENTITY_LIGHT = 0x003134a8;
inline constexpr std::uint32_t ENTITY_LIGHT_MODE = 0x003134cc;
inline constexpr std::uint8_t ENTITY_LIGHT_REISSUE = 0xFF;

// ---- items -------------------------------------------------------------------------------------

inline constexpr std::uint32_t ITEM_TABLE = 0x00397b40;
inline constexpr std::uint32_t ITEM_STRIDE = 60;
inline constexpr std::uint32_t ITEM_ALIVE_OFF = 0x00;
inline constexpr std::uint32_t ITEM_TYPE_OFF = 0x06;
inline constexpr std::uint32_t ITEM_QTY_OFF = 0x24;
inline constexpr std::uint32_t ITEM_OWNER_OFF = 0x28;
inline constexpr std::uint32_t ITEM_KIND_OFF = 0x2b;
inline constexpr std::uint32_t ITEM_DEFS = 0x0075d100;
inline constexpr std::uint32_t DEF_STRIDE = 24;
inline constexpr std::uint32_t DEF_RULE_OFF = 0x04;
inline constexpr std::uint32_t DEF_RULE_N_OFF = 0x06;
inline constexpr std::uint32_t DEF_CAP_OFF = 0x08;
inline constexpr std::uint32_t COMBINE_RULES = 0x0075dd60;
inline constexpr std::uint32_t RULE_STRIDE = 6;
inline constexpr std::array<int, 4> RELOAD_CODES = {1, 2, 11, 12};
inline constexpr std::array<int, 2> MAGAZINE_CODES = {11, 12};
inline constexpr std::uint32_t P_EQUIPPED = P_BASE + 0xc8c;
inline constexpr std::uint32_t P_CARRIED = P_BASE + 0xc94;
inline constexpr int CARRIED_SLOTS = 4;

// ---- the map -----------------------------------------------------------------------------------

// Left-stick override bytes and forced buttons the copier composes into the pad shadow.
struct InputTransform {
  std::uint16_t press = 0;
  std::uint16_t suppress = 0;
  std::optional<std::uint8_t> lx;
  std::optional<std::uint8_t> ly;
};
// Composes one round of the copier into a copy of the real pad block: per record, the button
// word becomes ((word | suppress) & ~press) and the given stick bytes replace the real ones.
void compose_pad(std::span<std::uint8_t> block, const InputTransform& t);
// The transform as a copier round's input (press and suppress, then each stick byte after a
// byte that says whether it is set), and back; any nonzero flag reads as set.
hx::RoundInput round_input_of(const InputTransform& t);
InputTransform transform_of(const hx::RoundInput& input);

struct F2Item {
  int index = 0;
  std::uint32_t addr = 0;
  std::uint8_t alive = 0;
  int type = 0;
  int qty = 0;
  int owner = 0;
  int kind = 0;
};

struct F2ReloadPlan {
  F2Item weapon;
  F2Item ammo;
  int code = 0;
  int cap = 0;
  std::optional<int> move_full;  // both absent for a magazine code
  std::optional<int> move;
  bool magazine() const { return !move.has_value(); }
};

struct LodBand {
  double near_d = 0.0;
  double far_d = 0.0;
  std::vector<int> chunks;
};

class File2Map final : public PineRelease,
                       public CameraWatch,
                       public ActionControl,
                       public Steering,
                       public Aim,
                       public Cuts,
                       public Visibility,
                       public Reload,
                       private hx::RoundWork {
 public:
  // Where the map's memory and originals files come from (see MapLink).
  using Link = MapLink;

  // Checks the scratch layout, loads the originals files of every patch set and presets the
  // known engine words (zero for cave words, the applicator's store).
  explicit File2Map(Link link);
  // The copier's rounds are paced by the link's pacer, else by a thread of the map's own.
  // Stops the copier and puts the pad pointer back if a run left it on the shadow.
  ~File2Map() override;
  File2Map(const File2Map&) = delete;
  File2Map& operator=(const File2Map&) = delete;

  // ---- identity and link ----
  Roles roles() override;

  RestoreStatus code_restore_status() override;
  bool remember_original(std::uint32_t addr);

  // ---- camera ----
  void freeze_camera(bool on) override;
  bool ensure_frozen();
  bool wants_camera_frozen() const;
  // Samples the camera source for `sample` on the map's clock; false at the first change.
  bool is_camera_frozen(hx::Clock::duration sample = std::chrono::milliseconds(600));
  CameraPose read_camera() override;
  // The view matrix: the pose read_camera gives is fixed.
  std::vector<std::uint8_t> read_camera_source() override;
  using Camera::write_camera;
  void write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>& up) override;
  bool camera_holds() override;
  void write_fov_deg(double deg) override;
  double read_fov_deg() override;
  void write_fov(double scale) override;
  void write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) override;

  // ---- player ----
  Vec3 player_pos() override;
  Forward player_forward();
  double player_yaw_deg() override;
  double player_heading_deg() override;
  void set_player_heading(double deg) override;
  void freeze_heading(bool on) override;
  bool wants_heading_frozen() const;
  RestoreStatus heading_restore_status();
  void set_move_input(double forward, double turn) override;
  Vec3 player_pos_now() override;
  bool level_ready() override;
  bool ui_open() override;
  std::optional<std::uint32_t> frame_counter() override { return read_counter(io_, FRAMES); }
  std::optional<int> action_mark();
  bool player_controllable(bool moving) override;
  bool in_aim_state() override;
  bool busy_with_action() override;

  // ---- buttons and actions ----
  ActionBits action_bits() const override { return {ACT_DASH, ACT_FORWARD, ACT_FIRE}; }
  ButtonForAction button_for_action(std::uint32_t action) override {
    return button_for_action(action, std::nullopt);
  }
  ButtonForAction button_for_action(std::uint32_t action, std::optional<int> control_type);
  void set_virtual_hold(std::uint32_t bits) override;
  bool clear_action_prev(std::uint32_t bits);
  void set_action_bits(std::uint32_t held, std::uint32_t pressed);
  void raw_press_bits(std::uint16_t bits);

  // ---- pad shadow ----
  bool start_input_shadow() override;
  bool stop_input_shadow() override;
  bool input_shadow_healthy() override;
  bool reinstall_input_shadow() override;
  using Injection::set_input_transform;
  bool set_input_transform(std::uint16_t press, std::uint16_t suppress,
                           std::optional<std::uint8_t> lx, std::optional<std::uint8_t> ly) override;
  InputTransform input_transform() const;
  bool copier_running() const;

  // ---- aim ----
  void set_aim_tier(int tier) override;
  std::optional<bool> is_aiming() override;
  int set_aim_angle_deg(double deg) override;
  double read_aim_angle_deg();
  void free_aim(bool on) override;
  bool ensure_free_aim() override;
  bool wants_free_aim() const;
  RestoreStatus free_aim_restore_status();
  std::optional<int> auto_aim_target();
  bool auto_aim_locked();
  bool suppress_auto_aim() override;

  // ---- scene ----
  int cut_count() override;
  std::optional<int> cut_index() override;
  std::map<int, Vec3> cut_eyes();
  // In place, without building a new table (the driver refreshes its copy every few frames).
  void refresh_cut_eyes(std::map<int, Vec3>& eyes) override;
  std::optional<CameraPose> cut_pose(std::optional<int> index) override;
  std::optional<int> nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes) override;
  std::optional<int> nearest_cut(const Vec3& eye);
  bool force_cut(int index) override;
  bool release_cut() override;
  std::uint32_t read_geometry_mask();
  // Bit i of the 128-bit masks is bit (i % 32) of word i / 32.
  std::optional<std::array<std::uint32_t, 4>> object_union_mask();
  bool cut_mask_looks_right();
  int apply_object_union() override;
  int show_all_objects() override;
  int show_hidden_objects(bool on) override;
  bool ensure_hidden_objects_shown();
  bool repair_cut_applicator() override;
  std::optional<std::uint32_t> group_union_mask();
  int apply_group_union();
  bool show_all_walls(bool on) override;
  bool ensure_walls_shown() override;
  RestoreStatus wallvis_restore_status();
  std::map<std::uint32_t, LodBand> lod_descriptors();
  int set_lod_distance(double mult);
  void restore_lod();
  std::vector<double> read_cull_table() override;
  bool set_cull_scale(double mult) override;
  bool restore_cull() override;
  Rgba read_entity_light() override;
  bool set_entity_light(int r, int g, int b, int alpha) override;
  // Each colour part truncated to an integer and clamped to 0..255.
  void set_entity_light(double r, double g, double b, int alpha = 255);

  // ---- items and reload ----
  std::optional<F2Item> item(int index);
  std::optional<F2ReloadPlan> find_reload_plan();
  std::optional<ReloadPlan> find_reload() override;
  std::optional<std::string> do_reload() override;
  void request_reload(int weapon_idx, int ammo_idx);
  bool reload_patch(bool on) override;
  bool ensure_reload_patch() override;
  bool reload_patch_ready() override;
  std::optional<std::string> cave_space_problem() override;
  bool cave_space_is_free();

 private:
  void stop_copier();
  // A copier round: the real pad block read, the round's transform composed into it, the
  // shadow written, straight to the game whichever thread it runs on.
  hx::RoundInput round_input() override;
  bool run_round(const hx::RoundInput& input) noexcept override;

  std::unique_ptr<patch::CodePatcher> camera_;
  std::unique_ptr<patch::CodePatcher> heading_;
  std::unique_ptr<patch::CodePatcher> freeaim_;
  std::unique_ptr<patch::CodePatcher> objall_;
  std::unique_ptr<patch::CodePatcher> wallvis_;
  std::unique_ptr<patch::CodePatcher> reload_;

  std::optional<std::array<std::uint8_t, CAM_MATRIX_BYTES>> last_matrix_;
  std::optional<std::array<float, CULL_KINDS>> held_cull_;
  std::map<std::uint32_t, std::pair<float, float>> lod_originals_;

  // The copier's shared state: the transform and the run flag, guarded by mu_; the pacer is
  // started and stopped by the driver thread only.
  mutable std::mutex mu_;
  InputTransform transform_;
  bool running_ = false;
  std::unique_ptr<hx::ThreadPacer> own_pacer_;
  hx::RoundPacer& pacer_;
  std::array<std::uint8_t, PAD_SHADOW_SIZE> copier_block_{};  // rounds never overlap
};

}  // namespace hx::maps::f2
