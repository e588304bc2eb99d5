#include "pine/link.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace hx::pine {

namespace {

// The emulator answers VERSION only with a game booted; without one it answers STATUS alone.
// Either answer shows it is there with the stream in step. An error code leaves the
// connection open; any other fault has closed it and is passed on.
void confirm_answers(Pine& pine) {
  try {
    pine.version();
  } catch (const PineError&) {
    if (!pine.connected()) throw;
    pine.status();
  }
}

// True when `step` went through; on a socket or PINE fault the connection is closed and the
// answer is false.
template <class Step>
bool done_or_closed(Pine& pine, Step&& step) {
  try {
    step();
    return true;
  } catch (const PineError&) {
    pine.close();
    return false;
  } catch (const std::system_error&) {
    pine.close();
    return false;
  }
}

std::string not_running(const std::string& where, const char* what) {
  return "PCSX2 is not running - " + std::string(what) + where +
         ". Launch it, or enable PINE in its settings.";
}

std::string no_answer(const std::string& where) {
  return "PCSX2 is listening on " + where +
         " but did not answer: another PINE tool, or a second copy of this program, is "
         "connected. PINE serves one client at a time.";
}

// What a fresh connection to `where` says about the server: refused or timed out, another
// socket error, or accepted (someone listens but did not answer the link).
template <class Connect>
std::string probe_outcome(const std::string& where, const std::string& listening_as,
                          Connect&& connect) {
  try {
    connect();
  } catch (const std::system_error& e) {
    if (hx::net::is_refused(e) || hx::net::is_timeout(e)) {
      return not_running(where, "nothing is listening on ");
    }
    return "cannot reach " + where + " (" + e.what() + ")";
  }
  return no_answer(listening_as);
}

}  // namespace

// ---- the counted memory ----------------------------------------------------------------------

void Link::Counters::read(std::size_t bytes) {
  reads.fetch_add(1, std::memory_order_relaxed);
  read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Link::Counters::wrote(std::size_t bytes) {
  writes.fetch_add(1, std::memory_order_relaxed);
  written_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::vector<std::uint8_t> Link::CountedMemory::read_bytes(std::uint32_t addr, std::size_t size) {
  counters_.read(size);
  return pine_.read_bytes(addr, size);
}

void Link::CountedMemory::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) {
  counters_.wrote(data.size());
  pine_.write_bytes(addr, data);
}

void Link::CountedMemory::read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
  counters_.read(out.size());
  pine_.read_into(addr, out);
}

std::vector<std::array<std::uint8_t, 4>> Link::CountedMemory::read_words(
    std::span<const std::uint32_t> addrs) {
  counters_.read(4 * addrs.size());
  return pine_.read_words_many(addrs);
}

void Link::CountedMemory::transfer(std::span<const hx::MemWrite> writes,
                                   std::span<const hx::MemRange> reads,
                                   std::span<std::uint8_t> out) {
  std::size_t wrote = 0, read = 0;
  for (const auto& w : writes) wrote += w.data.size();
  for (const auto& r : reads) read += r.size;
  // One batched frame counts as one write and one read, as the messages it costs.
  if (wrote != 0) counters_.wrote(wrote);
  if (read != 0) counters_.read(read);
  pine_.transfer(writes, reads, out);
}

// ---- the link ----------------------------------------------------------------------------------

Link::Link(int slot) : pine_(slot) {}

Link::Link(Environment) : pine_(default_slot()) { apply_environment(pine_); }

Link Link::from_environment() { return Link(Environment{}); }

bool Link::hook(std::optional<int> slot) {
  // One hold across connect and probe: a status probe's connect or close must never land
  // between another thread's send and receive.
  const auto held = hold();
  if (slot) pine_.set_slot(*slot);
  if (pine_.connected()) {
    if (done_or_closed(pine_, [this] { confirm_answers(pine_); })) return true;
    found_.reset();
    return false;
  }
  found_.reset();
  const LinkSearch places = search();
  // The connection connects to its own socket_path; each place is lent to it for its attempt
  // and the setting put back, under the hold, so nobody sees the loan.
  const std::string own_path = pine_.socket_path();
  const auto attempt = [&](const Candidate& c) {
    if (c.transport == Transport::Unix) pine_.set_socket_path(c.path.string());
    const bool ok = done_or_closed(pine_, [this] {
      pine_.connect();
      confirm_answers(pine_);
    });
    pine_.set_socket_path(own_path);
    if (ok) found_ = c;
    return ok;
  };
  bool any_present = false;
  for (const Candidate& c : places.candidates) {
    if (!c.present()) continue;
    any_present = true;
    if (attempt(c)) return true;
  }
  // Nowhere to try: the first place, where PCSX2 itself would put its socket, fails as the
  // connection's own connect says.
  if (!any_present && !places.candidates.empty()) return attempt(places.candidates.front());
  return false;
}

void Link::set_named_socket(std::filesystem::path path) {
  const auto held = hold();
  named_socket_ = std::move(path);
}

LinkSearch Link::search() const {
  std::filesystem::path named;
  HostEnvironment env = read_host_environment();
  int slot;
  {
    const std::lock_guard held(pine_.lock());
    env.transport = pine_.transport();
    if (!pine_.socket_path().empty()) env.pine_socket = pine_.socket_path();
    named = named_socket_;
    slot = pine_.slot();
  }
  const int slots[] = {slot};
  return search_link(env, slots, status_of,
                     named.empty() ? std::nullopt : std::optional<std::filesystem::path>(named));
}

std::optional<Candidate> Link::found() const {
  const std::lock_guard held(pine_.lock());
  if (!pine_.connected()) return std::nullopt;
  return found_;
}

bool Link::is_hooked() {
  const auto held = hold();
  if (!pine_.connected()) return false;
  return done_or_closed(pine_, [this] { confirm_answers(pine_); });
}

Presence Link::presence(std::optional<int> slot) {
  const auto held = hold();
  if (!hook(slot)) return Presence::no_emulator;
  try {
    return presence_of(true, pine_.game_id());
  } catch (const PineError&) {
    // An error code: no game. A broken stream has closed the connection: nothing answers now.
    return pine_.connected() ? Presence::no_game : Presence::no_emulator;
  } catch (const std::system_error&) {
    return Presence::no_emulator;
  }
}

std::string Link::why_not_connected(std::optional<int> slot) {
  Transport transport;
  std::string host, path;
  int port;
  {
    const auto held = hold();
    transport = pine_.transport();
    host = pine_.host();
    port = slot.value_or(pine_.slot());
    path = pine_.socket_path().empty() ? default_socket_path(port) : pine_.socket_path();
    // On the link's own slot the search knows better: the first place with a socket, where
    // the link tried first.
    if (port == pine_.slot()) {
      const LinkSearch places = search();
      for (const Candidate& c : places.candidates) {
        if (c.present() && c.transport == Transport::Unix) {
          path = c.path.string();
          break;
        }
      }
    }
  }
  constexpr std::chrono::seconds PROBE_TIMEOUT{1};

  if (transport == Transport::Unix) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return not_running(path, "there is no PINE socket at ");
    return probe_outcome(path, path, [&] {
      const hx::net::Socket probe = hx::net::connect_unix(path, PROBE_TIMEOUT);
    });
  }
  const std::string where = host + ":" + std::to_string(port);
  return probe_outcome(where, std::to_string(port), [&] {
    if (port < 0 || port > 0xFFFF) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a port");
    }
    const hx::net::Socket probe =
        hx::net::connect_tcp(host, static_cast<std::uint16_t>(port), PROBE_TIMEOUT);
  });
}

Stats Link::stats() const {
  return Stats{counters_.reads.load(std::memory_order_relaxed),
               counters_.writes.load(std::memory_order_relaxed),
               counters_.read_bytes.load(std::memory_order_relaxed),
               counters_.written_bytes.load(std::memory_order_relaxed)};
}

Stats Link::take_stats() {
  return Stats{counters_.reads.exchange(0, std::memory_order_relaxed),
               counters_.writes.exchange(0, std::memory_order_relaxed),
               counters_.read_bytes.exchange(0, std::memory_order_relaxed),
               counters_.written_bytes.exchange(0, std::memory_order_relaxed)};
}

}  // namespace hx::pine
