// POSIX sockets (Linux, macOS).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace hx::net {
namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  throw std::system_error(err, std::generic_category(), what);
}

int fd_of(const Socket& s) { return static_cast<int>(s.handle()); }

// Whole seconds and the microseconds left over, cut down; a time-out shorter than a
// microsecond still waits one, since zero would mean forever.
timeval to_timeval(std::chrono::nanoseconds timeout) {
  timeval tv{};
  if (timeout > timeout.zero()) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    tv.tv_sec = static_cast<time_t>(whole.count());
    tv.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - whole).count());
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  return tv;
}

// poll() counts milliseconds: rounded up, so a short wait is never no wait; negative is forever.
int poll_ms(std::chrono::nanoseconds timeout) {
  if (timeout < timeout.zero()) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
}

// Waits until fd is ready for events; false on time-out.
bool wait_fd(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, poll_ms(timeout));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw_errno(errno, "poll");
  }
}

sockaddr_in inet_address(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IPv4 address: " + host);
  }
  return addr;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                            "socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Socket new_socket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno, "socket");
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return Socket(fd);
}

void connect_with_timeout(Socket& s, const sockaddr* addr, socklen_t len,
                          std::chrono::nanoseconds timeout) {
  int fd = fd_of(s);
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) throw_errno(errno, "connect");
    if (!wait_fd(fd, POLLOUT, timeout > timeout.zero() ? timeout : std::chrono::nanoseconds(-1))) {
      throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) throw_errno(err, "connect");
  }
  ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

namespace detail {

void close_handle(NativeHandle handle) noexcept { ::close(static_cast<int>(handle)); }

void shutdown_handle(NativeHandle handle, Direction direction) noexcept {
  ::shutdown(static_cast<int>(handle), direction == Direction::Both ? SHUT_RDWR : SHUT_WR);
}

Socket new_datagram_socket() { return new_socket(AF_INET, SOCK_DGRAM); }

}  // namespace detail

void Socket::set_timeouts(std::chrono::nanoseconds receive, std::chrono::nanoseconds send) {
  timeval rcv = to_timeval(receive);
  timeval snd = to_timeval(send);
  int fd = fd_of(*this);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
    throw_errno(errno, "setsockopt");
  }
}

void Socket::set_nodelay() {
  int one = 1;
  if (::setsockopt(fd_of(*this), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    throw_errno(errno, "setsockopt(TCP_NODELAY)");
  }
}

void Socket::send_all(std::span<const std::uint8_t> data) {
#ifdef MSG_NOSIGNAL
  constexpr int FLAGS = MSG_NOSIGNAL;
#else
  constexpr int FLAGS = 0;
#endif
  while (!data.empty()) {
    ssize_t n = ::send(fd_of(*this), data.data(), data.size(), FLAGS);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "send");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t Socket::recv_some(std::span<std::uint8_t> data) {
  for (;;) {
    ssize_t n = ::recv(fd_of(*this), data.data(), data.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno(errno, "recv");
  }
}

Socket connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout) {
  sockaddr_in addr = inet_address(host, port);
  Socket s = new_socket(AF_INET, SOCK_STREAM);
  connect_with_timeout(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout);
  return s;
}

Socket connect_unix(const std::string& path, std::chrono::nanoseconds timeout) {
  sockaddr_un addr = unix_address(path);
  Socket s = new_socket(AF_UNIX, SOCK_STREAM);
  connect_with_timeout(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout);
  return s;
}

bool unix_sockets_supported() { return true; }

std::optional<Socket> Listener::accept(std::chrono::nanoseconds timeout) {
  int fd = fd_of(sock_);
  if (!wait_fd(fd, POLLIN, timeout)) return std::nullopt;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Socket(c);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    throw_errno(errno, "accept");
  }
}

Listener listen_tcp(const std::string& host, std::uint16_t port) {
  sockaddr_in addr = inet_address(host, port);
  Listener l;
  l.sock_ = new_socket(AF_INET, SOCK_STREAM);
  int fd = fd_of(l.sock_);
  // Without SO_REUSEADDR a connection that this side closed first holds the port in TIME_WAIT
  // for a minute and a restarted server cannot bind it. On POSIX the option never lets two
  // listeners share a port (that is SO_REUSEPORT), so a held port still fails to bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno, "bind");
  if (::listen(fd, 16) != 0) throw_errno(errno, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Listener listen_unix(const std::string& path) {
  sockaddr_un addr = unix_address(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw std::system_error(std::make_error_code(std::errc::file_exists),
                              "not a socket: " + path);
    }
    // A live server answers; a stale file from a dead one refuses.
    bool live = true;
    try {
      connect_unix(path, std::chrono::seconds(1));
    } catch (const std::system_error&) {
      live = false;
    }
    if (live) {
      throw std::system_error(std::make_error_code(std::errc::address_in_use),
                              "another server owns " + path);
    }
    ::unlink(path.c_str());
  }
  Listener l;
  l.sock_ = new_socket(AF_UNIX, SOCK_STREAM);
  int fd = fd_of(l.sock_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno, "bind");
  l.unix_path_ = path;
  if (::listen(fd, 16) != 0) throw_errno(errno, "listen");
  return l;
}

Datagram Datagram::bind(const std::string& host, std::uint16_t port) {
  sockaddr_in addr = inet_address(host, port);
  Datagram d = open();
  int fd = fd_of(d.sock_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno, "bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  d.port_ = ntohs(addr.sin_port);
  return d;
}

void Datagram::send_to(const std::string& host, std::uint16_t port,
                       std::span<const std::uint8_t> data) {
  sockaddr_in addr = inet_address(host, port);
  if (::sendto(fd_of(sock_), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr) < 0) {
    throw_errno(errno, "sendto");
  }
}

std::optional<std::string> Datagram::receive(std::chrono::nanoseconds timeout) {
  int fd = fd_of(sock_);
  if (!wait_fd(fd, POLLIN, timeout)) return std::nullopt;
  char buf[2048];
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw_errno(errno, "recvfrom");
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::size_t> Datagram::receive_into(std::span<char> buffer,
                                                  std::chrono::nanoseconds timeout) {
  int fd = fd_of(sock_);
  // Without a wait, one call answers: draining a queue costs a call per datagram, not two.
  const bool wait = timeout != timeout.zero();
  if (wait && !wait_fd(fd, POLLIN, timeout)) return std::nullopt;
  ssize_t n =
      ::recvfrom(fd, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT, nullptr, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw_errno(errno, "recvfrom");
  }
  return static_cast<std::size_t>(n);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace hx::net
