// bench_library: the library's first load and `library_list` with 10,000
// items, each beside a bare baseline.
//
// A library of 10,000 clips is written once into a temporary folder: a small
// media file and a thumbnail per item and the "library.json" that files them.
// Each figure is the median of 10 runs:
//   load     the first `Library::open` of a new Library on that folder (read
//            and parse the index, check every item's file, scan the kind
//            folders); baseline: nlohmann parsing the same file's bytes.
//   list     `library_list`'s work: copy the items under the lock, sort them,
//            write the JSON reply and its text; baseline: copying the items,
//            `std::sort` on the same keys and a dump of the parsed index.
// Targets: load at most 300 ms, list at most 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/library_commands.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"

namespace fs = std::filesystem;
using zavo::Library;
using zavo::LibraryItem;

namespace {

constexpr int kItems = 10'000;
constexpr int kRuns = 10;

double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("zavo-bench-library-{}", zavo::new_ulid());
  fs::create_directories(root / "clips");
  fs::create_directories(root / "thumbs");
  std::vector<LibraryItem> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    LibraryItem item;
    item.id = zavo::new_ulid();
    item.title = fmt::format("Clip {}", i);
    item.path = root / "clips" / (item.id + ".mp4");
    // Every tenth pair shares its time, so the id decides their order.
    item.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}+01:00", 1 + i % 12, 1 + i % 28, (i / 10) % 24,
                                  (i / 3) % 60, i % 10 == 0 ? 0 : i % 60);
    item.duration_seconds = 30.0 + i % 90;
    item.size_bytes = 1'000'000 + i;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    if (i % 7 == 0) item.uploads.push_back({"srv", fmt::format("https://clips.example/{}", i), item.created_at, "r"});
    std::ofstream(item.path) << "video";
    std::ofstream(*item.thumbnail) << "jpeg";
    items.push_back(std::move(item));
  }
  if (auto saved = Library::save(root, items); !saved) {
    std::fprintf(stderr, "could not write the index: %s\n", saved.error().fmt().c_str());
    return 1;
  }
  const fs::path index = root / "library.json";

  const double load = median_ms([&] {
    Library library(root);
    auto lock = library.open();
    if (!lock || lock->items().size() != kItems) std::abort();
  });
  const double parse = median_ms([&] {
    auto json = nlohmann::json::parse(read_all(index));
    if (json["items"].size() != kItems) std::abort();
  });

  Library library(root);
  if (!library.open()) return 1;
  std::size_t reply_bytes = 0;
  const double list = median_ms([&] {
    auto listed = zavo::commands::library_list_items(library);
    if (!listed) std::abort();
    auto json = zavo::commands::library_list_json(*listed);
    if (!json) std::abort();
    reply_bytes = json->dump().size();
  });
  const nlohmann::json parsed = nlohmann::json::parse(read_all(index))["items"];
  const double sort_dump = median_ms([&] {
    std::vector<LibraryItem> copy = items;
    std::sort(copy.begin(), copy.end(), [](const LibraryItem& a, const LibraryItem& b) {
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return a.id > b.id;
    });
    if (parsed.dump().empty()) std::abort();
  });

  std::printf("library of %d items, index %.1f MB, reply %.1f MB; medians of %d runs\n", kItems,
              static_cast<double>(fs::file_size(index)) / 1e6, static_cast<double>(reply_bytes) / 1e6, kRuns);
  std::printf("load  (first Library::open)      %8.1f ms   baseline nlohmann parse      %8.1f ms   target <= 300 ms\n",
              load, parse);
  std::printf("list  (copy, sort, JSON reply)   %8.1f ms   baseline std::sort + dump    %8.1f ms   target <= 50 ms\n",
              list, sort_dump);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
