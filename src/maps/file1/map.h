// File 1's game map (serial SLPM-65428): the EE addresses of its camera, characters, controls,
// scene and inventory, the engine code it patches, the two code caves it places in free RAM
// (button injection and animated reload), and the logic over them. A program's main builds one
// over its PINE link and data folder and hands it down; called from the driver thread (the
// developer tools use it from their only thread). Reads that feed per-frame decisions answer
// neutral values on failure; camera, field-of-view, clip, position and heading writes let the error
// through.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/mips.h"
#include "maps/common.h"
#include "maps/release.h"

namespace hx::patch {
class CodePatcher;
}

namespace hx::maps::f1 {

inline constexpr std::string_view EXPECTED_GAME_ID = "SLPM-65428";

// ---- camera ------------------------------------------------------------------------------------

// The block the engine builds its view from; once its writers are patched out, what the driver
// writes here is what the game renders.
inline constexpr std::uint32_t CAM_SRC = 0x00306338;
inline constexpr std::uint32_t C_EYE = CAM_SRC + 0x00;
inline constexpr std::uint32_t C_TARGET = CAM_SRC + 0x0C;
inline constexpr std::uint32_t C_NEAR = CAM_SRC + 0x3C;
inline constexpr std::uint32_t C_FAR = CAM_SRC + 0x40;
inline constexpr std::uint32_t C_FOV_DEG = CAM_SRC + 0x48;
inline constexpr double C_FOV_DEG_DEFAULT = 60.0;
// Horizontal projection scale, global (the degrees above vary per room).
inline constexpr std::uint32_t C_FOV = 0x00239d48;
inline constexpr double C_FOV_DEFAULT = 1.33333;

// The engine's camera handler stores, and the door-transition camera routine that is made to
// return at once.
inline constexpr std::array<std::uint32_t, 4> CAM_FREEZE_ADDRS = {0x0058eaec, 0x0058eafc,
                                                                  0x0058eb0c, 0x005a91e0};
inline constexpr std::uint32_t JR_RA = mips::jr(mips::ra);
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 2> CODE_PATCHES = {{
    {0x005a9080, JR_RA},
    {0x005a9084, mips::NOP},
}};
// File 1's turn-integrating stores are shared with the AI partners, so none are patched.
inline constexpr std::array<std::uint32_t, 0> HEADING_FREEZE_ADDRS = {};

// Originals files of the patch sets, in the program's directory.
inline constexpr std::string_view ORIG_FILE_CAMERA = "hx_code_orig.json";
inline constexpr std::string_view ORIG_FILE_FREEAIM = "hx_code_orig_f1_freeaim.json";
inline constexpr std::string_view ORIG_FILE_RELOAD = "hx_code_orig_f1_reload.json";
inline constexpr std::string_view ORIG_FILE_VBTN = "hx_code_orig_f1_vbtn.json";

// ---- characters
// ----------------------------------------------------------------------------------

inline constexpr std::uint32_t CHAR_BASE = 0x00476dd0;
inline constexpr std::uint32_t CHAR_STRIDE = 0x10e0;
inline constexpr int CHAR_SLOTS = 4;
inline constexpr std::uint32_t POS_OFF = 0x38;
inline constexpr std::uint32_t MTX_OFF = 0x50;
inline constexpr std::uint32_t HEADING_OFF = 0x92;
inline constexpr int HEADING_UNITS = 65536;
inline constexpr std::uint32_t P_POS = CHAR_BASE + POS_OFF;
inline constexpr std::uint32_t P_MTX = CHAR_BASE + MTX_OFF;
// Row 2 of the model matrix is the facing direction.
inline constexpr std::uint32_t M_FWD_X = P_MTX + 0x20;
inline constexpr std::uint32_t M_FWD_Z = P_MTX + 0x28;

inline constexpr std::uint32_t ACT_STANCE_OFF = 0x08;
inline constexpr std::uint8_t STANCE_AIMING = 2;
inline constexpr std::uint32_t ACT_SUBSTATE_OFF = 0x09;
inline constexpr std::uint8_t SUBSTATE_ACTION = 0x40;
inline constexpr std::uint32_t AIM_ANGLE_OFF = 0xbc8;
inline constexpr std::uint32_t ACT_PRESSED_OFF = 0xf78;
inline constexpr std::uint32_t ACT_RELEASED_OFF = 0xf7c;
inline constexpr std::uint32_t ACT_HELD_OFF = 0xf80;
inline constexpr std::uint32_t ACT_PREV_OFF = 0xf84;
inline constexpr std::uint32_t AI_GATE_OFF = 0xff0;
inline constexpr std::uint32_t EQUIPPED_OFF = 0xc7c;

inline constexpr std::uint32_t FRAMES = 0x003065c4;

constexpr std::uint32_t char_base(int slot = 0) {
  return CHAR_BASE + static_cast<std::uint32_t>(slot) * CHAR_STRIDE;
}

// ---- buttons
// -------------------------------------------------------------------------------------

// The raw SCE controller word, held twice, active-low; the game refills both every frame.
inline constexpr std::array<std::uint32_t, 2> RAW_PAD = {0x00292b9c, 0x00292c1c};
inline constexpr std::uint16_t PAD_IDLE = 0xFFFF;

using hx::maps::SCE_BUTTONS;
using hx::maps::SceButton;
inline constexpr std::uint16_t SCE_UP = 0x0010;
inline constexpr std::uint16_t SCE_RIGHT = 0x0020;
inline constexpr std::uint16_t SCE_LEFT = 0x0080;
inline constexpr std::uint16_t SCE_CIRCLE = 0x2000;
inline constexpr std::array<std::string_view, 2> BTN_SAFE_TO_SUPPRESS = {"square", "circle"};

inline constexpr std::uint32_t ACT_FORWARD = 0x0001;
inline constexpr std::uint32_t ACT_TURN_LEFT = 0x0004;
inline constexpr std::uint32_t ACT_TURN_RIGHT = 0x0008;
inline constexpr std::uint32_t ACT_TURN = ACT_TURN_LEFT | ACT_TURN_RIGHT;
inline constexpr std::uint32_t ACT_DASH = 0x0010;
inline constexpr std::uint32_t ACT_FIRE = 0x0020;
inline constexpr std::uint32_t ACT_USE = 0x0100;

// The control scheme byte (0..3) the button mapper indexes its table with.
inline constexpr std::uint32_t CONTROL_TYPE = 0x003065bc;
// Per control type: the action words of square, cross and circle.
inline constexpr std::uint32_t BTN_MAP_TABLE = 0x002168c0;
inline constexpr std::uint32_t BTN_MAP_STRIDE = 12;
inline constexpr std::array<std::string_view, 3> BTN_MAP_SOURCES = {"square", "cross", "circle"};

// The mapper's own active-high source word, read through the pad structure pointer; its bits
// are not the SCE bits.
inline constexpr std::uint32_t RAW_BTN_WORD = 0x00306418;
struct SceToSrc {
  std::uint16_t sce;
  std::uint32_t src;
};
inline constexpr std::array<SceToSrc, 7> SCE_TO_SRC = {{
    {0x8000, 0x0100},  // square
    {0x4000, 0x0010},  // cross
    {0x2000, 0x0020},  // circle
    {0x0800, 0x0400},  // r1
    {0x0400, 0x0800},  // l1
    {0x0200, 0x0040},  // r2
    {0x0100, 0x0080},  // l2
}};
// The pad structure keeps the analog stick as eight halfwords from here.
inline constexpr std::int16_t PAD_STICK_OFF = 0x18;
inline constexpr std::array<std::uint16_t, 8> PAD_STICK_CENTRED = {0, 0xC000, 0, 0,
                                                                   0, 0xC000, 0, 0};

// Source bits for SCE bits; SCE bits without a source bit are dropped.
constexpr std::uint32_t sce_to_src(std::uint32_t sce) {
  std::uint32_t src = 0;
  for (const auto& e : SCE_TO_SRC) {
    if (sce & e.sce) src |= e.src;
  }
  return src;
}
// SCE bits whose source bits are all present.
constexpr std::uint16_t src_to_sce(std::uint32_t src) {
  std::uint16_t sce = 0;
  for (const auto& e : SCE_TO_SRC) {
    if ((src & e.src) == e.src) sce = static_cast<std::uint16_t>(sce | e.sce);
  }
  return sce;
}

// ---- scratch RAM and caves ---------------------------------------------------------------------

using hx::maps::ScratchRegion;

inline constexpr std::uint32_t VBTN_SCRATCH = 0x002da000;   // press mask (source bits)
inline constexpr std::uint32_t VBTN_KEEPMASK = 0x002da004;  // AND mask; a cleared bit strips
inline constexpr std::uint32_t VBTN_SILENCE = 0x002da008;   // non-zero: centre the stick
inline constexpr std::uint32_t VBTN_CAVE = 0x002da010;
inline constexpr std::size_t VBTN_CAVE_WORDS = 25;
inline constexpr std::uint32_t VBTN_HOOK = 0x001afd38;  // the mapper's load of the source word
inline constexpr std::uint32_t VBTN_BACK = 0x001afd40;

inline constexpr std::uint32_t RELOAD_REQ = 0x002da100;  // flag, weapon slot, ammunition slot
inline constexpr std::uint32_t RELOAD_FP = 0x002da104;   // the cave marks each run here
inline constexpr std::uint32_t RELOAD_RET = 0x002da108;  // combine result: 0 accepted
inline constexpr std::uint32_t RELOAD_CAVE = 0x002da110;
inline constexpr std::size_t RELOAD_CAVE_WORDS = 20;
inline constexpr std::uint32_t RELOAD_HOOK = 0x006399a4;
inline constexpr std::uint32_t RELOAD_DISPLACED = mips::sd(mips::ra, 0x10, mips::sp);
inline constexpr std::uint32_t RELOAD_BACK = 0x006399ac;
inline constexpr std::uint32_t ITEM_COMBINE_FN = 0x006375b0;
inline constexpr std::uint32_t RELOAD_RET_NONE = 0xFFFFFFFF;

inline constexpr std::array<ScratchRegion, 4> SCRATCH_REGIONS = {{
    {"vbtn scratch", VBTN_SCRATCH, VBTN_SILENCE + 4},
    {"vbtn cave", VBTN_CAVE, VBTN_CAVE + 4 * VBTN_CAVE_WORDS},
    {"reload request", RELOAD_REQ, RELOAD_RET + 4},
    {"reload cave", RELOAD_CAVE, RELOAD_CAVE + 4 * RELOAD_CAVE_WORDS},
}};

// Fine when the regions stand apart, else the first overlap of neighbouring regions (sorted by
// start) as the load-time refusal text.
hx::Result<void> scratch_layout(std::span<const ScratchRegion> regions);
// Throws std::logic_error with that text.
void check_scratch_layout(std::span<const ScratchRegion> regions);

// The button-injection cave: load the source word, strip the kept-out bits, OR the pressed ones
// in (after the strip, so press wins), optionally centre the stick, jump back.
std::array<std::uint32_t, VBTN_CAVE_WORDS> vbtn_cave();
inline constexpr std::uint32_t VBTN_HOOK_WORD = mips::j(VBTN_CAVE);
// The reload cave: run the displaced store, mark the run, and on a pending request call the
// game's combine with the hooked routine's $a0 and the two slots, storing its result.
std::array<std::uint32_t, RELOAD_CAVE_WORDS> reload_cave();
inline constexpr std::uint32_t RELOAD_HOOK_WORD = mips::j(RELOAD_CAVE);

// The gun servo that eases the elevation back to the game's fixed aim angles.
inline constexpr std::array<std::uint32_t, 7> FREEAIM_FREEZE_ADDRS = {
    0x00556968, 0x00556980, 0x00556998, 0x005569cc, 0x005569d8, 0x005569e4, 0x005569e8};
inline constexpr double AIM_ANGLE_PER_DEG = 65536.0 / 360.0;
// 8191, not 8192: the engine's own limit sits just under 45 degrees.
inline constexpr int AIM_ANGLE_MAX = 8191;
inline constexpr double AIM_STRAFE_SPEED = 45.0;

// ---- scene
// ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t CUT_HEADER = 0x003aef50;
inline constexpr std::uint32_t CUT_COUNT_ADDR = CUT_HEADER + 0x01;
inline constexpr std::uint32_t CUT_CURRENT = CUT_HEADER + 0x03;
inline constexpr std::uint32_t CUT_FORCE_IDX = CUT_HEADER + 0x05;
inline constexpr std::uint32_t CUT_FORCE_ON = CUT_HEADER + 0x06;
inline constexpr std::uint32_t CUT_BASE = CUT_HEADER + 0x34;
inline constexpr std::uint32_t CUT_STRIDE = 0x198;
inline constexpr std::uint32_t CUT_EYE = 0xa0;
inline constexpr std::uint32_t CUT_TARGET = 0xb8;
inline constexpr int CUT_MAX = 64;

inline constexpr std::uint32_t OBJ_COUNT = 0x00470902;
inline constexpr std::uint32_t OBJ_FLAGS = 0x00470930;
inline constexpr std::uint8_t OBJ_VIS_BIT = 0x01;
inline constexpr int OBJ_MAX = 256;
inline constexpr std::uint32_t GROUP_MASK = 0x0048ae9c;

inline constexpr std::uint32_t ENTITY_LIGHT = 0x00306298;
inline constexpr std::uint32_t ENTITY_LIGHT_MODE = 0x003062bc;
inline constexpr std::uint8_t ENTITY_LIGHT_MODE_SET = 2;
inline constexpr Rgba ENTITY_LIGHT_NEUTRAL = {128, 128, 128, 255};
inline constexpr std::uint32_t CULL_TABLE = 0x006d6cf0;
inline constexpr int CULL_ENTRIES = 4;

// ---- items
// -----------------------------------------------------------------------------------------

inline constexpr std::uint32_t ITEM_TABLE = 0x003967d0;
inline constexpr int ITEM_SLOTS = 256;
inline constexpr std::uint32_t ITEM_STRIDE = 0x3c;
inline constexpr std::uint32_t ITEM_COUNT_OFF = 0x24;
inline constexpr std::uint32_t ITEM_OWNER_OFF = 0x28;
inline constexpr std::uint32_t ITEM_TYPE_OFF = 0x2b;
inline constexpr std::uint32_t ITEM_DEFS = 0x00716980;
inline constexpr std::uint32_t DEF_STRIDE = 0x18;
inline constexpr std::uint8_t DEF_FLAG_AMMO_FIRST = 0x02;
inline constexpr std::uint32_t DEF_RULE_OFF = 0x04;
inline constexpr std::uint32_t DEF_RULE_N_OFF = 0x06;
inline constexpr std::uint32_t DEF_CAP_OFF = 0x08;
inline constexpr int MAGAZINE_SLOT = 3;
inline constexpr std::chrono::milliseconds RELOAD_POLL{50};
inline constexpr int RELOAD_POLLS = 12;

// ---- conversions -------------------------------------------------------------------------------

using hx::maps::bams_to_deg;
using hx::maps::deg_to_bams;
using hx::maps::heading_units;

struct ItemDef {
  std::uint32_t addr = 0;
  int rule_off = 0;
  int rule_n = 0;
  int cap = 0;
};

using hx::maps::Forward;

class File1Map final : public PineRelease,
                       public Aim,
                       public AimStrafe,
                       public Cuts,
                       public Visibility,
                       public Reload {
 public:
  // Where the map's memory and originals files come from (see MapLink).
  using Link = hx::maps::MapLink;

  // Checks the scratch layout and loads the originals files of all four patch sets.
  explicit File1Map(Link link);
  ~File1Map() override;
  File1Map(const File1Map&) = delete;
  File1Map& operator=(const File1Map&) = delete;

  // ---- frame batching ----
  // ---- identity and link ----
  Roles roles() override;

  RestoreStatus code_restore_status() override;
  // The camera set's live originals map (what the originals file holds).
  std::map<std::uint32_t, std::array<std::uint8_t, 4>>& code_orig();
  bool remember_original(std::uint32_t addr);

  // ---- camera ----
  void freeze_camera(bool on) override;
  bool ensure_frozen();
  bool wants_camera_frozen() const;
  // Samples the camera source for `sample` on the map's clock; false at the first change.
  bool is_camera_frozen(hx::Clock::duration sample = std::chrono::milliseconds(600));
  CameraPose read_camera() override;
  std::vector<std::uint8_t> read_camera_source() override { return pose_bytes(read_camera()); }
  using Camera::write_camera;
  void write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>& up) override;
  void write_fov_deg(double deg) override;
  double read_fov_deg() override;
  void write_fov(double scale) override;
  void write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) override;

  // ---- player ----
  Vec3 player_pos() override { return player_pos(0); }
  Vec3 player_pos(int slot);
  void set_player_pos(double x, double y, double z, int slot = 0);
  Forward player_forward();
  double player_yaw_deg() override;
  double player_heading_deg() override { return player_heading_deg(0); }
  double player_heading_deg(int slot);
  void set_player_heading(double deg) override { set_player_heading(deg, 0); }
  void set_player_heading(double deg, int slot);
  void set_move_input(double forward, double turn) override;
  Vec3 player_pos_now() override;
  bool level_ready() override;
  // The engine keeps no menu flag the driver knows of.
  bool ui_open() override { return false; }
  // The frame counter; 0 when the read failed.
  std::uint32_t frame_count() { return frame_counter().value_or(0); }
  std::optional<std::uint32_t> frame_counter() override { return read_counter(io_, FRAMES); }

  // ---- buttons and actions ----
  ActionBits action_bits() const override { return {ACT_DASH, ACT_FORWARD, ACT_FIRE}; }
  ButtonForAction button_for_action(std::uint32_t action) override {
    return button_for_action(action, std::nullopt);
  }
  ButtonForAction button_for_action(std::uint32_t action, std::optional<int> control_type);
  std::uint32_t action_held(int slot = 0);
  std::uint32_t action_pressed(int slot = 0);
  bool is_ai_driven(int slot = 0);
  std::optional<int> local_slot();
  std::uint32_t raw_press_bits();

  // ---- injection ----
  bool vbtn_install(bool on = true);
  bool ensure_vbtn();
  bool start_input_shadow() override;
  bool stop_input_shadow() override;
  using Injection::set_input_transform;
  bool set_input_transform(std::uint16_t press, std::uint16_t suppress,
                           std::optional<std::uint8_t> lx, std::optional<std::uint8_t> ly) override;
  bool silence_analog(bool on) override;
  bool analog_silenced() const;
  bool input_shadow_healthy() override;
  bool reinstall_input_shadow() override;
  bool injection_live(std::chrono::nanoseconds timeout = std::chrono::milliseconds(600));
  int injection_errors() const;

  // ---- aim ----
  double read_aim_angle_deg(int slot = 0);
  int set_aim_angle_deg(double deg) override { return set_aim_angle_deg(deg, 0); }
  int set_aim_angle_deg(double deg, int slot);
  void free_aim(bool on) override;
  bool wants_free_aim() const;
  bool ensure_free_aim() override;
  double aim_move_step(double right, double forward, double dt,
                       std::optional<double> speed) override {
    return aim_move_step(right, forward, dt, 0, speed);
  }
  double aim_move_step(double right, double forward, double dt, int slot,
                       std::optional<double> speed);
  double strafe_step(double direction, double dt, int slot = 0,
                     std::optional<double> speed = std::nullopt);
  bool in_aim_state() override { return in_aim_state(0); }
  bool in_aim_state(int slot);
  bool busy_with_action() override { return busy_with_action(0); }
  bool busy_with_action(int slot);
  bool hold_aim_heading(bool on) override { return hold_aim_heading(on, 0); }
  bool hold_aim_heading(bool on, int slot);
  bool aim_heading_locked() const;

  // ---- scene ----
  int cut_count() override;
  std::optional<int> cut_index() override;
  std::map<int, Vec3> cut_eyes();
  void refresh_cut_eyes(std::map<int, Vec3>& eyes) override;
  std::optional<CameraPose> cut_pose(std::optional<int> index) override;
  std::optional<int> nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes) override;
  std::optional<int> nearest_cut(const Vec3& eye);
  bool force_cut(int index) override;
  bool release_cut() override;
  int object_count();
  std::vector<std::uint8_t> read_object_flags();
  int show_all_objects() override;
  int show_hidden_objects(bool on) override;
  int ensure_hidden_objects_shown();
  int apply_object_union() override { return 0; }
  std::uint32_t read_geometry_mask();
  bool show_all_walls(bool) override { return false; }
  bool ensure_walls_shown() override { return false; }
  bool repair_cut_applicator() override { return false; }
  Rgba read_entity_light() override;
  bool set_entity_light(int r, int g, int b, int alpha) override;
  std::vector<double> read_cull_table() override;
  bool set_cull_scale(double mult) override;
  bool restore_cull() override;

  // ---- items and reload ----
  std::vector<Item> items();
  std::optional<Item> item_at(int slot);
  std::vector<Item> items_of_type(int type);
  std::optional<std::uint32_t> magazine(int slot = MAGAZINE_SLOT);
  bool set_magazine(std::int64_t rounds, int slot = MAGAZINE_SLOT);
  std::optional<ItemDef> item_def(int def_index);
  std::optional<int> equipped_item(int slot = 0);
  std::vector<int> equipped_items(int slot = 0);
  std::vector<Item> owned_items(int slot = 0);
  std::uint8_t def_flags(int def_index);
  bool reload_patch(bool on) override;
  bool reload_patch_ready() override;
  bool ensure_reload_patch() override;
  std::optional<std::uint32_t> request_reload(int weapon_slot, int ammo_slot);
  std::optional<ReloadPlan> find_reload() override { return find_reload(0); }
  std::optional<ReloadPlan> find_reload(int slot);
  std::optional<std::string> do_reload() override { return do_reload(std::nullopt, 0); }
  // The reload cave sits in RAM the engine never uses.
  std::optional<std::string> cave_space_problem() override { return std::nullopt; }
  std::optional<std::string> do_reload(std::optional<ReloadPlan> plan, int slot = 0);

 private:
  hx::Memory& mem();
  std::filesystem::path dir();
  // Exact-size read; a short answer throws.
  std::vector<std::uint8_t> read(std::uint32_t addr, std::size_t size);
  void write(std::uint32_t addr, std::span<const std::uint8_t> data);
  std::uint8_t read_u8(std::uint32_t addr);
  std::int16_t read_s16(std::uint32_t addr);
  std::uint16_t read_u16(std::uint32_t addr);
  std::uint32_t read_u32(std::uint32_t addr);
  void write_u8(std::uint32_t addr, std::uint8_t v);
  void write_u32(std::uint32_t addr, std::uint32_t v);
  void write_float(std::uint32_t addr, double v);
  // Takes a cave out hook first, so no run of the game can enter a cave that is being zeroed.
  // A hook that cannot be put back leaves the cave whole.
  bool write_masks(std::uint32_t press_src, std::uint32_t suppress_src);
  // Writes the silence word the wanted silence and stick override ask for.
  bool sync_silence();
  bool vbtn_in_ram();

  std::unique_ptr<patch::CodePatcher> camera_;
  std::unique_ptr<patch::CodePatcher> freeaim_;
  std::unique_ptr<patch::CodePatcher> vbtn_;
  std::unique_ptr<patch::CodePatcher> reload_;

  struct Injection {
    bool installed = false;
    // What RAM holds (source bits, the press mask and the keep mask as written), committed
    // when the message that carried the write was acknowledged.
    hx::Belief<std::pair<std::uint32_t, std::uint32_t>> masks;
    hx::Belief<std::uint32_t> silence;
    // What the driver last asked for, for a reinstall after a save-state load.
    std::uint32_t want_press_src = 0;
    std::uint32_t want_suppress_src = 0;
    bool want_silence = false;
    bool want_centre = false;  // the stick override of the last transform
    int errors = 0;
  } inj_;
  std::optional<std::int16_t> aim_heading_latch_;
  bool hidden_objects_hold_ = false;
  std::optional<std::vector<float>> saved_cull_;
};

}  // namespace hx::maps::f1
