/*
 * Shows a dot or cross reticle over an emulator window, driven by a timer, a flag file or UDP
 * datagrams. run parses the arguments, opens the window and, in UDP mode, binds a local port. On
 * each tick it pumps the window, feeds the waiting datagrams to handle_datagram, then calls
 * tick_after_datagrams, which decides visibility and places the window. Aim datagrams store a
 * state and leave showing to the tick, so the last one read counts. Style changes redraw the
 * pixels through draw_reticle, and the position is worked out again on each tick that wants the
 * reticle.
 */
#include "overlay/overlay.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/platform.h"
#include "base/text.h"
#include "net/socket.h"

using namespace std::chrono_literals;

namespace hx::overlay {
namespace {

// The next white-space separated token of `rest`, consumed from it; empty at the end.
std::string_view next_token(std::string_view& rest) {
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && !is_blank(rest[n])) ++n;
  // The token is a view into the caller's text, so it is valid only as long as that text is.
  std::string_view token = rest.substr(0, n);
  rest.remove_prefix(n);
  return token;
}

// The whole text must be a number: "12px" is refused. A value too large for long long is refused
// as well, not clamped. The plus sign is removed by hand because from_chars does not accept one.
std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", which would upset the later time comparisons, so only
  // finite values pass.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Clamps before narrowing to int: 4294967299 becomes the maximum, where a plain cast would usually
// wrap it to 3.
int clamp_dimension(long long v) {
  return static_cast<int>(std::clamp<long long>(v, 0, MAX_RETICLE_DIMENSION));
}

// Offsets beyond any screen only push the reticle off it; the bound keeps arithmetic sane.
int clamp_offset(long long v) {
  return static_cast<int>(std::clamp<long long>(v, -100000, 100000));
}

// Exact spellings only: "On" or "TRUE" count as false, like any other word.
bool truth_token(std::string_view t) { return t == "1" || t == "on" || t == "ON" || t == "true"; }

// Rounds towards minus infinity, where C++ division rounds towards zero: -5 / 2 gives -3, not -2.
// Window coordinates can be negative, and this keeps the rounding the same on both sides of zero.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Flushed at once, so a program reading the output through a pipe sees each line as it happens.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- command line -------------------------------------------------------------------------

struct OptionSpec {
  const char* name;
  const char* metavar;  // nullptr for a switch
  const char* help;
};

// This table drives both find_option and usage_text, and a null metavar tells parse_args to take
// no value. A new option with a value also needs a branch in apply_option, or it ends as an
// unrecognized argument; a new switch needs its line in parse_args.
constexpr OptionSpec OPTION_SPECS[] = {
    {"--demo", nullptr, "show the crosshair for --duration seconds, then exit"},
    {"--flag", "PATH", "show while PATH exists (polled each tick)"},
    {"--udp", "PORT", "UDP toggle port on 127.0.0.1"},
    {"--udp-timeout", "SECONDS", "hide if no datagram for this many seconds (default 3)"},
    {"--duration", "SECONDS", "demo mode duration in seconds (default 20)"},
    {"--dx", "PX", "horizontal offset from centre in pixels"},
    {"--dy", "PX", "vertical offset from centre in pixels (negative = up)"},
    {"--style", "{dot,cross}", "dot is a single round pip; cross is four arms with a centre gap"},
    {"--size", "N", "dot RADIUS, or arm length in cross style (default 3)"},
    {"--lock-color", "#RRGGBB",
     "reticle colour while the game has a target locked (default #ff4b3e). The dark outline "
     "never changes."},
    {"--gap", "PX", "centre gap in px (default 3)"},
    {"--thickness", "PX", "line width (default 2)"},
    {"--color", "#RRGGBB", "reticle colour (default near-white)"},
    {"--no-dot", nullptr, "omit the centre dot"},
    {"--interval-ms", "MS", "tracking/poll interval (default 33 ms ~= 30 Hz)"},
    {"--title-hint", "TEXT",
     "extra window-title substrings to match (fallback only; primary match is the pcsx2*.exe "
     "process name)"},
    {"--verbose", nullptr, ""},
    {"--help", nullptr, "show this help message and exit"},
};

// Matches whole names only, so a shortened "--dur" is unknown. The pointer leads into the static
// table and stays valid.
const OptionSpec* find_option(std::string_view name) {
  for (const auto& o : OPTION_SPECS) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Exit code 2 marks a usage error; run prints the message to stderr because the code is not 0.
ParseResult parse_error(const std::string& text) {
  return {std::nullopt, 2, "corvane --crosshair: error: " + text};
}

// Applies one option with its value; an error text when the value is unusable.
std::optional<std::string> apply_option(Options& o, std::string_view name, std::string_view value) {
  auto bad = [&](const char* kind) {
    return "argument " + std::string(name) + ": invalid " + kind + " value: '" +
           std::string(value) + "'";
  };
  // Out-of-range numbers are pulled to the nearest limit without an error: --size -4 gives 0. Only
  // text that is not an integer is refused.
  auto integer = [&](int& out, long long lo, long long hi) -> std::optional<std::string> {
    auto v = parse_integer(value);
    if (!v) return bad("int");
    out = static_cast<int>(std::clamp(*v, lo, hi));
    return std::nullopt;
  };
  auto real = [&](std::chrono::duration<double>& out) -> std::optional<std::string> {
    auto v = parse_real(value);
    if (!v || *v < 0) return bad("float");
    out = std::chrono::duration<double>(*v);
    return std::nullopt;
  };
  auto color = [&](Rgb& out) -> std::optional<std::string> {
    auto c = parse_color(value);
    if (!c) return bad("colour (#rrggbb)");
    out = *c;
    return std::nullopt;
  };
  if (name == "--flag") {
    o.flag_path = std::string(value);
    return std::nullopt;
  }
  if (name == "--udp") {
    auto v = parse_integer(value);
    // A port is refused when out of range, not clamped, since a nearby port would be one that
    // nobody sends to.
    if (!v || *v < 1 || *v > 65535) return bad("port");
    o.udp_port = static_cast<std::uint16_t>(*v);
    return std::nullopt;
  }
  if (name == "--udp-timeout") return real(o.udp_timeout);
  if (name == "--duration") return real(o.duration);
  if (name == "--dx") return integer(o.reticle.dx, -100000, 100000);
  if (name == "--dy") return integer(o.reticle.dy, -100000, 100000);
  if (name == "--size") return integer(o.reticle.size, 0, MAX_RETICLE_DIMENSION);
  if (name == "--gap") return integer(o.reticle.gap, 0, MAX_RETICLE_DIMENSION);
  if (name == "--thickness") return integer(o.reticle.thickness, 0, MAX_RETICLE_DIMENSION);
  if (name == "--interval-ms") {
    int ms = 0;
    // The lower limit of 1 ms keeps the sleep in run's loop from becoming zero, so --interval-ms 0
    // does not make it spin.
    if (auto error = integer(ms, 1, 10000)) return error;
    o.interval = std::chrono::milliseconds(ms);
    return std::nullopt;
  }
  if (name == "--color") return color(o.reticle.color);
  if (name == "--lock-color") return color(o.reticle.lock_color);
  if (name == "--style") {
    if (value != "dot" && value != "cross") {
      return "argument --style: invalid choice: '" + std::string(value) +
             "' (choose from 'dot', 'cross')";
    }
    o.reticle.style = std::string(value);
    return std::nullopt;
  }
  if (name == "--title-hint") {
    // Hints add up over repeated options, whereas a repeated option of another kind replaces the
    // earlier value.
    o.title_hints.emplace_back(value);
    return std::nullopt;
  }
  return "unrecognized arguments: " + std::string(name);
}

}  // namespace

// ---- colours ------------------------------------------------------------------------------

std::optional<Rgb> parse_color(std::string_view text) {
  // The exact length of 7 keeps all three digit pairs, at offsets 1, 3 and 5, inside the text.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* first = text.data() + 1 + 2 * i;
    // Both characters are checked first because from_chars stops quietly at a bad one: "1g" would
    // be read as 1.
    if (!std::isxdigit(static_cast<unsigned char>(first[0])) ||
        !std::isxdigit(static_cast<unsigned char>(first[1]))) {
      return std::nullopt;
    }
    std::from_chars(first, first + 2, v[i], 16);
  }
  return Rgb{v[0], v[1], v[2]};
}

std::string format_color(Rgb c) {
  // Room for the hash sign, six digits and the closing zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// ---- command line -------------------------------------------------------------------------

std::string usage_text() {
  std::string text =
      "usage: corvane --crosshair [options]\n\n"
      "A click-through reticle drawn over the emulator's game image while the player aims.\n\n"
      "options:\n";
  for (const auto& o : OPTION_SPECS) {
    std::string left = std::string("  ") + o.name;
    if (o.metavar != nullptr) left += std::string(" ") + o.metavar;
    // Pads the left column to 26 characters so the help texts line up: "  --udp PORT" is 12 long
    // and gets 14 spaces. A longer left part is kept whole and pushes its help text to the right.
    if (left.size() < 26) left.resize(26, ' ');
    text += left + " " + o.help;
    if (std::string_view(o.name) == "--udp") {
      text += " (default mode; " + std::to_string(hx::OVERLAY_PORT) + ")";
    }
    text += "\n";
  }
  return text;
}

// Stops at the first error, or at a request for help, which wins over anything wrong after it.
// Both return no options, only an exit code and a text for run to print.
ParseResult parse_args(const std::vector<std::string>& argv) {
  Options o;
  bool demo = false;
  bool flag = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Splits at the first equals sign only, so --title-hint=a=b gives the value "a=b".
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--help" || name == "-h") return {std::nullopt, 0, usage_text()};
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) return parse_error("unrecognized arguments: " + std::string(arg));
    if (spec->metavar == nullptr) {
      if (inline_value) {
        return parse_error("argument " + std::string(name) + ": ignored explicit argument '" +
                           std::string(*inline_value) + "'");
      }
      if (name == "--demo") demo = true;
      if (name == "--no-dot") o.no_dot = true;
      if (name == "--verbose") o.verbose = true;
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argv.size()) {
      // The next argument is taken as the value even if it starts with a dash, which lets --dy -20
      // work.
      value = argv[++i];
    } else {
      return parse_error("argument " + std::string(name) + ": expected one argument");
    }
    if (name == "--flag") flag = true;
    if (auto error = apply_option(o, name, value)) return parse_error(*error);
  }
  if (demo && flag) return parse_error("argument --flag: not allowed with argument --demo");
  // UDP is the mode when neither --demo nor --flag is given. --udp only sets the port, so together
  // with --flag the mode is still Flag.
  o.mode = demo ? Mode::Demo : flag ? Mode::Flag : Mode::Udp;
  return {std::move(o), 0, {}};
}

// ---- datagrams ----------------------------------------------------------------------------

OverlayMessage parse_overlay_message(std::string_view data) {
  std::string_view rest = trim(data);
  // Tokens are looked at pairwise: a keyword takes the truth of the token after it.
  std::string_view previous;
  std::string_view last;
  std::optional<bool> aim;
  std::optional<bool> lock;
  bool any = false;
  for (std::string_view token = next_token(rest); !token.empty(); token = next_token(rest)) {
    if (any) {
      if (iequals(previous, "AIM")) aim = truth_token(token);
      if (iequals(previous, "LOCK")) lock = truth_token(token);
    }
    previous = token;
    last = token;
    any = true;
  }
  if (!any) return {std::nullopt, false};
  // Without an AIM pair the last token decides. A lock counts only while aiming, so "AIM 0 LOCK 1"
  // is neither aiming nor locked.
  const bool aiming = aim.value_or(truth_token(last));
  return {aiming, aiming && lock.value_or(false)};
}

bool is_quit_message(std::string_view data) { return iequals(trim(data), "QUIT"); }

// An empty optional means this is not a configuration datagram. A bare "CFG" gives an update with
// no fields set, so handle_datagram still treats it as dealt with.
std::optional<ConfigUpdate> parse_config_message(std::string_view data) {
  std::string_view rest = trim(data);
  if (!istarts_with(rest, "CFG")) return std::nullopt;
  next_token(rest);  // the "CFG" word itself
  ConfigUpdate u;
  for (std::string_view token = next_token(rest); !token.empty(); token = next_token(rest)) {
    const std::size_t eq = token.find('=');
    // Words without an equals sign are skipped, so one odd word does not spoil the rest of the
    // datagram.
    if (eq == std::string_view::npos) continue;
    std::string key;
    std::string value;
    // Only ASCII survives; a byte that is not is dropped as undecodable.
    for (char c : token.substr(0, eq)) {
      // Keys match in any case, while values keep theirs. The ASCII test also keeps negative char
      // values away from tolower, which must not be given them.
      if (static_cast<unsigned char>(c) < 0x80) key += static_cast<char>(std::tolower(c));
    }
    for (char c : token.substr(eq + 1)) {
      if (static_cast<unsigned char>(c) < 0x80) value += c;
    }
    const std::optional<long long> number = parse_integer(value);
    // A value that is not a number leaves its field unset, and the present setting then stays. If
    // a key is repeated, the last usable number wins.
    if (key == "size" && number) u.size = clamp_dimension(*number);
    if (key == "gap" && number) u.gap = clamp_dimension(*number);
    if (key == "thickness" && number) u.thickness = clamp_dimension(*number);
    if (key == "dx" && number) u.dx = clamp_offset(*number);
    if (key == "dy" && number) u.dy = clamp_offset(*number);
    if (key == "style") u.style = value;
    if (key == "color") u.color = value;
    if (key == "lock_color") u.lock_color = value;
  }
  return u;
}

// ---- the reticle's pixels -----------------------------------------------------------------

int reticle_side(const ReticleStyle& s) {
  // For a dot of size 3 this is 14: the outline disc has radius 4 around centre 7, which leaves 3
  // clear pixels on each side. A cross with size 3 and gap 3 gets 24. Any style other than "dot"
  // is measured, and later drawn, as a cross.
  return s.style == "dot" ? 2 * s.size + 8 : 2 * s.size + 2 * s.gap + 12;
}

namespace {

void paint(Reticle& r, int x, int y, Pixel kind) {
  // Clipping here lets the drawing helpers run past the edge without checks of their own.
  if (x < 0 || y < 0 || x >= r.side || y >= r.side) return;
  r.pixels[static_cast<std::size_t>(y * r.side + x)] = kind;
}

// A line of `width` pixels across, from a to b inclusive along one axis at `at` on the other.
void axis_line(Reticle& r, bool horizontal, int a, int b, int at, int width, Pixel kind) {
  if (width <= 0) return;
  // An even width puts its extra pixel after the axis: width 2 at 12 covers 12 and 13, and width 4
  // covers 11 to 14. Adding 2 to a width therefore adds one pixel on each side, which cross_pass's
  // callers rely on for the outline.
  const int first = at - (width - 1) / 2;
  for (int along = std::min(a, b); along <= std::max(a, b); ++along) {
    for (int across = first; across < first + width; ++across) {
      if (horizontal) {
        paint(r, along, across, kind);
      } else {
        paint(r, across, along, kind);
      }
    }
  }
}

// A filled disc inside the bounding box (c - radius, c - radius) to (c + radius, c + radius).
void disc(Reticle& r, int radius, Pixel kind) {
  const double c = r.centre;
  for (int y = 0; y < r.side; ++y) {
    for (int x = 0; x < r.side; ++x) {
      // Measures from the middle of each pixel, which keeps the disc symmetric about the line
      // between two pixels: with centre 7 and radius 3, the rows next to the centre cover x from 4
      // to 9.
      const double dx = x + 0.5 - c;
      const double dy = y + 0.5 - c;
      if (dx * dx + dy * dy <= double(radius) * radius) paint(r, x, y, kind);
    }
  }
}

// Draws the four arms in one colour kind. With centre 12, gap 3 and size 3 the left arm covers 6
// to 9 and the right one 15 to 18, both ends included. Size 0 draws no arms at all.
void cross_pass(Reticle& r, const ReticleStyle& s, int width, Pixel kind) {
  if (s.size <= 0) return;
  const int c = r.centre;
  axis_line(r, true, c - s.gap - s.size, c - s.gap, c, width, kind);
  axis_line(r, true, c + s.gap, c + s.gap + s.size, c, width, kind);
  axis_line(r, false, c - s.gap - s.size, c - s.gap, c, width, kind);
  axis_line(r, false, c + s.gap, c + s.gap + s.size, c, width, kind);
}

// Cuts each row into the longest stretches of one kind, from top to bottom and left to right,
// leaving out the clear ones. It must run after the last paint, or the runs no longer match the
// pixels.
void collect_runs(Reticle& r) {
  r.runs.clear();
  for (int y = 0; y < r.side; ++y) {
    for (int x = 0; x < r.side;) {
      const Pixel kind = r.at(x, y);
      int end = x + 1;
      while (end < r.side && r.at(end, y) == kind) ++end;
      if (kind != Pixel::Clear) r.runs.push_back({x, y, end - x, kind});
      x = end;
    }
  }
}

}  // namespace

// The order of the passes matters: the wider outline is painted first and the fill then covers its
// middle, leaving a rim one pixel wide. For a cross both passes use the same arm ends, so the rim
// runs along the sides of the arms.
Reticle draw_reticle(const ReticleStyle& s) {
  Reticle r;
  r.side = std::max(1, reticle_side(s));
  r.centre = r.side / 2;
  r.pixels.assign(static_cast<std::size_t>(r.side * r.side), Pixel::Clear);
  if (s.style == "dot") {
    // A dot of size 0 is still drawn with radius 1, so it does not vanish.
    const int radius = std::max(1, s.size);
    disc(r, radius + 1, Pixel::Outline);
    disc(r, radius, Pixel::Fill);
  } else {
    cross_pass(r, s, s.thickness + 2, Pixel::Outline);
    cross_pass(r, s, s.thickness, Pixel::Fill);
  }
  collect_runs(r);
  return r;
}

// ---- window matching ------------------------------------------------------------------------

std::vector<std::string> normalised_hints(const std::vector<std::string>& hints) {
  // Empty hints are dropped because an empty string is found in every title and would match every
  // window. The rest are lowered to suit match_window, which lowers the title before searching it.
  std::vector<std::string> out;
  for (const auto& h : hints) {
    if (!h.empty()) out.push_back(lower(h));
  }
  return out;
}

// The process name alone is enough for a strong match, whatever the title says. A title hint gives
// only a weak one, and not for programs on the blocklist, whose titles may happen to contain the
// hint.
MatchStrength match_window(std::string_view image_name, std::string_view title,
                           const std::vector<std::string>& lowered_hints) {
  const std::string image = lower(image_name);
  if (image.starts_with("pcsx2")) return MatchStrength::Strong;
  const std::string t = lower(title);
  const bool hinted = std::any_of(lowered_hints.begin(), lowered_hints.end(),
                                  [&](const std::string& h) { return t.find(h) != t.npos; });
  if (!hinted) return MatchStrength::NoMatch;
  for (std::string_view blocked : TITLE_MATCH_EXE_BLOCKLIST) {
    // The image name has been lowered, so a blocklist entry must be in lower case to have any
    // effect.
    if (image == blocked) return MatchStrength::NoMatch;
  }
  return MatchStrength::Weak;
}

// Keeps the title to printable ASCII on one line: a tab comes out as \x09, and each byte of a
// UTF-8 letter gets its own escape. The unsigned char in the loop stops high bytes from being
// printed as negative numbers.
std::string quoted_title(std::string_view title) {
  std::string out = "'";
  for (unsigned char c : title) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

// ---- the overlay's logic ------------------------------------------------------------------

CrosshairOverlay::CrosshairOverlay(Options options, OverlayWindow& window, hx::Clock& clock)
    : options_(std::move(options)), flag_path_(options_.flag_path), window_(window), clock_(clock) {
  // By now the parameter has been moved from, so only options_ may be read. For the same reason
  // options_ must be declared before flag_path_ in the class, as members are initialised in that
  // order.
  reticle_ = draw_reticle(options_.reticle);
  window_.set_reticle(reticle_, fill_color());
  window_.hide();
  started_ = clock_.now();
}

// Returns false only for a quit request, which tells run to stop. Configuration is tried first,
// then quit, then the aim state.
bool CrosshairOverlay::handle_datagram(std::span<const char> data) {
  const std::string_view text(data.data(), data.size());
  if (std::optional<ConfigUpdate> update = parse_config_message(text)) {
    if (apply_config(*update) && options_.verbose) {
      const ReticleStyle& s = options_.reticle;
      std::printf(
          "[overlay] reticle rebuilt: style=%s size=%d gap=%d thickness=%d color=%s "
          "lock_color=%s dx=%d dy=%d\n",
          s.style.c_str(), s.size, s.gap, s.thickness, format_color(s.color).c_str(),
          format_color(s.lock_color).c_str(), s.dx, s.dy);
      std::fflush(stdout);
    }
    return true;
  }
  if (is_quit_message(text)) {
    if (options_.verbose) say("[overlay] quit requested; a newer overlay is starting");
    window_.hide();
    window_shown_ = false;
    return false;
  }
  const OverlayMessage m = parse_overlay_message(text);
  // Datagrams without a state do not refresh last_state_time_, and neither do configuration
  // datagrams, so these alone cannot keep the reticle on screen.
  if (!m.aim) return true;
  set_locked(m.lock);
  if (*m.aim != aim_shown_ && options_.verbose)
    say(*m.aim ? "[overlay] udp -> show" : "[overlay] udp -> hide");
  aim_shown_ = *m.aim;
  // Set by every state datagram, even one that repeats the same state: the sender has to keep
  // sending to stay within the UDP time-out.
  last_state_time_ = clock_.now();
  return true;
}

// Must follow the reading of datagrams in the same tick, so that the time-out is judged against
// the newest state. Returns false only when the demo time is over.
bool CrosshairOverlay::tick_after_datagrams() {
  const hx::Clock::time_point now = clock_.now();
  bool want = false;
  switch (options_.mode) {
    case Mode::Demo:
      if (now - started_ >= options_.duration) {
        window_.hide();
        window_shown_ = false;
        return false;
      }
      want = true;
      break;
    case Mode::Flag: {
      std::error_code ec;
      // The overload with an error code does not throw for file system errors; a path that cannot
      // be examined counts as absent and hides the reticle.
      want = std::filesystem::exists(flag_path_, ec);
      break;
    }
    case Mode::Udp:
      // A driver that died never leaves a reticle on screen.
      if (aim_shown_ && now - last_state_time_ > options_.udp_timeout) aim_shown_ = false;
      want = aim_shown_;
      break;
  }
  set_visible(want);
  return true;
}

// Changes are gathered in a copy and compared with the present style, so a sender that repeats its
// settings causes no redraw. Returns whether anything changed.
bool CrosshairOverlay::apply_config(const ConfigUpdate& u) {
  ReticleStyle next = options_.reticle;
  if (u.size) next.size = *u.size;
  if (u.gap) next.gap = *u.gap;
  if (u.thickness) next.thickness = *u.thickness;
  if (u.dx) next.dx = *u.dx;
  if (u.dy) next.dy = *u.dy;
  if (u.style && !u.style->empty()) next.style = *u.style;
  // A colour that is not "#rrggbb" is skipped; the rest of the datagram still applies.
  if (u.color) next.color = parse_color(*u.color).value_or(next.color);
  if (u.lock_color) next.lock_color = parse_color(*u.lock_color).value_or(next.lock_color);
  if (next == options_.reticle) return false;
  options_.reticle = std::move(next);
  reticle_ = draw_reticle(options_.reticle);
  window_.set_reticle(reticle_, fill_color());
  // The side or the offsets may be different now, so the stored position is dropped and
  // set_visible moves the window again at the next chance.
  placed_.reset();
  return true;
}

// Only the fill colour depends on the lock, so neither the pixels nor the position are worked out
// again.
void CrosshairOverlay::set_locked(bool on) {
  if (on == locked_) return;
  locked_ = on;
  window_.set_fill(fill_color());
}

// Keeps a living target without searching again. When there is none, searches are spaced by
// SEARCH_INTERVAL, but the first one runs at once because last_search_ is still empty.
void CrosshairOverlay::locate_target() {
  if (tracking_ && !window_.target_alive()) tracking_ = false;
  if (tracking_) return;
  const hx::Clock::time_point now = clock_.now();
  if (last_search_ && now - *last_search_ < SEARCH_INTERVAL) return;
  last_search_ = now;
  tracking_ = window_.find_target(options_.title_hints, options_.verbose);
}

// Gives the point the reticle is centred on, offsets included. Without a usable target only demo
// mode falls back to the middle of the screen; the other modes return nothing, which hides the
// reticle.
std::optional<std::pair<int, int>> CrosshairOverlay::centre() {
  const ReticleStyle& s = options_.reticle;
  if (tracking_ && !window_.target_minimised()) {
    if (std::optional<Rect> r = window_.target_render_rect()) {
      // A picture from 100 to 1380 has its centre at 740. On a monitor to the left, -1920 to -1
      // gives -961.
      return std::pair{floor_div(r->left + r->right, 2) + s.dx,
                       floor_div(r->top + r->bottom, 2) + s.dy};
    }
  }
  if (options_.mode == Mode::Demo) {
    const Rect screen = window_.screen();
    return std::pair{floor_div(screen.right - screen.left, 2) + s.dx,
                     floor_div(screen.bottom - screen.top, 2) + s.dy};
  }
  return std::nullopt;
}

void CrosshairOverlay::set_visible(bool want) {
  // The emulator is looked for only while the reticle is wanted: a hidden overlay asks the
  // window system nothing.
  if (want) locate_target();
  const std::optional<std::pair<int, int>> c = want ? centre() : std::nullopt;
  // No centre is treated like not being wanted: a minimised target hides the reticle but stays
  // tracked, so it returns without a new search.
  if (!c) {
    if (window_shown_) window_.hide();
    window_shown_ = false;
    return;
  }
  // Half the side is also the reticle's own centre pixel, so that pixel lands on the target point:
  // side 14 at 740 starts at 733.
  const std::pair<int, int> top_left{c->first - floor_div(reticle_.side, 2),
                                     c->second - floor_div(reticle_.side, 2)};
  // Moved only when the position differs, and before being shown, so the reticle does not flash up
  // at its old place.
  if (placed_ != top_left) {
    window_.move_to(top_left.first, top_left.second);
    placed_ = top_left;
  }
  if (!window_shown_) {
    window_.show();
    window_shown_ = true;
  }
}

// ---- the process --------------------------------------------------------------------------

namespace {

// False when the datagram could not be sent: nobody to tell.
bool send_quit(std::uint16_t port) {
  try {
    static constexpr std::uint8_t QUIT_DATAGRAM[] = {'Q', 'U', 'I', 'T'};
    // The temporary socket lives only for this statement. A successful send does not prove that an
    // overlay was listening, so bind_port finds out by trying the port again.
    hx::net::Datagram::open().send_to("127.0.0.1", port, QUIT_DATAGRAM);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Binds the port, asking an older overlay that holds it to quit; nullopt when it stays held.
std::optional<hx::net::Datagram> bind_port(std::uint16_t port, hx::Clock& clock) {
  for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
    try {
      return hx::net::Datagram::bind("127.0.0.1", port);
    } catch (const std::system_error&) {
      // The request goes out once; the later attempts only give the older overlay time to leave.
      // Any bind error counts as a held port, so the retries run to the end for other causes too.
      if (attempt == 0) send_quit(port);
      clock.sleep_for(BIND_RETRY);
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns 0 after help or a normal end, 1 when the window cannot be opened, and 2 for bad
// arguments or a port that stays held.
int run(const std::vector<std::string>& argv) {
  ParseResult parsed = parse_args(argv);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    std::fputc('\n', parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const Options& o = *parsed.options;
  hx::platform::InterruptHandlers interrupts;
  make_dpi_aware();
  std::unique_ptr<OverlayWindow> window;
  try {
    window = open_overlay_window();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[overlay] cannot open the overlay window: %s\n", e.what());
    return 1;
  }
  hx::SteadyClock clock;
  // The overlay receives its own copy of the options, so style changes made by datagrams do not
  // show in o. The window and clock are declared earlier and therefore outlive it.
  CrosshairOverlay overlay(o, *window, clock);

  // Stays empty in demo and flag mode, which makes the receive loop below do nothing.
  std::optional<hx::net::Datagram> sock;
  if (o.mode == Mode::Udp) {
    sock = bind_port(o.udp_port, clock);
    if (!sock) {
      std::fprintf(stderr,
                   "[overlay] cannot bind UDP 127.0.0.1:%d: still held after asking the previous "
                   "overlay to quit\n",
                   o.udp_port);
      return 2;
    }
    if (o.verbose) {
      std::printf("[overlay] listening on udp://127.0.0.1:%d (send b'AIM 1' / b'AIM 0')\n",
                  o.udp_port);
      std::fflush(stdout);
    }
  }

  std::array<char, RECEIVE_BYTES> buffer{};
  for (;;) {
    if (!window->pump()) break;
    bool quit = false;
    // The driver sends a datagram every frame; all that arrived since the last tick are read.
    while (sock && !quit) {
      std::optional<std::size_t> n;
      try {
        // A zero time-out polls, so the loop ends once the queue is empty and does not hold up the
        // tick.
        n = sock->receive_into(buffer, 0s);
      } catch (const std::system_error&) {
        // A receive error only ends the reading for this tick; the overlay goes on, and the UDP
        // time-out hides the reticle if no state gets through.
        break;
      }
      if (!n) break;
      quit = !overlay.handle_datagram(std::span<const char>(buffer.data(), *n));
    }
    // On a quit request the tick is skipped, so it cannot show the window again. Returning from
    // run then destroys sock, which frees the port for the newer overlay.
    if (quit || !overlay.tick_after_datagrams()) break;
    // One wake-up per tick; Ctrl+C or a terminate request is seen at the next one.
    clock.sleep_for(o.interval);
    if (hx::platform::interrupted()) break;
  }
  window->hide();
  return 0;
}

}  // namespace hx::overlay
