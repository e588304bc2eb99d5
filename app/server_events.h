// "/api/driver/events": one server-sent event stream per watching page, carrying the driver's
// view of each frame (sampled from its slot 25 times a second, only when a new frame came) and
// its console lines (replayed from the ring on connect, or from after the line a returning page
// names: Last-Event-ID as the browser sends it, or the query "?last=N"). Each stream holds one
// worker thread; it ends when the page goes away or the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/telemetry.h"
#include "server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace hx::app {

inline constexpr const char* DRIVER_EVENTS_PATH = "/api/driver/events";

// Seconds between two samples of the view slot.
inline constexpr double EVENTS_PERIOD = 0.04;
// Seconds without an event after which a comment line is sent, so a page that went away is
// noticed even while the driver is stopped.
inline constexpr double EVENTS_KEEPALIVE = 1.0;

// The view as the page reads it.
Json view_json(const hx::driver::FrameView& view);
// One log line as the page reads it: {"seq", "kind", "text"}.
Json log_json(const hx::driver::LogLine& line);

// The sequence number a stream starts its replay from: the line after `last_event_id` when the
// header holds a number the ring still has, else the oldest line held.
std::uint64_t replay_start(const hx::driver::LogRing& ring, const std::string& last_event_id);

// Turns the response into the event stream over `telemetry`; the stream ends when the client
// goes or `stopping` turns true. `open_streams` counts it while it is open.
void open_driver_events(const httplib::Request& req, httplib::Response& res,
                        hx::driver::Telemetry& telemetry,
                        std::shared_ptr<const std::atomic<bool>> stopping,
                        std::shared_ptr<std::atomic<int>> open_streams);

}  // namespace hx::app
