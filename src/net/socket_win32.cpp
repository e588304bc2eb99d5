// Winsock sockets (Windows).
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h.
#include <windows.h>

#include <chrono>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace hx::net {
namespace {

// Winsock counts its users: every socket this file hands out holds one use, taken before the
// socket is made and given back when its handle is closed, so Winsock is up exactly while a
// socket of ours lives and no process-wide object has to outlive them.
void take_winsock() {
  // WSAStartup returns its error code directly, because WSAGetLastError cannot be relied on before
  // Winsock is up. A failed start takes no use, so the throw leaves nothing to give back.
  WSADATA data;
  if (const int err = WSAStartup(MAKEWORD(2, 2), &data); err != 0) {
    throw std::system_error(std::error_code(err, std::system_category()), "WSAStartup");
  }
}

// The usual network failures become portable std::errc codes, so callers can test for them without
// Winsock numbers. Anything else keeps its raw number in the system category.
std::error_code map_wsa(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return std::make_error_code(std::errc::timed_out);
    case WSAEADDRINUSE:
      return std::make_error_code(std::errc::address_in_use);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    default:
      return std::error_code(err, std::system_category());
  }
}

// The code is passed in because a later Winsock call can replace what WSAGetLastError returns;
// callers read it straight after the failing call.
[[noreturn]] void throw_wsa(int err, const char* what) {
  throw std::system_error(map_wsa(err), what);
}

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

// Whole seconds and the microseconds left over, cut down.
timeval to_timeval(std::chrono::nanoseconds timeout) {
  // 1.5 s becomes 1 and 500000. Less than a microsecond becomes 0 and 0, which makes select poll
  // once and return.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<long>(whole.count());
  tv.tv_usec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout - whole).count());
  return tv;
}

enum class Ready { timed_out, ready, failed };

// Waits until the socket is readable (write = false) or writable, or reports a failure (Winsock
// tells a failed connect in the exception set); a negative time-out waits for good.
Ready select_socket(SOCKET s, bool write, std::chrono::nanoseconds timeout) {
  fd_set set, except;
  FD_ZERO(&set);
  FD_ZERO(&except);
  FD_SET(s, &set);
  FD_SET(s, &except);
  timeval tv = to_timeval(timeout);
  // Winsock ignores the first argument, so 0 will do. A null time-out pointer is what makes a
  // negative time-out wait without limit.
  int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &except,
                   timeout < timeout.zero() ? nullptr : &tv);
  if (r == SOCKET_ERROR) throw_wsa(WSAGetLastError(), "select");
  if (r == 0) return Ready::timed_out;
  // The exception set is tested first, so a socket that is in both sets counts as failed.
  return FD_ISSET(s, &except) ? Ready::failed : Ready::ready;
}

// Waits until the socket is readable (write = false) or writable; false on time-out.
bool wait_socket(SOCKET s, bool write, std::chrono::nanoseconds timeout) {
  // A failed socket counts as ready here: the accept or recvfrom that follows then reports the
  // actual error.
  return select_socket(s, write, timeout) != Ready::timed_out;
}

// Takes dotted IPv4 text only and does no name lookup, so "localhost" throws. connect_tcp,
// listen_tcp and Datagram::bind call it before making a socket, so a bad address costs none.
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

// Keeps the count of Winsock uses balanced: the use taken first is given back here if no socket
// comes of it, and otherwise by close_handle.
Socket new_socket(int type, int proto) {
  take_winsock();
  SOCKET s = ::socket(AF_INET, type, proto);
  if (s == INVALID_SOCKET) {
    // Saved first, since WSACleanup may change the last error.
    const int err = WSAGetLastError();
    WSACleanup();
    throw_wsa(err, "socket");
  }
  return Socket(static_cast<NativeHandle>(s));
}

void set_blocking(SOCKET s, bool blocking) {
  // FIONBIO takes the opposite sense: nonzero turns non-blocking mode on.
  u_long mode = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

namespace detail {

// Must run once per handle, as a second call would give back a use that another socket still
// needs. The socket is closed first because the last WSACleanup shuts Winsock down.
void close_handle(NativeHandle handle) noexcept {
  ::closesocket(static_cast<SOCKET>(handle));
  WSACleanup();
}

// Any direction other than Both ends sending only: the peer sees the end of the stream, and data
// can still be received.
void shutdown_handle(NativeHandle handle, Direction direction) noexcept {
  ::shutdown(static_cast<SOCKET>(handle), direction == Direction::Both ? SD_BOTH : SD_SEND);
}

Socket new_datagram_socket() { return new_socket(SOCK_DGRAM, IPPROTO_UDP); }

}  // namespace detail

void Socket::set_timeouts(std::chrono::nanoseconds receive, std::chrono::nanoseconds send) {
  // The options count milliseconds: rounded up, so a short time-out does not become forever.
  auto to_ms = [](std::chrono::nanoseconds timeout) {
    // Zero or less gives 0, which Winsock takes as no time-out at all; 1.2 ms becomes 2.
    return timeout > timeout.zero()
               ? static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count())
               : DWORD{0};
  };
  DWORD rcv = to_ms(receive);
  DWORD snd = to_ms(send);
  SOCKET s = sock_of(*this);
  // Windows wants a DWORD of milliseconds for these options, not a timeval. If the second call
  // fails, the receive time-out has already been changed.
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv) ||
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&snd), sizeof snd)) {
    throw_wsa(WSAGetLastError(), "setsockopt");
  }
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void Socket::set_nodelay() {
  BOOL one = TRUE;
  if (::setsockopt(sock_of(*this), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one)) {
    throw_wsa(WSAGetLastError(), "setsockopt(TCP_NODELAY)");
  }
}

// send may take fewer bytes than offered, so the span is moved past what was taken until it is
// empty. After a throw, part of the data may already have gone out, and the caller is not told how
// much.
void Socket::send_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // send takes an int length, so one call offers at most 2^30 bytes; 3 GiB needs at least three
    // calls.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    int n = ::send(sock_of(*this), reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n == SOCKET_ERROR) throw_wsa(WSAGetLastError(), "send");
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Returns as soon as some bytes are there, possibly fewer than the span holds, so a caller that
// needs an exact count has to loop. For a non-empty span, 0 means the peer has closed its sending
// side.
std::size_t Socket::recv_some(std::span<std::uint8_t> data) {
  int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
  int n = ::recv(sock_of(*this), reinterpret_cast<char*>(data.data()), chunk, 0);
  if (n == SOCKET_ERROR) throw_wsa(WSAGetLastError(), "recv");
  return static_cast<std::size_t>(n);
}

// A blocking connect has no time-out of its own, so the socket is made non-blocking, the connect
// is started, and select waits for the outcome. A connect that succeeds at once skips the wait.
Socket connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout) {
  sockaddr_in addr = inet_address(host, port);
  Socket s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  SOCKET h = sock_of(s);
  set_blocking(h, false);
  if (::connect(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) throw_wsa(err, "connect");
    // Zero or a negative time-out means no limit here, while select_socket would take zero as a
    // single poll; hence the -1.
    const Ready ready =
        select_socket(h, true, timeout > timeout.zero() ? timeout : std::chrono::nanoseconds(-1));
    if (ready == Ready::timed_out) {
      throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
    }
    int soerr = 0;
    int len = sizeof soerr;
    ::getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    // SO_ERROR holds the real outcome of the connect. If select saw a failure but no code is
    // stored, it is reported as a refused connection.
    if (ready == Ready::failed || soerr != 0) throw_wsa(soerr ? soerr : WSAECONNREFUSED, "connect");
  }
  // send_all and recv_some count on a blocking socket; left non-blocking, they would throw
  // whenever they had to wait.
  set_blocking(h, true);
  return s;
}

Socket connect_unix(const std::string&, std::chrono::nanoseconds) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "Unix-domain sockets are not used on this platform");
}

// Lets callers find out beforehand that connect_unix and listen_unix throw not_supported on this
// platform.
bool unix_sockets_supported() { return false; }

// An empty result means that no connection was obtained this time, and the caller may simply call
// again. Other failures throw.
std::optional<Socket> Listener::accept(std::chrono::nanoseconds timeout) {
  SOCKET h = sock_of(sock_);
  if (!wait_socket(h, false, timeout)) return std::nullopt;
  SOCKET c = ::accept(h, nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // The client may have gone between the wait and the accept; that is no fault of the listener.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) return std::nullopt;
    throw_wsa(err, "accept");
  }
  // The accepted socket holds a use of its own, given back when it is closed.
  try {
    // On failure the socket is closed directly, not through close_handle, which would also give
    // back a use that was never taken.
    take_winsock();
  } catch (const std::system_error&) {
    ::closesocket(c);
    throw;
  }
  return Socket(static_cast<NativeHandle>(c));
}

// Port 0 lets Windows choose a free port; port_ then holds the port actually bound.
Listener listen_tcp(const std::string& host, std::uint16_t port) {
  sockaddr_in addr = inet_address(host, port);
  Listener l;
  l.sock_ = new_socket(SOCK_STREAM, IPPROTO_TCP);
  SOCKET h = sock_of(l.sock_);
  // Windows lets a second socket share a port unless the first claims it exclusively.
  BOOL one = TRUE;
  ::setsockopt(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // The exclusive claim has to be set before this call to have any effect.
  if (::bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    throw_wsa(WSAGetLastError(), "bind");
  }
  if (::listen(h, 16) == SOCKET_ERROR) throw_wsa(WSAGetLastError(), "listen");
  int len = sizeof addr;
  ::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Listener listen_unix(const std::string&) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "Unix-domain sockets are not used on this platform");
}

// Throws if the address is malformed or the port is taken; the overlay's bind_port relies on that
// to retry. As in listen_tcp, port 0 is replaced by the port Windows chose.
Datagram Datagram::bind(const std::string& host, std::uint16_t port) {
  sockaddr_in addr = inet_address(host, port);
  Datagram d = open();
  SOCKET h = sock_of(d.sock_);
  if (::bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    throw_wsa(WSAGetLastError(), "bind");
  }
  int len = sizeof addr;
  ::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len);
  d.port_ = ntohs(addr.sin_port);
  return d;
}

// One call sends one datagram, so there is no loop for partial sends. Success means that Windows
// accepted the data, not that anyone received it.
void Datagram::send_to(const std::string& host, std::uint16_t port,
                       std::span<const std::uint8_t> data) {
  sockaddr_in addr = inet_address(host, port);
  if (::sendto(sock_of(sock_), reinterpret_cast<const char*>(data.data()),
               static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr) == SOCKET_ERROR) {
    throw_wsa(WSAGetLastError(), "sendto");
  }
}

// A datagram of zero length gives an empty string, which differs from the empty optional for a
// time-out.
std::optional<std::string> Datagram::receive(std::chrono::nanoseconds timeout) {
  SOCKET h = sock_of(sock_);
  if (!wait_socket(h, false, timeout)) return std::nullopt;
  char buf[2048];
  int n = ::recvfrom(h, buf, sizeof buf, 0, nullptr, nullptr);
  if (n == SOCKET_ERROR) {
    int err = WSAGetLastError();
    // A datagram sent to a closed port earlier reports WSAECONNRESET here; it is not ours.
    if (err == WSAECONNRESET || err == WSAEWOULDBLOCK) return std::nullopt;
    throw_wsa(err, "recvfrom");
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Like receive, but fills the caller's buffer and accepts cut datagrams: 300 bytes sent to a
// 256-byte buffer return 256. A zero time-out polls, which is how the overlay drains its queue.
std::optional<std::size_t> Datagram::receive_into(std::span<char> buffer,
                                                  std::chrono::nanoseconds timeout) {
  SOCKET h = sock_of(sock_);
  if (!wait_socket(h, false, timeout)) return std::nullopt;
  int n = ::recvfrom(h, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, nullptr);
  if (n == SOCKET_ERROR) {
    int err = WSAGetLastError();
    // WSAEMSGSIZE: a longer datagram, cut to the buffer; the part read is what counts.
    if (err == WSAEMSGSIZE) return buffer.size();
    if (err == WSAECONNRESET || err == WSAEWOULDBLOCK) return std::nullopt;
    throw_wsa(err, "recvfrom");
  }
  return static_cast<std::size_t>(n);
}

// Drops trailing separators, so "C:\Temp\" gives "C:\Temp". Three characters are kept because
// "C:\" is the root, while a bare "C:" would mean the current directory of that drive.
std::string temp_dir() {
  char buf[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buf, buf);
  // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small; both
  // cases fall back to the current directory.
  std::string dir = (n > 0 && n <= MAX_PATH) ? std::string(buf, n) : std::string(".");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace hx::net
