// Owned sockets for the PINE link, the test console and the overlay's datagrams.
// Platform code lives in socket_posix.cpp and socket_win32.cpp behind socket_platform.h; everything
// above them uses only this header. Transport failures throw std::system_error; time-outs and
// refused connections carry std::errc::timed_out and std::errc::connection_refused on every
// platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace hx::net {

// A native socket handle widened to one integer type on every platform; -1 means none.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle INVALID_HANDLE = -1;

// One connected stream socket (TCP or Unix-domain). Move-only; closes on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeHandle handle) : handle_(handle) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE; }
  NativeHandle handle() const { return handle_; }
  NativeHandle release() {
    NativeHandle h = handle_;
    handle_ = INVALID_HANDLE;
    return h;
  }
  void close() noexcept;

  // Send and receive time-out (zero = wait forever).
  void set_timeout(std::chrono::nanoseconds timeout) { set_timeouts(timeout, timeout); }
  // Separate receive and send time-outs, for a side that polls with short receives but must
  // give a slow reader longer to drain a reply.
  void set_timeouts(std::chrono::nanoseconds receive, std::chrono::nanoseconds send);
  void set_nodelay();
  // Sends every byte or throws.
  void send_all(std::span<const std::uint8_t> data);
  // Receives up to data.size() bytes; returns 0 when the peer closed. Throws on errors and
  // time-outs.
  std::size_t recv_some(std::span<std::uint8_t> data);
  // Receives exactly data.size() bytes; returns false when the peer closed first.
  bool recv_exact(std::span<std::uint8_t> data);
  // Stops both directions without closing the handle (wakes a blocked peer thread).
  void shutdown() noexcept;
  // Ends the sending direction only: the peer reads end-of-stream, and replies still arrive.
  void shutdown_send() noexcept;

 private:
  NativeHandle handle_ = INVALID_HANDLE;
};

// Connects to host:port with a time-out for the connect itself.
Socket connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout);
// Connects to a Unix-domain stream socket. Throws std::system_error with
// std::errc::not_supported where the platform has none.
Socket connect_unix(const std::string& path, std::chrono::nanoseconds timeout);
bool unix_sockets_supported();

// A listening socket. Move-only.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool valid() const { return sock_.valid(); }
  // Waits up to timeout for a connection (negative = forever); nullopt on time-out.
  std::optional<Socket> accept(std::chrono::nanoseconds timeout);
  // The bound TCP port (0 for Unix-domain listeners).
  std::uint16_t port() const { return port_; }
  const std::string& unix_path() const { return unix_path_; }
  // Closes the socket; for a Unix-domain listener also removes its file.
  void close() noexcept;

 private:
  friend Listener listen_tcp(const std::string&, std::uint16_t);
  friend Listener listen_unix(const std::string&);
  Socket sock_;
  std::uint16_t port_ = 0;
  std::string unix_path_;
};

// Binds host:port (port 0 = the system picks) so that a port already held by another socket
// fails with std::errc::address_in_use, while one left only in TIME_WAIT binds again.
Listener listen_tcp(const std::string& host, std::uint16_t port);
// Binds a Unix-domain socket at path, replacing a stale socket file left by a dead server.
Listener listen_unix(const std::string& path);

// A UDP socket for loopback datagrams.
class Datagram {
 public:
  Datagram() = default;
  Datagram(Datagram&&) noexcept = default;
  Datagram& operator=(Datagram&&) noexcept = default;

  // An unbound socket for sending; bind() for receiving.
  static Datagram open();
  static Datagram bind(const std::string& host, std::uint16_t port);
  bool valid() const { return sock_.valid(); }
  std::uint16_t port() const { return port_; }
  void send_to(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> data);
  // Waits up to timeout; nullopt on time-out.
  std::optional<std::string> receive(std::chrono::nanoseconds timeout);
  // The same into `buffer` (a longer datagram is cut to its size); the byte count, or nullopt on
  // time-out. Allocates nothing, for loops that drain the socket many times a second.
  std::optional<std::size_t> receive_into(std::span<char> buffer, std::chrono::nanoseconds timeout);

 private:
  Socket sock_;
  std::uint16_t port_ = 0;
};

bool is_timeout(const std::system_error& e);
bool is_refused(const std::system_error& e);

// The system's temporary directory (TMPDIR, then /tmp on POSIX; GetTempPath on Windows),
// without a trailing separator.
std::string temp_dir();

}  // namespace hx::net
