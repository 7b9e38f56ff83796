// Device sound: the loopback of an output device (everything it plays) and
// the capture of an input device, each on a device thread of its own that
// fills a SampleQueue with interleaved floats at the device's own rate and
// channel count.
//
// start_device_capture is called by the pipeline's start; it blocks for at
// most the wait (10 s) plus the moment the device layer needs to notice the
// same deadline. The device thread owns the stream for its whole life; the
// returned DeviceCapture owns the thread: closing `control` ends it (the
// stream is closed), and the owner joins `thread`. Stream errors while
// running go to the queue's first-error slot; the track then goes on silent.
// When the error was the loss of the sound server (it ended or restarted),
// the device thread opens the device again, once a second, until the server
// is back: the new stream fills the same queue at the same rate and channel
// count, and the queue notes that it records again. A device that went away
// while its server runs stays silent. Failures are CoreError::device with
// the user-facing text.
//
// The device layer (DeviceLayer) stands behind an interface: PulseAudio in
// the program (core/audio/pulse), a fake in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/control.hpp"
#include "core/audio/sample_queue.hpp"
#include "core/audio/track.hpp"
#include "core/base/error.hpp"

namespace zavo::audio {

inline constexpr auto kDeviceWait = std::chrono::seconds(10);
// After the sound server went away: how often the device is tried again, and
// how long one try may take.
inline constexpr auto kDeviceRetry = std::chrono::seconds(1);
inline constexpr auto kDeviceRetryWait = std::chrono::seconds(3);

// Sample formats a device layer can deliver.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The upper-case short name: "I8", "I16", … "F64".
std::string_view sample_format_name(SampleFormat format);

// Conversions to float; no value is clamped.
float sample_to_float(std::int8_t x);
float sample_to_float(std::int16_t x);
float sample_to_float(std::int32_t x);
float sample_to_float(std::uint8_t x);
float sample_to_float(std::uint16_t x);
float sample_to_float(float x);
float sample_to_float(double x);

// The data callbacks: convert every sample of the block, in order, and push.
void on_samples_i8(SampleQueue& queue, std::span<const std::int8_t> data);
void on_samples_i16(SampleQueue& queue, std::span<const std::int16_t> data);
void on_samples_i32(SampleQueue& queue, std::span<const std::int32_t> data);
void on_samples_u8(SampleQueue& queue, std::span<const std::uint8_t> data);
void on_samples_u16(SampleQueue& queue, std::span<const std::uint16_t> data);
void on_samples_f32(SampleQueue& queue, std::span<const float> data);
void on_samples_f64(SampleQueue& queue, std::span<const double> data);

// A data callback over raw bytes of one format (whole samples; a trailing
// partial sample is ignored).
using RawSamplesCallback = void (*)(SampleQueue& queue, const void* data, std::size_t bytes);

// The data callback of a format; I64, U32 and U64 fail with
// "Unsupported audio sample format {}.".
Result<RawSamplesCallback> data_callback_for(SampleFormat format);

// A stream error reported by the device layer while the stream runs.
struct StreamError {
  enum class Kind : std::uint8_t { DeviceNotAvailable, BackendSpecific };
  Kind kind = Kind::BackendSpecific;
  std::string description;  // the system's description (BackendSpecific)
};

// "The requested device is no longer available. For example, it has been
// unplugged." or "A backend-specific error has occurred: {}".
std::string stream_error_text(const StreamError& error);

// The stream's error callback: keeps the error's text as the queue's first error.
void on_stream_error(SampleQueue& queue, const StreamError& error);

// One device as the layer lists it; `name` is absent when it cannot be read.
struct DeviceEntry {
  std::optional<std::string> name;  // the description the user sees
  std::string id;                   // the layer's own identifier
};

// The first device whose name equals `name` byte for byte, else the first
// whose lower-cased name contains `name` lower-cased (full Unicode lower
// case); an empty name matches the first device. Devices without a name are
// skipped. Gives the index into `devices`, or none.
std::optional<std::size_t> find_device(const std::vector<DeviceEntry>& devices, std::string_view name);

// The texts of the device failures.
std::string no_default_device_text(const TrackSource& source);
std::string device_not_found_text(const TrackSource& source, std::string_view name);

// A running stream; destroying it stops capture and its callbacks.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // The stream ended because its sound server went away (not because the
  // device did). Any thread.
  virtual bool server_lost() const { return false; }
};

struct OpenedStream {
  std::unique_ptr<DeviceStream> stream;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<SampleQueue> queue;
};

// The capture layer. Thread-safe; each call may run on its own thread.
class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // Chooses the device, reads its format, builds the queue (channels =
  // max(format channels, 1), bound = rate × channels × 2) and starts a
  // capture stream of the device's own rate and channels. Gives up at
  // `deadline`. Fails with CoreError::device and the texts of the failures.
  virtual Result<OpenedStream> open_device_stream(const TrackSource& source,
                                                  std::chrono::steady_clock::time_point deadline) = 0;
  // Opens the device of `source` again after its sound server came back:
  // the stream delivers `rate` and `channels` (the server converts what the
  // device has now) into `queue`, which keeps its samples. Fails as
  // open_device_stream does; a layer that cannot reopen says Unsupported.
  virtual Result<std::unique_ptr<DeviceStream>> reopen_device_stream(
      const TrackSource& source, const std::shared_ptr<SampleQueue>& queue, std::uint32_t rate,
      std::uint16_t channels, std::chrono::steady_clock::time_point deadline) {
    (void)source, (void)queue, (void)rate, (void)channels, (void)deadline;
    return fail(CoreError::unsupported("This sound layer cannot open a device again."));
  }
  // The names of the output devices and of the input devices, in the layer's order.
  virtual Result<std::vector<std::string>> output_device_names() = 0;
  virtual Result<std::vector<std::string>> input_device_names() = 0;
};

// The device layer of this system (PulseAudio); one shared instance.
std::shared_ptr<DeviceLayer> system_device_layer();

struct DeviceCapture {
  std::shared_ptr<SampleQueue> queue;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  ControlSender control;  // closing it ends the device thread
  std::thread thread;     // the device thread; join after closing `control`

  DeviceCapture() = default;
  DeviceCapture(DeviceCapture&&) noexcept = default;
  DeviceCapture& operator=(DeviceCapture&&) noexcept;
  ~DeviceCapture();  // closes `control` and joins the thread when still held
};

// Opens a device source (OutputLoopback or InputDevice) on a new device thread
// and waits up to `wait` for its answer. No answer in time: "The audio device
// did not respond." (a stream opened later is closed at once). `layer` is the
// system's when empty.
Result<DeviceCapture> start_device_capture(const TrackSource& source,
                                           std::shared_ptr<DeviceLayer> layer = nullptr,
                                           std::chrono::nanoseconds wait = kDeviceWait);

}  // namespace zavo::audio
