/*
 * Turns device sample blocks into floats in a SampleQueue, finds devices by name, and runs each
 * capture stream on its own thread. start_device_capture starts run_device_capture and waits for
 * its answer through a Handshake, whose mutex settles whether the answer or the time-out came
 * first. On success the caller gets the queue and format, while the stream stays with the device
 * thread. That thread polls its control channel and the stream until the sender closes, so closing
 * must come before joining.
 */
#include "core/audio/device_capture.hpp"

#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <variant>

#include "core/base/unicode.hpp"

namespace zavo::audio {

namespace {

// Rounds the count down: 7 bytes of 16-bit data give 3 samples. Each is copied out with memcpy
// because the bytes need not be aligned for T.
template <class T>
void push_raw(SampleQueue& queue, const void* data, std::size_t bytes) {
  const std::size_t count = bytes / sizeof(T);
  const auto* p = static_cast<const unsigned char*>(data);
  queue.push_converted(count, [&](std::size_t i) {
    T x;
    std::memcpy(&x, p + i * sizeof(T), sizeof(T));
    return sample_to_float(x);
  });
}

template <class T>
void push_typed(SampleQueue& queue, std::span<const T> data) {
  queue.push_converted(data.size(), [&](std::size_t i) { return sample_to_float(data[i]); });
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

// Signed samples are divided by the size of their negative limit, so -128 gives -1.0 while 127
// gives 0.9921875.
float sample_to_float(std::int8_t x) { return static_cast<float>(x) * (1.0f / 128.0f); }
float sample_to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
float sample_to_float(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
// Unsigned samples rest at the middle of their range; subtracting it as an int allows negative
// results: 0 gives (0 - 128) / 128 = -1.0 and 192 gives 0.5.
float sample_to_float(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * (1.0f / 128.0f); }
float sample_to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
}
float sample_to_float(float x) { return x; }
float sample_to_float(double x) { return static_cast<float>(x); }

void on_samples_i8(SampleQueue& queue, std::span<const std::int8_t> data) { push_typed(queue, data); }
void on_samples_i16(SampleQueue& queue, std::span<const std::int16_t> data) { push_typed(queue, data); }
void on_samples_i32(SampleQueue& queue, std::span<const std::int32_t> data) { push_typed(queue, data); }
void on_samples_u8(SampleQueue& queue, std::span<const std::uint8_t> data) { push_typed(queue, data); }
void on_samples_u16(SampleQueue& queue, std::span<const std::uint16_t> data) { push_typed(queue, data); }
void on_samples_f32(SampleQueue& queue, std::span<const float> data) { push_typed(queue, data); }
void on_samples_f64(SampleQueue& queue, std::span<const double> data) { push_typed(queue, data); }

Result<RawSamplesCallback> data_callback_for(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return &push_raw<std::int8_t>;
    case SampleFormat::I16: return &push_raw<std::int16_t>;
    case SampleFormat::I32: return &push_raw<std::int32_t>;
    case SampleFormat::U8: return &push_raw<std::uint8_t>;
    case SampleFormat::U16: return &push_raw<std::uint16_t>;
    case SampleFormat::F32: return &push_raw<float>;
    case SampleFormat::F64: return &push_raw<double>;
    // sample_to_float has no overload for these three, so push_raw cannot be built for them; they
    // reach the failure below.
    case SampleFormat::I64:
    case SampleFormat::U32:
    case SampleFormat::U64: break;
  }
  return fail(CoreError::device(fmt::format("Unsupported audio sample format {}.", sample_format_name(format))));
}

std::string stream_error_text(const StreamError& error) {
  if (error.kind == StreamError::Kind::DeviceNotAvailable) {
    return "The requested device is no longer available. For example, it has been unplugged.";
  }
  return fmt::format("A backend-specific error has occurred: {}", error.description);
}

void on_stream_error(SampleQueue& queue, const StreamError& error) { queue.keep_first_error(stream_error_text(error)); }

std::optional<std::size_t> find_device(const std::vector<DeviceEntry>& devices, std::string_view name) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name && *devices[i].name == name) return i;
  }
  // Reached only when the whole list held no exact match. An empty string is found at position 0
  // of each name, so an empty request takes the first named device.
  const std::string wanted = to_lower_unicode(name);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name && to_lower_unicode(*devices[i].name).find(wanted) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::string no_default_device_text(const TrackSource& source) {
  return std::holds_alternative<TrackSource::OutputLoopback>(source.value) ? "There is no default output device."
                                                                          : "There is no default input device.";
}

std::string device_not_found_text(const TrackSource& source, std::string_view name) {
  return std::holds_alternative<TrackSource::OutputLoopback>(source.value)
             ? fmt::format("Output device \"{}\" was not found.", name)
             : fmt::format("Input device \"{}\" was not found.", name);
}

// The thread already held must end first: assigning to a joinable std::thread calls
// std::terminate. Afterwards other holds neither sender nor thread, so its destructor has nothing
// left to close or join.
DeviceCapture& DeviceCapture::operator=(DeviceCapture&& other) noexcept {
  if (this != &other) {
    control.close();
    if (thread.joinable()) thread.join();
    queue = std::move(other.queue);
    sample_rate = other.sample_rate;
    channels = other.channels;
    control = std::move(other.control);
    thread = std::move(other.thread);
  }
  return *this;
}

DeviceCapture::~DeviceCapture() {
  control.close();
  if (thread.joinable()) thread.join();
}

namespace {

// The one message of the start handshake, from the device thread to the caller.
struct Handshake {
  struct Opened {
    std::shared_ptr<SampleQueue> queue;
    std::uint32_t sample_rate;
    std::uint16_t channels;
  };
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::variant<Opened, CoreError>> answer;
  bool gave_up = false;
  std::chrono::steady_clock::time_point deadline;

  // False when the caller no longer waits. An answer after the deadline is
  // no answer, however late the caller wakes to look.
  template <class T>
  bool send(T value) {
    {
      std::lock_guard lock(mutex);
      // Tested under the same lock that the caller holds when it gives up, so both sides agree on
      // who was first.
      if (gave_up || std::chrono::steady_clock::now() > deadline) return false;
      answer.emplace(std::move(value));
    }
    answered.notify_all();
    return true;
  }
};

void run_device_capture(std::shared_ptr<Handshake> handshake, ControlReceiver control, TrackSource source,
                        std::shared_ptr<DeviceLayer> layer, std::chrono::steady_clock::time_point deadline) {
  auto opened = layer->open_device_stream(source, deadline);
  if (!opened) {
    handshake->send(std::move(opened).error());
    return;
  }
  std::unique_ptr<DeviceStream> stream = std::move(opened->stream);
  const std::shared_ptr<SampleQueue> queue = opened->queue;
  const std::uint32_t rate = opened->sample_rate;
  const std::uint16_t channels = opened->channels;
  // The result can be ignored: a refused answer means the caller closes the sender, and the first
  // wait_for below then returns true.
  handshake->send(Handshake::Opened{queue, rate, channels});
  // Runs until the owner closes the control channel (at once when the caller
  // already gave up: its sender is closed). A stream whose server went away
  // is replaced as soon as the device opens again.
  auto next_try = std::chrono::steady_clock::now();
  // Wakes every 250 ms to look at the stream, but a close ends the wait at once.
  while (!control.wait_for(std::chrono::milliseconds(kDeviceRetry) / 4)) {
    if (!stream->server_lost()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try) continue;
    // Counted from the start of a try, so tries begin at least 1 s apart. One that uses its full 3
    // s is followed by another at the next look, about 250 ms later. A close during a try is seen
    // only when the call returns.
    next_try = now + kDeviceRetry;
    auto again = layer->reopen_device_stream(source, queue, rate, channels, now + kDeviceRetryWait);
    if (!again) {
      // Puts the next try out of reach: the thread then idles until the control closes, instead of
      // asking again each second.
      if (again.error().kind() == CoreError::Kind::Unsupported) next_try = std::chrono::steady_clock::time_point::max();
      continue;
    }
    // The lost stream is destroyed only now that its replacement exists; a failed try leaves it in
    // place.
    stream = std::move(*again);
    queue->note_resumed();
  }
  stream.reset();
}

}  // namespace

Result<DeviceCapture> start_device_capture(const TrackSource& source, std::shared_ptr<DeviceLayer> layer,
                                           std::chrono::nanoseconds wait) {
  if (!source.is_device()) return fail(CoreError::invalid("Not a sound device source."));
  if (!layer) layer = system_device_layer();
  auto handshake = std::make_shared<Handshake>();
  auto [sender, receiver] = make_control_channel();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  handshake->deadline = deadline;

  DeviceCapture capture;
  // Handed over before the thread starts, so that on each failure return below capture's
  // destructor can close the channel and then join.
  capture.control = std::move(sender);
  try {
    capture.thread = std::thread(run_device_capture, handshake, std::move(receiver), source, layer, deadline);
  } catch (const std::system_error& e) {
    return fail(CoreError::device(fmt::format("Could not open the audio stream: {}", e.what())));
  }

  std::unique_lock lock(handshake->mutex);
  // The predicate covers an answer given before this wait began. The outcome is read from answer
  // itself, under the lock.
  handshake->answered.wait_until(lock, deadline, [&] { return handshake->answer.has_value(); });
  if (!handshake->answer) {
    // Refuses a late send; the mutex must then be free, because the device thread takes it in send
    // before it can be joined.
    handshake->gave_up = true;
    lock.unlock();
    // The destructor closes the control sender and joins: a stream the layer
    // opens after all is closed at once.
    return fail(CoreError::device("The audio device did not respond."));
  }
  auto answer = std::move(*handshake->answer);
  lock.unlock();
  if (auto* error = std::get_if<CoreError>(&answer)) return fail(std::move(*error));
  auto& opened = std::get<Handshake::Opened>(answer);
  capture.queue = std::move(opened.queue);
  capture.sample_rate = opened.sample_rate;
  capture.channels = opened.channels;
  return capture;
}

}  // namespace zavo::audio
