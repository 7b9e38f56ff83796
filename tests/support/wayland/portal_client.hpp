// PortalClient: the least client of the screen-cast portal that a test needs
// to start a stream itself, without the program. For tests only.
//
// Each request carries a handle_token, and its answer is the Response signal
// on the request's path, subscribed before the call. `select_sources` asks
// for the source types, cursor mode and persist mode of `Sources`; `start`
// waits up to its limit for the answer, and `start_pressing` presses the
// dialog meanwhile. `watch_closed` collects
// the session's Closed signal from then on, which `wait_closed` waits for.
//
//   auto client = PortalClient::connect(*stack);
//   auto session = client->create_session();
//   client->select_sources(*session, {.types = PortalClient::kWindow, .cursor_mode = PortalClient::kMetadata});
//   auto started = client->start_pressing(*session, [&] { return rd->press_share(60s, {0}); }, 90s);
//   int fd = *client->open_pipewire_remote(*session);        // for ScreenProbe::connect_fd
//
// One thread uses an object; its sessions end when it goes (the bus
// connection that made them closes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "tests/support/wayland/wayland_bus.hpp"

namespace zavo::test {

class WaylandStack;

// One stream of a started session.
struct PortalStream {
  std::uint32_t node = 0;
  int x = 0, y = 0, width = 0, height = 0;  // as the portal tells them (0 when it did not)
  std::uint32_t source_type = 0;            // 1 monitor, 2 window; 0 when not told
};

struct StartAnswer {
  std::uint32_t response = 0;  // 0 granted, 1 cancelled, 2 failed
  std::vector<PortalStream> streams;
  std::string restore_token;  // empty when the portal gave none
};

class PortalClient {
 public:
  // Source types and cursor modes, as the portal numbers them.
  static constexpr std::uint32_t kMonitor = 1, kWindow = 2;
  static constexpr std::uint32_t kHidden = 1, kEmbedded = 2, kMetadata = 4;

  struct Sources {
    std::uint32_t types = kMonitor;
    bool multiple = false;
    std::uint32_t cursor_mode = kEmbedded;
    std::uint32_t persist_mode = 2;  // kept until revoked
    std::string restore_token;       // empty: none passed
  };

  static Result<PortalClient> connect(const WaylandStack& stack);

  // The session's handle.
  Result<std::string> create_session();
  Result<void> select_sources(const std::string& session, const Sources& sources);
  // As before: monitors, embedded pointer, kept until revoked.
  Result<void> select_sources(const std::string& session, const std::string& restore_token, bool multiple);
  // Start's answer; an error when none came within `limit`.
  Result<StartAnswer> start(const std::string& session, std::chrono::milliseconds limit);
  // Start, with `press` (the dialog's presses, through RemoteDesktop) run on
  // this thread while another waits for the answer; the answer, or the
  // presses' error.
  Result<StartAnswer> start_pressing(const std::string& session, const std::function<Result<void>()>& press,
                                     std::chrono::milliseconds limit);
  // The PipeWire connection of the session's streams: an owned descriptor.
  Result<int> open_pipewire_remote(const std::string& session);
  Result<void> close_session(const std::string& session);
  // Collects the session's org.freedesktop.portal.Session.Closed from now on.
  void watch_closed(const std::string& session);
  // Waits up to `limit` for the watched Closed; TimedOut (Io) when none came.
  Result<void> wait_closed(std::chrono::milliseconds limit);

  WaylandBus& bus() { return bus_; }

 private:
  explicit PortalClient(WaylandBus bus);

  std::string next_token() { return "zavo_test_" + std::to_string(++counter_); }
  // Calls `method` with `args` (built around the handle token given) and
  // answers its Response: the code and the results.
  template <class MakeArgs>
  Result<std::pair<std::uint32_t, Variant>> request(const char* method, MakeArgs make_args,
                                                    std::chrono::milliseconds limit);

  WaylandBus bus_;
  std::string sender_;
  int counter_ = 0;
  unsigned closed_ = 0;  // the watched Closed's subscription; 0: none
};

}  // namespace zavo::test
