// The launcher's pieces: command line, port search over really held ports, the app-mode
// browser's command and how its exit is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "base/version.h"
#include "child_process.h"
#include "launcher.h"
#include "net/socket.h"

namespace {

using hx::app::LaunchOptions;

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(LaunchArgs, OptionsAnywhereAndOverlayHandOff) {
  struct Case {
    std::vector<std::string> args;
    bool crosshair;
    std::vector<std::string> overlay_args;
    int port;
    bool browser;
    bool error;
  };
  const std::vector<Case> cases = {
      {{}, false, {}, 8080, false, false},
      {{"--browser"}, false, {}, 8080, true, false},
      {{"x", "--port", "9000", "y", "--browser"}, false, {}, 9000, true, false},
      {{"--port", "0"}, false, {}, 0, false, false},
      {{"--port", "nine"}, false, {}, 8080, false, true},
      {{"--port"}, false, {}, 8080, false, true},
      {{"--port", "-5"}, false, {}, 8080, false, true},
      {{"--port", "70000"}, false, {}, 8080, false, true},
      {{"--port", "80.5"}, false, {}, 8080, false, true},
      // The overlay gets everything else, in order, with only the first "--crosshair" gone;
      // launcher options mean nothing there, not even a broken "--port".
      {{"--style", "cross", "--crosshair", "--size", "4", "--crosshair", "--port", "x"},
       true,
       {"--style", "cross", "--size", "4", "--crosshair", "--port", "x"},
       8080,
       false,
       false},
      {{"--crosshair"}, true, {}, 8080, false, false},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    const LaunchOptions o = hx::app::parse_launch_args(c.args);
    EXPECT_EQ(o.crosshair, c.crosshair) << what;
    EXPECT_EQ(o.overlay_args, c.overlay_args) << what;
    EXPECT_EQ(o.browser, c.browser) << what;
    EXPECT_EQ(!o.error.empty(), c.error) << what;
    if (!c.error) {
      EXPECT_EQ(o.port, c.port) << what;
    }
  }
}

// "--version" prints the one version the backend reports, and nothing starts; after
// "--crosshair" it belongs to the overlay.
TEST(LaunchArgs, VersionPrintsTheProgramsVersion) {
  EXPECT_TRUE(hx::app::parse_launch_args({"--browser", "--version"}).version);
  EXPECT_FALSE(hx::app::parse_launch_args({"--browser"}).version);
  const LaunchOptions overlay = hx::app::parse_launch_args({"--crosshair", "--version"});
  EXPECT_FALSE(overlay.version);
  EXPECT_EQ(overlay.overlay_args, std::vector<std::string>{"--version"});
  const hx::test::ChildResult r =
      hx::test::run_child(hx::test::tool_path("corvane"), {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, std::string("corvane ") + hx::VERSION + "\n");
  EXPECT_NE(std::string(hx::VERSION), "");
}

TEST(PortSearch, CandidatesArePreferredPlusNineThenAny) {
  EXPECT_EQ(hx::app::port_candidates(8080),
            (std::vector<int>{8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 0}));
  const std::vector<int> high = hx::app::port_candidates(9000);
  EXPECT_EQ(high.front(), 9000);
  EXPECT_EQ(high[9], 9009);
  EXPECT_EQ(high.back(), 0);
  EXPECT_EQ(std::count(high.begin(), high.end(), 8080), 0);
  EXPECT_EQ(hx::app::port_candidates(65533), (std::vector<int>{65533, 65534, 65535, 0}));
  EXPECT_EQ(hx::app::port_candidates(0), (std::vector<int>{0}));
}

// Holds `count` consecutive loopback ports from some base; the base is returned.
int hold_consecutive(int count, std::vector<hx::net::Listener>& held) {
  for (int base = 41000; base < 60000; base += 37) {
    held.clear();
    try {
      for (int p = base; p < base + count; ++p) {
        held.push_back(hx::net::listen_tcp("127.0.0.1", static_cast<std::uint16_t>(p)));
      }
      return base;
    } catch (const std::system_error&) {
    }
  }
  return -1;
}

TEST(PortSearch, WalksPastHeldPortsToTheFirstFreeOneAndThenToAnyPort) {
  hx::test::ScratchDir dir;
  hx::test::TestBackend b(dir.path());
  std::vector<int> tried;
  auto start = [&](int port) {
    tried.push_back(port);
    return std::make_unique<hx::app::ModServer>(b.backend, "127.0.0.1", port, dir.path());
  };
  std::vector<hx::net::Listener> held;
  const int base = hold_consecutive(3, held);
  ASSERT_GT(base, 0);
  held.pop_back();  // base+2 is free again
  auto server = hx::app::bind_first_free(base, start);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), base + 2);
  EXPECT_EQ(tried, (std::vector<int>{base, base + 1, base + 2}));
  server.reset();

  held.clear();
  tried.clear();
  const int full = hold_consecutive(10, held);
  ASSERT_GT(full, 0);
  server = hx::app::bind_first_free(full, start);
  ASSERT_TRUE(server);
  EXPECT_EQ(tried.size(), 11u);
  EXPECT_EQ(tried.back(), 0);
  EXPECT_GT(server->port(), 0);
  EXPECT_TRUE(server->port() < full || server->port() >= full + 10);
}

TEST(PortSearch, ReportsFailureWhenNothingBinds) {
  std::vector<int> tried;
  auto never = [&](int port) -> std::unique_ptr<hx::app::ModServer> {
    tried.push_back(port);
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "no");
  };
  EXPECT_EQ(hx::app::bind_first_free(8080, never), nullptr);
  EXPECT_EQ(tried, hx::app::port_candidates(8080));
}

TEST(AppModeBrowser, CandidatesInOrderAndExpansion) {
  const auto& list = hx::app::browser_candidates();
  ASSERT_GE(list.size(), 11u);
  EXPECT_EQ(list[0], "%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(list[1], "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(list[2], "%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(list[7], "/Applications/Arc.app/Contents/MacOS/Arc");
  EXPECT_EQ(list[10], "~/Applications/Brave Browser.app/Contents/MacOS/Brave Browser");

  ScopedEnv pf("HX_TEST_PF", "C:\\Program Files");
  EXPECT_EQ(hx::app::expand_path("%HX_TEST_PF%\\Edge\\msedge.exe"),
            "C:\\Program Files\\Edge\\msedge.exe");
  // An unset variable stays as written, so such a candidate never matches a file.
  EXPECT_EQ(hx::app::expand_path("%HX_TEST_UNSET_VARIABLE%\\x.exe"),
            "%HX_TEST_UNSET_VARIABLE%\\x.exe");
  EXPECT_EQ(hx::app::expand_path("100%"), "100%");
  const std::string home = hx::app::expand_path("~/Applications/x");
  EXPECT_NE(home.substr(0, 1), "~");
  EXPECT_EQ(home.substr(home.size() - 15), "/Applications/x");
  EXPECT_EQ(hx::app::expand_path("/opt/~x"), "/opt/~x");
}

TEST(AppModeBrowser, FindsTheFirstExistingCandidate) {
  hx::test::ScratchDir dir;
  ScopedEnv home("HOME", dir.path().string().c_str());
  ScopedEnv profile("USERPROFILE", dir.path().string().c_str());
  const auto chrome =
      dir.path() / "Applications" / "Google Chrome.app" / "Contents" / "MacOS" / "Google Chrome";
  // A folder of that name is not a browser.
  std::filesystem::create_directories(chrome);
  auto found = hx::app::find_app_browser();
  EXPECT_TRUE(!found || !std::filesystem::equivalent(*found, chrome));
  std::filesystem::remove(chrome);
  hx::test::write_file(chrome, "binary");
  found = hx::app::find_app_browser();
  ASSERT_TRUE(found);
  // Candidates before it (system-wide installs) may exist on this machine; none after it wins.
  const auto& list = hx::app::browser_candidates();
  std::size_t index = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::error_code ec;
    if (std::filesystem::equivalent(hx::app::expand_path(list[i]), *found, ec)) index = i;
  }
  EXPECT_LE(index, 8u) << found->string();
}

TEST(AppModeBrowser, ProfileFolderAndArguments) {
  {
    ScopedEnv local("LOCALAPPDATA", "/tmp/local-app-data");
    EXPECT_EQ(hx::app::browser_profile_dir(),
              std::filesystem::path("/tmp/local-app-data") / "hx-corvane-ui");
  }
  {
    ScopedEnv local("LOCALAPPDATA", nullptr);
    EXPECT_EQ(hx::app::browser_profile_dir().filename(), "hx-corvane-ui");
  }
  EXPECT_EQ(hx::app::app_mode_args("http://127.0.0.1:8081", "/p/hx-corvane-ui"),
            (std::vector<std::string>{"--app=http://127.0.0.1:8081",
                                      "--user-data-dir=/p/hx-corvane-ui", "--window-size=480,680",
                                      "--no-first-run", "--no-default-browser-check"}));
}

TEST(AppModeBrowser, QuickExitMeansHandOffOnlyWhenItSucceeded) {
  using hx::app::BrowserExit;
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds alive;
    int code;
    BrowserExit expected;
  };
  const std::vector<Case> cases = {
      {400ms, 0, BrowserExit::HandedOff},
      {2990ms, 0, BrowserExit::HandedOff},
      {3s, 0, BrowserExit::WindowClosed},
      {120s, 0, BrowserExit::WindowClosed},
      {120s, 1, BrowserExit::WindowClosed},
      {400ms, 1, BrowserExit::Failed},  // e.g. refused to start at all
      {100ms, 134, BrowserExit::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx::app::classify_browser_exit(c.alive, c.code), c.expected)
        << c.alive.count() << " ms, status " << c.code;
  }
}

}  // namespace
