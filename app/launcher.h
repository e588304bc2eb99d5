// The launcher entry: command line, port search, the window (native, app-mode browser or the
// default browser) and the shutdown sequence that hands the camera back before exit. The
// pieces below are separate so that each can be checked on its own; run_app() strings them
// together.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server.h"

namespace hx::app {

inline constexpr const char* WIN_TITLE = "Brisko's Corvane";
inline constexpr int WIN_WIDTH = 480;
inline constexpr int WIN_HEIGHT = 680;
inline constexpr int WIN_MIN_WIDTH = 420;
inline constexpr int WIN_MIN_HEIGHT = 520;
inline constexpr int PORT_TRIES = 10;
inline constexpr int PREFERRED_PORT = 8080;
// An app-mode browser that is gone sooner than this handed its window to a browser process
// that was already running.
inline constexpr std::chrono::seconds HAND_OFF_TIME{3};
inline constexpr std::chrono::milliseconds INTERRUPT_POLL{500};
inline constexpr const char* BROWSER_PROFILE_FOLDER = "hx-corvane-ui";

struct LaunchOptions {
  bool crosshair = false;
  std::vector<std::string> overlay_args;  // everything but the first "--crosshair", in order
  int port = PREFERRED_PORT;
  bool browser = false;
  bool version = false;  // "--version": print the version and exit
  std::string error;     // set when the command line cannot be used ("--port" without an integer)
};

// Options are recognised anywhere in the list (which excludes the program name); anything
// else is ignored in launcher mode.
LaunchOptions parse_launch_args(const std::vector<std::string>& args);

// The ports tried in order: the preferred one and the nine after it (those that exist), then
// 0 for a port of the system's choosing.
std::vector<int> port_candidates(int preferred);

// The first server that binds, walking port_candidates(); nullptr when all fail.
std::unique_ptr<ModServer> bind_first_free(
    int preferred, const std::function<std::unique_ptr<ModServer>(int)>& start);

// "%NAME%" replaced by the environment variable when it is set (left as is otherwise); a
// leading "~" replaced by the home directory.
std::string expand_path(const std::string& text);

// Executables tried for the app-mode window, in order, before expansion.
const std::vector<std::string>& browser_candidates();
// The first candidate that exists as a regular file.
std::optional<std::filesystem::path> find_app_browser();
// "hx-corvane-ui" under LOCALAPPDATA, the macOS application-support folder, or the program's
// own folder.
std::filesystem::path browser_profile_dir();
// The app-mode browser's arguments, in the order the browser expects them.
std::vector<std::string> app_mode_args(const std::string& url,
                                       const std::filesystem::path& profile);

// How an app-mode browser's exit is read: a quick exit with status 0 handed the window to a
// browser that was already running; a quick exit with another status is a failed start.
enum class BrowserExit { WindowClosed, HandedOff, Failed };
BrowserExit classify_browser_exit(std::chrono::nanoseconds alive, int exit_code);

// The crosshair overlay's entry for "--crosshair"; returns the process exit status.
int run_overlay(const std::vector<std::string>& args);

// The whole launcher; returns the process exit status.
int run_app(int argc, char** argv);

}  // namespace hx::app
