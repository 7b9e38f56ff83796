#include "core/audio/device_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <tuple>
#include <vector>
#include <thread>

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to a minute of real time (a bound for a loaded machine,
// never the thing under test).
template <class F>
bool test_wait(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(DeviceSamples, ConvertEveryFormatWithoutClamping) {
  EXPECT_EQ(sample_to_float(std::uint8_t{128}), 0.0f);
  EXPECT_EQ(sample_to_float(std::uint8_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(std::uint8_t{255}), 0.9921875f);
  EXPECT_EQ(sample_to_float(std::int8_t{-128}), -1.0f);
  EXPECT_EQ(sample_to_float(std::int8_t{64}), 0.5f);
  EXPECT_EQ(sample_to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(sample_to_float(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(std::numeric_limits<std::int32_t>::min()), -1.0f);
  // The nearest float of 2^31 − 1 is 2^31: exactly 1.0 after scaling.
  EXPECT_EQ(sample_to_float(std::numeric_limits<std::int32_t>::max()), 1.0f);
  EXPECT_EQ(sample_to_float(1.5f), 1.5f);
  EXPECT_EQ(sample_to_float(-3.0), -3.0f);
  EXPECT_EQ(sample_to_float(0.1), 0.1f);
}

TEST(DeviceSamples, RawCallbacksConvertInOrderAndPush) {
  SampleQueue q(2, 100);
  const std::int16_t i16[] = {-32768, 16384, 0, 8192};
  (*data_callback_for(SampleFormat::I16))(q, i16, sizeof i16);
  const std::uint8_t u8[] = {0, 128, 255};  // three samples: the third waits for its frame
  (*data_callback_for(SampleFormat::U8))(q, u8, sizeof u8);
  const double f64[] = {2.0};
  (*data_callback_for(SampleFormat::F64))(q, f64, sizeof f64);
  EXPECT_EQ(q.take_frames(), (std::vector<float>{-1.0f, 0.5f, 0.0f, 0.25f, -1.0f, 0.0f, 0.9921875f, 2.0f}));
  on_samples_f32(q, std::vector<float>{1.5f, -1.5f});
  on_samples_i32(q, std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 0});
  EXPECT_EQ(q.take_frames(), (std::vector<float>{1.5f, -1.5f, -1.0f, 0.0f}));
}

TEST(DeviceSamples, UnsupportedFormatsNameThemselves) {
  for (auto [format, text] : {std::pair{SampleFormat::I64, "Unsupported audio sample format I64."},
                              std::pair{SampleFormat::U32, "Unsupported audio sample format U32."},
                              std::pair{SampleFormat::U64, "Unsupported audio sample format U64."}}) {
    auto cb = data_callback_for(format);
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().fmt(), text);
  }
  for (auto format : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8, SampleFormat::U16,
                      SampleFormat::F32, SampleFormat::F64}) {
    EXPECT_TRUE(data_callback_for(format)) << sample_format_name(format);
  }
}

TEST(FindDevice, ExactFirstThenCaseFreeContains) {
  const std::vector<DeviceEntry> devices{
      {"Speakers (USB Audio)", "a"}, {std::nullopt, "b"}, {"HDMI Output", "c"}, {"Écouteurs Bluetooth", "d"},
      {"hdmi output", "e"},          {"Микрофон", "f"}};
  struct Case {
    const char* name;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {"HDMI Output", 2},
      {"hdmi output", 4},          // an exact match anywhere wins over an earlier partial one
      {"HDMI OUTPUT", 2},          // differs only in case: the first whose lower case contains it
      {"usb", 0},                  // a part of a name
      {"", 0},                     // empty: the first device
      {"ÉCOUTEURS", 3},            // full Unicode lower case
      {"микро", 5},
      {"МИКРОФОН", 5},
      {"Line In", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_device(devices, c.name), c.found) << c.name;
  EXPECT_EQ(find_device({{std::nullopt, "x"}}, ""), std::nullopt) << "a device without a name is skipped";
  EXPECT_EQ(find_device({}, ""), std::nullopt);
}

TEST(DeviceTexts, NameTheKindAndTheDevice) {
  const TrackSource out = TrackSource::OutputLoopback{};
  const TrackSource in = TrackSource::InputDevice{};
  EXPECT_EQ(no_default_device_text(out), "There is no default output device.");
  EXPECT_EQ(no_default_device_text(in), "There is no default input device.");
  EXPECT_EQ(device_not_found_text(out, "Nope"), "Output device \"Nope\" was not found.");
  EXPECT_EQ(device_not_found_text(in, "Nope"), "Input device \"Nope\" was not found.");
}

TEST(StreamErrors, TheFirstTextStaysUntilTheMonitorTakesIt) {
  SampleQueue q(2, 10);
  on_stream_error(q, {StreamError::Kind::DeviceNotAvailable, "gone"});
  on_stream_error(q, {StreamError::Kind::BackendSpecific, "Connection terminated"});
  EXPECT_EQ(q.take_error(), "The requested device is no longer available. For example, it has been unplugged.");
  on_stream_error(q, {StreamError::Kind::BackendSpecific, "Connection terminated"});
  EXPECT_EQ(q.take_error(), "A backend-specific error has occurred: Connection terminated");
}

// A device layer whose answer and timing the test chooses.
class FakeLayer final : public DeviceLayer {
 public:
  struct Stream final : DeviceStream {
    explicit Stream(FakeLayer* layer) : layer(layer) { layer->open_streams.fetch_add(1); }
    ~Stream() override { layer->open_streams.fetch_sub(1); }
    bool server_lost() const override {
      layer->looks.fetch_add(1);
      return this == layer->newest.load() && layer->server_gone.load();
    }
    FakeLayer* layer;
  };

  std::optional<std::string> failure;
  bool answer_late = false;  // answers only after the caller's deadline has passed
  std::atomic<int> open_streams{0};
  std::atomic<int> opened{0};
  // The newest stream's server went away; reopening fails that many times first.
  std::atomic<bool> server_gone{false};
  std::atomic<int> reopen_failures{0};
  std::atomic<int> reopened{0};
  std::atomic<int> looks{0};  // how often the device thread asked whether the server went away
  std::atomic<Stream*> newest{nullptr};
  std::mutex mutex;
  std::vector<std::tuple<SampleQueue*, std::uint32_t, std::uint16_t>> reopens;  // what each reopen asked for

  Result<std::unique_ptr<DeviceStream>> reopen_device_stream(const TrackSource&,
                                                             const std::shared_ptr<SampleQueue>& queue,
                                                             std::uint32_t rate, std::uint16_t channels,
                                                             std::chrono::steady_clock::time_point) override {
    {
      std::lock_guard lock(mutex);
      reopens.emplace_back(queue.get(), rate, channels);
    }
    if (reopen_failures.fetch_sub(1) > 0) return fail(CoreError::device("Connection refused"));
    auto stream = std::make_unique<Stream>(this);
    newest.store(stream.get());
    server_gone.store(false);
    reopened.fetch_add(1);
    return std::unique_ptr<DeviceStream>(std::move(stream));
  }

  Result<OpenedStream> open_device_stream(const TrackSource&, std::chrono::steady_clock::time_point deadline) override {
    if (answer_late) std::this_thread::sleep_until(deadline + 20ms);
    if (failure) return fail(CoreError::device(*failure));
    opened.fetch_add(1);
    OpenedStream s;
    auto stream = std::make_unique<Stream>(this);
    newest.store(stream.get());
    s.stream = std::move(stream);
    s.sample_rate = 44100;
    s.channels = 1;
    s.queue = SampleQueue::create(1, 44100 * 2);
    return s;
  }
  Result<std::vector<std::string>> output_device_names() override { return std::vector<std::string>{}; }
  Result<std::vector<std::string>> input_device_names() override { return std::vector<std::string>{}; }
};

TEST(StartDeviceCapture, GivesTheDeviceFormatAndClosesTheStreamWithTheControl) {
  auto layer = std::make_shared<FakeLayer>();
  auto capture = start_device_capture(TrackSource::InputDevice{"Mic"}, layer);
  ASSERT_TRUE(capture) << capture.error().fmt();
  EXPECT_EQ(capture->sample_rate, 44100u);
  EXPECT_EQ(capture->channels, 1u);
  EXPECT_EQ(capture->queue->bound(), 88200u);
  EXPECT_EQ(layer->open_streams.load(), 1);
  capture->control.close();
  capture->thread.join();
  EXPECT_EQ(layer->open_streams.load(), 0);
}

TEST(StartDeviceCapture, PassesTheLayersTextOn) {
  auto layer = std::make_shared<FakeLayer>();
  layer->failure = "Output device \"Nope\" was not found.";
  auto capture = start_device_capture(TrackSource::OutputLoopback{"Nope"}, layer);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().fmt(), "Output device \"Nope\" was not found.");
}

TEST(StartDeviceCapture, ADeviceThatOpensAfterTheWaitIsClosedAtOnce) {
  auto layer = std::make_shared<FakeLayer>();
  layer->answer_late = true;
  auto capture = start_device_capture(TrackSource::OutputLoopback{}, layer, 50ms);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().fmt(), "The audio device did not respond.");
  EXPECT_EQ(layer->opened.load(), 1) << "the stream did open, late";
  EXPECT_EQ(layer->open_streams.load(), 0) << "and was closed at once";
}

// A stream whose sound server went away is opened again, once a second,
// until the server is back: into the same queue, at the first open's rate
// and channels, and the queue notes that it records again. A device that
// went away while its server runs is left silent.
TEST(StartDeviceCapture, AStreamWhoseServerWentAwayOpensAgainWhenItIsBack) {
  auto layer = std::make_shared<FakeLayer>();
  layer->reopen_failures.store(2);  // the server is not back for the first two tries
  auto capture = start_device_capture(TrackSource::OutputLoopback{}, layer);
  ASSERT_TRUE(capture) << capture.error().fmt();
  layer->server_gone.store(true);
  ASSERT_TRUE(test_wait([&] { return layer->reopened.load() == 1; }));
  EXPECT_TRUE(capture->queue->take_resumed());
  EXPECT_FALSE(capture->queue->take_resumed()) << "told once";
  EXPECT_EQ(layer->open_streams.load(), 1) << "the lost stream was closed";
  {
    std::lock_guard lock(layer->mutex);
    ASSERT_EQ(layer->reopens.size(), 3u);
    for (const auto& [queue, rate, channels] : layer->reopens) {
      EXPECT_EQ(queue, capture->queue.get());
      EXPECT_EQ(rate, 44100u);
      EXPECT_EQ(channels, 1u);
    }
  }
  // The reopened stream is watched as the first was.
  layer->server_gone.store(true);
  ASSERT_TRUE(test_wait([&] { return layer->reopened.load() == 2; }));
  EXPECT_TRUE(capture->queue->take_resumed());
  capture->control.close();
  capture->thread.join();
  EXPECT_EQ(layer->open_streams.load(), 0);

  // The device is gone but not the server: the thread keeps looking and
  // never opens it again.
  auto gone = std::make_shared<FakeLayer>();
  auto silent = start_device_capture(TrackSource::InputDevice{}, gone);
  ASSERT_TRUE(silent) << silent.error().fmt();
  on_stream_error(*silent->queue, {StreamError::Kind::DeviceNotAvailable, ""});
  ASSERT_TRUE(test_wait([&] { return gone->looks.load() >= 8; }));
  EXPECT_EQ(gone->reopened.load(), 0);
  EXPECT_FALSE(silent->queue->take_resumed());
}

TEST(StartDeviceCapture, RefusesSourcesThatAreNotDevices) {
  auto layer = std::make_shared<FakeLayer>();
  EXPECT_FALSE(start_device_capture(TrackSource::TestTone{440.0f}, layer));
  EXPECT_EQ(layer->opened.load(), 0);
}

}  // namespace
}  // namespace zavo::audio
