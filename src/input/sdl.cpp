// Gamepads through SDL2's game-controller API, with SDL2 loaded at run time so that the
// program starts on machines without it (no pads then).
#include <array>
#include <cstdint>

#include "base/dynlib.h"
#include "input/devices.h"

namespace hx::input {
namespace {

constexpr std::uint32_t SDL_INIT_JOYSTICK_AND_CONTROLLER = 0x2200;

// The few SDL2 entry points read, declared here so no SDL header is needed at build time.
struct SdlApi {
  int (*Init)(std::uint32_t) = nullptr;
  void (*QuitSubSystem)(std::uint32_t) = nullptr;
  int (*SetHint)(const char*, const char*) = nullptr;
  void (*GameControllerUpdate)() = nullptr;
  int (*NumJoysticks)() = nullptr;
  const char* (*JoystickNameForIndex)(int) = nullptr;
  void* (*GameControllerOpen)(int) = nullptr;
  void (*GameControllerClose)(void*) = nullptr;
  int (*GameControllerGetAttached)(void*) = nullptr;
  std::uint8_t (*GameControllerGetButton)(void*, int) = nullptr;
  std::int16_t (*GameControllerGetAxis)(void*, int) = nullptr;

  // The chain stops at the first missing symbol and leaves the later pointers null, so a table
  // whose bind returned false must not be called through.
  bool bind(const dynlib::Library& lib) {
    return lib.bind(Init, "SDL_Init") && lib.bind(QuitSubSystem, "SDL_QuitSubSystem") &&
           lib.bind(SetHint, "SDL_SetHint") &&
           lib.bind(GameControllerUpdate, "SDL_GameControllerUpdate") &&
           lib.bind(NumJoysticks, "SDL_NumJoysticks") &&
           lib.bind(JoystickNameForIndex, "SDL_JoystickNameForIndex") &&
           lib.bind(GameControllerOpen, "SDL_GameControllerOpen") &&
           lib.bind(GameControllerClose, "SDL_GameControllerClose") &&
           lib.bind(GameControllerGetAttached, "SDL_GameControllerGetAttached") &&
           lib.bind(GameControllerGetButton, "SDL_GameControllerGetButton") &&
           lib.bind(GameControllerGetAxis, "SDL_GameControllerGetAxis");
  }
};

// Keeps one open controller per slot between reads. The pointers in api_ lead into the library
// held by lib_, so the two travel together and the library has to outlive each call made through
// the table.
class SdlPads final : public PadSource {
 public:
  SdlPads(dynlib::Library lib, SdlApi api) : lib_(std::move(lib)), api_(api) {}
  ~SdlPads() override {
    // Controllers are closed while the subsystem is still running. Both steps happen in the
    // destructor body, before the lib_ member is destroyed, so the entry points can still be
    // called.
    for (void*& c : controllers_) {
      if (c) api_.GameControllerClose(c);
      c = nullptr;
    }
    api_.QuitSubSystem(SDL_INIT_JOYSTICK_AND_CONTROLLER);
  }

  void refresh() override { api_.GameControllerUpdate(); }

  // SDL reports an error as a negative count. With -1 the result is -1, read then refuses each
  // slot and the loop in list runs zero times.
  int slot_count() override { return std::min(api_.NumJoysticks(), PAD_SLOTS); }

  std::optional<PadState> read(int slot) override {
    // This check also guards the index into controllers_, which has exactly PAD_SLOTS elements.
    if (slot < 0 || slot >= slot_count()) return std::nullopt;
    void* c = controller(slot);
    if (!c) return std::nullopt;
    std::array<bool, SDL_BUTTON_COUNT> buttons{};
    for (int i = 0; i < SDL_BUTTON_COUNT; ++i) {
      buttons[static_cast<std::size_t>(i)] = api_.GameControllerGetButton(c, i) != 0;
    }
    std::array<std::int16_t, SDL_AXIS_COUNT> axes{};
    for (int i = 0; i < SDL_AXIS_COUNT; ++i) {
      axes[static_cast<std::size_t>(i)] = api_.GameControllerGetAxis(c, i);
    }
    return pad_from_sdl(buttons, axes);
  }

  std::vector<DeviceEntry> list() override {
    std::vector<DeviceEntry> out;
    const int count = slot_count();
    for (int i = 0; i < count; ++i) {
      // SDL gives the name by index without opening the controller, so listing leaves controllers_
      // untouched. The name may be null, and then the slot number stands in: index 0 without a
      // name becomes "pad:0" with "Gamepad (Slot 1)".
      const char* raw = api_.JoystickNameForIndex(i);
      const std::string name = raw ? valid_utf8(raw) : std::string();
      out.push_back(
          {"pad:" + std::to_string(i), name.empty() ? "Gamepad (Slot " + std::to_string(i + 1) + ")"
                                                    : "Gamepad (" + name + ")"});
    }
    return out;
  }

 private:
  // The slot's controller, opened on first use and kept; reopened when it was unplugged.
  void* controller(int slot) {
    // A reference into the array, so closing and reopening below update the kept handle itself.
    void*& c = controllers_[static_cast<std::size_t>(slot)];
    if (c && !api_.GameControllerGetAttached(c)) {
      api_.GameControllerClose(c);
      c = nullptr;
    }
    // A failed open leaves null in the slot; that read reports no pad and the next one tries
    // again.
    if (!c) c = api_.GameControllerOpen(slot);
    return c;
  }

  dynlib::Library lib_;
  SdlApi api_;
  std::array<void*, PAD_SLOTS> controllers_{};
};

}  // namespace

std::unique_ptr<PadSource> make_sdl_pads(const std::vector<std::string>& candidates) {
  for (const std::string& name : candidates) {
    // Only absolute paths are checked on disk. A bare name such as "libSDL2-2.0.so.0" goes
    // straight to the loader, which searches its own directories.
    if (name.starts_with("/") && !dynlib::file_exists(name)) continue;
    dynlib::Library lib(name);
    if (!lib.valid()) continue;
    SdlApi api;
    if (!api.bind(lib)) continue;
    // SDL would otherwise turn SIGINT and SIGTERM into its own quit events.
    api.SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    // Zero means success. The signal hint has to be set before this call, because SDL installs its
    // handlers while initialising.
    if (api.Init(SDL_INIT_JOYSTICK_AND_CONTROLLER) != 0) continue;
    return std::make_unique<SdlPads>(std::move(lib), api);
  }
  return std::make_unique<NoPads>();
}

}  // namespace hx::input
