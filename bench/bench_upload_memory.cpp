// Upload memory: the resident memory of this process (VmRSS) every 0.5 s
// while our presigned PUT sends a 2 GiB file to the loopback S3 double, which
// hashes the body and keeps none of it. Prints the series, the start, the
// peak and peak − start. Target: flat, peak within 16 MiB of the start.
//
//   bench_upload_memory [work folder] [cap MiB/s]   (default: $TMPDIR or /tmp, 512; 0 = no cap)
//
// The file is sparse (ftruncate) with some data written at a few places, so
// the disk is not filled; it is deleted at the end. The upload's speed is
// capped (512 MiB/s unless told) by a pause in the progress callback, so that
// the series has a few figures even on a fast machine.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/base/time.hpp"
#include "core/upload/s3_uploader.hpp"
#include "tests/support/download_double.hpp"

using namespace zavo;
using namespace zavo::upload;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFullSize = 2ull << 30;
constexpr std::uint64_t kShortSize = 32ull << 20;

// VmRSS in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const std::uint64_t size = bench::sized(kFullSize, kShortSize);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = argc > 1 && *argv[1] ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  fs::create_directories(folder);
  const double cap = (argc > 2 ? std::strtod(argv[2], nullptr) : 512.0) * (1 << 20);
  const fs::path file = folder / "zavo-bench-upload-2g.mp4";
  if (!bench::make_sparse_file(file, size, 11)) {
    fmt::print(stderr, "cannot make {}\n", file.string());
    return 1;
  }

  test::DownloadDouble server;
  const auto signed_at = std::chrono::floor<std::chrono::seconds>(real_clock().now_system());
  server.s3({"bench", "AKID", "bench/secret", "auto", signed_at + std::chrono::seconds(30), true});
  S3Uploader uploader(
      {"t", "T", validate_server_url(server.url("")).value(), true, "bench", "auto", "AKID", server.url("/public"), ""},
      "bench/secret");
  LibraryItem item;
  item.id = "memory";
  item.path = file;

  std::atomic<bool> done{false};
  std::mutex samples_mutex;
  std::vector<long> samples;
  const long start_kib = resident_kib();
  samples.push_back(start_kib);
  std::thread sampler([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
      next += std::chrono::milliseconds(500);
      while (!done.load() && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(samples_mutex);
      samples.push_back(resident_kib());
    }
  });
  const auto began = std::chrono::steady_clock::now();
  auto outcome = uploader.upload(item, {}, [&](std::uint64_t sent, std::uint64_t) {
    if (cap <= 0) return;
    const auto due = began + std::chrono::duration<double>(static_cast<double>(sent) / cap);
    std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
  });
  const double took = bench::seconds_since(began);
  done.store(true);
  sampler.join();
  std::error_code ignored;
  fs::remove(file, ignored);

  const auto digest = server.digest("memory.mp4");
  if (!outcome || !digest || digest->size != size) {
    fmt::print("the upload failed: {}\n", outcome ? "wrong size" : outcome.error().fmt());
    return 1;
  }
  fmt::print("VmRSS every 0.5 s (MiB):");
  for (long kib : samples) fmt::print(" {:.1f}", kib / 1024.0);
  const long peak = *std::max_element(samples.begin(), samples.end());
  const double mib = static_cast<double>(size) / (1 << 20);
  fmt::print("\nuploaded {:.0f} MiB in {:.2f} s ({:.0f} MiB/s)\n", mib, took, mib / took);
  fmt::print("start {:.1f} MiB, peak {:.1f} MiB, peak - start {:.1f} MiB (target <= 16 MiB)\n", start_kib / 1024.0,
             peak / 1024.0, (peak - start_kib) / 1024.0);
  return 0;
}
