// Text control of a running simulator: the commands behind hx_sim's stdin and control socket.
#include <bit>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/console.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace hx::sim {
namespace {

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The text after the first `skip` words, as typed (titles may contain blanks).
std::string rest_of(std::string_view line, std::size_t skip) {
  std::size_t i = 0;
  for (std::size_t w = 0; w < skip; ++w) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return std::string(line.substr(i));
}

std::uint64_t parse_number(const std::string& text, std::uint64_t max) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value > max) {
    throw std::invalid_argument("bad number '" + text + "'");
  }
  return value;
}

std::uint32_t parse_u32(const std::string& text) {
  return static_cast<std::uint32_t>(parse_number(text, 0xffffffffu));
}

float parse_float(const std::string& text) {
  std::size_t used = 0;
  const float value = std::stof(text, &used);
  if (used != text.size()) throw std::invalid_argument("bad number '" + text + "'");
  return value;
}

// Rates and times, which a float would round (59.94 Hz).
double parse_double(const std::string& text) {
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  if (used != text.size()) throw std::invalid_argument("bad number '" + text + "'");
  return value;
}

std::vector<std::uint8_t> parse_hex(const std::string& text) {
  auto nibble = [&](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex '" + text + "'");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length '" + text + "'");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void need(const std::vector<std::string>& words, std::size_t min, std::size_t max,
          const char* usage) {
  if (words.size() < min || words.size() > max) {
    throw std::invalid_argument(std::string("usage: ") + usage);
  }
}

std::uint16_t parse_buttons(const std::string& text) {
  std::uint16_t bits = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t j = std::min(text.find('+', i), text.size());
    const std::string name = text.substr(i, j - i);
    if (name == "all") {
      bits = 0xffff;
    } else if (const auto bit = sce::parse_button(name)) {
      bits |= *bit;
    } else {
      throw std::invalid_argument("unknown button '" + name + "'");
    }
    i = j + 1;
  }
  return bits;
}

std::uint8_t parse_byte(const std::string& text) {
  return static_cast<std::uint8_t>(parse_number(text, 255));
}

int parse_count(const std::string& text) { return static_cast<int>(parse_number(text, 1u << 20)); }

// "0x" and eight hex digits.
std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

Fault known_fault(const std::string& name) {
  const auto fault = parse_fault(name);
  if (!fault) throw std::invalid_argument("unknown fault '" + name + "'");
  return *fault;
}

// What a command acts on, and the command as typed: its words (the first is its name) and the
// whole line (titles may contain blanks).
struct Request {
  Server& server;
  Console& console;
  Simulator* sim;  // null for a bare console
  std::vector<std::pair<std::string, SaveState>>& saved;
  std::atomic<bool>& quit;
  const std::vector<std::string>& w;
  std::string_view line;
};

struct Command {
  std::string_view name;
  std::string (*run)(const Request&);
};

// ---- memory: on every console --------------------------------------------------------------

std::string read_bytes(const Request& r) {
  need(r.w, 3, 3, "read ADDR SIZE");
  return "ok " + to_hex(r.console.read(parse_u32(r.w[1]), parse_number(r.w[2], kRamSize)));
}

std::string write_bytes(const Request& r) {
  need(r.w, 3, 3, "write ADDR HEX");
  r.console.write(parse_u32(r.w[1]), parse_hex(r.w[2]));
  return "ok";
}

std::string read_word(const Request& r) {
  need(r.w, 2, 2, "read32 ADDR");
  return "ok " + hex32(r.console.read_u32(parse_u32(r.w[1])));
}

std::string write_word(const Request& r) {
  need(r.w, 3, 3, "write32 ADDR VALUE");
  r.console.write_u32(parse_u32(r.w[1]), parse_u32(r.w[2]));
  return "ok";
}

std::string read_float(const Request& r) {
  need(r.w, 2, 2, "readf ADDR");
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", r.console.read_float(parse_u32(r.w[1])));
  return std::string("ok ") + text;
}

std::string write_float(const Request& r) {
  need(r.w, 3, 3, "writef ADDR FLOAT");
  r.console.write_float(parse_u32(r.w[1]), parse_float(r.w[2]));
  return "ok";
}

std::string boot_release(const Request& r) {
  need(r.w, 2, 2, "release file1|file2|none");
  if (r.sim != nullptr) {
    r.sim->boot(r.w[1]);
  } else {
    r.console.set_info(release_info(r.w[1]));
  }
  return "ok";
}

const Command kMemoryCommands[] = {
    {"read", read_bytes},      {"write", write_bytes}, {"read32", read_word},
    {"write32", write_word},   {"readf", read_float},  {"writef", write_float},
    {"release", boot_release},
};

// ---- the engine: with a booted simulator ---------------------------------------------------

std::string press(const Request& r) {
  need(r.w, 2, 3, "press BTN[+BTN..] [FRAMES]");
  const std::uint16_t bits = parse_buttons(r.w[1]);
  if (r.w.size() == 3) {
    r.sim->tap(bits, parse_count(r.w[2]));
  } else {
    r.sim->press(bits);
  }
  return "ok";
}

std::string unpress(const Request& r) {
  need(r.w, 2, 2, "unpress BTN[+BTN..]|all");
  r.sim->release_buttons(parse_buttons(r.w[1]));
  return "ok";
}

std::string stick(const Request& r) {
  need(r.w, 3, 5, "stick LX LY [RX RY]");
  r.sim->set_sticks(parse_byte(r.w[1]), parse_byte(r.w[2]),
                    r.w.size() > 3 ? parse_byte(r.w[3]) : 0x7f,
                    r.w.size() > 4 ? parse_byte(r.w[4]) : 0x7f);
  return "ok";
}

std::string place(const Request& r) {
  need(r.w, 4, 5, "place X Y Z [HEADING_DEG]");
  std::optional<float> heading;
  if (r.w.size() == 5) heading = parse_float(r.w[4]);
  r.sim->place(parse_float(r.w[1]), parse_float(r.w[2]), parse_float(r.w[3]), heading);
  return "ok";
}

std::string recut(const Request& r) {
  need(r.w, 1, 1, "recut");
  r.sim->setup_cut();
  return "ok";
}

std::string wall(const Request& r) {
  const auto& w = r.w;
  if (w.size() == 2 && w[1] == "clear") {
    r.sim->clear_walls();
    return "ok";
  }
  const bool prop = w.back() == "prop";
  const std::size_t n = w.size() - (prop ? 1 : 0);
  if (n != 5 && n != 7) {
    throw std::invalid_argument("usage: wall X0 Z0 X1 Z1 [BOTTOM TOP] [prop] | wall clear");
  }
  WallDef def{parse_float(w[1]),
              parse_float(w[2]),
              parse_float(w[3]),
              parse_float(w[4]),
              0.0f,
              1000.0f,
              prop};
  if (n == 7) {
    def.bottom = parse_float(w[5]);
    def.top = parse_float(w[6]);
  }
  r.sim->add_wall(def);
  return "ok";
}

std::string level(const Request& r) {
  r.sim->load_level();
  return "ok";
}

std::string menu(const Request& r) {
  r.sim->go_to_menu();
  return "ok";
}

std::string menu_open(const Request& r) {
  need(r.w, 2, 2, "ui 0|1");
  r.sim->set_menu_open(parse_number(r.w[1], 1) != 0);
  return "ok";
}

std::string room(const Request& r) {
  need(r.w, 2, 2, "room N");
  r.sim->change_room(static_cast<int>(parse_number(r.w[1], 255)));
  return "ok";
}

std::string step(const Request& r) {
  need(r.w, 1, 2, "step [N]");
  r.sim->step(r.w.size() == 2 ? parse_count(r.w[1]) : 1);
  return "ok";
}

std::string pause(const Request& r) {
  r.sim->set_paused(true);
  return "ok";
}

std::string resume(const Request& r) {
  r.sim->set_paused(false);
  return "ok";
}

std::string stale(const Request& r) {
  need(r.w, 2, 2, "stale FRAMES");
  r.sim->set_stale_camera_frames(parse_count(r.w[1]));
  return "ok";
}

std::string pacing(const Request& r) {
  need(r.w, 2, 4, "pacing HZ [JITTER_MS [PHASE_MS]]");
  FramePacing p = r.sim->pacing();
  p.hz = parse_double(r.w[1]);
  p.jitter_s = r.w.size() > 2 ? parse_double(r.w[2]) / 1000.0 : 0.0;
  p.phase_s = r.w.size() > 3 ? parse_double(r.w[3]) / 1000.0 : 0.0;
  r.sim->set_pacing(p);
  return "ok";
}

std::string recover(const Request& r) {
  r.sim->recover();
  return "ok";
}

std::string frames(const Request& r) { return "ok " + std::to_string(r.sim->frames()); }

std::string crashes(const Request& r) {
  const std::vector<Crash> crashes = r.sim->crashes();
  std::string out = "ok " + std::to_string(crashes.size());
  for (const Crash& c : crashes) {
    out += " " + std::to_string(c.frame) + "/" + hex32(c.site) + "/" + c.error + "|";
  }
  return out;
}

std::string code(const Request& r) {
  const std::vector<Simulator::CodeChange> changes = r.sim->changed_code();
  std::string out = "ok sites=" + std::to_string(r.sim->code_site_count()) +
                    " changed=" + std::to_string(changes.size());
  for (const Simulator::CodeChange& c : changes) {
    out += " " + hex32(c.addr) + "=" + hex32(c.word) + "/" + hex32(c.boot_word);
  }
  return out;
}

std::string patches(const Request& r) {
  const Simulator::PatchAudit audit = r.sim->audit_patches();
  std::string out = "ok writes=" + std::to_string(audit.writes.size()) +
                    " unguarded=" + std::to_string(audit.unguarded.size());
  for (const WriteRecord& w : audit.unguarded) out += " " + hex32(w.addr);
  return out;
}

std::string save_game(const Request& r) {
  need(r.w, 2, 2, "save|load NAME");
  r.sim->save_state(r.w[1]);
  return "ok";
}

std::string load_game(const Request& r) {
  need(r.w, 2, 2, "save|load NAME");
  if (!r.sim->load_state(r.w[1])) throw std::invalid_argument("no saved state '" + r.w[1] + "'");
  return "ok";
}

const Command kEngineCommands[] = {
    {"press", press},     {"unpress", unpress}, {"stick", stick},     {"place", place},
    {"recut", recut},     {"wall", wall},       {"level", level},     {"menu", menu},
    {"ui", menu_open},    {"room", room},       {"step", step},       {"pause", pause},
    {"resume", resume},   {"stale", stale},     {"recover", recover}, {"frames", frames},
    {"crashes", crashes}, {"code", code},       {"patches", patches}, {"save", save_game},
    {"load", load_game},  {"pacing", pacing},
};

// ---- the console and its server ------------------------------------------------------------

std::string serial(const Request& r) {
  r.console.set_serial(rest_of(r.line, 1));
  return "ok";
}

std::string title(const Request& r) {
  r.console.set_title(rest_of(r.line, 1));
  return "ok";
}

std::string version(const Request& r) {
  r.console.set_version(rest_of(r.line, 1));
  return "ok";
}

std::string game_version(const Request& r) {
  r.console.set_game_version(rest_of(r.line, 1));
  return "ok";
}

std::string status(const Request& r) {
  need(r.w, 2, 2, "status N");
  r.console.set_status(parse_u32(r.w[1]));
  return "ok";
}

std::string fault(const Request& r) {
  need(r.w, 2, 4, "fault NAME [COUNT] [LATENCY_S]");
  const Fault which = known_fault(r.w[1]);
  const int count = r.w.size() > 2 ? static_cast<int>(parse_number(r.w[2], 1u << 30)) : kPermanent;
  const double latency = r.w.size() > 3 ? parse_float(r.w[3]) : 0.0;
  r.server.set_fault(which, count == 0 ? kPermanent : count, latency);
  return "ok";
}

std::string clear_faults(const Request& r) {
  need(r.w, 1, 2, "clear [NAME]");
  if (r.w.size() == 1) {
    r.server.clear_faults();
  } else {
    r.server.clear_fault(known_fault(r.w[1]));
  }
  return "ok";
}

std::string drop(const Request& r) {
  r.server.drop_client();
  return "ok";
}

std::string counters(const Request& r) {
  const Counters n = r.console.counters();
  std::ostringstream out;
  out << "ok connections=" << n.connections << " messages=" << n.messages
      << " commands=" << n.commands << " errors=" << n.error_replies
      << " read_bytes=" << n.bytes_read << " written_bytes=" << n.bytes_written;
  for (std::size_t op = 0; op < n.by_opcode.size(); ++op) {
    if (n.by_opcode[op] != 0) out << " op" << op << "=" << n.by_opcode[op];
  }
  return out.str();
}

std::string write_log(const Request& r) {
  std::ostringstream out;
  out << "ok";
  for (const WriteRecord& w : r.console.write_log()) {
    out << ' ' << w.seq << '/' << w.message << '/' << hex32(w.addr) << '/' << to_hex(w.data);
  }
  return out.str();
}

std::string clear_log(const Request& r) {
  r.console.clear_write_log();
  return "ok";
}

auto saved_slot(const Request& r) {
  need(r.w, 2, 2, "save|load NAME");
  auto it = r.saved.begin();
  while (it != r.saved.end() && it->first != r.w[1]) ++it;
  return it;
}

std::string save_memory(const Request& r) {
  const auto it = saved_slot(r);
  if (it == r.saved.end()) {
    r.saved.emplace_back(r.w[1], r.console.snapshot());
  } else {
    it->second = r.console.snapshot();
  }
  return "ok";
}

std::string load_memory(const Request& r) {
  const auto it = saved_slot(r);
  if (it == r.saved.end()) throw std::invalid_argument("no saved state '" + r.w[1] + "'");
  r.console.restore(it->second);
  return "ok";
}

std::string where(const Request& r) {
  std::string out = "ok";
  if (!r.server.socket_path().empty()) out += " unix:" + r.server.socket_path();
  if (r.server.port() != 0) out += " tcp:" + std::to_string(r.server.port());
  return out;
}

std::string quit(const Request& r) {
  r.quit = true;
  return "ok bye";
}

const Command kConsoleCommands[] = {
    {"serial", serial},      {"title", title},
    {"version", version},    {"gameversion", game_version},
    {"status", status},      {"fault", fault},
    {"clear", clear_faults}, {"drop", drop},
    {"counters", counters},  {"log", write_log},
    {"clearlog", clear_log}, {"save", save_memory},
    {"load", load_memory},   {"where", where},
    {"quit", quit},
};

template <std::size_t N>
const Command* find_command(const Command (&table)[N], std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::string Control::run(std::string_view line) {
  std::lock_guard lock(mu_);
  try {
    return run_locked(line);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// Memory commands work on any console; with a simulator, its engine's commands come before the
// bare console's (its save and load keep the game's state too).
std::string Control::run_locked(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string> w = split(line);
  if (w.empty()) throw std::invalid_argument("empty command");
  const Request request{server_, server_.console(), sim_, saved_, quit_, w, line};
  const Command* command = find_command(kMemoryCommands, w[0]);
  if (command == nullptr && sim_ != nullptr) command = find_command(kEngineCommands, w[0]);
  if (command == nullptr) command = find_command(kConsoleCommands, w[0]);
  if (command == nullptr) throw std::invalid_argument("unknown command '" + w[0] + "'");
  return command->run(request);
}

net::Listener listen_control(const std::string& where) {
  if (where.rfind("tcp:", 0) == 0) {
    return net::listen_tcp("127.0.0.1",
                           static_cast<std::uint16_t>(parse_number(where.substr(4), 65535)));
  }
  return net::listen_unix(where);
}

ControlServer::ControlServer(Control& control, net::Listener listener)
    : control_(control), listener_(std::move(listener)), thread_([this] { run(); }) {}

ControlServer::~ControlServer() {
  stopping_ = true;
  thread_.join();
}

void ControlServer::run() {
  constexpr std::chrono::milliseconds kTick{50};
  while (!stopping_) {
    std::optional<net::Socket> conn;
    try {
      conn = listener_.accept(kTick);
    } catch (const std::system_error&) {
      continue;
    }
    if (!conn) continue;
    try {
      conn->set_timeout(kTick);
      std::string pending;
      std::uint8_t buf[4096];
      while (!stopping_) {
        std::size_t n = 0;
        try {
          n = conn->recv_some(buf);
        } catch (const std::system_error& e) {
          if (net::is_timeout(e)) continue;
          throw;
        }
        if (n == 0) break;
        pending.append(reinterpret_cast<const char*>(buf), n);
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
          std::string answer = control_.run(std::string_view(pending).substr(0, eol)) + "\n";
          pending.erase(0, eol + 1);
          conn->set_timeout(5s);
          conn->send_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
          conn->set_timeout(kTick);
        }
      }
    } catch (const std::system_error&) {
      // The controlling peer went away; wait for the next one.
    }
  }
}

}  // namespace hx::sim
