// Text control of a running simulator: the commands behind hx_sim's stdin and control socket.
#include <bit>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/console.h"
#include "sim/sim.h"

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

}  // namespace

std::string Control::run(std::string_view line) {
  std::lock_guard lock(mu_);
  try {
    return run_locked(line);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

std::string Control::run_locked(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string> w = split(line);
  if (w.empty()) throw std::invalid_argument("empty command");
  const std::string& cmd = w[0];
  Console& console = server_.console();

  if (cmd == "read") {
    need(w, 3, 3, "read ADDR SIZE");
    return "ok " + to_hex(console.read(parse_u32(w[1]), parse_number(w[2], kRamSize)));
  }
  if (cmd == "write") {
    need(w, 3, 3, "write ADDR HEX");
    console.write(parse_u32(w[1]), parse_hex(w[2]));
    return "ok";
  }
  if (cmd == "read32") {
    need(w, 2, 2, "read32 ADDR");
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", console.read_u32(parse_u32(w[1])));
    return std::string("ok ") + text;
  }
  if (cmd == "write32") {
    need(w, 3, 3, "write32 ADDR VALUE");
    console.write_u32(parse_u32(w[1]), parse_u32(w[2]));
    return "ok";
  }
  if (cmd == "readf") {
    need(w, 2, 2, "readf ADDR");
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", console.read_float(parse_u32(w[1])));
    return std::string("ok ") + text;
  }
  if (cmd == "writef") {
    need(w, 3, 3, "writef ADDR FLOAT");
    console.write_float(parse_u32(w[1]), parse_float(w[2]));
    return "ok";
  }
  if (cmd == "release") {
    need(w, 2, 2, "release file1|file2|none");
    if (sim_ != nullptr) {
      sim_->boot(w[1]);
    } else {
      console.set_info(release_info(w[1]));
    }
    return "ok";
  }
  if (sim_ != nullptr) {
    std::string answer = run_engine(w);
    if (!answer.empty()) return answer;
  }
  if (cmd == "serial") {
    console.set_serial(rest_of(line, 1));
    return "ok";
  }
  if (cmd == "title") {
    console.set_title(rest_of(line, 1));
    return "ok";
  }
  if (cmd == "version") {
    console.set_version(rest_of(line, 1));
    return "ok";
  }
  if (cmd == "gameversion") {
    console.set_game_version(rest_of(line, 1));
    return "ok";
  }
  if (cmd == "status") {
    need(w, 2, 2, "status N");
    console.set_status(parse_u32(w[1]));
    return "ok";
  }
  if (cmd == "fault") {
    need(w, 2, 4, "fault NAME [COUNT] [LATENCY_S]");
    const auto fault = parse_fault(w[1]);
    if (!fault) throw std::invalid_argument("unknown fault '" + w[1] + "'");
    const int count = w.size() > 2 ? static_cast<int>(parse_number(w[2], 1u << 30)) : kPermanent;
    const double latency = w.size() > 3 ? parse_float(w[3]) : 0.0;
    server_.set_fault(*fault, count == 0 ? kPermanent : count, latency);
    return "ok";
  }
  if (cmd == "clear") {
    need(w, 1, 2, "clear [NAME]");
    if (w.size() == 1) {
      server_.clear_faults();
      return "ok";
    }
    const auto fault = parse_fault(w[1]);
    if (!fault) throw std::invalid_argument("unknown fault '" + w[1] + "'");
    server_.clear_fault(*fault);
    return "ok";
  }
  if (cmd == "drop") {
    server_.drop_client();
    return "ok";
  }
  if (cmd == "counters") {
    const Counters n = console.counters();
    std::ostringstream out;
    out << "ok connections=" << n.connections << " messages=" << n.messages
        << " commands=" << n.commands << " errors=" << n.error_replies
        << " read_bytes=" << n.bytes_read << " written_bytes=" << n.bytes_written;
    for (std::size_t op = 0; op < n.by_opcode.size(); ++op) {
      if (n.by_opcode[op] != 0) out << " op" << op << "=" << n.by_opcode[op];
    }
    return out.str();
  }
  if (cmd == "log") {
    std::ostringstream out;
    out << "ok";
    for (const WriteRecord& r : console.write_log()) {
      char addr[16];
      std::snprintf(addr, sizeof addr, "0x%08x", r.addr);
      out << ' ' << r.seq << '/' << r.message << '/' << addr << '/' << to_hex(r.data);
    }
    return out.str();
  }
  if (cmd == "clearlog") {
    console.clear_write_log();
    return "ok";
  }
  if (cmd == "save" || cmd == "load") {
    need(w, 2, 2, "save|load NAME");
    auto it = saved_.begin();
    while (it != saved_.end() && it->first != w[1]) ++it;
    if (cmd == "save") {
      if (it == saved_.end()) {
        saved_.emplace_back(w[1], console.snapshot());
      } else {
        it->second = console.snapshot();
      }
    } else {
      if (it == saved_.end()) throw std::invalid_argument("no saved state '" + w[1] + "'");
      console.restore(it->second);
    }
    return "ok";
  }
  if (cmd == "where") {
    std::string out = "ok";
    if (!server_.socket_path().empty()) out += " unix:" + server_.socket_path();
    if (server_.port() != 0) out += " tcp:" + std::to_string(server_.port());
    return out;
  }
  if (cmd == "quit") {
    quit_ = true;
    return "ok bye";
  }
  throw std::invalid_argument("unknown command '" + cmd + "'");
}

namespace {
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
}  // namespace

// Engine commands; an empty answer means the command is not one of them.
std::string Control::run_engine(const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  Simulator& sim = *sim_;
  auto byte = [](const std::string& t) { return static_cast<std::uint8_t>(parse_number(t, 255)); };
  if (cmd == "press") {
    need(w, 2, 3, "press BTN[+BTN..] [FRAMES]");
    const std::uint16_t bits = parse_buttons(w[1]);
    if (w.size() == 3) {
      sim.tap(bits, static_cast<int>(parse_number(w[2], 1u << 20)));
    } else {
      sim.press(bits);
    }
    return "ok";
  }
  if (cmd == "unpress") {
    need(w, 2, 2, "unpress BTN[+BTN..]|all");
    sim.release_buttons(parse_buttons(w[1]));
    return "ok";
  }
  if (cmd == "stick") {
    need(w, 3, 5, "stick LX LY [RX RY]");
    sim.set_sticks(byte(w[1]), byte(w[2]), w.size() > 3 ? byte(w[3]) : 0x7f,
                   w.size() > 4 ? byte(w[4]) : 0x7f);
    return "ok";
  }
  if (cmd == "place") {
    need(w, 4, 5, "place X Y Z [HEADING_DEG]");
    std::optional<float> heading;
    if (w.size() == 5) heading = parse_float(w[4]);
    sim.place(parse_float(w[1]), parse_float(w[2]), parse_float(w[3]), heading);
    return "ok";
  }
  if (cmd == "recut") {
    need(w, 1, 1, "recut");
    sim.setup_cut();
    return "ok";
  }
  if (cmd == "wall") {
    if (w.size() == 2 && w[1] == "clear") {
      sim.clear_walls();
      return "ok";
    }
    const char* usage = "wall X0 Z0 X1 Z1 [BOTTOM TOP] [prop] | wall clear";
    const bool prop = w.back() == "prop";
    const std::size_t n = w.size() - (prop ? 1 : 0);
    if (n != 5 && n != 7) throw std::invalid_argument(std::string("usage: ") + usage);
    WallDef wall{parse_float(w[1]),
                 parse_float(w[2]),
                 parse_float(w[3]),
                 parse_float(w[4]),
                 0.0f,
                 1000.0f,
                 prop};
    if (n == 7) {
      wall.bottom = parse_float(w[5]);
      wall.top = parse_float(w[6]);
    }
    sim.add_wall(wall);
    return "ok";
  }
  if (cmd == "level") {
    sim.load_level();
    return "ok";
  }
  if (cmd == "menu") {
    sim.go_to_menu();
    return "ok";
  }
  if (cmd == "ui") {
    need(w, 2, 2, "ui 0|1");
    sim.set_menu_open(parse_number(w[1], 1) != 0);
    return "ok";
  }
  if (cmd == "room") {
    need(w, 2, 2, "room N");
    sim.change_room(static_cast<int>(parse_number(w[1], 255)));
    return "ok";
  }
  if (cmd == "step") {
    need(w, 1, 2, "step [N]");
    sim.step(w.size() == 2 ? static_cast<int>(parse_number(w[1], 1u << 20)) : 1);
    return "ok";
  }
  if (cmd == "pause" || cmd == "resume") {
    sim.set_paused(cmd == "pause");
    return "ok";
  }
  if (cmd == "stale") {
    need(w, 2, 2, "stale FRAMES");
    sim.set_stale_camera_frames(static_cast<int>(parse_number(w[1], 1u << 20)));
    return "ok";
  }
  if (cmd == "recover") {
    sim.recover();
    return "ok";
  }
  if (cmd == "frames") return "ok " + std::to_string(sim.frames());
  if (cmd == "crashes") {
    const std::vector<Crash> crashes = sim.crashes();
    std::string out = "ok " + std::to_string(crashes.size());
    for (const Crash& c : crashes) {
      char site[16];
      std::snprintf(site, sizeof site, "0x%08x", c.site);
      out += " " + std::to_string(c.frame) + "/" + site + "/" + c.error + "|";
    }
    return out;
  }
  if (cmd == "code") {
    const std::vector<Simulator::CodeChange> changes = sim.changed_code();
    std::string out = "ok sites=" + std::to_string(sim.code_site_count()) +
                      " changed=" + std::to_string(changes.size());
    for (const Simulator::CodeChange& c : changes) {
      char item[40];
      std::snprintf(item, sizeof item, " 0x%08x=0x%08x/0x%08x", c.addr, c.word, c.boot_word);
      out += item;
    }
    return out;
  }
  if (cmd == "patches") {
    const Simulator::PatchAudit audit = sim.audit_patches();
    std::string out = "ok writes=" + std::to_string(audit.writes.size()) +
                      " unguarded=" + std::to_string(audit.unguarded.size());
    for (const WriteRecord& r : audit.unguarded) {
      char addr[16];
      std::snprintf(addr, sizeof addr, " 0x%08x", r.addr);
      out += addr;
    }
    return out;
  }
  if (cmd == "save" || cmd == "load") {
    need(w, 2, 2, "save|load NAME");
    if (cmd == "save") {
      sim.save_state(w[1]);
    } else if (!sim.load_state(w[1])) {
      throw std::invalid_argument("no saved state '" + w[1] + "'");
    }
    return "ok";
  }
  return "";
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
  constexpr double kTick = 0.05;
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
          conn->set_timeout(5.0);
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
