/*
 * Drives the PulseAudio device layer against a real sound server that the fixture starts for each
 * test. Devices are opened through start_device_capture and judged by the capture's format, the
 * exact error text or the server's own view through pactl. State changed on the server in mid-test
 * counts at once, because the layer keeps no connection between calls.
 */
#include "core/audio/pulse/pulse_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/support/pulse_server.hpp"

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;

class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use server_ and
    // layer_ without checking them.
    server_ = test::PulseServer::start(&why);
    ASSERT_TRUE(server_) << why;
    layer_ = pulse::make_pulse_device_layer();
  }

  // Turns both outcomes into text, so one EXPECT_EQ covers success and failure. The capture is
  // local and does not outlive the call.
  std::string open_error(const TrackSource& source) {
    auto capture = start_device_capture(source, layer_);
    return capture ? std::string("(opened)") : capture.error().fmt();
  }

  std::unique_ptr<test::PulseServer> server_;
  std::shared_ptr<DeviceLayer> layer_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(PulseDevices, ListsOutputsAndInputsByTheirDescriptions) {
  auto outputs = layer_->output_device_names();
  ASSERT_TRUE(outputs) << outputs.error().fmt();
  EXPECT_TRUE(contains(*outputs, "Zavo-Null"));
  auto inputs = layer_->input_device_names();
  ASSERT_TRUE(inputs) << inputs.error().fmt();
  EXPECT_TRUE(contains(*inputs, "Zavo-Mic"));
  EXPECT_FALSE(contains(*inputs, "Monitor of Zavo-Null")) << "a sink's monitor is not an input device";
}

TEST_F(PulseDevices, UnknownNamesGiveTheirTexts) {
  EXPECT_EQ(open_error(TrackSource::OutputLoopback{"Nope"}), "Output device \"Nope\" was not found.");
  EXPECT_EQ(open_error(TrackSource::InputDevice{"Nope"}), "Input device \"Nope\" was not found.");
  // This source does exist on the server, so the lookup by name must apply the same monitor filter
  // as the listing.
  EXPECT_EQ(open_error(TrackSource::InputDevice{"Monitor of Zavo-Null"}),
            "Input device \"Monitor of Zavo-Null\" was not found.");
}

TEST_F(PulseDevices, OpensByPartOfTheNameInAnyCaseWithTheDeviceFormat) {
  auto capture = start_device_capture(TrackSource::OutputLoopback{"zavo-NULL"}, layer_);
  ASSERT_TRUE(capture) << capture.error().fmt();
  // The null sink's own format: 44.1 kHz stereo.
  EXPECT_EQ(capture->sample_rate, 44100u);
  EXPECT_EQ(capture->channels, 2u);
  // Two seconds of samples: 44100 frames × 2 channels × 2 s = 176400.
  EXPECT_EQ(capture->queue->bound(), 44100u * 2 * 2);
  auto mic = start_device_capture(TrackSource::InputDevice{"mic"}, layer_);
  ASSERT_TRUE(mic) << mic.error().fmt();
}

TEST_F(PulseDevices, AMonitorAsDefaultSourceIsNoInputDevice) {
  ASSERT_TRUE(server_->pactl({"set-default-source", "zavo_null.monitor"}));
  EXPECT_EQ(open_error(TrackSource::InputDevice{}), "There is no default input device.");
  // Loopback itself records from a monitor source, so the refusal of monitors must stay limited to
  // input devices.
  EXPECT_EQ(open_error(TrackSource::OutputLoopback{}), "(opened)");
}

TEST_F(PulseDevices, WithoutASoundServerThereAreNoDevices) {
  ::setenv("PULSE_SERVER", (server_->folder() / "no-such-socket").c_str(), 1);
  // Opening reports an unreachable server with the same texts as a missing device, while listing
  // the names fails with an error instead of giving an empty list.
  EXPECT_EQ(open_error(TrackSource::OutputLoopback{}), "There is no default output device.");
  EXPECT_EQ(open_error(TrackSource::InputDevice{}), "There is no default input device.");
  EXPECT_EQ(open_error(TrackSource::OutputLoopback{"Zavo-Null"}), "Output device \"Zavo-Null\" was not found.");
  EXPECT_FALSE(layer_->output_device_names());
}

TEST_F(PulseDevices, ADeviceThatGoesAwayLeavesItsTextInTheQueue) {
  // pactl prints the index of the loaded module, which is the handle for unloading this sink
  // later.
  auto module = server_->pactl(
      {"load-module", "module-null-sink", "sink_name=zavo_gone", "sink_properties=device.description=Zavo-Gone"});
  ASSERT_TRUE(module);
  auto capture = start_device_capture(TrackSource::OutputLoopback{"Zavo-Gone"}, layer_);
  ASSERT_TRUE(capture) << capture.error().fmt();
  // An empty slot now proves that the text found later comes from the removal.
  EXPECT_FALSE(capture->queue->take_error());

  std::string index = *module;
  // Cuts the trailing line break, so "23\n" becomes "23". For blank output find_last_not_of gives
  // npos, npos + 1 wraps to 0 and the whole string is erased.
  index.erase(index.find_last_not_of(" \n") + 1);
  ASSERT_TRUE(server_->pactl({"unload-module", index}));
  std::optional<std::string> error;
  // The error arrives from the device's own thread, so the test polls, for about 5 s at most (500
  // × 10 ms).
  for (int i = 0; i < 500 && !error; ++i) {
    error = capture->queue->take_error();
    if (!error) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(error, "The requested device is no longer available. For example, it has been unplugged.");
}

TEST_F(PulseDevices, ClosingTheControlEndsTheDeviceThreadAndItsStream) {
  auto capture = start_device_capture(TrackSource::InputDevice{}, layer_);
  ASSERT_TRUE(capture) << capture.error().fmt();
  // Counts output lines, one per client, or gives -1 when pactl fails. A client entry for pactl
  // itself would be in both counts and cancel out.
  auto clients = [&] {
    auto out = server_->pactl({"list", "short", "clients"});
    return out ? std::count(out->begin(), out->end(), '\n') : -1;
  };
  const auto with_stream = clients();
  capture->control.close();
  // The count is taken only after the join; before it, the device thread could still hold its
  // connection.
  capture->thread.join();
  EXPECT_EQ(clients(), with_stream - 1) << "the device's connection is gone";
}

}  // namespace
}  // namespace zavo::audio
