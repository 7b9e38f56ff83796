// Helpers shared by the benchmark programs: a buffer of segments made once
// with FFmpeg, a clock, and a pipeline state that reads that buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/pipeline/pipeline_shared.hpp"

namespace zavo::bench {

// The short form of a benchmark: `--short`, anywhere among the arguments,
// asks for a run of a few seconds on small sizes. The tests run every
// benchmark so, so that one that no longer works shows; a short run's
// figures mean nothing and fail nothing. `take_short` takes the flag out of
// the arguments (call it first in `main`); `is_short` tells afterwards.
bool take_short(int& argc, char** argv);
bool is_short();
// `full`, or `short_size` in a short run.
template <typename T>
T sized(T full, T short_size) {
  return is_short() ? short_size : full;
}

// `seconds` one-second 1920×1080 60 fps segments (libx264 at about 12 Mbit/s,
// a 48 kHz tone) with their "segments.csv" in `folder`; kept between runs. In
// a short run the picture is 320×180 at 30 fps.
bool make_segments(const std::filesystem::path& folder, int seconds);

// A pipeline state over `folder` whose list is read and whose timeline stands
// at the newest segment's end, so that a save does not wait.
std::shared_ptr<PipelineShared> listed_buffer(const std::filesystem::path& folder, std::uint32_t buffer_seconds);

// Puts the timeline back at the newest segment's end (the buffer is complete).
void rewind(PipelineShared& shared);
double seconds_since(std::chrono::steady_clock::time_point start);
// The middle value (of an even count, the upper of the two); 0 for none.
double median(std::vector<double> values);
// Runs a command line through the shell; false when it failed.
bool sh(const std::string& command);
// The duration ffprobe reads from a file; negative when it cannot.
double probe_duration(const std::filesystem::path& file);
// A sparse file of `size` bytes (at least 4 MiB) holding 4 MiB of random bytes
// (from `seed`) at its start, a third, a half and its end; false when it
// cannot be written.
bool make_sparse_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed);

}  // namespace zavo::bench
