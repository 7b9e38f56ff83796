// Screens and areas on the headless GNOME desktop of the wayland tier,
// through the real screen-cast portal and PipeWire, with the engine, the
// real pipeline and Debian's FFmpeg: a saved clip shows the Wayland client's
// and the X11 window's colours where they are, a still screen gives full
// length, the desktop's dialog comes once and its grant is used after it
// (also by a new engine, as after the program starts again) and comes again
// for a grant that lacks a chosen display, a cancelled dialog and a stop
// before or during the dialog end the start (the status says it starts
// meanwhile, and the next start asks again), the desktop's sharing failing
// under the dialog is told as a failure, an area is cut from its display's
// stream, a destroyed stream node stops capture, also while previews of
// the shared screen are read, as does a stop meanwhile, and a pointer the
// desktop sends beside the picture is drawn into the clip.
//
// A window of a Wayland program (on gnome-shell, whose dialog lists
// windows): chosen in the real dialog, pressed, the clip shows the window
// alone fitted into its picture, follows a resize with no restart, stops with
// the window gone's text once it closes, and a second start and a new
// engine use the grant with no dialog. On mutter alone, whose dialog lists
// no window, a start with a window's grant ends with its error within the
// bound and leaves the grant file, and a stop meanwhile ends it at once.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/wayland/portal_session.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/steam_tree.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/screen_content.hpp"
#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/shell_introspect.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // generous: a loaded machine
constexpr std::uint32_t kRed = 0xd01010;
constexpr std::uint32_t kGreen = 0x10c020;

struct Frame {
  unsigned width = 0, height = 0;
  std::string rgb;
  std::uint32_t at(unsigned x, unsigned y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 3;
    if (i + 3 > rgb.size()) return 0;
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 1])) << 8) |
           static_cast<unsigned char>(rgb[i + 2]);
  }
  // Near `rgb` (the clip is lossy).
  bool near(unsigned x, unsigned y, std::uint32_t rgb_value) const {
    const std::uint32_t got = at(x, y);
    for (int shift : {16, 8, 0}) {
      const int a = static_cast<int>((got >> shift) & 0xff);
      const int b = static_cast<int>((rgb_value >> shift) & 0xff);
      if (std::abs(a - b) > 40) return false;
    }
    return true;
  }
};

Result<std::string> probe(const fs::path& clip, std::vector<std::string> what) {
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), what.begin(), what.end());
  args.push_back(clip.string());
  auto out = TRY(command_output(ChildCommand{.program = "ffprobe", .args = args}, kLimit));
  return out.stdout_bytes;
}

Result<Frame> last_frame(const fs::path& clip, const fs::path& dir) {
  const std::string size =
      TRY(probe(clip, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x"}));
  Frame frame;
  if (std::sscanf(size.c_str(), "%ux%u", &frame.width, &frame.height) != 2)
    return fail(CoreError::invalid("ffprobe printed " + size));
  const fs::path raw = dir / "frame.rgb";
  TRY(command_output(ChildCommand{.program = "ffmpeg",
                                  .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-sseof", "-0.3",
                                           "-i", clip.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                           "rgb24", raw.string()}},
                     kLimit));
  frame.rgb = test::read_file(raw);
  return frame;
}

// Previews of one display asked for over and over, as the page's Capture
// view does while capture runs, only without a pause, on threads of their
// own; each thread stops once asked.
class PreviewPollers {
 public:
  PreviewPollers(std::shared_ptr<CaptureBackend> backend, Display display, int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, backend, display] {
        while (!stop_.load()) {
          const bool picture = backend->preview(display, 960).has_value();
          (picture ? pictures_ : answers_).fetch_add(1);
        }
      });
  }
  ~PreviewPollers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  // Waits until `count` more previews than now have been answered.
  bool wait_for_answers(std::uint64_t count) const {
    const std::uint64_t until = asked() + count;
    return test::wait_until([&] { return asked() >= until; }, kLimit, 10ms);
  }
  // Waits until a preview showed the shared screen.
  bool wait_for_picture() const {
    return test::wait_until([&] { return pictures_.load() > 0; }, kLimit, 10ms);
  }

 private:
  std::uint64_t asked() const { return pictures_.load() + answers_.load(); }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pictures_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::vector<std::thread> threads_;
};

class ScreenShare : public ::testing::Test {
 protected:
  // A test whose desktop may not survive it, or that needs other monitors,
  // has a stack of its own with these monitors.
  virtual std::vector<std::string> own_stack() const { return {}; }

  void SetUp() override {
    auto stack = !own_stack().empty() ? test::WaylandStack::start_private(own_stack()) : test::WaylandStack::shared();
    if (!stack) GTEST_SKIP() << stack.error().fmt();
    stack_ = std::move(*stack);
    stack_->export_to_this_process();
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"})
      unsetenv(name);
    // The run's stack is shared by the tests one after another: each starts
    // without the grants of the one before.
    grant_file_ = dir / "local" / std::string(wayland::kGrantFileName);
  }
  void TearDown() override {
    if (engine) {
      (void)engine->stop_capture();
      engine->join_workers();
      engine.reset();
    }
  }

  void make_engine(std::optional<CaptureArea> area = std::nullopt, std::vector<std::string> displays = {},
                   MultiDisplayOutput output = MultiDisplayOutput::Combined) {
    Settings settings = Settings::defaults();
    settings.display_ids = std::move(displays);
    settings.multi_display_output = output;
    settings.library_dir = dir / "library";
    settings.system_audio = system_sound_;
    settings.system_audio_device.reset();
    settings.microphone.reset();
    settings.fps = 30;
    settings.encoder = "libx264";
    if (area) {
      settings.capture_source = CaptureSource::Area;
      settings.capture_area = *area;
    }
    if (wayland_window_) {
      settings.capture_source = CaptureSource::Window;
      settings.capture_window =
          WindowChoice{std::string(kWaylandWindowId), "", std::string(kWaylandWindowEntry), std::string(kWaylandWindowName)};
    }
    if (auto_capture_) settings.auto_capture = *auto_capture_;
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.backend =
        std::make_shared<wayland::WaylandCapture>(x11::X11Capture::from_environment(), grant_file_, backend_options_);
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    facilities.start_window = wayland::window_feeder_starter(inputs.backend, nullptr);
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.program_dir = dir / "program";
    inputs.wayland_session = true;
    engine = Engine::create(std::move(inputs));
  }

  // A grant in the permission store and in the program's file: no dialog.
  void seed_grant(const std::vector<int>& monitors = {0}) {
    auto token = test::seed_screen_cast_grant(*stack_, monitors);
    ASSERT_TRUE(token) << token.error().fmt();
    std::vector<std::string> ids;
    for (int m : monitors) ids.push_back(stack_->monitors()[m].display_id);
    ASSERT_TRUE(test::write_screen_share_file(grant_file_.parent_path(), *token, ids));
  }

  // Waits for captureStopped; its error.
  std::optional<std::string> wait_for_stop() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const EngineEvent& e : sink->events())
        if (auto* s = std::get_if<CaptureStoppedEvent>(&e)) return s->error.value_or("");
      sink->wait_for_count(sink->count() + 1, 1s);
    }
    return std::nullopt;
  }

  std::shared_ptr<Pipeline> running() const { return std::dynamic_pointer_cast<Pipeline>(engine->pipeline()); }

  // Whether a status told that capture is starting.
  bool starting_told() const {
    for (const EngineEvent& e : sink->events())
      if (auto* s = std::get_if<StatusEvent>(&e); s && s->status.starting) return true;
    return false;
  }

  bool dialog_told() const {
    for (const EngineEvent& e : sink->events())
      if (auto* w = std::get_if<WarningEvent>(&e); w && w->message == kScreenShareDialogNotice) return true;
    return false;
  }

  // Saves the newest `seconds` once the buffer holds `seconds` + 5 more
  // than now (the encoder holds pictures back).
  Result<LibraryItem> save(std::uint32_t seconds) {
    if (!running()) return fail(CoreError::not_capturing());
    const double from = running()->buffer_status().buffered_seconds;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!running() || running()->buffer_status().buffered_seconds < from + seconds + 5.0) {
      if (std::chrono::steady_clock::now() > deadline) return fail(CoreError::invalid("the buffer did not fill"));
      std::this_thread::sleep_for(100ms);  // a poll of the buffer, not a wait for time
    }
    return engine->save_clip(seconds);
  }

  // The first monitor as the backend lists it.
  std::optional<Display> first_display() const {
    auto displays = engine->capture_backend()->displays();
    if (displays)
      for (const Display& d : *displays)
        if (d.id == stack_->monitors()[0].display_id) return d;
    return std::nullopt;
  }

  // The start of capture on a thread of its own (it waits for the dialog).
  std::future<Result<EngineStatus>> start_in_background() {
    return std::async(std::launch::async, [this] { return engine->start_capture(); });
  }

  // The program started anew: a new engine of the same settings and files.
  void relaunch() {
    engine->join_workers();
    engine.reset();
    sink->clear();
    make_engine();
  }

  // Waits for a warning that `match` accepts; its text.
  std::optional<std::string> wait_for_warning(const std::function<bool(const std::string&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const EngineEvent& e : sink->events())
        if (auto* w = std::get_if<WarningEvent>(&e); w && match(w->message)) return w->message;
      sink->wait_for_count(sink->count() + 1, 1s);
    }
    return std::nullopt;
  }

  std::unique_ptr<test::WaylandStack> stack_;
  bool wayland_window_ = false;  // the settings choose the window of a Wayland program
  std::optional<AutoCapture> auto_capture_;  // the settings' auto-capture, if set
  wayland::WaylandCaptureOptions backend_options_;
  bool system_sound_ = false;                // the sound server's default output recorded too
  test::TempDir dir;
  fs::path grant_file_;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(ScreenShare, AClipShowsTheWaylandClientAndTheX11WindowWhereTheyAreAtFullLength) {
  seed_grant();
  auto wayland_client = test::WaylandClientWindow::show(*stack_, kRed);
  ASSERT_TRUE(wayland_client) << wayland_client.error().fmt();
  auto x11_window = test::X11Window::show(*stack_, 1200, 600, 400, 300, kGreen);
  ASSERT_TRUE(x11_window) << x11_window.error().fmt();
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto screen = (*remote)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  {
    auto shown = (*screen)->wait_for_box(kGreen, 100, 100, kLimit);
    ASSERT_TRUE(shown) << "the X11 window did not show: " << shown.error().fmt();
  }

  make_engine();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  EXPECT_FALSE(dialog_told());
  for (const EngineEvent& e : sink->events())
    if (auto* w = std::get_if<WarningEvent>(&e)) EXPECT_NE(w->message, kWaylandScreensNotice);

  // The screen stays still: the desktop sends hardly any picture, and the
  // clip is still as long as asked at the set rate.
  Result<LibraryItem> clip = save(4);
  ASSERT_TRUE(clip) << clip.error().fmt();
  Result<Frame> frame = last_frame(clip->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_TRUE(frame->near(300, 300, kRed)) << std::hex << frame->at(300, 300);
  EXPECT_TRUE(frame->near(1400, 750, kGreen)) << std::hex << frame->at(1400, 750);
  auto duration = probe(clip->path, {"-show_entries", "format=duration", "-of", "csv=p=0"});
  ASSERT_TRUE(duration);
  EXPECT_NEAR(std::stod(*duration), 4.0, 0.5) << *duration;
  auto frames = probe(clip->path, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                                   "stream=nb_read_frames", "-of", "csv=p=0"});
  ASSERT_TRUE(frames);
  EXPECT_NEAR(std::stod(*frames), 120.0, 15.0) << *frames;

  // The grant stays one: the token is given back and kept.
  const std::optional<wayland::ScreenGrant> grant = wayland::read_grant(grant_file_);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->displays, (std::vector<std::string>{stack_->monitors()[0].display_id}));
}

// A desktop that sends the pointer only beside the picture (the portal
// asked as if it offered no other mode): the pointer shows in the clip where
// it is, and a move of the pointer alone, which brings no new picture of
// the screen, moves it in the clip.
TEST_F(ScreenShare, APointerSentBesideThePictureShowsInTheClipAndFollowsAMove) {
  seed_grant();
  backend_options_.cursor_modes = wayland::kCursorMetadata;
  auto window = test::ColourWindow::show(*stack_, {.rgb = kRed, .width = 640, .height = 480});
  ASSERT_TRUE(window) << window.error().fmt();
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto screen = (*remote)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  auto box = (*screen)->wait_for_box(kRed, 600, 400, kLimit);
  ASSERT_TRUE(box) << box.error().fmt();
  ASSERT_TRUE((*remote)->move_pointer(box->x + 100, box->y + 100));

  make_engine();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  const std::uint32_t pointer = test::ColourWindow::kPointerColour;
  const unsigned middle = test::ColourWindow::kPointerSide / 2;
  auto last_of_clip = [&]() -> Result<Frame> {
    Result<LibraryItem> clip = save(2);
    if (!clip) return fail(clip.error());
    return last_frame(clip->path, dir.path());
  };
  Result<Frame> frame = last_of_clip();
  ASSERT_TRUE(frame) << frame.error().fmt();
  const unsigned x = box->x + 100 + middle, y = box->y + 100 + middle;
  EXPECT_TRUE(frame->near(x, y, pointer)) << std::hex << frame->at(x, y);
  EXPECT_TRUE(frame->near(x + 200, y, kRed)) << std::hex << frame->at(x + 200, y);

  // The move reaches the desktop, then its stream and the capture, after the
  // call that sent it has returned: clips are saved until one ends with it.
  ASSERT_TRUE((*remote)->move_pointer(box->x + 300, box->y + 200));
  const unsigned moved_x = box->x + 300 + middle, moved_y = box->y + 200 + middle;
  int clips = 0;
  const bool followed = test::wait_until(
      [&] {
        ++clips;
        frame = last_of_clip();
        return !frame || frame->near(moved_x, moved_y, pointer);
      },
      kLimit, 10ms);
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_TRUE(followed) << "no clip of " << clips << " showed the pointer where it went: " << std::hex
                        << frame->at(moved_x, moved_y);
  EXPECT_TRUE(frame->near(x, y, kRed)) << std::hex << frame->at(x, y);
}

TEST_F(ScreenShare, TheFirstStartShowsTheDialogAndLaterStartsUseItsGrant) {
  const auto grants_before = test::screen_cast_grants(*stack_);
  ASSERT_TRUE(grants_before);
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();

  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  ASSERT_TRUE((*remote)->press_share(kLimit));
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_TRUE(running());
  EXPECT_TRUE(dialog_told());
  const std::optional<wayland::ScreenGrant> grant = wayland::read_grant(grant_file_);
  ASSERT_TRUE(grant) << "no screen-share.json";
  EXPECT_EQ(grant->displays, (std::vector<std::string>{stack_->monitors()[0].display_id}));

  // Again, and again with a new engine (the program started anew): no dialog.
  ASSERT_TRUE(engine->stop_capture());
  sink->clear();
  ASSERT_TRUE(engine->start_capture());
  EXPECT_FALSE(dialog_told());
  ASSERT_TRUE(engine->stop_capture());
  relaunch();
  Result<EngineStatus> again = engine->start_capture();
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_TRUE(running());
  EXPECT_FALSE(dialog_told());
  EXPECT_EQ(wayland::read_grant(grant_file_)->restore_token, grant->restore_token);

  // One grant more in the store than before, not one per start.
  const auto grants_after = test::screen_cast_grants(*stack_);
  ASSERT_TRUE(grants_after);
  EXPECT_EQ(grants_after->size(), grants_before->size() + 1);
  EXPECT_NE(std::find(grants_after->begin(), grants_after->end(), grant->restore_token), grants_after->end());
}

TEST_F(ScreenShare, ACancelledDialogEndsTheStartWithItsErrorAndNoRestart) {
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  ASSERT_TRUE((*remote)->press_cancel(kLimit));
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().fmt(), wayland::kShareRefused);
  EXPECT_FALSE(engine->pipeline());
  EXPECT_EQ(engine->state.restart_count.load(), 0);
  for (const EngineEvent& e : sink->events()) EXPECT_FALSE(std::holds_alternative<CaptureStoppedEvent>(e));
  EXPECT_FALSE(fs::exists(grant_file_));
}

// GNOME's portal backend of Debian 12 ends when the session it shows its
// dialog for is closed: the stops during the dialog run on a desktop of
// their own.
class ScreenShareOwnDesktop : public ScreenShare {
 protected:
  std::vector<std::string> own_stack() const override { return {"1920x1080"}; }
};

TEST_F(ScreenShareOwnDesktop, TheEndOfThePortalStopsCaptureWithItsError) {
  seed_grant();
  make_engine();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  sink->clear();
  ASSERT_TRUE(stack_->kill_program("portal"));
  const std::optional<std::string> stopped = wait_for_stop();
  ASSERT_TRUE(stopped) << "capture did not stop";
  EXPECT_EQ(*stopped, kScreenShareEnded);
  EXPECT_FALSE(engine->pipeline());
  EXPECT_EQ(engine->state.restart_count.load(), 0);
}

class ScreenShareTwoMonitors : public ScreenShare {
 protected:
  std::vector<std::string> own_stack() const override { return {"1920x1080", "1280x1024"}; }
};

TEST_F(ScreenShareTwoMonitors, BothAreCapturedSeparatelyOrOnOneCanvas) {
  seed_grant({0, 1});
  const std::vector<std::string> ids = {stack_->monitors()[0].display_id, stack_->monitors()[1].display_id};
  // Separate: one clip per display, each its own size.
  make_engine(std::nullopt, ids, MultiDisplayOutput::Separate);
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->displays().size(), 2u);
  EXPECT_FALSE(dialog_told());
  Result<LibraryItem> first = save(2);
  ASSERT_TRUE(first) << first.error().fmt();
  std::vector<std::string> sizes;
  for (const auto& item : std::dynamic_pointer_cast<test::FakeLibrary>(engine->library())->items()) {
    auto size = probe(item.path, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                                  "csv=p=0:s=x"});
    if (size) sizes.push_back(*size);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"1280x1024\n", "1920x1080\n"}));
  ASSERT_TRUE(engine->stop_capture());
  engine->join_workers();
  engine.reset();

  // Combined: one canvas of both, side by side.
  make_engine(std::nullopt, ids, MultiDisplayOutput::Combined);
  started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(dialog_told());
  Result<LibraryItem> canvas = save(2);
  ASSERT_TRUE(canvas) << canvas.error().fmt();
  Result<Frame> frame = last_frame(canvas->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 3200u);
  EXPECT_EQ(frame->height, 1080u);
}

// A grant of the first monitor only does not serve a capture of both: the
// dialog comes, and once both are shared the capture starts with both and
// the kept grant names both.
TEST_F(ScreenShareTwoMonitors, AGrantLackingAChosenDisplayBringsTheDialog) {
  seed_grant({0});
  const std::vector<std::string> ids = {stack_->monitors()[0].display_id, stack_->monitors()[1].display_id};
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine(std::nullopt, ids, MultiDisplayOutput::Separate);
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  ASSERT_TRUE((*remote)->press_share(kLimit, {0, 1}));
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  EXPECT_TRUE(dialog_told());
  EXPECT_EQ(running()->displays().size(), 2u);
  const std::optional<wayland::ScreenGrant> grant = wayland::read_grant(grant_file_);
  ASSERT_TRUE(grant) << "no screen-share.json";
  std::vector<std::string> kept = grant->displays;
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> both = ids;
  std::sort(both.begin(), both.end());
  EXPECT_EQ(kept, both);
}

TEST_F(ScreenShareOwnDesktop, AStopDuringTheDialogEndsTheStartWithNoError) {
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  const auto before = std::chrono::steady_clock::now();
  (void)engine->stop_capture();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  Result<EngineStatus> started = start.get();
  EXPECT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(engine->pipeline());
  EXPECT_TRUE((*remote)->wait_for_no_dialog(kLimit));
}

// The status tells of the start before the desktop is asked, and a stop
// then ends it wherever it has come to: no capture, no error, no dialog,
// no grant kept.
TEST_F(ScreenShareOwnDesktop, AStopBeforeTheDialogIsUpEndsTheStartAndNoDialogIsLeft) {
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto grants_before = test::screen_cast_grants(*stack_);
  ASSERT_TRUE(grants_before);
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE(test::wait_until([&] { return starting_told(); }, kLimit)) << "the status did not say it starts";
  Result<EngineStatus> stopped = engine->stop_capture();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_FALSE(stopped->capturing);
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(started->capturing);
  EXPECT_FALSE(started->starting);
  EXPECT_EQ(started->error, std::nullopt);
  EXPECT_FALSE(engine->pipeline());
  EXPECT_TRUE((*remote)->wait_for_no_dialog(kLimit));
  EXPECT_FALSE(fs::exists(grant_file_));
  EXPECT_EQ(test::screen_cast_grants(*stack_), grants_before);
  for (const EngineEvent& e : sink->events()) EXPECT_FALSE(std::holds_alternative<CaptureStoppedEvent>(e));
}

// The user toggles capture, sees the dialog and toggles again to back out:
// the start is called off and its dialog goes, so nothing is left to share;
// the next toggle brings the dialog again, and its Share starts capture.
TEST_F(ScreenShareOwnDesktop, AToggleDuringTheDialogCallsTheStartOffAndTheNextOneAsksAgain) {
  // GNOME's backend of Debian 12 ends with the dialog of a session closed.
  test::PortalBackends backends(*stack_);
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  EXPECT_TRUE(engine->status().starting);
  EXPECT_FALSE(engine->status().capturing);
  Result<EngineStatus> stopped = engine->stop_capture();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_FALSE(stopped->capturing);
  EXPECT_FALSE(stopped->starting);
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(started->capturing);
  EXPECT_TRUE((*remote)->wait_for_no_dialog(kLimit));
  EXPECT_FALSE(engine->pipeline());
  EXPECT_FALSE(fs::exists(grant_file_));

  Result<void> renewed = backends.renew();
  ASSERT_TRUE(renewed) << renewed.error().fmt();
  sink->clear();
  auto again = start_in_background();
  ASSERT_TRUE((*remote)->press_share(kLimit));
  ASSERT_EQ(again.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> captured = again.get();
  ASSERT_TRUE(captured) << captured.error().fmt();
  EXPECT_TRUE(captured->capturing);
  EXPECT_FALSE(captured->starting);
  EXPECT_TRUE(running());
  EXPECT_TRUE(wayland::read_grant(grant_file_));
}

// The desktop's sharing failing under its dialog (its backend gone) ends
// the start with its own text, kept as the last error, and not as the
// user's refusal.
TEST_F(ScreenShareOwnDesktop, TheBackendEndingDuringTheDialogFailsTheStartWithItsOwnText) {
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  ASSERT_TRUE(stack_->kill_program("portal-gnome"));
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_FALSE(started);
  const std::string failed =
      "The desktop's screen sharing failed (the portal answered Start with a failure), so capture did not start.";
  EXPECT_EQ(started.error().fmt(), failed);
  EXPECT_EQ(engine->status().error, failed);
  EXPECT_FALSE(engine->status().starting);
  EXPECT_FALSE(engine->pipeline());
}

TEST_F(ScreenShareOwnDesktop, TheEndOfTheEngineDuringTheDialogEndsTheStart) {
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*remote)->wait_for_dialog(kLimit));
  // The quit ends the sharing before it waits for the page's work.
  engine->end_starts();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  EXPECT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(engine->pipeline());
}

TEST_F(ScreenShare, AnAreaIsCutFromItsDisplaysStream) {
  seed_grant();
  auto wayland_client = test::WaylandClientWindow::show(*stack_, kRed);
  ASSERT_TRUE(wayland_client) << wayland_client.error().fmt();
  auto x11_window = test::X11Window::show(*stack_, 1000, 500, 320, 240, kGreen);
  ASSERT_TRUE(x11_window) << x11_window.error().fmt();
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto screen = (*remote)->probe();
  ASSERT_TRUE(screen);
  {
    auto shown = (*screen)->wait_for_box(kGreen, 100, 100, kLimit);
    ASSERT_TRUE(shown) << "the X11 window did not show: " << shown.error().fmt();
  }

  // 640 × 480 from (840, 380): the green window lies in its middle.
  make_engine(CaptureArea{.desktop = true, .display_id = "", .x = 840, .y = 380, .width = 640, .height = 480});
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  Result<LibraryItem> clip = save(2);
  ASSERT_TRUE(clip) << clip.error().fmt();
  Result<Frame> frame = last_frame(clip->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 480u);
  EXPECT_TRUE(frame->near(320, 240, kGreen)) << std::hex << frame->at(320, 240);
  EXPECT_TRUE(frame->near(40, 40, kRed)) << std::hex << frame->at(40, 40);
}

TEST_F(ScreenShare, ADestroyedStreamNodeStopsCaptureWithItsError) {
  seed_grant();
  make_engine();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  const auto node = test::screen_cast_node(*stack_);
  ASSERT_TRUE(node) << node.error().fmt();
  ASSERT_TRUE(*node) << "no screen-cast node";
  sink->clear();
  ASSERT_TRUE(test::destroy_pipewire_node(*stack_, **node));
  const std::optional<std::string> stopped = wait_for_stop();
  ASSERT_TRUE(stopped) << "capture did not stop";
  EXPECT_EQ(*stopped, kScreenShareEnded);
  EXPECT_FALSE(engine->pipeline());
}

// The desktop ends the sharing ("Stop sharing") while previews of the shared
// screen are read: each time capture stops with the text, the previews go
// on (they answer that the preview comes once capture runs), and the next
// start needs no dialog.
TEST_F(ScreenShare, ADestroyedStreamNodeWhilePreviewsAreReadStopsCaptureEachTime) {
  seed_grant();
  make_engine();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    sink->clear();
    Result<EngineStatus> started = engine->start_capture();
    ASSERT_TRUE(started) << started.error().fmt();
    EXPECT_FALSE(dialog_told());
    const std::optional<Display> display = first_display();
    ASSERT_TRUE(display);
    PreviewPollers previews(engine->capture_backend(), *display, 2);
    ASSERT_TRUE(previews.wait_for_picture()) << "no preview showed the shared screen";
    const auto node = test::screen_cast_node(*stack_);
    ASSERT_TRUE(node) << node.error().fmt();
    ASSERT_TRUE(*node) << "no screen-cast node";
    ASSERT_TRUE(test::destroy_pipewire_node(*stack_, **node));
    const std::optional<std::string> stopped = wait_for_stop();
    ASSERT_TRUE(stopped) << "capture did not stop";
    EXPECT_EQ(*stopped, kScreenShareEnded);
    EXPECT_FALSE(engine->pipeline());
    EXPECT_TRUE(previews.wait_for_answers(20)) << "the previews stopped answering";
    Result<PreviewFrame> after = engine->capture_backend()->preview(*display, 960);
    ASSERT_FALSE(after) << "a preview of a sharing that ended";
    EXPECT_EQ(after.error().fmt(), wayland::kPreviewLater);
  }
}

// A stop while previews of the shared screen are read: the sharing and its
// streams go under the previews' feet, and capture stops each time.
TEST_F(ScreenShare, AStopWhilePreviewsAreReadEndsCaptureEachTime) {
  seed_grant();
  make_engine();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    Result<EngineStatus> started = engine->start_capture();
    ASSERT_TRUE(started) << started.error().fmt();
    const std::optional<Display> display = first_display();
    ASSERT_TRUE(display);
    PreviewPollers previews(engine->capture_backend(), *display, 2);
    ASSERT_TRUE(previews.wait_for_picture()) << "no preview showed the shared screen";
    Result<EngineStatus> stopped = engine->stop_capture();
    ASSERT_TRUE(stopped) << stopped.error().fmt();
    EXPECT_FALSE(stopped->capturing);
    EXPECT_TRUE(previews.wait_for_answers(20)) << "the previews stopped answering";
  }
}

// A game of a chosen name starting starts capture of the screens, and it
// goes through the portal as a start from the page does.
TEST_F(ScreenShare, AChosenGameStartingStartsCaptureOfTheScreenThroughThePortal) {
  seed_grant();
  auto x11_window = test::X11Window::show(*stack_, 1200, 600, 400, 300, kGreen);
  ASSERT_TRUE(x11_window) << x11_window.error().fmt();
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto screen = (*remote)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  {
    auto shown = (*screen)->wait_for_box(kGreen, 100, 100, kLimit);
    ASSERT_TRUE(shown) << "the X11 window did not show: " << shown.error().fmt();
  }

  const std::string game_name = "zavo-wayland-autogame";
  AutoCapture automatic;
  automatic.enabled = true;
  automatic.steam_games = false;
  automatic.fullscreen_games = false;
  automatic.chosen_apps = true;
  automatic.apps = {game_name};
  automatic.stop_delay_seconds = 0;
  automatic.review_when_closed = false;
  automatic.capture = AutoCaptureTarget::Screens;
  automatic.sound = AutoCaptureSound::Off;
  automatic.microphone = AutoCaptureMicrophone::Off;
  auto_capture_ = automatic;
  make_engine();
  sync_auto_capture(*engine, AutoCaptureFacilities{system_auto_capture_desktop(engine->capture_backend(),
                                                                               stack_->get("DISPLAY")),
                                                   nullptr});
  ASSERT_TRUE(engine->state.auto_watcher.get());
  EXPECT_FALSE(running());

  auto game = test::TestWindowProgram::start(
      test::SteamTree::copy_program(test::test_window_program(), dir / "games", game_name));
  ASSERT_TRUE(game) << game.error().fmt();
  // The watcher tells of the start once capture runs.
  auto auto_started = [&] {
    for (const EngineEvent& e : sink->events())
      if (auto* a = std::get_if<AutoCaptureEvent>(&e); a && a->action == AutoCaptureAction::Started) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!auto_started() && std::chrono::steady_clock::now() < deadline) sink->wait_for_count(sink->count() + 1, 1s);
  ASSERT_TRUE(auto_started()) << "auto-capture did not start";
  ASSERT_TRUE(running());
  for (const EngineEvent& e : sink->events()) {
    if (auto* w = std::get_if<WarningEvent>(&e)) {
      EXPECT_NE(w->message, kWaylandScreensNotice);
    }
  }
  EXPECT_FALSE(dialog_told());

  Result<LibraryItem> clip = save(2);
  ASSERT_TRUE(clip) << clip.error().fmt();
  Result<Frame> frame = last_frame(clip->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_TRUE(frame->near(1400, 750, kGreen)) << std::hex << frame->at(1400, 750);
}

// The system sound recorded beside the screen's picture: the clip's sound
// is as long as its picture.
TEST_F(ScreenShare, TheSoundOfAClipIsAsLongAsItsPicture) {
  seed_grant();
  system_sound_ = true;
  make_engine();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  Result<LibraryItem> clip = save(4);
  ASSERT_TRUE(clip) << clip.error().fmt();
  auto length_of = [&](const char* stream) -> double {
    auto out = probe(clip->path, {"-select_streams", stream, "-show_entries", "stream=duration", "-of", "csv=p=0"});
    if (!out || out->empty()) {
      ADD_FAILURE() << "no " << stream << " stream";
      return 0;
    }
    return std::stod(*out);
  };
  const double picture = length_of("v:0");
  const double sound = length_of("a:0");
  EXPECT_NEAR(picture, 4.0, 0.5);
  EXPECT_NEAR(sound, picture, 0.3) << "picture " << picture << " s, sound " << sound << " s";
}

// A Wayland program's window, where the desktop can list windows.
class WindowShareOnGnomeShell : public ScreenShare {
 protected:
  void SetUp() override {
    ScreenShare::SetUp();
    if (IsSkipped()) return;
    if (stack_->form() != test::WaylandForm::GnomeShell) GTEST_SKIP() << "runs on gnome-shell only";
    wayland_window_ = true;
  }
};

TEST_F(WindowShareOnGnomeShell, TheWindowChosenInTheDialogIsRecordedAloneFollowedThroughAResizeAndItsCloseStops) {
  constexpr std::uint32_t kColour = 0xd01010;
  const test::ColourWindow::Options options{.rgb = kColour, .width = 700, .height = 500, .title = "Recorded window"};
  auto window = test::ColourWindow::show(*stack_, options);
  ASSERT_TRUE(window) << window.error().fmt();
  auto shell = test::ShellIntrospect::open(*stack_);
  ASSERT_TRUE(shell) << shell.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window(options.title, kLimit));
  auto remote = test::RemoteDesktop::open(*stack_);
  ASSERT_TRUE(remote) << remote.error().fmt();

  make_engine();
  auto start = start_in_background();
  ASSERT_TRUE((*shell)->wait_for_dialog(kLimit));
  ASSERT_TRUE((*remote)->press_share(kLimit, {0}));
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  const std::shared_ptr<Pipeline> pipeline = running();
  ASSERT_TRUE(pipeline);
  EXPECT_TRUE(dialog_told());
  EXPECT_EQ(started->capture_source, "window");
  const fs::path window_grant = grant_file_.parent_path() / std::string(wayland::kWindowGrantFileName);
  const std::optional<wayland::ScreenGrant> grant = wayland::read_grant(window_grant);
  ASSERT_TRUE(grant) << "no " << window_grant;

  // The window alone, at its own size: nothing of the screen around it.
  Result<LibraryItem> clip = save(2);
  ASSERT_TRUE(clip) << clip.error().fmt();
  Result<Frame> frame = last_frame(clip->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 700u);
  EXPECT_EQ(frame->height, 500u);
  for (auto [x, y] : {std::pair{4u, 4u}, {695u, 4u}, {350u, 250u}, {4u, 495u}, {695u, 495u}})
    EXPECT_TRUE(frame->near(x, y, kColour)) << std::hex << frame->at(x, y) << " at " << std::dec << x << "," << y;

  // Resized to 500 × 300: fitted into 700 × 420, bars above and below.
  ASSERT_TRUE((*window)->resize(500, 300));
  clip = save(2);
  ASSERT_TRUE(clip) << clip.error().fmt();
  frame = last_frame(clip->path, dir.path());
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 700u);
  EXPECT_EQ(frame->height, 500u);
  EXPECT_TRUE(frame->near(350, 20, 0)) << std::hex << frame->at(350, 20);
  EXPECT_TRUE(frame->near(350, 480, 0)) << std::hex << frame->at(350, 480);
  for (auto [x, y] : {std::pair{4u, 50u}, {695u, 450u}, {350u, 250u}})
    EXPECT_TRUE(frame->near(x, y, kColour)) << std::hex << frame->at(x, y) << " at " << std::dec << x << "," << y;
  EXPECT_EQ(running(), pipeline) << "capture restarted";

  // Closed: the window gone's stop, with what a new window needs.
  sink->clear();
  ASSERT_TRUE((*window)->close());
  const std::optional<std::string> gone =
      wait_for_warning([](const std::string& text) { return text.starts_with("The Wayland program window closed"); });
  ASSERT_TRUE(gone) << "no warning of the window gone";
  EXPECT_EQ(*gone, "The Wayland program window closed, so capture stopped. " + std::string(kWaylandWindowGoneNote));
  EXPECT_FALSE(engine->pipeline());

  // A new window of the program with the same title: the grant serves a
  // second start, and a new engine's, with no dialog.
  auto again = test::ColourWindow::show(*stack_, options);
  ASSERT_TRUE(again) << again.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window(options.title, kLimit));
  sink->clear();
  Result<EngineStatus> second = engine->start_capture();
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_FALSE(dialog_told());
  ASSERT_TRUE(engine->stop_capture());
  relaunch();
  Result<EngineStatus> relaunched = engine->start_capture();
  ASSERT_TRUE(relaunched) << relaunched.error().fmt();
  EXPECT_TRUE(running());
  EXPECT_FALSE(dialog_told());
}

// A Wayland program's window where the desktop's dialog lists none.
class WindowShareOnMutter : public ScreenShare {
 protected:
  void SetUp() override {
    ScreenShare::SetUp();
    if (IsSkipped()) return;
    if (stack_->form() != test::WaylandForm::Mutter) GTEST_SKIP() << "runs on mutter only";
    wayland_window_ = true;
    backend_options_.window_answer_limit = 2s;
  }
};

// The wait for the desktop's answer is the start's like any other: a stop
// ends it with no error, long before the bound, and the grant file stays.
TEST_F(WindowShareOnMutter, AStopWhileAWindowGrantWaitsEndsTheStartWithNoError) {
  backend_options_.window_answer_limit = kLimit;
  auto token = test::seed_window_grant(*stack_, "zavo-test-client.desktop", "Waited window");
  ASSERT_TRUE(token) << token.error().fmt();
  const fs::path window_grant = grant_file_.parent_path() / std::string(wayland::kWindowGrantFileName);
  fs::create_directories(window_grant.parent_path());
  ASSERT_TRUE(wayland::store_grant(window_grant, wayland::ScreenGrant{*token, {}}));

  make_engine();
  auto start = start_in_background();
  // Told once Start went unanswered past the dialog's grace.
  ASSERT_TRUE(test::wait_until([&] { return dialog_told(); }, kLimit)) << "the start did not wait for the desktop";
  ASSERT_NE(start.wait_for(0s), std::future_status::ready);
  (void)engine->stop_capture();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  EXPECT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(engine->pipeline());
  EXPECT_FALSE(engine->state.last_error.get());
  ASSERT_TRUE(wayland::read_grant(window_grant));
  EXPECT_EQ(wayland::read_grant(window_grant)->restore_token, *token);
}

TEST_F(WindowShareOnMutter, AWindowGrantEndsTheStartWithItsErrorWithinTheBoundAndTheGrantFileStays) {
  const test::ColourWindow::Options options{.rgb = 0x808020, .width = 500, .height = 300, .title = "Granted window"};
  auto window = test::ColourWindow::show(*stack_, options);
  ASSERT_TRUE(window) << window.error().fmt();
  auto token = test::seed_window_grant(*stack_, "zavo-test-client.desktop", options.title);
  ASSERT_TRUE(token) << token.error().fmt();
  const fs::path window_grant = grant_file_.parent_path() / std::string(wayland::kWindowGrantFileName);
  fs::create_directories(window_grant.parent_path());
  ASSERT_TRUE(wayland::store_grant(window_grant, wayland::ScreenGrant{*token, {}}));

  make_engine();
  const auto asked = std::chrono::steady_clock::now();
  Result<EngineStatus> started = engine->start_capture();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().fmt(),
            share_failed_text("it did not answer for the remembered window within 5 s and showed no dialog to "
                              "choose one; it may not list windows of Wayland programs"));
  EXPECT_GE(waited, wayland::kDialogGrace + 2s);
  EXPECT_LT(waited, wayland::kDialogGrace + 2s + 20s);  // not hung: the bound, and the session's end
  EXPECT_FALSE(engine->pipeline());
  EXPECT_EQ(engine->state.last_error.get(), started.error().fmt());
  const std::optional<wayland::ScreenGrant> kept = wayland::read_grant(window_grant);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->restore_token, *token);
}

}  // namespace
}  // namespace zavo
