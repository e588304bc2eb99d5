// The simulator's PINE listener: one client at a time, like PCSX2, on a thread that wakes every
// tick to notice a stop, a dropped client or a fault change.
#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "sim/sim.h"

namespace hx::sim {
namespace {

// How often a waiting server thread looks at its stop flag and faults.
constexpr std::chrono::milliseconds kTick{50};
// A client that leaves a reply unread this long is dropped.
constexpr std::chrono::seconds kSendTimeout{5};
// Pause between attempts to bind the listeners again after a refuse fault.
constexpr auto kRebindInterval = std::chrono::milliseconds(100);

constexpr std::size_t index_of(Fault fault) { return static_cast<std::size_t>(fault); }

constexpr std::array kFaultNames = {
    std::string_view("refuse"),
    std::string_view("busy"),
    std::string_view("stall"),
    std::string_view("close_mid_reply"),
    std::string_view("oversized_length"),
    std::string_view("short_length"),
    std::string_view("error_result"),
    std::string_view("slow"),
};

// Precedence of the message faults when several are active.
constexpr std::array kMessageFaults = {Fault::stall, Fault::close_mid_reply,
                                       Fault::oversized_length, Fault::short_length,
                                       Fault::error_result};

}  // namespace

std::string_view fault_name(Fault fault) { return kFaultNames.at(index_of(fault)); }

std::optional<Fault> parse_fault(std::string_view name) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    if (kFaultNames[i] == name) return static_cast<Fault>(i);
  }
  return std::nullopt;
}

Options Options::pcsx2_default(std::uint16_t slot) {
  if (net::unix_sockets_supported()) return unix_socket(default_unix_path(slot));
  return tcp(slot);
}

Options Options::tcp(std::uint16_t port) {
  Options o;
  o.tcp_port = port;
  return o;
}

Options Options::unix_socket(std::string path) {
  Options o;
  o.unix_path = std::move(path);
  return o;
}

// A served client: its socket and what has arrived of its next requests.
class Server::Connection {
 public:
  Connection(Server& server, net::Socket socket, std::uint64_t drop_generation)
      : server_(server), socket_(std::move(socket)), drop_generation_(drop_generation) {}

  Wake read_exact(std::span<std::uint8_t> out) {
    while (buffered() < out.size()) {
      if (Wake w = fill(); w != Wake::ok) return w;
    }
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), out.size(), out.begin());
    start_ += out.size();
    if (start_ == end_) start_ = end_ = 0;
    return Wake::ok;
  }

  // Waits one tick for data (kept for later) or the peer closing.
  Wake fill() {
    server_.tick();
    {
      std::lock_guard lock(server_.mu_);
      if (server_.stopping_) return Wake::stopping;
      if (server_.drop_generation_ != drop_generation_) return Wake::closed;
    }
    make_room();
    std::size_t n = 0;
    try {
      n = socket_.recv_some(std::span(buffer_).subspan(end_));
    } catch (const std::system_error& e) {
      return net::is_timeout(e) ? Wake::ok : Wake::closed;
    }
    end_ += n;
    return n == 0 ? Wake::closed : Wake::ok;
  }

  // The socket's receive time-out is one tick and its send time-out kSendTimeout, both set
  // once when the client is taken on, so a reply costs one send call.
  bool send(std::span<const std::uint8_t> data) {
    try {
      socket_.send_all(data);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::size_t buffered() const { return end_ - start_; }

  // Keeps at least kChunk bytes free after end_: moves unread bytes to the front, and grows
  // the buffer (once, for a big request) when that is not enough. The buffer is never cleared.
  void make_room() {
    if (start_ > 0) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < kChunk) buffer_.resize(end_ + kChunk);
  }

  Server& server_;
  net::Socket socket_;
  std::uint64_t drop_generation_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last received byte
};

Server::Server(Options options, std::shared_ptr<Console> console)
    : options_(std::move(options)), console_(std::move(console)) {
  if (!options_.unix_path && !options_.tcp_port) {
    throw std::invalid_argument("the server needs a Unix socket path or a TCP port");
  }
  if (!console_) console_ = std::make_shared<Console>();
  if (options_.unix_path) unix_path_ = *options_.unix_path;
  if (options_.tcp_port) port_ = *options_.tcp_port;
  open_listeners();
  for (const auto& l : listeners_) {
    if (l.port() != 0) port_ = l.port();
  }
  listening_ = true;
  thread_ = std::thread([this] { run(); });
}

Server::~Server() { stop(); }

void Server::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  close_listeners();
  parked_.clear();
  ready_.clear();
  {
    std::lock_guard lock(mu_);
    listening_ = false;
  }
  cv_.notify_all();
}

bool Server::listening() const {
  std::lock_guard lock(mu_);
  return listening_;
}

bool Server::wait_listening(double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return listening_; });
}

bool Server::client_connected() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool Server::wait_client(double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return client_; });
}

void Server::set_fault(Fault fault, int count, double latency_s) {
  {
    std::lock_guard lock(mu_);
    FaultState& f = faults_[index_of(fault)];
    f.remaining = fault == Fault::refuse ? kPermanent : (count < 0 ? kPermanent : count);
    f.latency_s = latency_s;
  }
  cv_.notify_all();
  if (fault != Fault::refuse) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    tick();
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !listening_ || stopping_; });
}

void Server::clear_fault(Fault fault) {
  {
    std::lock_guard lock(mu_);
    faults_[index_of(fault)] = FaultState{};
    if (fault == Fault::stall) ++stall_release_;
    if (fault == Fault::busy) ++busy_release_;
  }
  cv_.notify_all();
}

void Server::clear_faults() {
  for (std::size_t i = 0; i < faults_.size(); ++i) clear_fault(static_cast<Fault>(i));
}

bool Server::fault_active(Fault fault) const {
  std::lock_guard lock(mu_);
  return faults_[index_of(fault)].remaining != 0;
}

void Server::drop_client() {
  {
    std::lock_guard lock(mu_);
    ++drop_generation_;
  }
  cv_.notify_all();
}

void Server::set_message_hook(MessageHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Server::set_fault_filter(MessageFilter filter) {
  std::lock_guard lock(mu_);
  filter_ = std::move(filter);
}

bool Server::picked(std::span<const std::uint8_t> request) {
  MessageFilter filter;
  {
    std::lock_guard lock(mu_);
    filter = filter_;
  }
  if (!filter) return true;
  try {
    return filter(request);
  } catch (...) {
    return false;
  }
}

void Server::open_listeners() {
  std::vector<net::Listener> listeners;
  if (options_.unix_path) listeners.push_back(net::listen_unix(unix_path_));
  if (options_.tcp_port) listeners.push_back(net::listen_tcp("127.0.0.1", port_));
  listeners_ = std::move(listeners);
}

void Server::close_listeners() {
  for (auto& l : listeners_) l.close();
  listeners_.clear();
}

void Server::tick() {
  bool want_listen = false;
  bool release_parked = false;
  {
    std::lock_guard lock(mu_);
    want_listen = faults_[index_of(Fault::refuse)].remaining == 0 && !stopping_;
    release_parked = busy_release_ != busy_release_seen_;
    busy_release_seen_ = busy_release_;
  }
  // Connections held while another client "owned" the socket were waiting in PCSX2's backlog;
  // once the owner is gone they are served in arrival order.
  if (release_parked) {
    for (auto& s : parked_) ready_.push_back(std::move(s));
    parked_.clear();
  }
  const bool open = !listeners_.empty();
  if (want_listen == open) return;
  if (!want_listen) {
    close_listeners();
  } else {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_bind_) return;
    try {
      open_listeners();
    } catch (const std::system_error&) {
      next_bind_ = now + kRebindInterval;
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    listening_ = !listeners_.empty();
  }
  cv_.notify_all();
}

std::optional<Fault> Server::take_message_fault() {
  std::lock_guard lock(mu_);
  for (Fault fault : kMessageFaults) {
    FaultState& f = faults_[index_of(fault)];
    if (f.remaining == 0) continue;
    if (f.remaining > 0) --f.remaining;
    return fault;
  }
  return std::nullopt;
}

double Server::take_latency() {
  std::lock_guard lock(mu_);
  FaultState& f = faults_[index_of(Fault::slow)];
  if (f.remaining == 0) return 0.0;
  if (f.remaining > 0) --f.remaining;
  return f.latency_s;
}

bool Server::take_busy() {
  std::lock_guard lock(mu_);
  FaultState& f = faults_[index_of(Fault::busy)];
  if (f.remaining == 0) return false;
  if (f.remaining > 0) --f.remaining;
  return true;
}

bool Server::sleep_unless_stopped(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration tick_length = kTick;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    tick();
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    cv_.wait_for(lock, std::min(deadline - now, tick_length), [&] { return stopping_; });
  }
}

Server::Wake Server::hold_stalled(Connection& conn, std::uint64_t generation) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Wake::stopping;
      if (stall_release_ != generation) return Wake::ok;
    }
    if (Wake w = conn.fill(); w != Wake::ok) return w;
  }
}

void Server::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    tick();
    if (!ready_.empty()) {
      net::Socket next = std::move(ready_.front());
      ready_.pop_front();
      serve(std::move(next));
      continue;
    }
    if (listeners_.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kTick, [&] { return stopping_; });
      continue;
    }
    std::optional<net::Socket> accepted;
    for (auto& l : listeners_) {
      try {
        accepted = l.accept(std::chrono::nanoseconds(kTick) / static_cast<int>(listeners_.size()));
      } catch (const std::system_error&) {
        // A failing accept (descriptor exhaustion, an aborted handshake) is retried next tick.
      }
      if (accepted) break;
    }
    if (!accepted) continue;
    console_->count_connection();
    if (take_busy()) {
      parked_.push_back(std::move(*accepted));
    } else {
      serve(std::move(*accepted));
    }
  }
}

void Server::serve(net::Socket socket) {
  std::uint64_t drop_generation = 0;
  {
    std::lock_guard lock(mu_);
    drop_generation = drop_generation_;
    client_ = true;
  }
  cv_.notify_all();
  struct ClientFlag {
    Server& s;
    ~ClientFlag() {
      {
        std::lock_guard lock(s.mu_);
        s.client_ = false;
      }
      s.cv_.notify_all();
    }
  } flag{*this};

  try {
    socket.set_nodelay();
  } catch (const std::system_error&) {
    // Unix-domain sockets have no Nagle algorithm to switch off.
  }
  try {
    socket.set_timeouts(kTick, kSendTimeout);
  } catch (const std::system_error&) {
    return;
  }
  Connection conn(*this, std::move(socket), drop_generation);

  for (;;) {
    std::uint8_t header[4];
    if (conn.read_exact(header) != Wake::ok) return;
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                                 (static_cast<std::uint32_t>(header[1]) << 8) |
                                 (static_cast<std::uint32_t>(header[2]) << 16) |
                                 (static_cast<std::uint32_t>(header[3]) << 24);
    ++message_index_;
    if (length > options_.max_request_bytes) {
      console_->count_message(false);
      return;
    }
    if (length < 4) {
      // A length that does not even cover itself leaves no way to find the next message.
      console_->count_message(true);
      conn.send(error_reply());
      return;
    }
    std::vector<std::uint8_t> payload(length - 4);
    if (conn.read_exact(payload) != Wake::ok) {
      console_->count_message(false);
      return;
    }

    std::uint64_t stall_generation = 0;
    {
      std::lock_guard lock(mu_);
      stall_generation = stall_release_;
    }
    const bool faulty = picked(payload);
    const std::optional<Fault> fault = faulty ? take_message_fault() : std::nullopt;
    const double latency = faulty ? take_latency() : 0.0;
    if (fault == Fault::stall && hold_stalled(conn, stall_generation) != Wake::ok) {
      console_->count_message(false);
      return;
    }

    std::vector<std::uint8_t> reply;
    if (fault == Fault::error_result) {
      console_->count_message(true);
      reply = error_reply();
    } else {
      reply = console_->execute(payload);
    }

    MessageHook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) {
      try {
        hook(MessageEvent{message_index_, payload, reply, fault, latency});
      } catch (...) {
        // A throwing hook must not take the server thread down; its client sees the
        // connection close instead of a reply.
        return;
      }
    }
    if (latency > 0 && !sleep_unless_stopped(latency)) return;

    if (fault == Fault::close_mid_reply) {
      const std::size_t part = 4 + (reply.size() - 4) / 2;
      conn.send(std::span(reply).first(part));
      return;
    }
    if (fault == Fault::short_length) {
      const std::uint8_t short_header[4] = {4, 0, 0, 0};
      if (!conn.send(short_header)) return;
      continue;
    }
    if (fault == Fault::oversized_length) {
      reply[0] = 0xff;
      reply[1] = 0xff;
      reply[2] = 0xff;
      reply[3] = 0x7f;
    }
    if (!conn.send(reply)) return;
  }
}

}  // namespace hx::sim
