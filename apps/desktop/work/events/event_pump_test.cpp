/*
 * Runs the event pump against a fake shell: the tests send engine events into a channel's sink,
 * the pump's thread takes them, and the fake's lists of notifications and page events show what
 * came out and in which order. Those lists are complete only after a wait: either the last
 * reference to the sink is reset and the thread joined, or `drain` returns while the pump lives
 * on. What the callbacks write on the pump's thread has no lock of its own, so the tests read it
 * only after such a wait. The notification texts and the dropping of late events are tested
 * without a thread.
 */
#include "apps/desktop/work/events/event_pump.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/desktop/fake_shell.hpp"
#include "core/library/buffer_snapshot.hpp"

namespace zavo::events {
namespace {

LibraryItem item(std::string title, double seconds) {
  LibraryItem i;
  i.id = "01JH0000000000000000000000";
  i.title = std::move(title);
  i.path = "/v/a.mp4";
  i.duration_seconds = seconds;
  return i;
}

// The two bodies round differently: a tie in a clip's length goes to the even second, one in a
// recording's length away from zero, as `whole_seconds` promises. One rounding helper for both
// would break a body.
TEST(EventPump, SavedItemBodies) {
  EXPECT_EQ(clip_saved_body(item("Clip A", 29.6)), "Clip A (30 s)");
  EXPECT_EQ(clip_saved_body(item("Clip A", 2.5)), "Clip A (2 s)");  // a tie goes to the even number
  EXPECT_EQ(clip_saved_body(item("Clip A", 3.5)), "Clip A (4 s)");
  // Rounding -0.2 in floating point gives a negative zero, which must not show as "-0".
  EXPECT_EQ(clip_saved_body(item("Clip A", -0.2)), "Clip A (0 s)");
  EXPECT_EQ(clip_saved_body(item("Clip A", 19.6), 7),
            "Clip A (20 s); capture is falling behind, so the clip ends 7 s before now");
  EXPECT_EQ(clip_saved_body(item("Clip A", 19.6), std::nullopt, true),
            "Clip A (20 s); capture is falling behind, so the clip holds fewer pictures than it should");
  EXPECT_EQ(clip_saved_body(item("Clip A", 19.6), 7, true),
            "Clip A (20 s); capture is falling behind, so the clip ends 7 s before now")
      << "a clip that ends early says that first";
  struct Case {
    double seconds;
    const char* text;
  };
  // 3725.6 rounds to 3726 = 62 × 60 + 6, hence "62:06": minutes run on past 59 and there is no
  // hours field. Rounding comes before the split, so 59.5 turns into 60 and then "1:00", not
  // "0:60".
  for (const Case& c : {Case{59.5, "R (1:00)"}, Case{0.4, "R (0:00)"}, Case{125.4, "R (2:05)"},
                        Case{3725.6, "R (62:06)"}, Case{4500, "R (75:00)"}, Case{-3, "R (0:00)"},
                        Case{std::nan(""), "R (0:00)"}})
    EXPECT_EQ(recording_saved_body(item("R", c.seconds)), c.text) << c.seconds;
  // 1e30 is far above 2^64 (about 1.8e19), where a plain conversion to an integer is undefined;
  // the result has to be clamped first.
  EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(EventPump, EachEventUpdatesTheDesktopThenReachesThePage) {
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, std::make_shared<app::AppState>(), nullptr};
  std::vector<EngineStatus> trays;
  Channel channel = make_event_channel();
  // Moved, not copied: this must be the only reference to the sink, or the reset below would leave
  // the channel open and the join would wait forever.
  std::shared_ptr<EventSink> sink = std::move(channel.sink);
  {
    // The receiver can only be moved, so the lambda owns it and is `mutable` to pass it on to the
    // pump.
    std::thread pump([&, receiver = std::move(channel.receiver)]() mutable {
      run_event_pump(std::move(receiver), app, TrayRefresh{[&](const EngineStatus& s) { trays.push_back(s); }});
    });
    // Both flags start true so that the checks for false at the end show that `captureStopped`
    // cleared them.
    EngineStatus capturing;
    capturing.capturing = true;
    capturing.recording = true;
    sink->send(StatusEvent{capturing});
    sink->send(LibraryChangedEvent{});
    sink->send(ClipSavedEvent{item("Clip A", 29.6)});
    sink->send(RecordingSavedEvent{item("Rec", 59.5)});
    sink->send(WarningEvent{"Careful."});
    sink->send(AutoCaptureEvent{AutoCaptureAction::Started, "Portal 2", std::nullopt});
    sink->send(AutoCaptureEvent{AutoCaptureAction::Stopped, "Portal 2", std::nullopt});
    sink->send(AutoCaptureEvent{AutoCaptureAction::Failed, "Portal 2", std::nullopt});
    sink->send(AutoCaptureEvent{AutoCaptureAction::Failed, "Portal 2", "No encoder."});
    // A stop without an error text is an ordinary one: it refreshes the tray but shows no
    // notification, unlike the next.
    sink->send(CaptureStoppedEvent{});
    sink->send(CaptureStoppedEvent{"FFmpeg stopped."});
    auto snapshot = std::make_shared<BufferSnapshot>();
    snapshot->id = "01JH1111111111111111111111";
    sink->send(BufferKeptEvent{snapshot, "Portal 2"});
    sink.reset();  // the engine goes: the pump ends
    pump.join();
  }
  EXPECT_FALSE(app.state->capturing);
  EXPECT_FALSE(app.state->recording);
  // One refresh comes from the status and one from each of the two `captureStopped` events, which
  // hand over a default, idle status.
  ASSERT_EQ(trays.size(), 3u);
  EXPECT_TRUE(trays[0].capturing);
  EXPECT_EQ(trays[1], EngineStatus{});
  EXPECT_EQ(trays[2], EngineStatus{});
  // Seven notifications for twelve events: the status, the library change, the warning, the stop
  // without a text and the kept buffer show none.
  EXPECT_EQ(fake.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                      {"Clip saved", "Clip A (30 s)"},
                                      {"Recording saved", "Rec (1:00)"},
                                      {"Capture started", "Portal 2"},
                                      {"Capture stopped", "Portal 2 closed."},
                                      {"Capture did not start", "Portal 2: unknown error"},
                                      {"Capture did not start", "Portal 2: No encoder."},
                                      {"Capture stopped", "FFmpeg stopped."},
                                  }));
  std::vector<std::string> types;
  for (const auto& e : fake.emitted()) {
    EXPECT_EQ(e.event, "clips://event");
    types.push_back(e.payload["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"status", "libraryChanged", "clipSaved", "recordingSaved", "warning",
                                             "autoCapture", "autoCapture", "autoCapture", "autoCapture",
                                             "captureStopped", "captureStopped", "bufferKept"}));
  // The page gets "type" first, then the status's own keys in their order.
  const nlohmann::ordered_json status = fake.emitted()[0].payload;
  // `ordered_json` keeps the order of insertion; the plain `json` type would sort the keys and
  // hide a change of order.
  std::vector<std::string> status_keys;
  for (const auto& [key, value] : status.items()) status_keys.push_back(key);
  EXPECT_EQ(status_keys, (std::vector<std::string>{"type", "capturing", "recording", "bufferedSeconds", "bufferBytes",
                                                   "recordingSeconds", "displayId", "displays", "canChooseDisplays",
                                                   "encoder", "audioTracks", "bufferStorage", "autoCaptureTrigger",
                                                   "captureTarget", "captureSource", "error", "starting"}));
  // The kept buffer opens the window and Vuvido from the main loop.
  EXPECT_FALSE(fake.exists);
  // The pump's thread only posts the work, so no window exists until the posted task is run here,
  // standing in for the main loop.
  EXPECT_EQ(fake.run_posted(), 1);
  {
    std::lock_guard lock(app.state->pending_ui_mutex);
    EXPECT_EQ(app.state->pending_ui.action, std::optional<std::string>("reviewBuffer"));
  }
}

// Every saved clip, and only a clip, goes on to the automatic upload once
// the page has been sent its event, page or none.
TEST(EventPump, EverySavedClipGoesToTheAutomaticUploadAfterThePageHasIt) {
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, std::make_shared<app::AppState>(), nullptr};
  std::vector<std::pair<std::string, std::size_t>> handed;  // the clip, and the events the page had by then
  // Noting the number of emitted events at the moment of the call proves the order: a clip handed
  // over before its own event was sent would show 0 and 3 instead of 1 and 4.
  app.upload_new_clip = [&](const LibraryItem& saved) { handed.emplace_back(saved.title, fake.emitted().size()); };
  Channel channel = make_event_channel();
  std::shared_ptr<EventSink> sink = std::move(channel.sink);
  std::thread pump([&, receiver = std::move(channel.receiver)]() mutable { run_event_pump(std::move(receiver), app, {}); });
  sink->send(ClipSavedEvent{item("Clip A", 3)});
  sink->send(RecordingSavedEvent{item("Rec", 60)});
  sink->send(LibraryChangedEvent{});
  sink->send(ClipSavedEvent{item("Clip B", 4)});
  sink.reset();
  pump.join();
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::size_t>>{{"Clip A", 1}, {"Clip B", 4}}));
}

TEST(EventChannel, ThePumpObjectStopsAndJoinsItsThreadWhileTheEngineLives) {
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, std::make_shared<app::AppState>(), nullptr};
  Channel channel = make_event_channel();
  {
    EventPump pump(std::move(channel.receiver), app, {});
    channel.sink->send(LibraryChangedEvent{});
    pump.drain();
    ASSERT_EQ(fake.emitted().size(), 1u);  // the pump's thread ran
  }
  // The pump is gone although the engine's sink is still there: what is sent
  // now is dropped at once (the channel keeps no reference to it).
  auto snapshot = std::make_shared<BufferSnapshot>();
  // The temporary event holds a second reference to the snapshot until the send ends. A count of 1
  // afterwards means that the closed channel did not queue it; 2 would mean that it did.
  channel.sink->send(BufferKeptEvent{snapshot, "Portal 2"});
  EXPECT_EQ(snapshot.use_count(), 1);
  EXPECT_EQ(fake.emitted().size(), 1u);
}

TEST(EventChannel, DrainWaitsUntilEveryEventSentHasReachedThePage) {
  // A page that takes its time with each event.
  struct SlowShell final : shell::FakeShell {
    // Sleeping before the event is recorded leaves a gap in which the queue is already empty but
    // the last event is unfinished. A drain that looked only at the queue could return there with
    // four events recorded; the channel's `handling_` flag closes that gap.
    Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return FakeShell::emit(event, payload);
    }
  } fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, std::make_shared<app::AppState>(), nullptr};
  Channel channel = make_event_channel();
  // Declared after the shell and the app, so it is destroyed first and its thread is joined while
  // both still exist.
  EventPump pump(std::move(channel.receiver), app, {});
  for (int i = 0; i < 5; ++i) channel.sink->send(LibraryChangedEvent{});
  pump.drain();
  EXPECT_EQ(fake.emitted().size(), 5u);
  pump.drain();  // nothing left: returns at once
}

TEST(EventChannel, ThePumpThreadCarriesItsName) {
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, std::make_shared<app::AppState>(), nullptr};
  Channel channel = make_event_channel();
  std::string seen;
  // The tray callback runs on the pump's own thread, so `pthread_self` names that thread and not
  // the test's. `seen` is declared before the pump because the thread writes to it.
  EventPump pump(std::move(channel.receiver), app, TrayRefresh{[&](const EngineStatus&) {
                   char name[32] = {};
                   pthread_getname_np(pthread_self(), name, sizeof name);
                   seen = name;
                 }});
  channel.sink->send(StatusEvent{});
  pump.drain();
  EXPECT_EQ(seen, kPumpThreadName);
  // The literal pins the name itself; the check against the constant alone would still pass if the
  // constant changed.
  EXPECT_EQ(seen, "clips-events");
}

TEST(EventChannel, SendsAfterTheReceiverIsGoneAreDropped) {
  Channel channel = make_event_channel();
  // The snapshot's use count serves as a probe: each event that the channel holds adds one
  // reference.
  auto queued = std::make_shared<BufferSnapshot>();
  channel.sink->send(BufferKeptEvent{queued, "t"});
  EXPECT_EQ(queued.use_count(), 2);  // waiting in the channel
  { EventReceiver gone = std::move(channel.receiver); }
  EXPECT_EQ(queued.use_count(), 1);  // dropped with the receiver
  auto later = std::make_shared<BufferSnapshot>();
  EXPECT_NO_THROW(channel.sink->send(BufferKeptEvent{later, "t"}));
  EXPECT_EQ(later.use_count(), 1);  // not kept
}

}  // namespace
}  // namespace zavo::events
