// bench_library: the library's first load and `library_list` with 10,000
// items, each beside a bare baseline.
//
// A library of 10,000 clips is written once into a temporary folder: a small
// media file and a thumbnail per item and the "library.json" that files them.
// Each figure is the median of 10 runs, of the elapsed time and (in
// parentheses) of the processor time of the running thread:
//   load     the first `Library::open` of a new Library on that folder (read
//            and parse the index, check every item's file, scan the kind
//            folders); baseline: nlohmann parsing the same file's bytes.
//   list     `library_list`'s work: sort the items under the lock, write
//            them as its JSON reply and that as text; baseline: copying the
//            items, `std::sort` on the same keys and a dump of the parsed index.
// Targets: load at most 300 ms, list at most 50 ms; against the baselines
// (processor time, each run beside its baseline run, the median of the
// ratios) load at most 1.3x, list at most 1.1x. The parts of each: the
// index read into its records, and the items as JSON values and as text.
#include <time.h>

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

#include "apps/desktop/work/commands/library_commands.hpp"
#include "bench/bench_common.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"

namespace fs = std::filesystem;
using zavo::Library;
using zavo::LibraryItem;

namespace {

// 10,000 items and 10 runs; 300 and 2 in a short run (set in main).
int kItems = 10'000;
int kRuns = 10;

// The thread's processor time (user and system) in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

// Medians of the elapsed time and of the processor time the runs took (the
// second hardly moves when other programs load the machine).
struct Timing {
  double wall = 0.0;
  double cpu = 0.0;
};
Timing median_ms(const std::function<void()>& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    run();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return {median_of(std::move(wall)), median_of(std::move(cpu))};
}

// The median of the ratios of `run`'s processor time to `baseline`'s, the
// two run in turn, so that both see the same load of the machine.
double median_ratio(const std::function<void()>& run, const std::function<void()>& baseline) {
  std::vector<double> ratios;
  for (int i = 0; i < kRuns; ++i) {
    const double start = thread_cpu_ms();
    run();
    const double middle = thread_cpu_ms();
    baseline();
    ratios.push_back((middle - start) / std::max(1e-3, thread_cpu_ms() - middle));
  }
  return median_of(std::move(ratios));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (zavo::bench::take_short(argc, argv)) {
    kItems = 300;
    kRuns = 2;
  }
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

  const auto load_once = [&] {
    Library library(root);
    auto lock = library.open();
    if (!lock || lock->items().size() != static_cast<std::size_t>(kItems)) std::abort();
  };
  const auto parse_once = [&] {
    auto json = nlohmann::json::parse(read_all(index));
    if (json["items"].size() != static_cast<std::size_t>(kItems)) std::abort();
  };
  const Timing load = median_ms(load_once);
  const Timing parse = median_ms(parse_once);
  const double load_ratio = median_ratio(load_once, parse_once);
  // The load's parts: reading the index into its records.
  const Timing records = median_ms([&] {
    auto file = zavo::parse_index_file(read_all(index));
    if (!file || file->items.size() != static_cast<std::size_t>(kItems)) std::abort();
  });

  Library library(root);
  if (!library.open()) return 1;
  std::size_t reply_bytes = 0;
  const auto list_once = [&] {
    auto json = zavo::commands::library_list_reply(library);
    if (!json || !*json) std::abort();
    reply_bytes = (*json)->dump().size();
  };
  const Timing list = median_ms(list_once);
  // The list's parts: the items as JSON values, and those as text.
  const Timing values = median_ms([&] {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const LibraryItem& item : items) array.push_back(*zavo::library_item_json(item));
    if (array.size() != items.size()) std::abort();
  });
  nlohmann::ordered_json reply_value = **zavo::commands::library_list_reply(library);
  const Timing text = median_ms([&] {
    if (reply_value.dump().empty()) std::abort();
  });
  const nlohmann::json parsed = nlohmann::json::parse(read_all(index))["items"];
  const auto sort_dump_once = [&] {
    std::vector<LibraryItem> copy = items;
    std::sort(copy.begin(), copy.end(), [](const LibraryItem& a, const LibraryItem& b) {
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return a.id > b.id;
    });
    if (parsed.dump().empty()) std::abort();
  };
  const Timing sort_dump = median_ms(sort_dump_once);
  const double list_ratio = median_ratio(list_once, sort_dump_once);

  std::printf("library of %d items, index %.1f MB, reply %.1f MB; medians of %d runs\n", kItems,
              static_cast<double>(fs::file_size(index)) / 1e6, static_cast<double>(reply_bytes) / 1e6, kRuns);
  std::printf("load  (first Library::open)      %8.1f ms (cpu %6.1f)   baseline nlohmann parse      %8.1f ms (cpu %6.1f)"
              "   target <= 300 ms\n",
              load.wall, load.cpu, parse.wall, parse.cpu);
  std::printf("list  (sort, JSON reply, text)   %8.1f ms (cpu %6.1f)   baseline std::sort + dump    %8.1f ms (cpu %6.1f)"
              "   target <= 50 ms\n",
              list.wall, list.cpu, sort_dump.wall, sort_dump.cpu);
  std::printf("ratios (cpu, median of runs in turn)  load %.2fx the bare parse (limit 1.3), list %.2fx the bare"
              " sort and dump (limit 1.1)\n",
              load_ratio, list_ratio);
  std::printf("parts (cpu)   load: index into records %.1f ms, the rest %.1f ms; list: items as values %.1f ms,"
              " reply as text %.1f ms\n",
              records.cpu, load.cpu - records.cpu, values.cpu, text.cpu);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
