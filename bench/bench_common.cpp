/*
 * Prepares and measures input for the benchmark programs: it makes test media with FFmpeg or
 * random bytes, and builds a pipeline state that reads the segments from disk. One flag, set by
 * `take_short`, decides the sizes, so it has to be called before anything that asks `is_short`. A
 * failure comes back as false or a negative number, for the caller to check.
 */
#include "bench/bench_common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"

namespace zavo::bench {
namespace fs = std::filesystem;

namespace {
bool short_run = false;
}

// Moves the kept arguments down in place: {prog, --short, 20} becomes {prog, 20} with `argc` 2.
// The null after the last one restores what C promises of `argv`.
bool take_short(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--short")
      short_run = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return short_run;
}

bool is_short() { return short_run; }

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Four values give index 2, the third
// smallest.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An existing "segments.csv" alone decides on reuse, whatever `seconds` asks for; another length
// or picture size needs its own folder.
bool make_segments(const fs::path& folder, int seconds) {
  if (fs::exists(folder / "segments.csv")) return true;
  fs::create_directories(folder);
  const int rate = is_short() ? 30 : 60;
  std::fprintf(stderr, "making %d s of %s segments in %s ...\n", seconds, is_short() ? "180p30" : "1080p60",
               folder.c_str());
  // Segments can be cut only at key frames, so one is forced each second and the group length
  // equals the frame rate. Timestamps run on across segments.
  return sh(fmt::format(
      "cd '{}' && ffmpeg -hide_banner -loglevel error -nostats -y -f lavfi -i testsrc2=size={}:rate={} "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t {} -c:v libx264 -preset veryfast -b:v {} -maxrate {} "
      "-bufsize {} -g {} -keyint_min {} -force_key_frames 'expr:gte(t,n_forced*1)' -pix_fmt yuv420p -c:a aac "
      "-f segment -segment_time 1 -segment_format mpegts -reset_timestamps 0 -segment_list segments.csv "
      "-segment_list_type csv seg_%08d.ts",
      folder.string(), is_short() ? "320x180" : "1920x1080", rate, seconds, is_short() ? "500k" : "12M",
      is_short() ? "500k" : "12M", is_short() ? "1M" : "24M", rate, rate));
}

std::shared_ptr<PipelineShared> listed_buffer(const fs::path& folder, std::uint32_t buffer_seconds) {
  auto shared = std::make_shared<PipelineShared>();
  shared->folder = folder;
  shared->ffmpeg = "ffmpeg";
  shared->buffer_seconds->store(buffer_seconds);
  // The list must be read before `rewind`, which takes the newest end from it.
  poll_segments(shared);
  rewind(*shared);
  return shared;
}

void rewind(PipelineShared& shared) {
  double end = 0.0;
  {
    std::lock_guard lock(shared.list_mutex);
    if (!shared.list.segments.empty()) end = shared.list.segments.back().end;
  }
  std::lock_guard lock(shared.origin_mutex);
  // Sets the origin so that now falls on the newest end: with an end of 120 s it lies 120 s back.
  // An empty list puts it at now.
  shared.media_origin = PipelineClock::now() - std::chrono::nanoseconds(static_cast<std::int64_t>(end * 1e9));
}

double probe_duration(const fs::path& file) {
  ChildCommand c{.program = "ffprobe",
                 .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}};
  auto out = command_output(c, std::chrono::seconds(60));
  if (!out) return -1.0;
  try {
    // `stod` throws when the output does not start with a number, which counts as unreadable.
    return std::stod(out->stdout_bytes);
  } catch (...) {
    return -1.0;
  }
}

bool make_sparse_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Growing the empty file leaves a hole, so only the blocks written below take up disk space.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  std::mt19937_64 random(seed);
  std::vector<char> block(4 << 20);
  for (auto& c : block) c = static_cast<char>(random());
  // Below 4 MiB the last offset would wrap around, hence the minimum size.
  for (std::uint64_t at : {std::uint64_t{0}, size / 3, size / 2, size - block.size()})
    ok = ok && ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size());
  ::close(fd);
  return ok;
}

}  // namespace zavo::bench
