// The road of engine events to the desktop: the event channel, the engine's
// `EventSink` that feeds it, and the pump that empties it on the thread
// "clips-events".
//
// The channel is an unbounded first-in first-out queue with one receiver;
// `ChannelSink::send` never blocks and, once the receiver is gone, drops the
// event silently. When the sink (held by the engine) is destroyed the channel
// closes and the pump's `run_event_pump` returns.
//
// For each event the pump mirrors capturing and recording into `AppState`,
// refreshes the tray (on `status`, and with an idle status on
// `captureStopped`), shows the notification the event calls for, posts the
// window and the UI action "reviewBuffer" to the main loop on `bufferKept`,
// and then sends the event to every page (`page::send_engine_event`); last, a
// `clipSaved` goes to the automatic upload of new clips
// (`App::upload_new_clip`, auto_upload.hpp), whether a page listens or not.
// A failed emit or notification is a warn record; the pump goes on.
//
// Threads: `send` from any thread; `run_event_pump` on its own thread, which
// setup starts and `EventPump` joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/engine/engine_events.hpp"

namespace zavo::events {

// The pump thread's name (Linux keeps 15 bytes of it).
inline constexpr char kPumpThreadName[] = "clips-events";

class EventChannel {
 public:
  void push(EngineEvent event);
  // Waits for the next event; none once every sender is gone and the queue is empty.
  // (A call also says that the event taken before has been handled.)
  std::optional<EngineEvent> next();
  void close_sending();
  void close_receiving();
  // Waits until every event sent so far has been taken and handled, or the
  // receiver is gone.
  void wait_drained();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<EngineEvent> queue_;
  bool handling_ = false;  // an event has been taken and its handling has not ended
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// The engine's sink: owns the sending end; its destruction closes it.
class ChannelSink final : public EventSink {
 public:
  explicit ChannelSink(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelSink() override;
  void send(EngineEvent event) override;

 private:
  std::shared_ptr<EventChannel> channel_;
};

// The receiving end; its destruction makes later sends drop their events.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~EventReceiver();
  EventReceiver(EventReceiver&&) = default;
  EventReceiver& operator=(EventReceiver&&) = delete;
  std::optional<EngineEvent> next() { return channel_->next(); }
  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<EventChannel> channel_;
};

struct Channel {
  std::shared_ptr<EventSink> sink;
  EventReceiver receiver;
};
Channel make_event_channel();

// How the pump refreshes the tray (none until a tray exists).
struct TrayRefresh {
  std::function<void(const EngineStatus&)> refresh_tray;
};

// The pump loop; returns when the channel is closed. `app` outlives it.
void run_event_pump(EventReceiver receiver, app::App& app, TrayRefresh tray);

// The thread "clips-events" running `run_event_pump`. Destruction closes
// the receiving end (events still queued are dropped) and joins the thread;
// the owner (the application handle) goes on the main thread only.
class EventPump {
 public:
  EventPump(EventReceiver receiver, app::App& app, TrayRefresh tray);
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;
  // Waits until the page has been sent every event the engine sent so far
  // (for drivers that end right after their last command).
  void drain();

 private:
  std::shared_ptr<EventChannel> channel_;
  std::thread thread_;
};

// The bodies of the two saved-item notifications.
// "{title} ({whole seconds} s)", and when the clip ends behind the moment
// asked for, "; capture is falling behind, so the clip ends {n} s before now",
// else when capture was leaving pictures out, "; capture is falling behind,
// so the clip holds fewer pictures than it should".
inline constexpr std::string_view kBehindTail = "; capture is falling behind, so the clip ends {} s before now";
inline constexpr std::string_view kPicturesLeftOutTail =
    "; capture is falling behind, so the clip holds fewer pictures than it should";
std::string clip_saved_body(const LibraryItem& item, std::optional<std::uint32_t> behind_seconds = std::nullopt,
                            bool pictures_left_out = false);
std::string recording_saved_body(const LibraryItem& item);  // "{title} ({minutes}:{seconds})"
// A recording's length in whole seconds: halves away from zero, negative and
// not-a-number as 0, saturated at the largest 64-bit value.
std::uint64_t whole_seconds(double seconds);

}  // namespace zavo::events
