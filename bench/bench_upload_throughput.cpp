// Upload throughput: our presigned PUT of a 1 GiB file to the loopback S3
// double (hashing the body, not keeping it) against `curl -T` of the same
// file to the same double, in the same run. Three rounds, alternating; the
// figures are the medians. The file is read once before, so both find it
// in the page cache. Target: ours ≥ 0.9 × curl.
//
//   bench_upload_throughput [work folder]   (default: $TMPDIR or /tmp)
//
// The file is sparse (ftruncate) with some data written at a few places, so
// the disk is not filled; it is deleted at the end.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/base/time.hpp"
#include "core/upload/s3_uploader.hpp"
#include "core/upload/sigv4.hpp"
#include "tests/support/download_double.hpp"

using namespace zavo;
using namespace zavo::upload;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFullSize = 1ull << 30;
constexpr std::uint64_t kShortSize = 32ull << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const std::uint64_t size = bench::sized(kFullSize, kShortSize);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = argc > 1 && *argv[1] ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  fs::create_directories(folder);
  const fs::path file = folder / "zavo-bench-upload-1g.mp4";
  if (!bench::make_sparse_file(file, size, 7)) {
    fmt::print(stderr, "cannot make {}\n", file.string());
    return 1;
  }

  // One read first, so that neither side pays for filling the page cache.
  bench::sh(fmt::format("cat '{}' > /dev/null", file.string()));

  test::DownloadDouble server;
  const auto signed_at = std::chrono::floor<std::chrono::seconds>(real_clock().now_system());
  server.s3({"bench", "AKID", "bench/secret", "auto", signed_at + std::chrono::seconds(30), true});
  const Url endpoint = validate_server_url(server.url("")).value();
  S3Uploader uploader({"t", "T", endpoint, true, "bench", "auto", "AKID", server.url("/public"), ""}, "bench/secret");
  const S3Credentials credentials("AKID", "bench/secret");
  const std::string curl_url =
      presign("PUT", {endpoint, true, "bench", "auto", "curl.mp4"}, credentials, signed_at, std::chrono::seconds(3600))
          .serialize();

  const double mib = static_cast<double>(size) / (1 << 20);
  std::vector<double> ours, curl;
  int failures = 0;
  for (int round = 1; round <= 3; ++round) {
    LibraryItem item;
    item.id = "ours";
    item.path = file;
    auto start = std::chrono::steady_clock::now();
    auto outcome = uploader.upload(item, {}, [](std::uint64_t, std::uint64_t) {});
    const double ours_s = bench::seconds_since(start);
    const auto ours_digest = server.digest("ours.mp4");
    if (!outcome || !ours_digest || ours_digest->size != size) {
      fmt::print("round {}: our upload failed: {}\n", round, outcome ? "wrong size" : outcome.error().fmt());
      ++failures;
      continue;
    }

    start = std::chrono::steady_clock::now();
    const bool curl_ok = bench::sh(fmt::format("curl -sSf -o /dev/null -T '{}' '{}'", file.string(), curl_url));
    const double curl_s = bench::seconds_since(start);
    const auto curl_digest = server.digest("curl.mp4");
    if (!curl_ok || !curl_digest || curl_digest->size != size) {
      fmt::print("round {}: curl failed\n", round);
      ++failures;
      continue;
    }
    if (curl_digest->sha256 != ours_digest->sha256) fmt::print("round {}: the two bodies differ!\n", round);
    ours.push_back(mib / ours_s);
    curl.push_back(mib / curl_s);
    fmt::print("round {}: ours {:.3f} s = {:.0f} MiB/s, curl -T {:.3f} s = {:.0f} MiB/s, ratio {:.3f}\n", round, ours_s,
               ours.back(), curl_s, curl.back(), ours.back() / curl.back());
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  if (ours.empty()) return 1;
  const double o = median(ours), c = median(curl);
  fmt::print("upload of {:.0f} MiB to the S3 double (hashing): ours {:.0f} MiB/s, curl -T {:.0f} MiB/s, ratio {:.3f} "
             "(target >= 0.9)\n",
             mib, o, c, o / c);
  return failures == 0 ? 0 : 1;
}
