#include "record/event.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/rounds.h"

namespace hx::record {

namespace {

struct KindName {
  Kind kind;
  std::string_view name;
};
constexpr KindName KIND_NAMES[] = {
    {Kind::read_bytes, "read_bytes"},
    {Kind::read_into, "read_into"},
    {Kind::write_bytes, "write_bytes"},
    {Kind::read_words, "read_words"},
    {Kind::transfer, "transfer"},
    {Kind::clock_now, "clock now"},
    {Kind::clock_sleep, "sleep"},
    {Kind::input_lstick, "input lstick"},
    {Kind::input_rstick, "input rstick"},
    {Kind::input_kdown, "input kdown"},
    {Kind::input_button_held, "input button_held"},
    {Kind::input_next_frame, "input next_frame"},
    {Kind::input_focused, "input pcsx2_focused"},
    {Kind::input_auto_capture, "input update_auto_capture"},
    {Kind::input_is_captured, "input is_captured"},
    {Kind::input_mouse_motion, "input take_mouse_motion"},
    {Kind::input_release_capture, "input release_capture"},
    {Kind::link, "link"},
    {Kind::round, "round"},
    {Kind::round_input, "round input"},
    {Kind::note, "note"},
};

std::string_view link_name(std::uint8_t op) {
  switch (static_cast<LinkOp>(op)) {
    case LinkOp::hook:
      return "hook";
    case LinkOp::game_id:
      return "game_id";
    case LinkOp::version:
      return "version";
    case LinkOp::status:
      return "status";
  }
  return {};
}

std::string_view note_name(std::uint8_t tag) {
  switch (static_cast<NoteTag>(tag)) {
    case NoteTag::settings:
      return "settings";
    case NoteTag::release:
      return "release";
    case NoteTag::originals:
      return "originals";
    case NoteTag::map_state:
      return "map state";
    case NoteTag::stop:
      return "stop";
    case NoteTag::snapshot:
      return "snapshot";
  }
  return {};
}

std::string format(const char* fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string hex_bytes(std::span<const std::uint8_t> b, std::size_t most = 16) {
  std::string out;
  for (std::size_t i = 0; i < std::min(b.size(), most); ++i) {
    if (i) out += ' ';
    out += format("%02x", static_cast<unsigned>(b[i]));
  }
  if (b.size() > most) out += format(" ... (%zu bytes)", b.size());
  return out;
}

// The sum of a transfer's read sizes when `request` is one, else FormatError.
std::size_t transfer_reads(std::span<const std::uint8_t> request) {
  Get g(request);
  const std::uint32_t writes = g.u32();
  if (writes > g.left() / 8) throw FormatError("transfer with more writes than bytes");
  std::size_t data = 0;
  for (std::uint32_t i = 0; i < writes; ++i) {
    g.u32();
    data += g.u32();
  }
  const std::uint32_t reads = g.u32();
  if (reads > g.left() / 8) throw FormatError("transfer with more reads than bytes");
  std::size_t read_bytes = 0;
  for (std::uint32_t i = 0; i < reads; ++i) {
    g.u32();
    read_bytes += g.u32();
  }
  if (data != g.left()) throw FormatError("transfer whose write data do not fit its writes");
  return read_bytes;
}

// Checks a request's and an ok reply's shape against the kind; FormatError when they differ.
void check_shape(Kind kind, Status status, std::span<const std::uint8_t> req,
                 std::span<const std::uint8_t> rep) {
  const bool ok = status == Status::ok;
  auto need = [](bool good, const char* what) {
    if (!good) throw FormatError(what);
  };
  switch (kind) {
    case Kind::read_bytes:
      need(req.size() == 8, "read request of the wrong size");
      break;
    case Kind::read_into:
      need(req.size() == 8, "read request of the wrong size");
      if (ok) need(rep.size() == Get(req.subspan(4)).u32(), "read reply of the wrong size");
      break;
    case Kind::write_bytes:
      need(req.size() >= 4, "write request without an address");
      if (ok) need(rep.empty(), "write with a reply");
      break;
    case Kind::read_words:
      need(req.size() % 4 == 0, "word read of a partial address");
      if (ok) need(rep.size() == req.size(), "word read reply of the wrong size");
      break;
    case Kind::transfer: {
      const std::size_t reads = transfer_reads(req);
      if (ok) need(rep.size() == reads, "transfer reply of the wrong size");
      break;
    }
    case Kind::clock_now:
      need(req.empty(), "clock reading with a request");
      if (ok) need(rep.size() == 8, "clock reading of the wrong size");
      break;
    case Kind::clock_sleep:
      need(req.size() == 8, "sleep of the wrong size");
      if (ok) need(rep.empty(), "sleep with a reply");
      break;
    case Kind::input_lstick:
    case Kind::input_rstick:
      need(req.size() == 4, "stick request of the wrong size");
      if (ok) need(rep.size() == 16, "stick reply of the wrong size");
      break;
    case Kind::input_kdown:
      need(req.size() == 4, "key request of the wrong size");
      if (ok) need(rep.size() == 1, "key reply of the wrong size");
      break;
    case Kind::input_button_held:
      if (ok) need(rep.size() == 1, "button reply of the wrong size");
      break;
    case Kind::input_next_frame:
    case Kind::input_release_capture:
      need(req.empty(), "input call with a request");
      if (ok) need(rep.empty(), "input call with a reply");
      break;
    case Kind::input_focused:
    case Kind::input_is_captured:
      need(req.empty(), "input query with a request");
      if (ok) need(rep.size() == 1, "input query reply of the wrong size");
      break;
    case Kind::input_auto_capture:
      need(req.size() == 1, "capture request of the wrong size");
      if (ok) need(rep.empty(), "capture request with a reply");
      break;
    case Kind::input_mouse_motion:
      need(req.empty(), "mouse request with a request");
      if (ok) need(rep.size() == 16, "mouse reply of the wrong size");
      break;
    case Kind::link:
      need(req.size() == 1 && !link_name(req[0]).empty(), "unknown link request");
      break;
    case Kind::round:
      need(req.empty(), "round with a request");
      if (ok) need(rep.size() == hx::ROUND_INPUT_BYTES, "round input of the wrong size");
      break;
    case Kind::round_input:
      need(req.size() == hx::ROUND_INPUT_BYTES, "round input of the wrong size");
      if (ok) need(rep.empty(), "round input with a reply");
      break;
    case Kind::note:
      need(req.size() == 1 && !note_name(req[0]).empty(), "unknown note");
      break;
  }
  if (!ok) get_failure(rep);
}

}  // namespace

bool known_kind(std::uint8_t kind) {
  return std::any_of(std::begin(KIND_NAMES), std::end(KIND_NAMES),
                     [&](const KindName& k) { return static_cast<std::uint8_t>(k.kind) == kind; });
}

std::string_view kind_name(Kind kind) {
  for (const auto& k : KIND_NAMES) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

std::size_t failure_size(const Failure& f) {
  return 2 + f.type.size() + 4 + f.message.size() + 4 + 2 + f.category.size();
}

void put_failure(Put& p, const Failure& f) {
  p.u16(static_cast<std::uint16_t>(f.type.size()));
  p.text(f.type);
  p.u32(static_cast<std::uint32_t>(f.message.size()));
  p.text(f.message);
  p.u32(static_cast<std::uint32_t>(f.code));
  p.u16(static_cast<std::uint16_t>(f.category.size()));
  p.text(f.category);
}

Failure get_failure(std::span<const std::uint8_t> reply) {
  Get g(reply);
  Failure f;
  f.type = g.text(g.u16());
  f.message = g.text(g.u32());
  f.code = static_cast<std::int32_t>(g.u32());
  f.category = g.text(g.u16());
  if (g.left() != 0 || f.type.empty()) throw FormatError("failure record of the wrong shape");
  return f;
}

EventView next_event(std::span<const std::uint8_t> events, std::size_t& at) {
  if (at > events.size()) throw FormatError("event past the end of its frame");
  Get g(events.subspan(at));
  const std::uint8_t kind = g.u8();
  const std::uint8_t status = g.u8();
  if (g.u16() != 0) throw FormatError("event with reserved bits set");
  if (!known_kind(kind)) throw FormatError(format("unknown event kind %u", unsigned{kind}));
  if (status > 1) throw FormatError(format("unknown event status %u", unsigned{status}));
  const std::uint32_t req_len = g.u32();
  const std::uint32_t rep_len = g.u32();
  EventView e;
  e.kind = static_cast<Kind>(kind);
  e.status = static_cast<Status>(status);
  e.request = g.take(req_len);
  e.reply = g.take(rep_len);
  check_shape(e.kind, e.status, e.request, e.reply);
  at += g.at();
  return e;
}

std::string describe(Kind kind, std::span<const std::uint8_t> request) {
  std::string out(kind_name(kind));
  try {
    Get g(request);
    switch (kind) {
      case Kind::read_bytes:
      case Kind::read_into: {
        const std::uint32_t addr = g.u32();
        out += format(" 0x%08x +%u", addr, g.u32());
        break;
      }
      case Kind::write_bytes: {
        const std::uint32_t addr = g.u32();
        out += format(" 0x%08x [", addr) + hex_bytes(g.take(g.left())) + "]";
        break;
      }
      case Kind::read_words:
        out += format(" %zu words:", request.size() / 4);
        for (std::size_t i = 0; i < std::min<std::size_t>(request.size() / 4, 8); ++i) {
          out += format(" 0x%08x", g.u32());
        }
        if (request.size() / 4 > 8) out += " ...";
        break;
      case Kind::transfer: {
        const std::uint32_t writes = g.u32();
        std::string w, r;
        for (std::uint32_t i = 0; i < writes; ++i) {
          const std::uint32_t addr = g.u32();
          w += format("%s0x%08x+%u", i ? " " : "", addr, g.u32());
        }
        const std::uint32_t reads = g.u32();
        for (std::uint32_t i = 0; i < reads; ++i) {
          const std::uint32_t addr = g.u32();
          r += format("%s0x%08x+%u", i ? " " : "", addr, g.u32());
        }
        out += " writes {" + w + "} reads {" + r + "} data [" + hex_bytes(g.take(g.left())) + "]";
        break;
      }
      case Kind::clock_sleep:
        out += format(" %.3f ms", static_cast<double>(static_cast<std::int64_t>(g.u64())) / 1e6);
        break;
      case Kind::input_lstick:
      case Kind::input_rstick: {
        const auto slot = static_cast<std::int32_t>(g.u32());
        out += slot < 0 ? std::string(" (most deflected pad)") : format(" slot %d", slot);
        break;
      }
      case Kind::input_kdown:
        out += format(" 0x%02x", static_cast<unsigned>(g.u32()));
        break;
      case Kind::input_button_held:
        out += " \"" + std::string(g.text(g.left())) + "\"";
        break;
      case Kind::input_auto_capture:
        out += g.u8() ? " on" : " off";
        break;
      case Kind::link:
        out += " " + std::string(link_name(g.u8()));
        break;
      case Kind::note:
        out += " " + std::string(note_name(g.u8()));
        break;
      case Kind::round_input:
        out += " [" + hex_bytes(request) + "]";
        break;
      default:
        break;
    }
  } catch (const FormatError&) {
    out += " (malformed)";
  }
  return out;
}

std::string describe_reply(const EventView& event) {
  if (event.status == Status::failed) {
    try {
      const Failure f = get_failure(event.reply);
      return "fails: " + std::string(f.type) + ": " + std::string(f.message);
    } catch (const FormatError&) {
      return "fails (malformed)";
    }
  }
  if (event.kind == Kind::clock_now && event.reply.size() == 8) {
    const auto ns = static_cast<std::int64_t>(Get(event.reply).u64());
    return format("%.6f s", static_cast<double>(ns) / 1e9);
  }
  return "[" + hex_bytes(event.reply) + "]";
}

}  // namespace hx::record
