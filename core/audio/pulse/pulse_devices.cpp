/*
 * Opens capture streams on PulseAudio inputs and on the monitors of outputs, and lists the device
 * names. A call connects afresh, picks the device from the server's lists, and connects a record
 * stream in the device's own rate and channels, or in those of an earlier open. From then on the
 * loop thread's callbacks push samples and errors into the SampleQueue, while the caller holds a
 * PulseStream that owns the connection, the callback state and the stream. Setup runs under the
 * loop lock and within one deadline, which is dropped once the stream is ready.
 */
#include "core/audio/pulse/pulse_devices.hpp"

#include "core/audio/pulse/pulse_connection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace zavo::audio {

std::shared_ptr<DeviceLayer> system_device_layer() {
  // Built at the first call and shared by all later ones; the language makes this initialisation
  // happen once even when threads race.
  static const std::shared_ptr<DeviceLayer> layer = pulse::make_pulse_device_layer();
  return layer;
}

namespace pulse {

namespace {

// Applies to listing names only; opening a stream uses the caller's deadline.
constexpr auto kListWait = std::chrono::seconds(5);
constexpr const char* kTimedOut = "The audio device did not respond.";

struct DeviceRecord {
  std::string name;                        // the server's name
  // Stays unset when the server gives none, and such a device is left out of the name lists.
  std::optional<std::string> description;  // the name the user sees
  std::string monitor_source;              // sinks: their monitor source
  bool is_monitor = false;                 // sources: the monitor of a sink
  // The device's own format, from which the stream's is derived.
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Target of one list request. It lives on the requester's stack, which works because
// Connection::run returns only after the operation has ended or been cancelled.
struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<DeviceRecord> records;
  bool failed = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  // A negative eol is an error, 0 carries one entry and a positive value ends the list. A name
  // that does not exist also arrives as an error.
  if (eol < 0) q->failed = true;
  if (eol == 0 && info) {
    DeviceRecord r;
    // The info belongs to the library and ends with the callback, so each string is copied; null
    // names become empty ones.
    r.name = info->name ? info->name : "";
    if (info->description) r.description = info->description;
    r.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
    r.spec = info->sample_spec;
    r.map = info->channel_map;
    q->records.push_back(std::move(r));
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol == 0 && info) {
    DeviceRecord r;
    r.name = info->name ? info->name : "";
    if (info->description) r.description = info->description;
    // A real input has no sink behind it and carries the invalid index here.
    r.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    r.spec = info->sample_spec;
    r.map = info->channel_map;
    q->records.push_back(std::move(r));
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string default_sink;
  std::string default_source;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerQuery*>(userdata);
  // Without info the names stay empty, and the callers treat an empty default as no default
  // device.
  if (info) {
    q->default_sink = info->default_sink_name ? info->default_sink_name : "";
    q->default_source = info->default_source_name ? info->default_source_name : "";
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

// Lock held. Nullopt means the request failed or the deadline passed; a server without sinks gives
// an empty list instead.
std::optional<std::vector<DeviceRecord>> list_sinks(Connection& c) {
  ListQuery q{c.loop()};
  if (!c.run(pa_context_get_sink_info_list(c.context(), on_sink, &q)) || q.failed) return std::nullopt;
  return std::move(q.records);
}

std::optional<std::vector<DeviceRecord>> list_sources(Connection& c) {
  ListQuery q{c.loop()};
  if (!c.run(pa_context_get_source_info_list(c.context(), on_source, &q)) || q.failed) return std::nullopt;
  return std::move(q.records);
}

std::optional<DeviceRecord> source_by_name(Connection& c, const std::string& name) {
  ListQuery q{c.loop()};
  // Used to read the format of a source already chosen by name. A source that vanished in the
  // meantime gives nullopt.
  if (!c.run(pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source, &q)) || q.failed ||
      q.records.empty()) {
    return std::nullopt;
  }
  return std::move(q.records.front());
}

std::vector<DeviceEntry> entries_of(const std::vector<DeviceRecord>& records) {
  std::vector<DeviceEntry> out;
  out.reserve(records.size());
  // Keeps the order and the length, so an index found in the entries also picks the right record.
  for (const auto& r : records) out.push_back(DeviceEntry{r.description, r.name});
  return out;
}

std::vector<DeviceRecord> input_records(std::vector<DeviceRecord> sources) {
  // The server lists a sink's monitor among its sources; dropping them leaves the real inputs.
  std::erase_if(sources, [](const DeviceRecord& r) { return r.is_monitor; });
  return sources;
}

// The sample format the stream asks for and the callback that converts it.
// Encodings without a callback of ours are delivered as floats by the
// server, which converts only the encoding: rate and channels stay the
// device's own.
std::pair<pa_sample_format_t, SampleFormat> stream_format(pa_sample_format_t device) {
  // The first value is what the stream asks the server for, the second picks the matching
  // callback. Both must name the same encoding, or the bytes would be misread.
  switch (device) {
    case PA_SAMPLE_U8: return {PA_SAMPLE_U8, SampleFormat::U8};
    case PA_SAMPLE_S16NE: return {PA_SAMPLE_S16NE, SampleFormat::I16};
    case PA_SAMPLE_S32NE: return {PA_SAMPLE_S32NE, SampleFormat::I32};
    case PA_SAMPLE_FLOAT32NE: return {PA_SAMPLE_FLOAT32NE, SampleFormat::F32};
    // A packed 24-bit device, for example, ends here: the server sends floats, at the device's own
    // rate.
    default: return {PA_SAMPLE_FLOAT32NE, SampleFormat::F32};
  }
}

// What the loop thread's callbacks of one stream work on.
struct StreamState {
  pa_threaded_mainloop* loop = nullptr;
  // Shared with whoever reads the samples, so the queue can outlive the stream.
  std::shared_ptr<SampleQueue> queue;
  RawSamplesCallback callback = nullptr;
  // Written with the loop lock held, which the loop thread also holds during its callbacks; a
  // plain bool is therefore enough.
  bool running = false;  // ready once; errors after this are stream errors
  bool closing = false;
  // Atomic because server_lost() reads it without taking the loop lock.
  std::atomic<bool> server_lost{false};  // the connection to the server failed while running
};

// What a reopened stream delivers: the rate and channels of the first open,
// into its queue.
struct KeptFormat {
  std::shared_ptr<SampleQueue> queue;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The errors that mean the device or its stream no longer exists. They are reported as
// DeviceNotAvailable, others as BackendSpecific.
bool is_device_gone(int error) {
  return error == PA_ERR_KILLED || error == PA_ERR_NOENTITY || error == PA_ERR_NODATA;
}

void on_stream_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  // Takes everything that has arrived, since one call may cover several fragments. Zero bytes
  // means the buffer is empty, and then no drop may follow.
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    if (data) state->callback(*state->queue, data, bytes);  // a hole (no data) is left to the writer's silence
    pa_stream_drop(stream);
  }
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  const auto s = pa_stream_get_state(stream);
  // Before running is set, a failure is reported by open_locked through its return value, so only
  // the waiter is woken. Afterwards nobody waits, and the error goes into the queue instead.
  if (state->running && !state->closing && (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED)) {
    const int error = pa_context_errno(pa_stream_get_context(stream));
    StreamError e;
    // A terminated stream counts as a lost device whatever the error code says.
    e.kind = (s == PA_STREAM_TERMINATED || is_device_gone(error)) ? StreamError::Kind::DeviceNotAvailable
                                                                  : StreamError::Kind::BackendSpecific;
    e.description = pa_strerror(error);
    on_stream_error(*state->queue, e);
  }
  pa_threaded_mainloop_signal(state->loop, 0);
}

// Keeps a running capture alive. It is built only around a stream that was ready, and owns the one
// reference to it.
class PulseStream final : public DeviceStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::unique_ptr<StreamState> state, pa_stream* stream)
      : connection_(std::move(connection)), state_(std::move(state)), stream_(stream) {}
  bool server_lost() const override { return state_->server_lost.load(); }
  // Takes the lock so that no callback is running, then detaches them all before the stream is
  // disconnected. The connection is closed in the body, which stops the loop thread while state_
  // still exists.
  ~PulseStream() override {
    connection_->lock();
    state_->closing = true;
    connection_->on_lost = nullptr;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    connection_->unlock();
    connection_.reset();
  }

 private:
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<StreamState> state_;
  pa_stream* stream_;
};

// Has no members of its own; connections and streams belong to the single calls and to the
// PulseStream they return.
class PulseDeviceLayer final : public DeviceLayer {
 public:
  Result<OpenedStream> open_device_stream(const TrackSource& source, Deadline deadline) override {
    return open(source, deadline, std::nullopt);
  }

  Result<std::unique_ptr<DeviceStream>> reopen_device_stream(const TrackSource& source,
                                                             const std::shared_ptr<SampleQueue>& queue,
                                                             std::uint32_t rate, std::uint16_t channels,
                                                             Deadline deadline) override {
    // The caller already has the queue, the rate and the channels, so only the stream is passed
    // on.
    auto opened = TRY(open(source, deadline, KeptFormat{queue, rate, channels}));
    return std::move(opened.stream);
  }

  Result<std::vector<std::string>> output_device_names() override {
    return names([](Connection& c) { return list_sinks(c); });
  }

  Result<std::vector<std::string>> input_device_names() override {
    // The return type is spelled out because the two returns, nullopt and a vector, have different
    // types.
    return names([](Connection& c) -> std::optional<std::vector<DeviceRecord>> {
      auto sources = list_sources(c);
      if (!sources) return std::nullopt;
      return input_records(std::move(*sources));
    });
  }

 private:
  // Connects, lets open_locked do the work under the lock, then wires up loss reporting and packs
  // the result. On an error return the connection closes by itself.
  Result<OpenedStream> open(const TrackSource& source, Deadline deadline, const std::optional<KeptFormat>& kept) {
    const bool output = std::holds_alternative<TrackSource::OutputLoopback>(source.value);
    const auto* loopback = std::get_if<TrackSource::OutputLoopback>(&source.value);
    const auto* input = std::get_if<TrackSource::InputDevice>(&source.value);
    if (!loopback && !input) return fail(CoreError::invalid("Not a sound device source."));
    // With no device named, the server's default is used, and the error text changes to match.
    const std::optional<std::string>& wanted = output ? loopback->device : input->device;
    auto not_found = [&] {
      return fail(CoreError::device(wanted ? device_not_found_text(source, *wanted) : no_default_device_text(source)));
    };

    auto connected = Connection::open(deadline);
    if (!connected) {
      // An empty text stands for the passed deadline. Any other connection failure is reported
      // like a missing device.
      if (connected.error().empty()) return fail(CoreError::device(kTimedOut));
      return not_found();
    }
    std::unique_ptr<Connection> c = std::move(*connected);
    c->lock();
    auto result = open_locked(*c, source, output, wanted, kept);
    if (!result) {
      // Read before unlocking. A timeout makes whichever step was waiting fail, so it replaces
      // that step's own message.
      const bool timed_out = c->timed_out();
      c->unlock();
      if (timed_out) return fail(CoreError::device(kTimedOut));
      return fail(result.error());
    }
    // The capture goes on long after the deadline, so its timer must not fire later.
    c->drop_timer();
    StreamState* state = result->state.get();
    // Set under the lock, as the loop thread reads it. The raw pointer stays valid when the
    // unique_ptr is moved below, because the state itself does not move, and PulseStream clears
    // the handler before the state is freed.
    c->on_lost = [state](const std::string& text) {
      if (state->closing) return;
      state->server_lost.store(true);
      on_stream_error(*state->queue, StreamError{StreamError::Kind::BackendSpecific, text});
    };
    c->unlock();

    OpenedStream out;
    out.sample_rate = result->rate;
    out.channels = result->channels;
    out.queue = state->queue;
    out.stream = std::make_unique<PulseStream>(std::move(c), std::move(result->state), result->stream);
    return out;
  }

  // What open_locked hands back. The stream is a bare reference that the receiver must pass to a
  // PulseStream.
  struct Opened {
    std::unique_ptr<StreamState> state;
    pa_stream* stream;
    std::uint32_t rate;
    std::uint16_t channels;
  };

  template <class List>
  Result<std::vector<std::string>> names(List list) {
    // Shared by both name lists; `list` runs under the lock and gives nullopt on failure.
    auto connected = Connection::open(std::chrono::steady_clock::now() + kListWait);
    if (!connected) {
      const std::string why = connected.error().empty() ? "the sound server did not respond" : connected.error();
      return fail(CoreError::device(fmt::format("Could not list the sound devices: {}", why)));
    }
    Connection& c = **connected;
    c.lock();
    auto records = list(c);
    // The error text is read before unlocking, while the context still holds the failed request's
    // code.
    const std::string error = records ? std::string() : c.error_text();
    c.unlock();
    if (!records) return fail(CoreError::device(fmt::format("Could not list the sound devices: {}", error)));
    std::vector<std::string> out;
    for (const auto& r : *records) {
      // Devices without a description have no name to show and are skipped, so the result can be
      // shorter than the server's list.
      if (r.description) out.push_back(*r.description);
    }
    return out;
  }

  // Lock held throughout. With `kept`, the stream asks the server for that
  // rate and channel count, as floats, and fills that queue.
  Result<Opened> open_locked(Connection& c, const TrackSource& source, bool output,
                             const std::optional<std::string>& wanted, const std::optional<KeptFormat>& kept) {
    auto not_found = [&] {
      return fail(CoreError::device(wanted ? device_not_found_text(source, *wanted) : no_default_device_text(source)));
    };

    // The device: its record source (a sink's monitor for a loopback).
    std::string record_source;
    if (output) {
      auto sinks = list_sinks(c);
      if (!sinks) return not_found();
      const DeviceRecord* chosen = nullptr;
      if (wanted) {
        // find_device gives a position in the entries, which is the same position in the sinks.
        if (auto i = find_device(entries_of(*sinks), *wanted)) chosen = &(*sinks)[*i];
      } else {
        ServerQuery q{c.loop()};
        if (!c.run(pa_context_get_server_info(c.context(), on_server, &q))) return not_found();
        for (const auto& s : *sinks) {
          // An empty default must not match a sink whose name came as null and was stored as
          // empty.
          if (!q.default_sink.empty() && s.name == q.default_sink) chosen = &s;
        }
      }
      // A loopback records the sink's monitor, so a sink without one counts as not found.
      if (!chosen || chosen->monitor_source.empty()) return not_found();
      record_source = chosen->monitor_source;
    } else {
      auto sources = list_sources(c);
      if (!sources) return not_found();
      const DeviceRecord* chosen = nullptr;
      if (wanted) {
        const auto inputs = input_records(*sources);
        // The name is copied, as the filtered list ends with this block.
        if (auto i = find_device(entries_of(inputs), *wanted)) record_source = inputs[*i].name;
      } else {
        ServerQuery q{c.loop()};
        if (!c.run(pa_context_get_server_info(c.context(), on_server, &q))) return not_found();
        for (const auto& s : *sources) {
          // The default source may be the monitor of a sink. That is not an input device, so it is
          // passed over and the result is "no default device".
          if (!q.default_source.empty() && s.name == q.default_source && !s.is_monitor) chosen = &s;
        }
        if (chosen) record_source = chosen->name;
      }
      if (record_source.empty()) return not_found();
    }

    // Its format, as the server gives it.
    auto record = source_by_name(c, record_source);
    // Checked before use because the rate sizes the queue and the fragments below.
    if (!record || !pa_sample_spec_valid(&record->spec)) {
      const std::string why = record ? std::string("the sound server gave an invalid sample format") : c.error_text();
      return fail(CoreError::device(output ? fmt::format("Could not read the output format: {}", why)
                                           : fmt::format("Could not read the input format: {}", why)));
    }
    auto [wire, format] = stream_format(record->spec.format);
    pa_sample_spec spec = record->spec;
    spec.format = wire;
    // With a null map PulseAudio picks its default layout for the channel count.
    const pa_channel_map* map = pa_channel_map_valid(&record->map) ? &record->map : nullptr;
    if (kept) {
      // The track's FFmpeg input keeps the format of the first open.
      spec = pa_sample_spec{PA_SAMPLE_FLOAT32NE, kept->rate, static_cast<std::uint8_t>(kept->channels)};
      format = SampleFormat::F32;
      // A map must have as many channels as the format, or the stream cannot be created. If the
      // first open was stereo and the new device has 6 channels, its map is dropped and the server
      // mixes down to 2.
      if (map && map->channels != spec.channels) map = nullptr;
    }
    const std::uint16_t channels = std::max<std::uint16_t>(spec.channels, 1);

    // The queue: two seconds of the device's audio.
    auto state = std::make_unique<StreamState>();
    state->loop = c.loop();
    // Two seconds at 48 kHz stereo are 48000 * 2 * 2 = 192000 samples. A reopened stream keeps
    // filling the old queue, so its reader notices no change.
    state->queue = kept ? kept->queue
                        : SampleQueue::create(channels, static_cast<std::uint64_t>(spec.rate) * channels * 2);
    // Looked up before the stream exists, so an early return here has nothing to release.
    state->callback = TRY(data_callback_for(format));

    // The stream, with small fragments so the writer sees audio every few
    // milliseconds rather than in bursts of the server's default of seconds.
    pa_stream* stream = pa_stream_new(c.context(), "Zavo capture", &spec, map);
    if (!stream) return fail(CoreError::device(fmt::format("Could not open the audio stream: {}", c.error_text())));
    // Set before the connect so that no state change is missed. The callbacks get the address of
    // the heap object, which stays the same when the state is handed on.
    pa_stream_set_state_callback(stream, on_stream_state, state.get());
    pa_stream_set_read_callback(stream, on_stream_read, state.get());
    pa_buffer_attr attr;
    // A value of -1 means the server's default; tlength, prebuf and minreq matter to playback
    // only.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Ten milliseconds of the wire format: for 44.1 kHz stereo 16-bit that is 441 frames of 4
    // bytes, or 1764 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    // ADJUST_LATENCY asks the server to run the source itself at a latency that fits the
    // fragments. DONT_MOVE ties the stream to the chosen device, so it is not shifted to another
    // one when that device goes.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
    // Used on the error paths. The callbacks are removed first because they point at the state,
    // which is freed on return.
    auto drop_stream = [&] {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    };
    if (pa_stream_connect_record(stream, record_source.c_str(), &attr, flags) < 0) {
      // Taken before drop_stream, as further calls on the context can replace its last error.
      const std::string why = c.error_text();
      drop_stream();
      return fail(CoreError::device(fmt::format("Could not open the audio stream: {}", why)));
    }

    // Started once the server reports the stream ready.
    c.wait([&] {
      const auto s = pa_stream_get_state(stream);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      const std::string why = c.timed_out() ? std::string("no answer") : c.error_text();
      drop_stream();
      return fail(CoreError::device(fmt::format("Could not start the audio stream: {}", why)));
    }
    // Still under the lock, so no state change can slip in between the check above and this switch
    // to reporting through the queue.
    state->running = true;
    return Opened{std::move(state), stream, spec.rate, channels};
  }
};

}  // namespace

std::shared_ptr<DeviceLayer> make_pulse_device_layer() { return std::make_shared<PulseDeviceLayer>(); }

}  // namespace pulse
}  // namespace zavo::audio
