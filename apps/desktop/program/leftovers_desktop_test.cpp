// The real `zavo` program under the test display, killed while it captures:
// the buffer it leaves under "sessions" is removed by its next start. Every
// folder of the program lies in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/settings/app_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

struct LeftoversDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  }

  void write_settings(bool capture_on_launch) {
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;  // the buffer lies in the session folder
    ASSERT_TRUE(save_settings(home.config(), settings));
    AppSettings app = AppSettings::defaults();
    app.start_capture_on_launch = capture_on_launch;
    ASSERT_TRUE(save_app_settings(app, home.config() / "app-settings.json"));
  }
  // The session folders that hold at least one buffer segment.
  std::vector<fs::path> buffers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& session : fs::directory_iterator(home.local() / "sessions", ec)) {
      std::error_code inner;
      for (const auto& file : fs::directory_iterator(session.path(), inner)) {
        if (file.path().extension() == ".ts") {
          out.push_back(session.path());
          break;
        }
      }
    }
    return out;
  }
};

TEST_F(LeftoversDesktop, TheBufferOfAKilledRunIsRemovedByTheNextStart) {
  write_settings(true);
  ASSERT_NO_FATAL_FAILURE(program.start());
  std::vector<fs::path> left;
  ASSERT_TRUE(wait_until([&] { return !(left = buffers()).empty(); })) << home.log();
  ASSERT_EQ(left.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(program.kill());
  EXPECT_TRUE(fs::exists(left[0]));  // nothing tidied up after a kill

  write_settings(false);
  ASSERT_NO_FATAL_FAILURE(program.start());
  const std::string removed =
      fmt::format("removed 1 leftover capture folder(s) from {}", (home.local() / "sessions").string());
  ASSERT_TRUE(wait_until([&] { return home.count_in_log(removed) == 1; })) << home.log();
  EXPECT_FALSE(fs::exists(left[0]));
}

}  // namespace
}  // namespace zavo
