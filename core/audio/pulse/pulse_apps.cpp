/*
 * Turns the sink inputs of a PulseAudio server into a list of programs playing sound, and captures
 * the sound of one process tree. Listing, probing and opening a capture each start with a
 * Connection of their own, and list_locked fills a Listing through callbacks on the loop thread. A
 * session query then opens short peak streams to learn which inputs are audible, while a capture
 * hands its connection to a PulseAppLoopback. That object is polled: read() delivers data and also
 * applies the listing that refresh() started, so new sink inputs need both calls.
 */
#include "core/audio/pulse/pulse_apps.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>

#include "core/audio/pulse/pulse_connection.hpp"

namespace zavo::audio {

std::optional<std::string> probe_system_app_loopback() { return pulse::probe_app_loopback(); }

void run_system_app_mix(ControlReceiver control, std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue) {
  AppMixFacilities facilities;
  // Gives the mixer the PulseAudio way to open one program; the mixing itself lives in
  // run_app_mix.
  facilities.open = pulse::open_app_loopback;
  run_app_mix(std::move(control), std::move(apps), std::move(queue), std::move(facilities));
}

namespace pulse {

namespace {

constexpr auto kServerWait = std::chrono::seconds(5);
// How long a peak stream listens from its first data, and how long the
// listing waits for streams to deliver any.
constexpr auto kPeakWindow = std::chrono::milliseconds(200);
constexpr auto kListenBound = std::chrono::seconds(4);

// The deadline is one point in time shared by connecting and listing, not a wait per step: if
// connecting takes 3 s, the listing has 2 s left.
Deadline server_deadline() { return std::chrono::steady_clock::now() + kServerWait; }

// Connection::open reports a passed deadline as an empty text, so that case gets its wording here.
std::string connect_error(const std::string& text) {
  return text.empty() ? std::string("the sound server did not respond") : text;
}

struct SinkRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  // Empty when the server names no monitor; sink inputs on such a sink get no stream.
  std::string monitor_source;
};

struct SinkInputRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t pid = 0;  // 0: absent or not a number
  std::string app_name;
  bool corked = false;
};

// Accepts only a text that is a decimal number from end to end: "1234" gives 1234, while "12a",
// "-5", an empty text or a number above 32 bits gives 0. Callers treat 0 as "no known process" and
// open no stream for it.
std::uint32_t process_id_of(const pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return 0;
  const std::string_view s(text);
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return pid;
}

// Result of the two list requests. The callbacks fill it on the loop thread, so it must stay at
// its address until both operations have ended or been cancelled.
struct Listing {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<SinkRecord> sinks;
  std::vector<SinkInputRecord> inputs;
  // The done flags let read() check for the end of a listing without waiting; list_locked waits on
  // the operations instead.
  bool sinks_done = false;
  bool inputs_done = false;
  bool failed = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  // The server calls this once per sink with eol 0, then once more with a positive eol at the end
  // or a negative one on error. An error counts as done too, so a poller never waits for a listing
  // that has already failed.
  if (eol < 0) l->failed = true;
  if (eol != 0) l->sinks_done = true;
  if (eol == 0 && info) {
    l->sinks.push_back(SinkRecord{info->index, info->monitor_source_name ? info->monitor_source_name : ""});
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol < 0) l->failed = true;
  if (eol != 0) l->inputs_done = true;
  if (eol == 0 && info) {
    SinkInputRecord r;
    r.index = info->index;
    r.sink = info->sink;
    r.pid = process_id_of(info->proplist);
    // The info and its strings are valid only during the callback, so the name is copied into the
    // record.
    const char* name = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME) : nullptr;
    if (name) r.app_name = name;
    r.corked = info->corked != 0;
    l->inputs.push_back(std::move(r));
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

// Lists sinks and sink inputs (lock held); the sink inputs ordered by their
// sink's place in the server's sink list, then in the server's order.
bool list_locked(Connection& c, Listing& l) {
  l.loop = c.loop();
  // run() either sees the operation finish or cancels it, so no callback can reach the caller's
  // Listing after a failed return.
  if (!c.run(pa_context_get_sink_info_list(c.context(), on_sink, &l))) return false;
  if (!c.run(pa_context_get_sink_input_info_list(c.context(), on_sink_input, &l))) return false;
  if (l.failed) return false;
  // Maps a sink's index to its position in the list. With sinks 7 and 3 listed in that order,
  // place is 7→0 and 3→1, so inputs on sinks 3, 7, 3 come out as the one on 7, then the two on 3
  // in their old order.
  std::map<std::uint32_t, std::size_t> place;
  for (std::size_t i = 0; i < l.sinks.size(); ++i) place.emplace(l.sinks[i].index, i);
  // Must run before the sort: place.at() throws for a sink that is not in the map, such as one
  // that appeared between the two requests.
  std::erase_if(l.inputs, [&](const SinkInputRecord& r) { return !place.contains(r.sink); });
  std::stable_sort(l.inputs.begin(), l.inputs.end(), [&](const auto& a, const auto& b) {
    return place.at(a.sink) < place.at(b.sink);
  });
  return true;
}

const SinkRecord* sink_of(const std::vector<SinkRecord>& sinks, std::uint32_t index) {
  for (const auto& s : sinks) {
    if (s.index == index) return &s;
  }
  return nullptr;
}

// A record stream on the monitor of one sink input; none when it cannot be
// connected.
pa_stream* monitor_stream(Connection& c, const SinkRecord& sink, std::uint32_t sink_input, const pa_sample_spec& spec,
                          std::uint32_t fragment_bytes, pa_stream_flags_t flags, const char* name) {
  // The caller holds the loop lock and owns the returned stream, which it ends with close_stream.
  // The connection is still being made on return, so the stream carries data only once its state
  // is ready.
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(c.context(), name, &spec, &map);
  if (!stream) return nullptr;
  // Has to come before the connect: it narrows the record stream from the sink's whole mix to this
  // one sink input.
  if (pa_stream_set_monitor_stream(stream, sink_input) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  pa_buffer_attr attr;
  // A value of -1 leaves the choice to the server. Only fragsize, the size of the pieces a record
  // stream receives, is set by the caller.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragment_bytes;
  if (pa_stream_connect_record(stream, sink.monitor_source.c_str(), &attr, flags) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

void close_stream(pa_stream* stream) {
  // The callbacks go first, so that disconnecting cannot call back into data its owner is about to
  // release. Needs the loop lock.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void signal_loop(pa_stream*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
void signal_loop_read(pa_stream*, std::size_t, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Does nothing but wake the waiter in read_peaks, which then looks at the clock itself.
void wake_loop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

pa_usec_t loop_time(std::chrono::steady_clock::time_point at) {
  // PulseAudio's timers run on the monotonic clock that steady_clock uses on Linux, so the time
  // since epoch carries over as it is. The lower limit of 1 keeps a negative count from turning
  // into a huge unsigned time.
  return static_cast<pa_usec_t>(
      std::max<long long>(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count(), 1));
}

// Reads the peaks of every stream (lock held); true for each stream that
// read a peak above 0. A stream listens for the peak window from its first
// data: a new monitor stream can take a good while to deliver anything (the
// server renders a player that asked for a long latency in blocks that
// long, and a busy machine adds its own delay). Streams that deliver nothing
// are given up with the rest at the listening bound.
std::vector<bool> read_peaks(Connection& c, const std::vector<pa_stream*>& streams) {
  using Clock = std::chrono::steady_clock;
  std::vector<bool> audible(streams.size(), false);
  if (streams.empty()) return audible;
  std::vector<std::optional<Clock::time_point>> first_data(streams.size());
  // The bound runs from here, not from a stream's first data. A stream first heard at 3.9 s would
  // listen until 4.1 s but is cut off at 4.0 s.
  const Clock::time_point bound = Clock::now() + kListenBound;
  pa_time_event* timer = pa_context_rttime_new(c.context(), loop_time(bound), wake_loop, c.loop());
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Each pass looks for the earliest moment at which some stream's window closes. With first
    // data at 1.0 s and 1.5 s, the timer is set for 1.2 s, unless new data wakes the loop before
    // that.
    Clock::time_point wake = bound;
    bool all = true;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // A stream already heard, never opened or failed has its answer and no longer holds up the
      // loop. One still connecting is good but not ready, so it is waited for.
      if (audible[i] || !streams[i] || !PA_STREAM_IS_GOOD(pa_stream_get_state(streams[i]))) continue;
      if (pa_stream_get_state(streams[i]) == PA_STREAM_READY) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A peek that returns 0 bytes means the buffer is empty and must not be followed by a
        // drop. A hole has null data but a length, and does need the drop to move past it.
        while (pa_stream_peek(streams[i], &data, &bytes) == 0 && bytes > 0) {
          if (!first_data[i]) first_data[i] = now;
          if (data) {
            const auto* peaks = static_cast<const float*>(data);
            for (std::size_t k = 0; k < bytes / sizeof(float); ++k) {
              if (peaks[k] > 0.0f) audible[i] = true;
            }
          }
          pa_stream_drop(streams[i]);
        }
      }
      if (audible[i]) continue;
      if (first_data[i]) {
        const Clock::time_point heard = *first_data[i] + kPeakWindow;
        if (heard <= now) continue;  // listened long enough: silent
        wake = std::min(wake, heard);
      }
      all = false;
    }
    // Checked after the reading, so data that arrived right at the bound still counts.
    if (all || now >= bound) break;
    if (timer) pa_context_rttime_restart(c.context(), timer, loop_time(wake));
    // Releases the lock while it sleeps, which lets the loop thread run the callbacks that signal
    // it.
    pa_threaded_mainloop_wait(c.loop());
  }
  if (timer) pa_threaded_mainloop_get_api(c.loop())->time_free(timer);
  return audible;
}

// One program's capture: a connection of its own and a stream per sink input.
class PulseAppLoopback final : public AppLoopback {
 public:
  PulseAppLoopback(std::unique_ptr<Connection> connection, std::uint32_t root)
      : c_(std::move(connection)), root_(root) {}

  ~PulseAppLoopback() override {
    // Streams and pending operations are ended under the lock while the connection still exists.
    // Only then is the listing freed, because a running operation would write into it, and the
    // connection goes last.
    c_->lock();
    for (auto& [index, stream] : streams_) close_stream(stream);
    streams_.clear();
    cancel_listing();
    c_->unlock();
    listing_.reset();
    c_.reset();
  }

  // Opens the streams of the sink inputs the open found.
  void start(const Listing& l, const ProcessTable& table) {
    c_->lock();
    add_streams(l, table);
    c_->unlock();
  }

  // Lock held: opens a stream for every sink input of the tree without one.
  void add_streams(const Listing& l, const ProcessTable& table) {
    for (const auto& input : l.inputs) {
      // An input is skipped for good once it is in seen_, even after its stream has ended.
      if (input.pid == 0 || streams_.contains(input.index) || seen_.contains(input.index)) continue;
      if (!in_process_tree(table, input.pid, root_)) continue;
      const SinkRecord* sink = sink_of(l.sinks, input.sink);
      // Leaves before the input is marked as seen, so a later refresh looks at it again.
      if (!sink || sink->monitor_source.empty()) continue;
      // Marked before the attempt: an input whose stream cannot be created is not tried again at
      // every refresh.
      seen_.insert(input.index);
      pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kMixRate, kMixChannels};
      // Ten milliseconds per fragment. For 48 kHz stereo floats that is 480 frames of 8 bytes, or
      // 3840 bytes.
      const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
      pa_stream* stream = monitor_stream(*c_, *sink, input.index, spec, fragment,
                                         static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY), "Zavo app capture");
      if (stream) streams_.emplace(input.index, stream);
    }
  }

  // Hands over what has arrived and returns without waiting. False means the connection itself is
  // lost; a capture with no streams still returns true. The sink runs with the loop lock held, so
  // a slow one holds up the loop thread.
  bool read(const PacketSink& sink) override {
    c_->lock();
    const auto context_state = pa_context_get_state(c_->context());
    if (!PA_CONTEXT_IS_GOOD(context_state)) {
      c_->unlock();
      return false;
    }
    // Applies a finished refresh here, on the reader's side. A failed listing is dropped without
    // touching the open streams, and the next refresh starts anew.
    if (listing_ && listing_->sinks_done && listing_->inputs_done) {
      if (!listing_->failed) add_streams(*listing_, listing_table_);
      cancel_listing();
      listing_.reset();
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
      pa_stream* stream = it->second;
      const auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The sink input ended: only its stream goes.
        close_stream(stream);
        it = streams_.erase(it);
        continue;
      }
      if (state == PA_STREAM_READY) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
          // The sink input's index tells the receiver which stream a packet belongs to. The data
          // is valid only until the drop below.
          sink(it->first, static_cast<const std::uint8_t*>(data), bytes);
          pa_stream_drop(stream);
        }
      }
      ++it;
    }
    c_->unlock();
    return true;
  }

  // Sends the two list requests and returns at once; the answers are picked up by a later read().
  // While a listing is still pending the call does nothing, so requests don't pile up on a slow
  // server.
  void refresh(const ProcessTable& table) override {
    c_->lock();
    if (!listing_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(c_->context()))) {
      listing_ = std::make_unique<Listing>();
      listing_->loop = c_->loop();
      // The process table is kept with the listing, as the answers are matched against it only
      // later.
      listing_table_ = table;
      sinks_op_ = pa_context_get_sink_info_list(c_->context(), on_sink, listing_.get());
      inputs_op_ = pa_context_get_sink_input_info_list(c_->context(), on_sink_input, listing_.get());
      // Marks the listing as finished and failed, so the next read() clears it, together with the
      // operation that may have started.
      if (!sinks_op_ || !inputs_op_) listing_->failed = listing_->sinks_done = listing_->inputs_done = true;
    }
    c_->unlock();
  }

 private:
  // Lock held. Must run before listing_ is reset: a cancelled operation no longer calls back, so
  // nothing writes into the freed Listing.
  void cancel_listing() {
    for (pa_operation** op : {&sinks_op_, &inputs_op_}) {
      if (*op) {
        if (pa_operation_get_state(*op) == PA_OPERATION_RUNNING) pa_operation_cancel(*op);
        pa_operation_unref(*op);
        *op = nullptr;
      }
    }
  }

  std::unique_ptr<Connection> c_;
  std::uint32_t root_;
  std::map<std::uint32_t, pa_stream*> streams_;  // by sink input
  std::set<std::uint32_t> seen_;                  // sink inputs once opened: not opened twice
  std::unique_ptr<Listing> listing_;              // the refresh's listing while it runs
  ProcessTable listing_table_;
  pa_operation* sinks_op_ = nullptr;
  pa_operation* inputs_op_ = nullptr;
};

}  // namespace

Result<std::vector<AudioSession>> list_audio_sessions() {
  auto connected = Connection::open(server_deadline());
  if (!connected) {
    return fail(CoreError::invalid(fmt::format("Could not list audio apps: {}", connect_error(connected.error()))));
  }
  Connection& c = **connected;
  c.lock();
  Listing l;
  if (!list_locked(c, l)) {
    const std::string why = c.timed_out() ? std::string("the sound server did not respond") : c.error_text();
    c.unlock();
    return fail(CoreError::invalid(fmt::format("Could not list audio apps: {}", why)));
  }

  // One peak-detect stream per playing sink input, all read at once.
  std::vector<pa_stream*> peaks(l.inputs.size(), nullptr);
  // One hundred mono values a second, each the peak of about 10 ms, so the 200 ms window covers
  // about 20 of them. The fragment of one float has each delivered on its own.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 100, 1};
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT);
  for (std::size_t i = 0; i < l.inputs.size(); ++i) {
    // The slot stays null, which read_peaks reports as not audible; the session itself is still
    // listed.
    if (l.inputs[i].corked || l.inputs[i].pid == 0) continue;
    const SinkRecord* sink = sink_of(l.sinks, l.inputs[i].sink);
    if (!sink || sink->monitor_source.empty()) continue;
    peaks[i] = monitor_stream(c, *sink, l.inputs[i].index, spec, sizeof(float), flags, "Zavo peak");
    if (peaks[i]) {
      pa_stream_set_state_callback(peaks[i], signal_loop, c.loop());
      pa_stream_set_read_callback(peaks[i], signal_loop_read, c.loop());
    }
  }
  c.drop_timer();  // the listening has a bound of its own
  const std::vector<bool> audible = read_peaks(c, peaks);
  for (pa_stream* s : peaks) {
    if (s) close_stream(s);
  }
  c.unlock();

  std::vector<AudioSession> out;
  out.reserve(l.inputs.size());
  for (std::size_t i = 0; i < l.inputs.size(); ++i) {
    // Inputs, peaks and audible share one index, so l.inputs must not be reordered after the
    // streams are opened.
    out.push_back(AudioSession{l.inputs[i].app_name, l.inputs[i].pid, audible[i]});
  }
  return out;
}

Result<std::vector<AudioApp>> query_audio_apps(const std::vector<std::string>& chosen) {
  std::optional<Result<std::vector<AudioApp>>> result;
  try {
    // The thread writes result and is joined before it is read, so no lock is needed.
    std::thread listing([&] {
      try {
        auto sessions = list_audio_sessions();
        if (!sessions) {
          result = fail(sessions.error());
          return;
        }
        result = build_audio_apps(*sessions, read_process_table(), static_cast<std::uint32_t>(::getpid()), chosen);
      } catch (...) {
        result.reset();
      }
    });
    listing.join();
  } catch (const std::exception&) {
    result.reset();
  }
  if (!result) return fail(CoreError::invalid("The audio query failed unexpectedly."));
  return std::move(*result);
}

std::expected<std::unique_ptr<AppLoopback>, std::string> open_app_loopback(std::uint32_t pid,
                                                                             const ProcessTable& table) {
  auto connected = Connection::open(server_deadline());
  if (!connected) return std::unexpected(connect_error(connected.error()));
  Connection& c = **connected;
  c.lock();
  Listing l;
  if (!list_locked(c, l)) {
    const std::string why = c.timed_out() ? std::string("the sound server did not respond") : c.error_text();
    c.unlock();
    return std::unexpected(why);
  }
  c.drop_timer();
  c.unlock();
  // Moving the pointer leaves the Connection where it is; from here on the loopback owns it.
  auto loopback = std::make_unique<PulseAppLoopback>(std::move(*connected), pid);
  loopback->start(l, table);
  return loopback;
}

std::optional<std::string> probe_app_loopback() {
  auto connected = Connection::open(server_deadline());
  // The connection is closed again on return; no sink or stream is asked for.
  if (!connected) return connect_error(connected.error());
  return std::nullopt;
}

}  // namespace pulse
}  // namespace zavo::audio
