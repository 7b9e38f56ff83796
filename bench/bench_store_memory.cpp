// Store memory: the resident memory of this process while the in-memory
// store holds a 120 s buffer of about 12 Mbit/s, against the bytes it holds.
// The store is fed as a capture feeds it: a real FFmpeg segment muxer uploads
// every segment with a chunked POST and appends the list over its own
// connection, while the list watcher trims the buffer by age. FFmpeg sends
// 240 s of 1080p60 segments (the 120 s buffer made once, played twice) at
// 20 times real time, so the buffer fills, then turns over once.
// Target: at most 1.1 × the held bytes + 32 MB.
//
//   bench_store_memory [work folder] [speed]   (default: /tmp/zavo-bench, 20)
//
// A lower speed (1 is real time) lets the list watcher trim as often as in a
// capture; it takes 240 s / speed.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_common.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/pipeline/segment_store.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

std::uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string_view(key).size())) * 1024;
  }
  return 0;
}

std::uint64_t resident_bytes() { return status_bytes("VmRSS:"); }

struct Sample {
  double held = 0.0;
  double resident = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench");
  const int seconds = bench::sized(120, 10);
  const fs::path folder = work / fmt::format("segments-{}", seconds);
  const double speed = argc > 2 ? std::stod(argv[2]) : 20.0;
  if (!bench::make_segments(folder, seconds)) return 1;
  {
    std::ofstream list(work / "store-input.txt");
    for (int i = 0; i < seconds; ++i) list << fmt::format("file '{}'\n", (folder / fmt::format("seg_{:08}.ts", i)).string());
  }

  auto started = MemStore::start();
  if (!started) {
    std::fprintf(stderr, "store: %s\n", started.error().fmt().c_str());
    return 1;
  }
  std::shared_ptr<MemStore> store = *started;
  auto shared = std::make_shared<PipelineShared>();
  shared->store = store;
  shared->buffer_seconds->store(static_cast<std::uint32_t>(seconds));
  const std::uint64_t before = resident_bytes();

  std::atomic<bool> done{false};
  std::vector<Sample> samples;
  std::thread watcher([&] {
    while (!done.load()) {
      poll_segments(shared);
      samples.push_back({static_cast<double>(store->held_bytes()), static_cast<double>(resident_bytes())});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const bool ran = bench::sh(fmt::format(
      "ffmpeg -hide_banner -loglevel error -nostats -readrate {} -stream_loop 1 -f concat -safe 0 -i '{}' -map 0 "
      "-c copy -f segment -segment_time 1 -segment_format mpegts -reset_timestamps 0 -segment_list '{}' "
      "-segment_list_type csv '{}'",
      speed, (work / "store-input.txt").string(), store->url("segments.csv"), store->url("seg_%08d.ts")));
  done.store(true);
  watcher.join();
  poll_segments(shared);
  if (!ran) {
    std::fprintf(stderr, "the FFmpeg upload failed\n");
    return 1;
  }

  const double held = static_cast<double>(store->held_bytes());
  const double after = static_cast<double>(resident_bytes());
  double worst = 0.0;  // the largest resident / (1.1 × held + 32 MB) while the buffer turned over
  for (const Sample& s : samples) worst = std::max(worst, s.resident / (1.1 * s.held + 32e6));
  std::printf("store memory: %llu bytes received, held %.1f MB in %zu segments, resident %.1f MB "
              "(%.1f MB before the store was fed, peak %.1f MB), %.2f x held\n",
              static_cast<unsigned long long>(store->received()), held / 1e6, store->segment_count(), after / 1e6,
              static_cast<double>(before) / 1e6, static_cast<double>(status_bytes("VmHWM:")) / 1e6,
              held > 0 ? after / held : 0.0);
  std::printf("limit %.1f MB (1.1 x held + 32 MB): %s; worst sample while turning over: %.2f of its limit\n",
              (1.1 * held + 32e6) / 1e6, after <= 1.1 * held + 32e6 ? "within" : "over", worst);
  return 0;
}
