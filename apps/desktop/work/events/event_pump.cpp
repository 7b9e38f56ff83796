/*
 * Carries engine events from the threads that produce them to one pump thread, which handles them
 * in the order they were queued. A sink pushes into a mutex-guarded queue, and the pump takes one
 * event at a time, applies the desktop's own reaction, forwards the event to the page and then
 * offers a saved clip for upload. Either end can close the channel: a closed sending end lets
 * queued events finish, while a closed receiving end discards them. Shutdown that must not lose
 * events therefore drains before destroying the pump. The helpers at the end build the
 * notification texts.
 */
#include "apps/desktop/work/events/event_pump.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/page/page_events.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace zavo::events {

namespace {
constexpr std::string_view kLib = "zavo_lib";

void show_notification(app::App& app, std::string_view title, std::string_view body) {
  app::notify(app, title, body);
}

// What the desktop itself does on an event, before the page is sent it: the
// mirrored flags, the tray, the notification, the posted UI action.
struct DesktopReaction {
  app::App& app;
  app::AppState& state;
  const TrayRefresh& tray;

  // Flags are stored before the tray callback runs, so a callback that reads them sees the new
  // status. The callback may be empty, hence the test.
  void operator()(const StatusEvent& e) const {
    state.capturing.store(e.status.capturing);
    state.recording.store(e.status.recording);
    if (tray.refresh_tray) tray.refresh_tray(e.status);
  }
  void operator()(const LibraryChangedEvent&) const {}
  void operator()(const LibraryLoadingEvent&) const {}
  void operator()(const ClipSavedEvent& e) const {
    show_notification(app, "Clip saved", clip_saved_body(e.item, e.behind_seconds, e.pictures_left_out));
  }
  void operator()(const RecordingSavedEvent& e) const {
    show_notification(app, "Recording saved", recording_saved_body(e.item));
  }
  // Resets flags and tray itself, using a default status, so it does not depend on a StatusEvent
  // following.
  void operator()(const CaptureStoppedEvent& e) const {
    state.capturing.store(false);
    state.recording.store(false);
    if (tray.refresh_tray) tray.refresh_tray(EngineStatus{});
    if (e.error) show_notification(app, "Capture stopped", *e.error);
  }
  void operator()(const WarningEvent&) const {}
  void operator()(const AutoCaptureEvent& e) const {
    switch (e.action) {
      case AutoCaptureAction::Started: return show_notification(app, "Capture started", e.trigger);
      case AutoCaptureAction::Stopped: return show_notification(app, "Capture stopped", fmt::format("{} closed.", e.trigger));
      case AutoCaptureAction::Failed:
        return show_notification(app, "Capture did not start",
                             fmt::format("{}: {}", e.trigger, e.message.value_or("unknown error")));
    }
  }
  void operator()(const SaveNoticeEvent& e) const { show_notification(app, "Zavo", e.message); }
  void operator()(const BufferKeptEvent&) const {
    // The lambda holds a plain pointer to the app because this reaction is a temporary that may be
    // gone when it runs.
    app::App* a = &app;
    app.shell.post([a] { app::send_ui_action(*a, app::kReviewBuffer); });
  }
};

}  // namespace

void EventChannel::push(EngineEvent event) {
  {
    std::lock_guard lock(mutex_);
    // With the receiver closed the event is dropped silently; the sender gets no error.
    if (receiver_gone_) return;
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

std::optional<EngineEvent> EventChannel::next() {
  std::unique_lock lock(mutex_);
  // Asking for the next event is what marks the previous one as finished, so a drain also waits
  // for the handling of an event already taken off the queue.
  handling_ = false;
  if (queue_.empty()) drained_.notify_all();
  ready_.wait(lock, [this] { return !queue_.empty() || senders_gone_ || receiver_gone_; });
  // Closed senders end the loop only once the queue is empty; a closed receiver ends it at once.
  if (queue_.empty() || receiver_gone_) return std::nullopt;
  EngineEvent event = std::move(queue_.front());
  queue_.pop_front();
  handling_ = true;
  return event;
}

// Must not be called from the pump thread while it handles an event: handling_ would stay true and
// the wait would never end.
void EventChannel::wait_drained() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return (queue_.empty() && !handling_) || receiver_gone_; });
}

void EventChannel::close_sending() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

void EventChannel::close_receiving() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  // Wakes drain callers too, since no one will empty the queue for them any more.
  drained_.notify_all();
}

ChannelSink::~ChannelSink() { channel_->close_sending(); }
void ChannelSink::send(EngineEvent event) { channel_->push(std::move(event)); }

EventReceiver::~EventReceiver() {
  // A moved-from receiver has no channel, so only the final owner closes it.
  if (channel_) channel_->close_receiving();
}

Channel make_event_channel() {
  auto channel = std::make_shared<EventChannel>();
  return Channel{std::make_shared<ChannelSink>(channel), EventReceiver(channel)};
}

void run_event_pump(EventReceiver receiver, app::App& app, TrayRefresh tray) {
  // Weak: the state may go (at the end of the process) while events remain.
  const std::weak_ptr<app::AppState> weak_state = app.state;
  while (std::optional<EngineEvent> event = receiver.next()) {
    // Without the state only the desktop reaction is skipped; the page and the upload still get
    // the event.
    if (auto state = weak_state.lock()) std::visit(DesktopReaction{app, *state, tray}, *event);
    if (auto sent = page::send_engine_event(app.shell, *event); !sent) log::warn(kLib, "could not emit event: {}", sent.error().fmt());
    // After the page has the clip: its automatic upload, page or none.
    if (const auto* saved = std::get_if<ClipSavedEvent>(&*event); saved && app.upload_new_clip)
      app.upload_new_clip(saved->item);
  }
}

// The channel is copied out before the receiver moves into the thread, so drain and the destructor
// can still reach it. The app is captured by reference and must outlive the pump.
EventPump::EventPump(EventReceiver receiver, app::App& app, TrayRefresh tray) : channel_(receiver.channel()) {
  thread_ = std::thread([receiver = std::move(receiver), &app, tray = std::move(tray)]() mutable {
    name_this_thread(kPumpThreadName);
    run_event_pump(std::move(receiver), app, std::move(tray));
  });
}

void EventPump::drain() {
  if (channel_) channel_->wait_drained();
}

EventPump::~EventPump() {
  // Closing first wakes a waiting pump; join then waits for any event still being handled.
  if (channel_) channel_->close_receiving();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t whole_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double rounded = std::round(seconds);  // halves away from zero
  // The bound is one above the largest 64-bit value, which a double cannot hold exactly. Casting
  // anything at or above it, infinity included, would be undefined.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string clip_saved_body(const LibraryItem& item, std::optional<std::uint32_t> behind_seconds,
                            bool pictures_left_out) {
  // No decimals, a tie to the even number.
  double rounded = std::nearbyint(item.duration_seconds);
  if (rounded == 0) rounded = 0;  // no "-0"
  const std::string secs = fmt::format("{:.0f}", rounded);
  std::string body = fmt::format("{} ({} s)", item.title, secs);
  // The behind tail wins when both conditions hold, so at most one tail is added.
  if (behind_seconds) {
    body += fmt::format(fmt::runtime(kBehindTail), *behind_seconds);
  } else if (pictures_left_out) {
    body += kPicturesLeftOutTail;
  }
  return body;
}

std::string recording_saved_body(const LibraryItem& item) {
  // Rounding before splitting carries into the minutes: 59.5 becomes 60 and prints as 1:00, not
  // 0:60.
  const std::uint64_t s = whole_seconds(item.duration_seconds);
  return fmt::format("{} ({}:{:02})", item.title, s / 60, s % 60);
}

}  // namespace zavo::events
