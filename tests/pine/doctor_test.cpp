// The link doctor: every state from the facts that lead to it, and the link-level states again
// from real places (small PCSX2.ini fixtures in a temporary home, hx_sim listening, busy or
// killed, in a temporary runtime folder).
#include "pine/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/socket.h"
#include "scratch_dir.h"
#include "sim_process.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace hx::pine;

// These folders exist only as text: the table test compares strings and paths built from them,
// while the fixture further down uses a real scratch folder.
const std::string RUN = "/run/user/1000";
// Built from RUN when the program starts. Objects in one source file are initialized in the order
// they are defined, so RUN has to stay above this line.
const std::string FLATPAK_RUN = RUN + "/.flatpak/net.pcsx2.PCSX2/xdg-run";
const std::string PLAIN_INI = "/home/p/.config/PCSX2/inis/PCSX2.ini";
const std::string FLATPAK_INI = "/home/p/.var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini";

// Builds a candidate whose path follows the socket naming rule: slot 28011 has the bare name, and
// any other slot is appended to it. at(Form::flatpak, 28012) gives FLATPAK_RUN +
// "/pcsx2.sock.28012". Every form except flatpak lands directly in RUN, named_by_env included. The
// file counts as seen unless the caller says otherwise.
Candidate at(Form form, int slot, Seen seen = Seen::socket) {
  Candidate c;
  c.form = form;
  c.slot = slot;
  c.seen = seen;
  const std::string name = slot == 28011 ? "pcsx2.sock" : "pcsx2.sock." + std::to_string(slot);
  c.path = (form == Form::flatpak ? FLATPAK_RUN : RUN) + "/" + name;
  return c;
}

// Pairs a candidate with the outcome of knocking on it. The candidate keeps the default
// Seen::socket, since a probe outcome presupposes that there was a socket to try.
ProbedCandidate probed(Form form, int slot, Answer answer) {
  Probe p;
  p.answer = answer;
  return {at(form, slot), p};
}

// A settings file as if already parsed. An empty optional stands for a value the file did not
// give, which differs from PINE being set to false: false leads to pine_off, an empty value does
// not.
Pcsx2Settings ini(Form form, std::optional<bool> pine, std::optional<int> slot = std::nullopt,
                  Pcsx2Settings::Read read = Pcsx2Settings::Read::ok) {
  Pcsx2Settings s;
  s.place = {form, form == Form::flatpak ? FLATPAK_INI : PLAIN_INI};
  s.read = read;
  s.enable_pine = pine;
  s.pine_slot = slot;
  return s;
}

// The facts of a Linux player with nothing running, File #1 selected.
LinkFacts nothing_running(int our_slot = 28011) {
  // The baseline that the cases below alter: no connection, no probes, no settings files, and both
  // usual sockets missing. A case therefore shows in its few lines exactly which facts produce its
  // state.
  LinkFacts f;
  f.our_slot = our_slot;
  f.search.candidates = {at(Form::pcsx2, our_slot, Seen::missing),
                         at(Form::flatpak, our_slot, Seen::missing)};
  f.search.flatpak_run_dir = FLATPAK_RUN;
  // The Flatpak folder starts out visible, so a case that expects flatpak_hidden has to turn this
  // off itself.
  f.search.flatpak_run_dir_visible = true;
  f.games = {{"File #1", "SLPM-65428"}, {"File #2", "SLPM-65692"}};
  // Copies the first entry, so the games must be filled in before this line. Clearing the list
  // later leaves the copy in place, and a test without releases has to reset both.
  f.expected = f.games[0];
  return f;
}

// Adds a live connection to the baseline. The candidates still say that the sockets are missing,
// so these cases also show that a connection outweighs what the search found. Status 0 is a
// running game and 1 a paused one; an empty serial means that no game is booted.
LinkFacts connected(Form form, std::string serial, std::uint32_t status = 0) {
  LinkFacts f = nothing_running();
  f.connected = at(form, 28011);
  f.serial = std::move(serial);
  f.emulator_status = status;
  return f;
}

// The last three members default to "nothing expected", so a table entry may stop after the
// advice. An entry that needs a later member writes {} for the slot to leave it empty, as the
// pine_off entries do to reach the settings path.
struct Expect {
  const char* state;
  std::string text;
  std::string advice;
  std::optional<int> use_slot = std::nullopt;
  std::string ini = "";
  std::string found = "";
};

const std::string NOT_RUNNING =
    "PCSX2 is not running, or PINE is off in its settings (Settings > Advanced > Enable PINE).";
const std::string START_ADVICE =
    "Start PCSX2, turn on Settings > Advanced > Enable PINE (slot 28011), then boot the game.";
const std::string PINE_OFF_ADVICE =
    "PINE is off in PCSX2: Settings, Advanced, enable PINE, then restart the game.";
// Starts with a space because the name of the socket is put in front of it, as in "PCSX2 (Flatpak)
// on slot 28011" + BUSY_TEXT.
const std::string BUSY_TEXT =
    " takes the connection but does not answer: another PINE tool, or a second copy of this "
    "program, is connected.";
const std::string BUSY_ADVICE =
    "PINE serves one client at a time: close the other tool or the other copy of Corvane, then "
    "try again.";
const std::string HIDDEN_ADVICE =
    "Start the PCSX2 Flatpak and boot the game. If this stays, update Flatpak to 1.11 or later, "
    "and start Corvane from the same desktop session as PCSX2.";

// Compares all six fields with EXPECT rather than ASSERT, so one wrong field does not hide the
// others. Fields that a case leaves at their defaults are compared too: an unexpected slot offer
// or settings path fails the test.
void expect_diagnosis(const Diagnosis& d, const Expect& e) {
  EXPECT_EQ(d.state, e.state);
  EXPECT_EQ(d.text, e.text);
  EXPECT_EQ(d.advice, e.advice);
  EXPECT_EQ(d.use_slot, e.use_slot);
  EXPECT_EQ(d.ini.string(), e.ini);
  EXPECT_EQ(d.found, e.found);
}

TEST(LinkDoctor, EachStateFromTheFactsThatLeadToIt) {
  struct Case {
    const char* name;
    // A function rather than a ready value, so the facts are built inside the loop, afresh for
    // each case and under that case's trace.
    std::function<LinkFacts()> facts;
    Expect expect;
  };
  const Case cases[] = {
      {"File #1 running",
       [] { return connected(Form::pcsx2, "SLPM-65428"); },
       {"ready", "PCSX2 is running File #1 (SLPM-65428).", "", {}, "", "PCSX2 on slot 28011"}},
      {"File #1 running in the Flatpak",
       [] { return connected(Form::flatpak, "SLPM-65428"); },
       {"ready",
        "PCSX2 is running File #1 (SLPM-65428).",
        "",
        {},
        "",
        "PCSX2 (Flatpak) on slot 28011"}},
      {"paused",
       [] { return connected(Form::pcsx2, "SLPM-65428", 1); },
       {"paused",
        "PCSX2 is paused.",
        "Resume the game in PCSX2 (Esc, or System > Resume): the camera moves only while it runs.",
        {},
        "",
        "PCSX2 on slot 28011"}},
      {"no game",
       [] { return connected(Form::pcsx2, ""); },
       {"no_game",
        "PCSX2 is running, but no game is booted.",
        "Boot File #1 (SLPM-65428) or File #2 (SLPM-65692) in PCSX2.",
        {},
        "",
        "PCSX2 on slot 28011"}},
      {"a serial nobody knows",
       [] { return connected(Form::pcsx2, "SLUS-20001"); },
       {"unknown_game",
        "PCSX2 runs SLUS-20001, not a release this program knows.",
        "Corvane drives File #1 (SLPM-65428) and File #2 (SLPM-65692): boot one of them.",
        {},
        "",
        "PCSX2 on slot 28011"}},
      {"the other release",
       [] { return connected(Form::pcsx2, "SLPM-65692"); },
       {"other_release",
        "PCSX2 runs File #2 (SLPM-65692), but File #1 is selected.",
        "Pick File #2 at the top, or boot File #1 in PCSX2.",
        {},
        "",
        "PCSX2 on slot 28011"}},
      {"nothing anywhere",
       [] { return nothing_running(); },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
      {"our socket held by another client",
       [] {
         // Silent means that the connection was taken but no reply came. The wording names the
         // probed candidate, here the Flatpak's, although the baseline search lists its socket as
         // missing.
         LinkFacts f = nothing_running();
         f.probes = {probed(Form::flatpak, 28011, Answer::silent)};
         return f;
       },
       {"socket_busy", "PCSX2 (Flatpak) on slot 28011" + BUSY_TEXT, BUSY_ADVICE}},
      {"a silent socket while our own driver holds the link is ourselves",
       [] {
         // The same silent answer as in the case before, with one fact added. Our own driver
         // occupies the single client place, so the silence must not be blamed on another tool.
         LinkFacts f = nothing_running();
         f.driver_holds_link = true;
         f.probes = {probed(Form::pcsx2, 28011, Answer::silent)};
         return f;
       },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
      {"an emulator answering on PCSX2's default slot, ours another",
       [] {
         // The baseline candidates sit on slot 28012 and are missing, while the probe of 28011 is
         // answered. The state is wrong_slot and the slot offered for switching is the one that
         // answered, 28011.
         LinkFacts f = nothing_running(28012);
         f.probes = {probed(Form::pcsx2, 28011, Answer::answered)};
         return f;
       },
       {"wrong_slot", "PCSX2 answers on PINE slot 28011, but Corvane looks on slot 28012.",
        "Switch Corvane to slot 28011, or set the PINE slot in PCSX2 (Settings > Advanced) to "
        "28012.",
        28011}},
      {"PINE off in PCSX2's settings",
       [] {
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, false)};
         return f;
       },
       {"pine_off",
        "PCSX2 has PINE off (read from " + PLAIN_INI + ").",
        PINE_OFF_ADVICE,
        {},
        PLAIN_INI}},
      {"the Flatpak set to another slot",
       [] {
         // The plain settings file is missing and contributes nothing, so the Flatpak's decides.
         // Its slot 28012 differs from our 28011, which is enough for wrong_slot without any
         // probe; the diagnosis then also carries the file the slot was read from.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, std::nullopt, std::nullopt, Pcsx2Settings::Read::missing),
                       ini(Form::flatpak, true, 28012)};
         return f;
       },
       {"wrong_slot",
        "PCSX2 (Flatpak) is set to PINE slot 28012 (in " + FLATPAK_INI +
            "), but Corvane looks on slot 28011.",
        "Switch Corvane to slot 28012, or set the PINE slot in PCSX2 (Settings > Advanced) to "
        "28011.",
        28012, FLATPAK_INI}},
      {"one install off, the Flatpak on and its socket folder out of sight",
       [] {
         // One install with PINE off does not give pine_off while another has it on. What remains
         // is the Flatpak, and because its folder is not visible the result is flatpak_hidden,
         // with the Flatpak's settings file attached.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, false), ini(Form::flatpak, true)};
         f.search.flatpak_run_dir_visible = false;
         return f;
       },
       {"flatpak_hidden",
        "The Flatpak PCSX2 has PINE on, but its socket folder " + FLATPAK_RUN +
            " cannot be seen from here.",
        HIDDEN_ADVICE,
        {},
        FLATPAK_INI}},
      {"the Flatpak on, and no XDG_RUNTIME_DIR on this side",
       [] {
         // With no runtime folder there is no Flatpak path to print, so the text puts a note about
         // XDG_RUNTIME_DIR where the path would be. The Flatpak candidate is dropped as well,
         // because its path could not be formed.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::flatpak, true)};
         f.search.candidates = {at(Form::pcsx2, 28011, Seen::missing)};
         f.search.flatpak_run_dir.clear();
         f.search.flatpak_run_dir_visible = false;
         return f;
       },
       {"flatpak_hidden",
        "The Flatpak PCSX2 has PINE on, but its socket folder (XDG_RUNTIME_DIR is not set here) "
        "cannot be seen from here.",
        HIDDEN_ADVICE,
        {},
        FLATPAK_INI}},
      {"the Flatpak on with its folder in sight: it is just not running",
       [] {
         // Same settings as in the first hidden case, but the folder keeps the baseline's visible
         // flag. That single difference turns flatpak_hidden into no_emulator.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, false), ini(Form::flatpak, true)};
         return f;
       },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
      {"a named socket: no Flatpak to speak of",
       [] {
         // Settings and folder facts match the case without XDG_RUNTIME_DIR; only the form of the
         // candidate differs. A socket named by the environment replaces the usual places, so a
         // hidden Flatpak folder explains nothing here.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::flatpak, true)};
         f.search.candidates = {at(Form::named_by_env, 28011, Seen::missing)};
         f.search.flatpak_run_dir.clear();
         f.search.flatpak_run_dir_visible = false;
         return f;
       },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
      {"TCP told by hand on Linux: no Flatpak socket to look for",
       [] {
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::flatpak, true)};
         // The candidate still has the plain form, so it is the TCP transport that must rule out
         // flatpak_hidden. The path that at() filled in is cleared because a TCP candidate has no
         // socket file.
         Candidate tcp = at(Form::pcsx2, 28011, Seen::untested);
         tcp.transport = Transport::Tcp;
         tcp.path.clear();
         f.search.candidates = {tcp};
         f.search.flatpak_run_dir.clear();
         f.search.flatpak_run_dir_visible = false;
         return f;
       },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
      {"a socket file nobody listens on",
       [] {
         // Refused means that the file is there but nobody accepts on it. PINE is on in the
         // settings, so nothing ranks ahead of the leftover socket, and its path goes into the
         // text.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, true)};
         f.probes = {probed(Form::pcsx2, 28011, Answer::refused)};
         return f;
       },
       {"stale_socket",
        "PCSX2 is not running: " + RUN +
            "/pcsx2.sock is a socket left behind by a PCSX2 that has ended.",
        "Start PCSX2 with PINE on (Settings > Advanced > Enable PINE); it replaces the old "
        "socket."}},
      {"a left-behind socket and PINE off: PINE first",
       [] {
         // Differs from the case before only in PINE being off. That setting is reported first,
         // since starting PCSX2 again would not help while it stays off.
         LinkFacts f = nothing_running();
         f.settings = {ini(Form::pcsx2, false)};
         f.probes = {probed(Form::pcsx2, 28011, Answer::refused)};
         return f;
       },
       {"pine_off",
        "PCSX2 has PINE off (read from " + PLAIN_INI + ").",
        PINE_OFF_ADVICE,
        {},
        PLAIN_INI}},
      {"a settings file that cannot be read tells nothing",
       [] {
         // Both values are empty because nothing could be parsed. The result must match having no
         // settings file at all, not pine_off.
         LinkFacts f = nothing_running();
         f.settings = {
             ini(Form::pcsx2, std::nullopt, std::nullopt, Pcsx2Settings::Read::unreadable)};
         return f;
       },
       {"no_emulator", NOT_RUNNING, START_ADVICE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_diagnosis(diagnose(c.facts()), c.expect);
  }
}

// An empty list of games together with no expected game switches off the release checks.
// SLUS-20001, which is unknown_game in the table above, is then simply ready, and the texts name
// no file.
TEST(LinkDoctor, WithoutReleasesTheGameIsTakenAsItComes) {
  LinkFacts f = connected(Form::pcsx2, "SLUS-20001");
  f.games.clear();
  f.expected.reset();
  expect_diagnosis(diagnose(f),
                   {"ready", "PCSX2 is running SLUS-20001.", "", {}, "", "PCSX2 on slot 28011"});
  // The connection stays and only the serial goes, which is the no-game situation; with no
  // releases to list, the advice is generic.
  f.serial.clear();
  EXPECT_EQ(diagnose(f).advice, "Boot the game in PCSX2.");
}

// A player's machine in a temporary folder: home (for PCSX2.ini) and runtime folder (for the
// sockets), with hx_sim started where a case puts it.
class DoctorOnThisMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests may rely on the
    // environment below being filled in.
    if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
    env_.platform = Platform::xdg;
    env_.transport = Transport::Unix;
    env_.home = root_.path() / "home";
    env_.xdg_runtime_dir = root_.path() / "run";
    // Only the runtime folder itself is made. The Flatpak folder beneath it stays absent until
    // start_sim() creates it, and the flatpak_hidden case depends on that absence.
    fs::create_directories(*env_.xdg_runtime_dir);
  }

  fs::path plain_ini() const { return *env_.home / ".config/PCSX2/inis/PCSX2.ini"; }
  fs::path flatpak_ini() const {
    return *env_.home / ".var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini";
  }
  fs::path flatpak_run() const {
    return *env_.xdg_runtime_dir / ".flatpak/net.pcsx2.PCSX2/xdg-run";
  }
  // Makes the parent folders first, because opening a file for writing does not create them. The
  // stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before anything reads it.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // hx_sim on the plain (or the Flatpak's) socket of `slot`.
  std::unique_ptr<hx::test::SimProcess> start_sim(int slot, bool flatpak = false) {
    const fs::path dir = flatpak ? flatpak_run() : *env_.xdg_runtime_dir;
    // For the Flatpak this also brings its runtime folder into sight, which a case with only a
    // settings file does not do.
    fs::create_directories(dir);
    // The same naming rule as in at(): slot 28011 is "pcsx2.sock", slot 28012 would be
    // "pcsx2.sock.28012".
    const std::string name = slot == 28011 ? "pcsx2.sock" : "pcsx2.sock." + std::to_string(slot);
    const auto ports = hx::test::two_free_ports();
    return std::make_unique<hx::test::SimProcess>(
        std::vector<std::string>{"--release", "file1", "--unix", (dir / name).string()},
        "tcp:" + std::to_string(ports.first));
  }
  // Runs the whole path from machine to verdict: examine() collects the facts, then the library's
  // diagnose() judges them. The facts start empty on each call and stay in facts_ afterwards, so a
  // test can look at the probes too. Our slot and the driver flag must be set before examine(),
  // which takes the flag into account when deciding whether to probe.
  Diagnosis diagnose(int our_slot, bool driver_holds_link = false) {
    facts_ = LinkFacts{};
    facts_.our_slot = our_slot;
    facts_.driver_holds_link = driver_holds_link;
    ExamineOptions options;
    // Bounds the wait for a socket that takes the connection and stays silent, as in the busy
    // case.
    options.probe_timeout = 300ms;
    examine(facts_, env_, options);
    // The qualified name is needed: this member function hides the library's function of the same
    // name.
    return hx::pine::diagnose(facts_);
  }

  hx::test::ScratchDir root_;
  HostEnvironment env_;
  LinkFacts facts_;
};

// Goes through the link-level states in one test, so each case must start from an emptied machine;
// the loop at the end takes care of that.
TEST_F(DoctorOnThisMachine, TheLinkStatesFromFixturesAndTheSimulator) {
  // Declared before the table because the arrange functions capture it by reference. It also keeps
  // the simulator running after arrange() returns, while the diagnosis is made.
  std::unique_ptr<hx::test::SimProcess> sim;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int our_slot;
    const char* state;
    // A function, since several texts contain paths that depend on this run's scratch folder.
    std::function<std::string()> text;  // "" = not checked
    std::optional<int> use_slot;
    std::function<fs::path()> ini;
  };
  // An empty path means that no settings file is expected in the diagnosis.
  const auto none = [] { return fs::path(); };
  const Case cases[] = {
      {"nothing installed, nothing running",
       [] {},
       28011,
       "no_emulator",
       [] { return NOT_RUNNING; },
       {},
       none},
      {"PINE off in PCSX2.ini, no emulator",
       [&] { write(plain_ini(), "[EmuCore]\nEnablePINE = false\n"); },
       28011,
       "pine_off",
       [&] { return "PCSX2 has PINE off (read from " + plain_ini().string() + ")."; },
       {},
       [&] { return plain_ini(); }},
      {"PCSX2.ini sets another slot",
       [&] { write(plain_ini(), "[EmuCore]\nEnablePINE = true\nPINESlot = 28012\n"); }, 28011,
       "wrong_slot", [] { return std::string(); }, 28012, [&] { return plain_ini(); }},
      {"the emulator answers on PCSX2's default slot, ours is another",
       [&] { sim = start_sim(28011); }, 28013, "wrong_slot",
       [] { return "PCSX2 answers on PINE slot 28011, but Corvane looks on slot 28013."; }, 28011,
       none},
      {"another client holds the Flatpak's socket",
       [&] {
         write(flatpak_ini(), "[EmuCore]\nEnablePINE = true\n");
         sim = start_sim(28011, true);
         // The simulator keeps listening but plays an emulator whose one client place is taken, so
         // the probe must come back silent.
         sim->ok("fault busy");
       },
       28011,
       "socket_busy",
       [] { return "PCSX2 (Flatpak) on slot 28011" + BUSY_TEXT; },
       {},
       none},
      {"an emulator killed, its socket left behind",
       [&] {
         write(plain_ini(), "[EmuCore]\nEnablePINE = true\n");
         sim = start_sim(28011);
         // A killed process gets no chance to remove its socket file, which is the leftover this
         // case needs.
         sim->child().kill();
         // Waits until the process has really ended, otherwise the probe could still reach it.
         // ASSERT leaves only this function on failure; the loop goes on to the diagnosis.
         ASSERT_TRUE(sim->child().wait(10s));
       },
       28011,
       "stale_socket",
       [&] {
         return "PCSX2 is not running: " + (*env_.xdg_runtime_dir / "pcsx2.sock").string() +
                " is a socket left behind by a PCSX2 that has ended.";
       },
       {},
       none},
      {"an emulator that closed its socket",
       [&] {
         sim = start_sim(28011);
         // The counterpart of the killed emulator: here the expected state is no_emulator, not
         // stale_socket.
         sim->ok("fault refuse");
       },
       28011,
       "no_emulator",
       [] { return NOT_RUNNING; },
       {},
       none},
      {"the Flatpak with PINE on and no runtime folder in sight",
       [&] { write(flatpak_ini(), "[EmuCore]\nEnablePINE = true\nPINESlot = 28011\n"); },
       28011,
       "flatpak_hidden",
       [&] {
         // Only the settings file was written, under home, so the Flatpak's runtime folder really
         // does not exist in this case.
         return "The Flatpak PCSX2 has PINE on, but its socket folder " + flatpak_run().string() +
                " cannot be seen from here.";
       },
       {},
       [&] { return flatpak_ini(); }},
      {"PCSX2.ini cannot be read",
       [&] { fs::create_directories(plain_ini()); },
       28011,
       "no_emulator",
       [] { return NOT_RUNNING; },
       {},
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes settings, sockets and the Flatpak folder left by the case before. On the first round
    // home does not exist yet, which remove_all() accepts. The runtime folder is made again at
    // once, since the cases expect it to be there.
    fs::remove_all(*env_.home);
    fs::remove_all(*env_.xdg_runtime_dir);
    fs::create_directories(*env_.xdg_runtime_dir);
    c.arrange();
    const Diagnosis d = diagnose(c.our_slot);
    EXPECT_EQ(d.state, c.state);
    // An empty text leaves the wording unchecked; the case with another slot in PCSX2.ini uses
    // this and relies on state, slot and file.
    if (const std::string text = c.text(); !text.empty()) {
      EXPECT_EQ(d.text, text);
    }
    EXPECT_EQ(d.use_slot, c.use_slot);
    EXPECT_EQ(d.ini, c.ini());
    // Ends this case's hold on its simulator before the next round deletes the folders; cases that
    // start none find the pointer empty.
    sim.reset();
  }
}

// Checks the rule from both sides: the fact list holds no probe, and the simulator's own counter
// confirms that no connection arrived.
TEST_F(DoctorOnThisMachine, NoProbeWhileOurOwnDriverHoldsTheLink) {
  auto sim = start_sim(28011);
  diagnose(28011, /*driver_holds_link=*/true);
  EXPECT_TRUE(facts_.probes.empty());
  // rfind with position 0 tests for a prefix. The space after the number is part of it, so a count
  // such as 10 could not pass for 1 in the check further down.
  EXPECT_EQ(sim->command("counters").rfind("ok connections=0 ", 0), 0u) << "nobody connected";

  // The same look without our driver on the link does connect, and is answered.
  diagnose(28011);
  // ASSERT, because the next line indexes the list. One probe here matches the simulator's count
  // going from 0 to 1.
  ASSERT_EQ(facts_.probes.size(), 1u);
  EXPECT_EQ(facts_.probes[0].probe.answer, Answer::answered);
  EXPECT_EQ(sim->command("counters").rfind("ok connections=1 ", 0), 0u);
}

}  // namespace
