#include "pine/probe.h"

#include <array>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace hx::pine {

std::string_view answer_name(Answer answer) {
  static constexpr std::array<std::pair<Answer, std::string_view>, 5> NAMES = {{
      {Answer::answered, "answered"},
      {Answer::refused, "refused"},
      {Answer::silent, "silent"},
      {Answer::missing, "missing"},
      {Answer::failed, "failed"},
  }};
  return name_of(answer, NAMES, std::string_view("failed"));
}

Probe probe(const Candidate& candidate, std::chrono::nanoseconds timeout) {
  Probe result;
  if (candidate.transport == Transport::Unix && candidate.seen == Seen::missing) return result;
  Pine pine(candidate.slot);
  pine.set_transport(candidate.transport);
  if (candidate.transport == Transport::Unix) pine.set_socket_path(candidate.path.string());
  pine.set_timeout(timeout);
  try {
    pine.connect();
  } catch (const std::system_error& e) {
    result.answer = hx::net::is_refused(e) ? Answer::refused : Answer::failed;
    result.error = e.what();
    return result;
  } catch (const PineError&) {
    // The socket file went between the search and the connect.
    return result;
  }
  try {
    result.status = pine.status();
    result.answer = Answer::answered;
  } catch (const std::system_error& e) {
    result.answer = hx::net::is_timeout(e) ? Answer::silent : Answer::failed;
    result.error = e.what();
  } catch (const PineError& e) {
    // An error code leaves the connection open: a server read the request and replied.
    result.answer = pine.connected() ? Answer::answered : Answer::failed;
    if (result.answer == Answer::failed) result.error = e.what();
  }
  return result;
}

}  // namespace hx::pine
