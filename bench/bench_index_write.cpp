// bench_index_write: what one change of a library of 50,000 items costs in
// writing its index, and how many writes a batch of changes makes.
//
// A library of 50,000 clips (a small media file and a thumbnail per item) is
// written once into a temporary folder and loaded. Figures, medians of 10
// runs:
//   change    one title changed and written at once (`Lock::save`: the index
//             made as text and written with write_atomic, then its ".bak"
//             copy); baseline: a bare write_atomic of the same bytes.
//   batch     200 thumbnails stored one after another, each left to the batch
//             writer (`Lock::save_soon`, as the thumbnail command does): the
//             writes of "library.json" until all are on disk (target: one),
//             and the time from the first change to that write (the batch
//             interval, 1 s, and the write).
// `--short`: 500 items, 2 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_common.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"

namespace fs = std::filesystem;
using zavo::Library;
using zavo::LibraryItem;

namespace {

int kItems = 50'000;
int kRuns = 10;
constexpr int kBatch = 200;

double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return (times[(kRuns - 1) / 2] + times[kRuns / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (zavo::bench::take_short(argc, argv)) {
    kItems = 500;
    kRuns = 2;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("zavo-bench-index-write-{}", zavo::new_ulid());
  fs::create_directories(root / "clips");
  fs::create_directories(root / "thumbs");
  std::vector<LibraryItem> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    LibraryItem item;
    item.id = zavo::new_ulid();
    item.title = fmt::format("Clip {}", i);
    item.path = root / "clips" / (item.id + ".mp4");
    item.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, (i / 10) % 24,
                                  (i / 3) % 60, i % 60);
    item.duration_seconds = 30.0 + i % 90;
    item.size_bytes = 1'000'000 + i;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    // The last kBatch items wait for their thumbnails.
    if (i < kItems - kBatch) item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    if (i % 7 == 0) item.uploads.push_back({"srv", fmt::format("https://clips.example/{}", i), item.created_at, "r"});
    std::ofstream(item.path) << "video";
    if (item.thumbnail) std::ofstream(*item.thumbnail) << "jpeg";
    items.push_back(std::move(item));
  }
  if (auto saved = Library::save(root, items); !saved) {
    std::fprintf(stderr, "could not write the index: %s\n", saved.error().fmt().c_str());
    return 1;
  }
  const fs::path index = root / "library.json";

  Library library(root);
  if (!library.open()) return 1;
  int n = 0;
  const double change = median_ms([&] {
    auto lock = library.open();
    if (!lock) std::abort();
    lock->items()[static_cast<std::size_t>(n++ % kItems)].title = fmt::format("Renamed {}", n);
    if (!lock->save()) std::abort();
  });
  const std::string bytes = *zavo::serialize_index_file(library.open()->items());
  const double bare = median_ms([&] {
    if (!zavo::write_atomic(index, bytes)) std::abort();
  });

  const std::uint64_t before = library.index_writes();
  const auto batch_start = std::chrono::steady_clock::now();
  for (int i = kItems - kBatch; i < kItems; ++i) {
    auto lock = library.open();
    if (!lock) std::abort();
    LibraryItem& item = lock->items()[static_cast<std::size_t>(i)];
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    lock->save_soon();
  }
  while (library.index_writes() == before) {
    if (std::chrono::steady_clock::now() - batch_start > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the batch was not written within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double batch_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - batch_start).count();
  // Anything more the batch writer would still write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::uint64_t batch_writes = library.index_writes() - before;

  std::printf("library of %d items, index %.1f MB; medians of %d runs\n", kItems,
              static_cast<double>(fs::file_size(index)) / 1e6, kRuns);
  std::printf("change  (text, write and .bak)   %8.1f ms   baseline bare write_atomic   %8.1f ms   (%.2fx)\n", change,
              bare, change / bare);
  std::printf("batch   %d thumbnails             %8llu write(s), on disk %.0f ms after the first (target: one write)\n",
              kBatch, static_cast<unsigned long long>(batch_writes), batch_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
