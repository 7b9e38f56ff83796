// Programs playing sound on PulseAudio (PipeWire's PulseAudio service serves
// it too). The audio sessions are the sink inputs of every sink, in the
// server's order: the process id is "application.process.id", the display
// name "application.name". A sink input is audible when a short peak-detect
// stream on it reads a peak above 0 within 200 ms of the stream's first data
// (all sink inputs at once; a stream that delivers nothing within 4 s counts
// as silent); a corked one is silent without a stream.
//
// A program capture records every sink input of a process and of its
// descendants, each through a monitor stream of its own on its sink's
// monitor, as 48 kHz stereo floats (the server converts). Each refresh adds
// the sink inputs of the tree that appeared since; a sink input that ends
// drops its stream only. Every call connects afresh; waits on the server end
// after 5 s.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/app_mix.hpp"
#include "core/audio/app_sessions.hpp"
#include "core/base/error.hpp"

namespace zavo::audio::pulse {

// The sink inputs as sessions; "Could not list audio apps: {}" when the
// server cannot be reached or does not answer.
Result<std::vector<AudioSession>> list_audio_sessions();

// The programs playing sound, with the chosen ones added (see
// build_audio_apps). Runs the listing on a thread of its own; a listing
// thread that ends abnormally gives "The audio query failed unexpectedly.".
Result<std::vector<AudioApp>> query_audio_apps(const std::vector<std::string>& chosen);

// Opens the capture of `pid` and its descendants (a process without sink
// inputs opens with no stream); the server's error text otherwise.
std::expected<std::unique_ptr<AppLoopback>, std::string> open_app_loopback(std::uint32_t pid,
                                                                             const ProcessTable& table);

// None when the server answers a connection; its error text otherwise.
std::optional<std::string> probe_app_loopback();

}  // namespace zavo::audio::pulse
