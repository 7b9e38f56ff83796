// bench_import: what importing many small files into a large library costs,
// with each item's index write made at once (one after another, as the page
// used to send them) against the batched writes (several at once, as the
// page sends them now, each answered once the batch holding it is written).
//
// A library of 20,000 clips (a small media file per item) is written into a
// temporary folder; 200 copies of one short FFmpeg-made clip are imported
// into it as an import does (a copy into "imports", then `Library::add` with
// its probe and thumbnail). Figures per form: the time for all of them and
// the writes of "library.json" they made (target for the batched form: one
// or a few, about one a second).
// `--short`: 300 items, 10 files.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_common.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"

namespace fs = std::filesystem;
using zavo::Library;
using zavo::LibraryItem;

namespace {

constexpr int kAtOnce = 8;  // the page's imports under way at once

struct Figures {
  double seconds = 0;
  std::uint64_t writes = 0;
  int failed = 0;
};

// A library of `count` items at `root`, written once.
bool make_library(const fs::path& root, int count) {
  fs::create_directories(root / "clips");
  std::vector<LibraryItem> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    LibraryItem item;
    item.id = zavo::new_ulid();
    item.title = fmt::format("Clip {}", i);
    item.path = root / "clips" / (item.id + ".mp4");
    item.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, (i / 10) % 24,
                                  (i / 3) % 60, i % 60);
    item.duration_seconds = 30.0 + i % 90;
    item.size_bytes = 1'000'000 + static_cast<std::uint64_t>(i);
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    std::ofstream(item.path) << "video";
    items.push_back(std::move(item));
  }
  return static_cast<bool>(Library::save(root, items));
}

Figures import_all(const fs::path& root, const std::vector<fs::path>& sources, Library::IndexWrite write) {
  Library library(root);
  zavo::LibraryTools tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.ffprobe = "/usr/bin/ffprobe";
  library.set_tools(tools);
  if (!library.open()) return {.failed = static_cast<int>(sources.size())};
  const std::uint64_t before = library.index_writes();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  const auto import_next = [&] {
    for (std::size_t at = next++; at < sources.size(); at = next++) {
      const std::string id = zavo::new_ulid();
      const fs::path destination = root / "imports" / (id + ".mp4");
      std::error_code ec;
      fs::create_directories(destination.parent_path(), ec);
      fs::copy_file(sources[at], destination, ec);
      if (ec || !library.add(zavo::ItemKind::Import, id, destination, fmt::format("Import {}", at), root, write))
        ++failed;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  if (write == Library::IndexWrite::Now) {
    import_next();
  } else {
    std::vector<std::thread> workers;
    for (int i = 0; i < kAtOnce; ++i) workers.emplace_back(import_next);
    for (auto& w : workers) w.join();
  }
  Figures figures;
  figures.seconds = zavo::bench::seconds_since(start);
  figures.writes = library.index_writes() - before;
  figures.failed = failed.load();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = zavo::bench::take_short(argc, argv);
  const int items = short_run ? 300 : 20'000;
  const int files = short_run ? 10 : 200;
  const fs::path work = fs::temp_directory_path() / fmt::format("zavo-bench-import-{}", zavo::new_ulid());
  fs::create_directories(work / "sources");
  const fs::path clip = work / "sources" / "clip.mp4";
  if (!zavo::bench::sh(fmt::format("ffmpeg -hide_banner -loglevel error -nostats -y -f lavfi -i "
                                   "testsrc2=size=320x180:rate=30:duration=1 -c:v libx264 -preset ultrafast "
                                   "-pix_fmt yuv420p '{}'",
                                   clip.string()))) {
    std::fprintf(stderr, "FFmpeg could not make the clip\n");
    return 1;
  }
  std::vector<fs::path> sources;
  for (int i = 0; i < files; ++i) {
    sources.push_back(work / "sources" / fmt::format("video {}.mp4", i));
    fs::copy_file(clip, sources.back());
  }

  std::printf("%d files imported into a library of %d items\n", files, items);
  int status = 0;
  for (const auto& [write, name] : {std::pair{Library::IndexWrite::Now, "each written at once, one at a time"},
                                    std::pair{Library::IndexWrite::Batched, "batched, 8 at once"}}) {
    const fs::path root = work / (write == Library::IndexWrite::Now ? "now" : "batched");
    if (!make_library(root, items)) {
      std::fprintf(stderr, "could not write the index\n");
      return 1;
    }
    const Figures f = import_all(root, sources, write);
    std::printf("%-38s %8.2f s   %6llu index write(s)\n", name, f.seconds, static_cast<unsigned long long>(f.writes));
    if (f.failed > 0) {
      std::fprintf(stderr, "%d imports failed\n", f.failed);
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
