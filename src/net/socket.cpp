// The socket code above the platform line; the calls that differ are in socket_platform.h.
#include <filesystem>
#include <system_error>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace hx::net {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the live handle before taking it.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::close() noexcept {
  if (handle_ != INVALID_HANDLE) {
    detail::close_handle(handle_);
    handle_ = INVALID_HANDLE;
  }
}

bool Socket::recv_exact(std::span<std::uint8_t> data) {
  // An empty span returns true without a receive. For 8 bytes that arrive as 3 and 5, data shrinks
  // to 5 and then to 0; a peer that closes after the 3 gives false, with those 3 already in the
  // buffer.
  while (!data.empty()) {
    std::size_t n = recv_some(data);
    if (n == 0) return false;
    data = data.subspan(n);
  }
  return true;
}

void Socket::shutdown() noexcept {
  if (valid()) detail::shutdown_handle(handle_, detail::Direction::Both);
}

void Socket::shutdown_send() noexcept {
  if (valid()) detail::shutdown_handle(handle_, detail::Direction::Send);
}

Listener::Listener(Listener&& other) noexcept
    : sock_(std::move(other.sock_)), port_(other.port_), unix_path_(std::move(other.unix_path_)) {
  // A moved-from string may keep its text, so it is cleared to make other.unix_path() empty.
  other.unix_path_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    sock_ = std::move(other.sock_);
    port_ = other.port_;
    unix_path_ = std::move(other.unix_path_);
    other.unix_path_.clear();
  }
  return *this;
}

void Listener::close() noexcept {
  // A listener that was moved from or closed has no valid socket, so closing it again removes no
  // file that a newer server may have bound at the path.
  if (sock_.valid()) {
    sock_.close();
    if (!unix_path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(unix_path_, ignored);
    }
  }
  unix_path_.clear();
}

Datagram Datagram::open() {
  Datagram d;
  d.sock_ = detail::new_datagram_socket();
  return d;
}

bool is_timeout(const std::system_error& e) { return e.code() == std::errc::timed_out; }

bool is_refused(const std::system_error& e) { return e.code() == std::errc::connection_refused; }

}  // namespace hx::net
