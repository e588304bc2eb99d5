// A virtual SDL game controller for the gamepad tests: attached on construction (SDL's
// joystick and game-controller subsystems initialised for it), detached on destruction.
#pragma once

#include <SDL.h>

#include <stdexcept>
#include <string>

namespace hx::test {

class VirtualPad {
 public:
  explicit VirtualPad(const char* name) {
    if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) fail("SDL_Init");
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (index_ < 0) fail("SDL_JoystickAttachVirtualEx");
    joystick_ = SDL_JoystickOpen(index_);
    if (!joystick_) fail("SDL_JoystickOpen");
  }
  ~VirtualPad() {
    if (joystick_) SDL_JoystickClose(joystick_);
    if (index_ >= 0) SDL_JoystickDetachVirtual(index_);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  int index() const { return index_; }
  bool set_axis(SDL_GameControllerAxis a, Sint16 v) {
    return SDL_JoystickSetVirtualAxis(joystick_, a, v) == 0;
  }
  bool set_button(SDL_GameControllerButton b, bool down) {
    return SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0) == 0;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + SDL_GetError());
  }
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace hx::test
