/*
 * Starts the local backend, puts its page in front of the user and takes everything down again
 * when that page's window closes or Ctrl+C arrives. run_app() parses the arguments, binds a port,
 * serves on a second thread and keeps the main thread for the window phase. The window helpers
 * form a chain: each returns true when the session is over and false when the next way of showing
 * the page should be tried. The default browser is the last resort and ends only on an interrupt.
 * Cleanup hangs on a scope guard, so the returns and the handled exception after it take the same
 * shutdown path.
 */
#include "launcher.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/platform.h"
#include "base/version.h"
#include "overlay/overlay.h"
#include "server_driver.h"
#include "settings/store.h"
#include "window.h"

namespace hx::app {
namespace {

// Flushes after the line so that it appears at once even when stdout is a pipe or a file, where
// output is otherwise held in a buffer.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void print_banner(const std::string& url, const hx::settings::Store& settings) {
  const std::string rule(50, '=');
  std::printf(
      "%s\n Corvane Background Utility\n URL: %s\n Target: Halvex File 1 & Halvex File "
      "2\n%s\n",
      rule.c_str(), url.c_str(), rule.c_str());
  const hx::datadir::Choice folder = settings.data_folder();
  const std::string problem = settings.data_folder_problem();
  // An unwritable data folder is only reported here; the launcher carries on and still shows the
  // page.
  if (problem.empty()) {
    std::printf("[*] Corvane %s; data folder (%s): %s\n", hx::VERSION,
                hx::datadir::reason_name(folder.reason),
                hx::datadir::utf8(settings.base_dir()).c_str());
  } else {
    std::printf(
        "[!] Corvane %s; the data folder %s cannot be written (%s): Start is refused "
        "until it can.\n",
        hx::VERSION, hx::datadir::utf8(settings.base_dir()).c_str(), problem.c_str());
  }
  std::fflush(stdout);
}

void announce_shutdown() {
  std::printf("\n[*] Shutting down...\n");
  std::fflush(stdout);
}

// Sleeps in steps until Ctrl+C (or its equivalents) arrives.
void wait_for_ctrl_c() {
  while (!platform::wait_for_interrupt(INTERRUPT_POLL)) {
  }
  announce_shutdown();
}

// Native window: true when it was shown (and is closed now).
bool try_native_window(const std::string& url) {
  WindowSpec spec;
  spec.title = WIN_TITLE;
  spec.url = url;
  spec.width = WIN_WIDTH;
  spec.height = WIN_HEIGHT;
  spec.min_width = WIN_MIN_WIDTH;
  spec.min_height = WIN_MIN_HEIGHT;
  spec.icon = default_web_root() / "icon.png";
  NativeWindowResult r;
  try {
    r = run_native_window(spec, [] { say("[+] Desktop window open (close it to quit)."); });
  } catch (const std::exception& e) {
    // An exception is turned into a Failed result, so the switch below treats it like a reported
    // failure and the caller moves on to the app-mode browser.
    r = {NativeWindowResult::Kind::Failed, e.what()};
  }
  switch (r.kind) {
    case NativeWindowResult::Kind::Unavailable:
      return false;
    case NativeWindowResult::Kind::Failed:
      std::printf("[!] native window unavailable (%s); trying Edge app mode...\n", r.error.c_str());
      std::fflush(stdout);
      return false;
    case NativeWindowResult::Kind::Closed:
      // The window can also close because of Ctrl+C; only then is the shutdown announced, not when
      // the user simply closed it.
      if (platform::interrupted()) announce_shutdown();
      return true;
    case NativeWindowResult::Kind::DisplayLost:
      // Nothing can show the page on a display that is gone: quit as when the window closes.
      say("[!] The window's display went away; quitting.");
      announce_shutdown();
      return true;
  }
  return false;
}

std::chrono::nanoseconds time_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// App-mode browser window: true when a window was shown (or handed to a running browser).
bool try_app_mode_window(const std::string& url) {
  const std::optional<std::filesystem::path> exe = find_app_browser();
  if (!exe) return false;
  try {
    const auto started = std::chrono::steady_clock::now();
    platform::ChildProcess browser =
        platform::ChildProcess::spawn(*exe, app_mode_args(url, browser_profile_dir()));
    // A browser that cannot show a window (no display) exits within moments; one still running
    // after the hand-off time shows it.
    bool announced = false;
    // The timed wait also paces the loop: an interrupt is noticed within about 100 ms while the
    // browser runs, and the loop ends as soon as the process exits.
    while (!browser.wait(std::chrono::milliseconds(100))) {
      if (!announced && time_since(started) >= HAND_OFF_TIME) {
        say("[+] Desktop window open (close it to quit).");
        announced = true;
      }
      if (platform::interrupted()) {
        // Ctrl+C ends the launcher, and the window it opened goes with it.
        browser.terminate();
        // The browser gets two seconds to end by itself before it is killed, and two more to be
        // gone after that, so Ctrl+C is held up here for about four seconds at most.
        if (!browser.wait(std::chrono::seconds(2))) browser.kill();
        browser.wait(std::chrono::seconds(2));
        announce_shutdown();
        return true;
      }
    }
    // A missing exit status becomes -1, so a quick exit with no known status counts as a failure
    // and not as a hand-off.
    switch (classify_browser_exit(time_since(started), browser.exit_code().value_or(-1))) {
      case BrowserExit::WindowClosed:
        return true;
      case BrowserExit::HandedOff:
        say("[*] window handed off to an existing process; backend stays up.");
        say("    Press Ctrl+C to quit.");
        wait_for_ctrl_c();
        return true;
      case BrowserExit::Failed:
        // Caught just below, so a browser that starts and fails ends up on the same path as one
        // that could not be spawned: a message, then false for the default browser.
        throw std::runtime_error(exe->filename().string() + " exited with status " +
                                 std::to_string(browser.exit_code().value_or(-1)));
    }
  } catch (const std::exception& e) {
    std::printf("[!] desktop window unavailable (%s); opening in your browser...\n", e.what());
    std::fflush(stdout);
  }
  return false;
}

void run_in_default_browser(const std::string& url) {
  // Declared outside the try block so that it lives until the wait for Ctrl+C is over. A failed
  // open is not fatal, since the backend is up and the user can enter the printed address by hand.
  platform::ChildProcess opener;
  try {
    opener = platform::open_default_browser(url);
  } catch (const std::exception& e) {
    std::printf("[!] could not open your browser (%s); open %s yourself.\n", e.what(), url.c_str());
  }
  say("[+] Application running in web browser. Press Ctrl+C to quit.");
  wait_for_ctrl_c();
}

}  // namespace

LaunchOptions parse_launch_args(const std::vector<std::string>& args) {
  LaunchOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // This first pass lets the overlay mode win wherever it stands: "--port x --crosshair" yields
    // the overlay arguments "--port" and "x", and the bad port is never checked. A second
    // "--crosshair" stays in the overlay's list.
    if (args[i] == "--crosshair" && !o.crosshair) {
      o.crosshair = true;
      o.overlay_args.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      o.overlay_args.insert(o.overlay_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
    }
  }
  if (o.crosshair) return o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--browser") o.browser = true;
    if (args[i] == "--version") o.version = true;
    if (args[i] == "--port") {
      // The value is not skipped afterwards, so the loop also looks at it as an option; a valid
      // number matches none. With "--port" given twice, the last valid one holds, and the first
      // bad one ends parsing.
      std::optional<int> port = i + 1 < args.size() ? parse_port(args[i + 1]) : std::nullopt;
      if (!port) {
        o.error = i + 1 < args.size()
                      ? "--port needs an integer from 0 to 65535, got '" + args[i + 1] + "'"
                      : "--port needs an integer from 0 to 65535";
        return o;
      }
      o.port = *port;
    }
  }
  return o;
}

std::vector<int> port_candidates(int preferred) {
  std::vector<int> ports;
  if (preferred > 0) {
    // 8080 gives 8080 to 8089 and then 0; 65533 gives 65533, 65534, 65535 and then 0. A preferred
    // port of 0 skips the loop and leaves only the system's choice.
    for (int p = preferred; p < preferred + PORT_TRIES && p <= 65535; ++p) ports.push_back(p);
  }
  ports.push_back(0);
  return ports;
}

std::unique_ptr<ModServer> bind_first_free(
    int preferred, const std::function<std::unique_ptr<ModServer>(int)>& start) {
  for (int port : port_candidates(preferred)) {
    try {
      // ModServer's constructor throws std::system_error when it cannot bind, which moves the
      // search on; other exceptions leave this function.
      return start(port);
    } catch (const std::system_error&) {
      continue;  // held or forbidden: the next candidate
    }
  }
  return nullptr;
}

std::string expand_path(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%') {
      const std::size_t end = text.find('%', i + 1);
      // A lone "%" or an empty "%%" is not a variable and is copied as text. When a variable is
      // not set, only its opening "%" is copied and the scan resumes at the next character.
      if (end != std::string::npos && end > i + 1) {
        const std::string name = text.substr(i + 1, end - i - 1);
        if (const char* value = std::getenv(name.c_str()); value != nullptr) {
          out += value;
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  // Runs on the text after variable replacement. Only "~" alone or before a slash or backslash
  // counts, so "~/x" becomes the home directory plus "/x", while "~name/x" is left as it is.
  if (!out.empty() && out[0] == '~' && (out.size() == 1 || out[1] == '/' || out[1] == '\\')) {
    if (auto home = platform::home_dir()) out = home->string() + out.substr(1);
  }
  return out;
}

const std::vector<std::string>& browser_candidates() {
  static const std::vector<std::string> list = {
      "%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe",
      "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe",
      "%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe",
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Arc.app/Contents/MacOS/Arc",
      "~/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "~/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "~/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      // Linux distributions put them here.
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable",
  };
  return list;
}

std::optional<std::filesystem::path> find_app_browser() {
  for (const auto& candidate : browser_candidates()) {
    const std::string path = expand_path(candidate);
    if (path.find('%') != std::string::npos) continue;  // its variable is not set here
    // With an error code, a path that cannot be examined counts as absent instead of throwing and
    // ending the search.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return std::filesystem::path(path);
  }
  return std::nullopt;
}

std::filesystem::path browser_profile_dir() {
  // An empty LOCALAPPDATA is treated as unset, because it would otherwise give a path relative to
  // the current directory.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    return std::filesystem::path(local) / BROWSER_PROFILE_FOLDER;
  }
  if (auto parent = platform::profile_parent_fallback()) return *parent / BROWSER_PROFILE_FOLDER;
  return hx::fs::executable_dir() / BROWSER_PROFILE_FOLDER;
}

// The separate profile directory keeps this window out of the user's normal browser session, so
// the spawned process usually lives as long as its window, which try_app_mode_window() relies on.
// The last two switches suppress start-up prompts.
std::vector<std::string> app_mode_args(const std::string& url,
                                       const std::filesystem::path& profile) {
  return {
      "--app=" + url,
      "--user-data-dir=" + profile.string(),
      "--window-size=" + std::to_string(WIN_WIDTH) + "," + std::to_string(WIN_HEIGHT),
      "--no-first-run",
      "--no-default-browser-check",
  };
}

// Lifetime is judged before status: an exit after 5 s is a closed window whatever its code, while
// after 1 s code 0 is a hand-off and code 1 a failure.
BrowserExit classify_browser_exit(std::chrono::nanoseconds alive, int exit_code) {
  if (alive >= HAND_OFF_TIME) return BrowserExit::WindowClosed;
  return exit_code == 0 ? BrowserExit::HandedOff : BrowserExit::Failed;
}

int run_overlay(const std::vector<std::string>& args) { return hx::overlay::run(args); }

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const LaunchOptions opts = parse_launch_args(args);
  if (opts.crosshair) return run_overlay(opts.overlay_args);
  // Checked before the version, so "--version --port x" prints the error and returns 2.
  if (!opts.error.empty()) {
    std::fprintf(stderr, "[!] %s\n", opts.error.c_str());
    return 2;
  }
  if (opts.version) {
    std::printf("corvane %s\n", hx::VERSION);
    return 0;
  }

  // Constructed before the backend, the server and the shutdown guard, and so destroyed after
  // them: it is still in place while they are taken down.
  platform::InterruptHandlers interrupts;
  BackendObjects objects;
  Backend& backend = objects.backend;
  std::unique_ptr<ModServer> server =
      bind_first_free(opts.port, [&backend](int port) { return start_server(backend, port); });
  if (!server) {
    std::fprintf(stderr, "[!] could not bind any local port for the backend.\n");
    return 1;
  }
  // Built from the port the server really bound, which differs from the requested one after a
  // fallback or when 0 was asked for.
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  // A plain thread: the shutdown below, made before anything else can fail, stops the server and
  // joins it on every way out, and nothing but a stopped server ends the loop.
  std::thread accept_loop([&server] { server->serve_forever(); });

  // Runs however the window phase ends: the camera is handed back first, then the server
  // stops (which waits for every open event stream, up to its write time-out for a page that
  // stopped reading one) and the port is released. The supervisor's shutdown latch refuses
  // any Start that arrives meanwhile.
  struct Shutdown {
    Backend& backend;
    ModServer& server;
    std::thread& loop;
    ~Shutdown() {
      backend.shutdown_driver();
      // Must come before the join, since serve_forever() returns only once the server is stopped.
      // If the thread has not entered it yet, the recorded stop request makes it return at once.
      server.stop();
      if (loop.joinable()) loop.join();
      server.close();
      platform::notify_shutdown_complete();
    }
  } shutdown{backend, *server, accept_loop};

  print_banner(url, objects.settings);
  try {
    // The order matters: the app-mode browser is tried only when the native window returned false,
    // and "--browser" skips both.
    if (!opts.browser && (try_native_window(url) || try_app_mode_window(url))) return 0;
    run_in_default_browser(url);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[!] %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace hx::app
