// Starting capture for real: the X11 backend on the test's X server, Debian's
// FFmpeg from PATH and the real pipeline.
#include "core/engine/start_capture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds engines around the real FfmpegPipelineStarter, with test doubles for the library and the
// event sink, so a start here goes through actual encoding.
class RealStart : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, though googletest still calls TearDown. Clearing
  // the variables keeps values from the caller's shell out of the tests, which expect the default
  // choice of encoder.
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
  }
  // The environment belongs to the whole process, so a forced failure left set would reach the
  // tests that run after this one.
  void TearDown() override { unsetenv("ZAVO_FAIL_ENCODER"); }

  std::shared_ptr<Engine> engine() {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    // With both sound sources off no track is planned, which is why the first test expects
    // audio_tracks to be empty.
    settings.system_audio = false;
    settings.microphone.reset();
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.program_dir = dir / "program";
    return Engine::create(std::move(inputs));
  }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
};

TEST_F(RealStart, TheDefaultSettingsCaptureTheScreenWithLibx264) {
  auto e = engine();
  Result<EngineStatus> status = e->start_capture();
  ASSERT_TRUE(status.has_value()) << status.error().fmt();
  EXPECT_TRUE(status->capturing);
  EXPECT_EQ(status->encoder, "libx264");
  EXPECT_EQ(status->buffer_storage, "memory");
  EXPECT_TRUE(status->audio_tracks.empty());
  EXPECT_EQ(status->error, std::nullopt);

  // The buffer grows as segments are listed (each listing sends a status).
  double first = -1.0;
  double later = -1.0;
  // Both values start at -1, so the loop is entered, and it goes on until a reading exceeds the
  // first positive one. Readings of 0, 2, 2 and 4 give first = 2, then later = 2, which is not
  // enough, then later = 4, which ends it. The 400 rounds bound the wait if the buffer stops
  // growing.
  for (int round = 0; round < 400 && later <= first; ++round) {
    std::size_t seen = sink->count();
    sink->wait_for_count(seen + 1, 30s);
    double now = e->status().buffered_seconds;
    if (first < 0.0 && now > 0.0) {
      first = now;
    } else if (first > 0.0) {
      later = now;
    }
  }
  EXPECT_GT(first, 0.0);
  EXPECT_GT(later, first);
  EXPECT_TRUE(e->status().capturing);
}

// The simulated failure must read the same in the returned error, state.last_error and the status,
// and must leave the pipeline slot empty.
TEST_F(RealStart, AFailingSoftwareEncoderEndsWithFfmpegsOwnText) {
  setenv("ZAVO_FAIL_ENCODER", "libx264", 1);
  auto e = engine();  // of its own: the failure marks libx264 for this engine
  Result<EngineStatus> status = e->start_capture();
  ASSERT_FALSE(status.has_value());
  std::optional<std::string> error = e->state.last_error.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::HasSubstr("zavo_simulated_failure"));
  EXPECT_EQ(status.error().fmt(), *error);
  EXPECT_FALSE(e->pipeline());
  EXPECT_EQ(e->status().error, error);
}

TEST(X11WindowProgram, ComesFromTheWindowsPidAndItsExecutable) {
  const char* name = getenv("DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "no X display";
  auto connection = x11::XConnection::open(name);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ::Display* dpy = connection->get();
  ::Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  x11::X11Capture backend(name);
  // The backend was opened by display name and not given this connection, so the request to create
  // the window must reach the server before the backend asks about it.
  XSync(dpy, False);
  // No _NET_WM_PID yet: the X server names the client that made the window.
  EXPECT_EQ(backend.window_process(window), static_cast<std::uint32_t>(getpid()));

  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the pid is
  // widened before its address is passed.
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(dpy, False);
  EXPECT_EQ(backend.window_process(window), static_cast<std::uint32_t>(getpid()));
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(window_program(backend, window), self);
  XDestroyWindow(dpy, window);
  XSync(dpy, False);
}

}  // namespace
}  // namespace zavo
