// Quitting the real `zavo` program while the page's work runs: SIGTERM three
// seconds into a long export through the page's command ends the program
// within five seconds, with no partial export file and no ".tmp" left; a
// second start made while it quits waits, and writes nothing of the library
// before the first one is gone, then runs as the program itself.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::WebDriverSession;
using Clock = std::chrono::steady_clock;

// The running `zavo` whose runtime folder is `runtime` (the driver starts it,
// so its number is looked up); none while there is none.
std::optional<pid_t> program_in(const fs::path& runtime) {
  return test::program_with(ZAVO_BINARY, "XDG_RUNTIME_DIR=" + runtime.string());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

struct Stamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
std::optional<Stamp> stamp(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

struct QuitDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    home.write_capture_settings(3, 30);
  }
};

TEST_F(QuitDesktop, ASigtermDuringALongExportEndsTheProgramWithinFiveSecondsAndLeavesNoPartialFile) {
  // A source that takes libx264's two passes far longer than the test waits.
  const fs::path source = home.dir / "source.mp4";
  auto made = command_output({"ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=1920x1080:rate=30:duration=30", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-pix_fmt", "yuv420p", source.string()}},
                             300s);
  ASSERT_TRUE(made) << made.error().fmt();

  ASSERT_NO_FATAL_FAILURE(program.start_on_capture_view());
  std::optional<pid_t> pid;
  ASSERT_TRUE(test::wait_until([&] { return (pid = program_in(home.runtime())).has_value(); }));

  const json imported = program.invoke("library_import", {{"path", source.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string id = imported["ok"]["id"];
  const fs::path index = home.library() / "library.json";
  const std::optional<Stamp> filed = stamp(index);
  ASSERT_TRUE(filed);

  // The export starts; its answer is not waited for.
  const fs::path out = home.dir / "out";
  fs::create_directories(out);
  auto sent = program.page().execute(
      "window.__ZAVO_IPC__.invoke('library_export', arguments[0]).then((v) => { window.exported = v; }, "
      "(e) => { window.exported = e; }); return true;",
      json::array({json{{"id", id}, {"targetBytes", 400'000'000}, {"dest", (out / "big.mp4").string()}}}));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(test::wait_until([&] { return !names_in(out).empty(); })) << "no part file: the export did not start";
  const auto export_began = Clock::now();
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() - export_began >= 3s; }, 10s));
  ASSERT_TRUE(fs::exists(out) && !names_in(out).empty() && !fs::exists(out / "big.mp4"))
      << "the export ended before the quit: the source is too short for this machine";

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  const auto quit_at = Clock::now();
  // A second start while the first one quits.
  test::ProgramSession second(home);
  ASSERT_NO_FATAL_FAILURE(second.start());

  std::optional<Clock::time_point> gone_at;
  bool index_kept = true;
  ASSERT_TRUE(test::wait_until(
      [&] {
        if (!test::process_ended(*pid)) {
          index_kept = index_kept && stamp(index) == filed;
          return false;
        }
        gone_at = Clock::now();
        return true;
      },
      60s, 20ms))
      << "the program did not end on SIGTERM";
  EXPECT_LT(*gone_at - quit_at, 5s) << "the program took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(*gone_at - quit_at).count()
                                    << " ms to end";
  EXPECT_TRUE(index_kept) << "the second start wrote the library's index while the first one still ran";
  EXPECT_EQ(names_in(out), std::vector<std::string>{}) << "a partial export was left";
  for (const std::string& name : names_in(home.library()))
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".part")) << name;

  // The second start did not hand over to the program that was going: it
  // runs as the program now.
  EXPECT_FALSE(second.ended()) << "the second start ended instead of starting";
  ASSERT_TRUE(test::wait_until([&] { return program_in(home.runtime()) == second.pid(); }));
  // Its end comes once it has come up (a SIGTERM earlier in its start, before
  // it handles the signal, ends it by the signal).
  ASSERT_TRUE(second.wait_for_page()) << second.report();
  ASSERT_NO_FATAL_FAILURE(second.stop());
}

}  // namespace
}  // namespace zavo
