// bench_library_page: the real program's Library view with a large library,
// against an empty one: how long the view takes to show, and the resident
// memory of the page's web process.
//
// For each size it writes a library of that many clips into a fresh program
// home (a "library.Json" that lists them, each clip's file and thumbnail a
// hard link of one small video and one 480×270 JPEG made by FFmpeg, so every
// card has a thumbnail image of its own to load and decode), starts the built
// `zavo` on an X display of its own (Xvfb, 1920×1080) with its page open to
// WebKitWebDriver, waits for the Capture view, and then:
//   list      the page's `library_list` round trip (median of 3), the
//             program's share of what follows;
//   shown     from the click on "Library" to the header's count and the
//             first card with its thumbnail decoded, timed in the page;
//   keys      40 ArrowDown presses from the first card (the focus reaching
//             rows not drawn at first), per press;
//   web MiB   the web process's resident size (VmRSS of every WebKitWebProcess
//             below the program) before the click, its peak while the view
//             comes and settles (5 s), and its peak while the grid is then
//             scrolled through to its end in 40 steps.
// Then it ends the program with SIGTERM. The last lines compare each size
// with the empty library. Targets: shown within 1.5 s; the web process within
// 300 MB of the empty library's. It asserts no figure; it fails (exit 1) only
// when the program or the page could not be run or measured.
//
//   bench_library_page [items …] [--short]
//
// items: the library sizes (default 0 20000 50000; 0 is always measured, as
// the base); --short: sizes 0 and 2000 with a shorter settling time, a run of
// a few seconds that shows the benchmark still works. Needs Xvfb,
// WebKitWebDriver and FFmpeg on PATH.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/webdriver.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::vector<int> sizes;
  bool brief = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      o.brief = true;
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      o.sizes.push_back(std::atoi(arg.c_str()));
    } else {
      return std::nullopt;
    }
  }
  if (o.sizes.empty()) o.sizes = o.brief ? std::vector<int>{2000} : std::vector<int>{20'000, 50'000};
  std::erase(o.sizes, 0);
  o.sizes.insert(o.sizes.begin(), 0);
  return o;
}

// SIGTERM, then SIGKILL after 30 s.
void terminate(ChildProcess& child) {
  if (auto ended = child.try_wait(); ended && *ended) return;
  ::kill(child.pid(), SIGTERM);
  if (auto done = child.wait_for(30s); !done || !*done) child.kill();
}

struct Terminated {
  ChildProcess& child;
  ~Terminated() { terminate(child); }
};

// Xvfb on the first free display (it names the number itself).
std::optional<std::pair<ChildProcess, std::string>> start_display() {
  auto xvfb = ChildProcess::spawn({"Xvfb", {"-displayfd", "1", "-noreset", "-s", "0", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}},
                                  {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Null});
  if (!xvfb) {
    fmt::print(stderr, "Xvfb could not start: {}\n", xvfb.error().fmt());
    return std::nullopt;
  }
  ChildPipe out = xvfb->take_stdout();
  std::string text;
  std::array<char, 64> buffer{};
  while (text.find('\n') == std::string::npos) {
    auto n = out.read_some(buffer);
    if (!n || *n == 0) break;
    text.append(buffer.data(), *n);
  }
  if (text.find('\n') == std::string::npos || text.find_first_not_of("0123456789\n") != std::string::npos) {
    fmt::print(stderr, "Xvfb named no display\n");
    return std::nullopt;
  }
  text.pop_back();
  return std::pair{std::move(*xvfb), ":" + text};
}

// The resident kB of every WebKitWebProcess below `root` (at any depth).
long web_resident_kb(pid_t root) {
  struct Proc {
    pid_t pid;
    pid_t parent;
    std::string name;
  };
  std::vector<Proc> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    all.push_back({std::atoi(name.c_str()), std::atoi(text.c_str() + close + 4), text.substr(open + 1, close - open - 1)});
  }
  std::vector<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const Proc& p : all)
      if (std::ranges::find(below, p.parent) != below.end() && std::ranges::find(below, p.pid) == below.end()) {
        below.push_back(p.pid);
        grew = true;
      }
  }
  long total = 0;
  for (const Proc& p : all) {
    if (!p.name.starts_with("WebKitWebProces") || std::ranges::find(below, p.pid) == below.end()) continue;
    std::ifstream status(fmt::format("/proc/{}/status", p.pid));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// The peak of the web processes' resident size over `span`, sampled every 100 ms.
long peak_kb(pid_t program, std::chrono::milliseconds span) {
  long peak = web_resident_kb(program);
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, web_resident_kb(program));
  }
  return peak;
}

// A library of `count` clips in `root`, every one with a thumbnail; false when it cannot be written.
bool write_library(const fs::path& root, const fs::path& media, int count) {
  std::error_code ec;
  fs::create_directories(root / "clips", ec);
  fs::create_directories(root / "thumbs", ec);
  std::vector<LibraryItem> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    LibraryItem item;
    item.id = new_ulid();
    item.kind = i % 9 == 4 ? ItemKind::Recording : i % 13 == 6 ? ItemKind::Import : ItemKind::Clip;
    item.title = fmt::format("Round {}", i + 1);
    item.path = root / "clips" / (item.id + ".mp4");
    item.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}+01:00", 12 - i % 12, 28 - i % 28, 23 - (i / 28) % 24,
                                  59 - (i / 7) % 60, 59 - i % 60);
    item.duration_seconds = 30.0 + i % 90;
    item.size_bytes = 40'000'000 + static_cast<std::uint64_t>(i) * 1000;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    fs::create_hard_link(media / "clip.mp4", item.path, ec);
    if (!ec) fs::create_hard_link(media / "thumb.jpg", *item.thumbnail, ec);
    if (ec) {
      fmt::print(stderr, "could not link a clip's files: {}\n", ec.message());
      return false;
    }
    items.push_back(std::move(item));
  }
  if (auto saved = Library::save(root, items); !saved) {
    fmt::print(stderr, "could not write the index: {}\n", saved.error().fmt());
    return false;
  }
  return true;
}

bool make_media(const fs::path& media) {
  std::error_code ec;
  fs::create_directories(media, ec);
  auto run = [](std::vector<std::string> args) {
    auto child = ChildProcess::spawn({"ffmpeg", std::move(args)}, {.in = ChildStream::Null, .out = ChildStream::Null, .err = ChildStream::Null});
    if (!child) return false;
    auto status = child->wait_for(120s);
    return status && *status && (*status)->success();
  };
  return run({"-hide_banner", "-y", "-f", "lavfi", "-i", "testsrc2=size=480x270:rate=1:duration=1", "-frames:v", "1", "-q:v", "5",
              (media / "thumb.jpg").string()}) &&
         run({"-hide_banner", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", (media / "clip.mp4").string()});
}

struct Figures {
  int items = 0;
  double list_ms = -1;
  double shown_ms = -1;
  double key_ms = -1;
  bool keys_reached = false;
  long web_before = 0;
  long web_shown = 0;
  long web_scrolled = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Polls `done` every 100 ms for up to `limit`.
template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The click on "Library" to the count and the first card with its picture decoded, in ms.
constexpr std::string_view kShowScript = R"js(
  const done = arguments[arguments.length - 1];
  const want = arguments[0];
  const empty = arguments[1];
  const nav = document.querySelector('button[title="Library (Ctrl+2)"]');
  if (!nav) return done(-2);
  const started = performance.now();
  nav.click();
  const check = () => {
    const head = document.querySelector('.library-view .view-header p');
    const img = document.querySelector('.item-card .item-thumb img');
    const ready = head && head.textContent.startsWith(want) &&
      (empty ? !!document.querySelector('.library-view .empty-state') : !!img && img.complete && img.naturalWidth > 0);
    if (ready) return done(performance.now() - started);
    if (performance.now() - started > 80000) return done(-1);
    setTimeout(check, 5);
  };
  check();)js";

// 40 ArrowDown presses from the first card: per press in ms, and whether the focus got where it should.
constexpr std::string_view kKeysScript = R"js(
  const done = arguments[arguments.length - 1];
  const steps = 40;
  const first = document.querySelector('.item-card[aria-posinset="1"] .item-open');
  const grid = document.querySelector('.item-grid');
  if (!first || !grid) return done({ms: -1, reached: false});
  const columns = Math.round(grid.clientWidth / first.getBoundingClientRect().width);
  first.focus();
  const started = performance.now();
  let n = 0;
  const press = () => {
    if (n === steps) {
      const at = document.activeElement?.closest('[role=listitem]')?.getAttribute('aria-posinset');
      const count = document.querySelectorAll('.item-card').length;
      return done({ms: (performance.now() - started) / steps, reached: Number(at) === Math.min(1 + steps * columns, Number(arguments[0])), drawn: count});
    }
    n++;
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true, cancelable: true}));
    setTimeout(press, 0);
  };
  press();)js";

// The main area scrolled to its end in 40 steps, each once the cards in view are drawn.
constexpr std::string_view kScrollScript = R"js(
  const done = arguments[arguments.length - 1];
  const main = document.querySelector('.main-content');
  if (!main) return done(false);
  let step = 0;
  const next = () => {
    if (step > 40) return done(true);
    main.scrollTop = (main.scrollHeight - main.clientHeight) * step / 40;
    step++;
    setTimeout(next, 60);
  };
  next();)js";

std::optional<Figures> measure(const Options& o, const fs::path& media, const std::string& display, int count) {
  Figures f;
  f.items = count;
  test::ProgramHome home;
  Settings settings = Settings::defaults();
  settings.library_dir = home.library();
  if (auto saved = save_settings(home.config(), settings); !saved) {
    fmt::print(stderr, "settings: {}\n", saved.error().fmt());
    return std::nullopt;
  }
  if (!write_library(home.library(), media, count)) return std::nullopt;

  auto port = test::WebDriverSession::free_local_port();
  if (!port) {
    fmt::print(stderr, "{}\n", port.error());
    return std::nullopt;
  }
  auto env = home.env();
  env.emplace_back("DISPLAY", display);
  env.emplace_back("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", *port));
  auto program = ChildProcess::spawn({ZAVO_BINARY, {"--automation"}, {}, env},
                                     {.in = ChildStream::Null, .out = ChildStream::Null, .err = ChildStream::Null});
  if (!program) {
    fmt::print(stderr, "zavo could not start: {}\n", program.error().fmt());
    return std::nullopt;
  }
  Terminated ends{*program};
  const pid_t pid = program->pid();
  auto page = test::WebDriverSession::attach(*port, 120s);
  if (!page) {
    fmt::print(stderr, "no WebDriver session with the program: {}\n{}\n", page.error(), home.log());
    return std::nullopt;
  }
  auto& session = **page;
  const auto js = [&](std::string_view script, Json args = Json::array()) {
    auto got = session.execute(script, std::move(args));
    return got ? *got : Json();
  };
  if (!wait_for([&] { return js("return !![...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start capture');") == true; }, 120s)) {
    fmt::print(stderr, "the Capture view did not come: {}\n{}\n", session.body_text(), home.log());
    return std::nullopt;
  }
  // the program's list, timed in the page; the first one also lets the page's own first list end
  std::vector<double> lists;
  for (int i = 0; i < 3; ++i) {
    auto got = session.execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const started = performance.now();
      window.__ZAVO_IPC__.invoke('library_list', {}).then((l) => done({ms: performance.now() - started, n: l.length}), () => done(null));)js");
    if (!got || !got->is_object() || (*got)["n"] != count) {
      fmt::print(stderr, "library_list did not answer {} items: {}\n", count, got ? got->dump() : got.error());
      return std::nullopt;
    }
    lists.push_back((*got)["ms"].get<double>());
  }
  f.list_ms = median(lists);
  std::this_thread::sleep_for(o.brief ? 500ms : 2s);
  f.web_before = web_resident_kb(pid);

  const std::string want = count == 1 ? "1 item" : fmt::format("{} items", count);
  std::optional<Json> shown;
  std::jthread sampler([&] { f.web_shown = peak_kb(pid, o.brief ? 3s : 8s); });
  auto got = session.execute_async(kShowScript, Json::array({want, count == 0}));
  sampler.join();
  if (!got || !got->is_number() || got->get<double>() < 0) {
    fmt::print(stderr, "the Library did not show {}: {}\n{}\n", want, got ? got->dump() : got.error(), session.body_text());
    return std::nullopt;
  }
  f.shown_ms = got->get<double>();
  if (count > 0) {
    auto keys = session.execute_async(kKeysScript, Json::array({count}));
    if (!keys || !keys->is_object()) {
      fmt::print(stderr, "the keys could not be pressed: {}\n", keys ? keys->dump() : keys.error());
      return std::nullopt;
    }
    f.key_ms = (*keys)["ms"].get<double>();
    f.keys_reached = (*keys)["reached"] == true;
    long peak = 0;
    std::jthread scroll_sampler([&] { peak = peak_kb(pid, o.brief ? 4s : 6s); });
    auto scrolled = session.execute_async(kScrollScript);
    scroll_sampler.join();
    if (!scrolled || *scrolled != true) {
      fmt::print(stderr, "the grid could not be scrolled: {}\n", scrolled ? scrolled->dump() : scrolled.error());
      return std::nullopt;
    }
    f.web_scrolled = peak;
  }
  page->reset();
  terminate(*program);
  return f;
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: bench_library_page [items …] [--short]\n");
    return 2;
  }
  if (!test::WebDriverSession::available()) {
    fmt::print(stderr, "bench_library_page: needs WebKitWebDriver\n");
    return 1;
  }
  auto display = start_display();
  if (!display) return 1;
  Terminated xvfb_ends{display->first};

  const fs::path media = fs::temp_directory_path() / fmt::format("zavo-bench-library-page-{}", ::getpid());
  if (!make_media(media)) {
    fmt::print(stderr, "FFmpeg could not make the clip and the thumbnail\n");
    return 1;
  }

  fmt::print("the built zavo on Xvfb {} (1920×1080); every item has a 480×270 thumbnail of its own\n", display->second);
  fmt::print("{:>7} {:>9} {:>9} {:>9} {:>11} {:>11} {:>13}\n", "items", "list ms", "shown ms", "key ms", "web before", "web shown",
             "web scrolled");
  std::vector<Figures> all;
  bool failed = false;
  for (int count : options->sizes) {
    auto f = measure(*options, media, display->second, count);
    if (!f) {
      failed = true;
      break;
    }
    fmt::print("{:>7} {:>9.0f} {:>9.0f} {:>9} {:>10.1f}M {:>10.1f}M {:>12}\n", f->items, f->list_ms, f->shown_ms,
               f->items > 0 ? fmt::format("{:.1f}{}", f->key_ms, f->keys_reached ? "" : "!") : "-", mib(f->web_before),
               mib(f->web_shown), f->items > 0 ? fmt::format("{:.1f}M", mib(f->web_scrolled)) : "-");
    std::fflush(stdout);
    all.push_back(*f);
  }
  std::error_code ec;
  fs::remove_all(media, ec);
  if (failed || all.empty()) return 1;

  const Figures& empty = all.front();
  const long base = empty.web_shown;
  for (const Figures& f : all) {
    if (f.items == 0) continue;
    fmt::print("{} items: shown in {:.2f} s (target 1.5 s; the program's list {:.2f} s of it); web process {:.1f} MiB while "
               "shown ({:+.1f} MiB against the empty library's {:.1f} MiB; target within 300 MB), {:.1f} MiB ({:+.1f}) once "
               "scrolled through{}\n",
               f.items, f.shown_ms / 1000, f.list_ms / 1000, mib(f.web_shown), mib(f.web_shown - base), mib(base),
               mib(f.web_scrolled), mib(f.web_scrolled - base), f.keys_reached ? "" : "; the keys did not reach the card they should");
  }
  return 0;
}
