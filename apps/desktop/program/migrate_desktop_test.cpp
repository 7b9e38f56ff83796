// The real `zavo` program under the test display, started in the home of a
// user of the former identity: the first start brings the settings and the
// library over and logs what it did; the second finds nothing to do. Every
// folder of the program lies in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

// Members are built in the order they are declared, so home comes first: the paths and the program
// session are all made from it.
struct MigrateDesktop : ::testing::Test {
  test::ProgramHome home;
  fs::path videos = home.dir / "Videos";
  fs::path old_lib = videos / "Hush Reels";
  fs::path new_lib = videos / "Zavo";
  fs::path old_data = home.dir / "config" / "io.hushreels.desktop";
  test::ProgramSession program{home};

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so program.start() is not reached
    // without a display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  }
};

TEST_F(MigrateDesktop, TheFirstStartBringsTheOldDataOverAndTheSecondFindsNothingToDo) {
  write_file(home.dir / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  // libraryDir names the old library outright, which is why a changed library folder setting is
  // among the expected notes.
  write_file(old_data / "settings.json", json{{"libraryDir", old_lib.string()}, {"fps", 24}}.dump(2));
  write_file(old_data / "app-settings.json", R"({"startInTray": false})");
  const std::string id = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";
  write_file(old_lib / "clips" / (id + ".mp4"), "not really a video");
  write_file(old_lib / "thumbnails" / (id + ".jpg"), "not really a picture");
  // Two members, path and thumbnail, lie under the old folder, which gives the "rewrote 2 path(s)"
  // note below. sizeBytes is 18, the length of the text written as the clip.
  json item = {{"id", id},
               {"kind", "clip"},
               {"title", "The old boss fight"},
               {"path", (old_lib / "clips" / (id + ".mp4")).string()},
               {"createdAt", "2025-03-05T14:07:09Z"},
               {"durationSeconds", 30.0},
               {"sizeBytes", 18},
               {"width", 1920},
               {"height", 1080},
               {"hasAudio", true},
               {"thumbnail", (old_lib / "thumbnails" / (id + ".jpg")).string()},
               {"uploads", json::array({{{"target", "s3-main"},
                                         {"url", "https://clips.example.test/a.mp4"},
                                         {"uploadedAt", "2025-03-05T14:10:00Z"}}})}};
  write_file(old_lib / "library.json", json{{"version", 1}, {"items", json::array({item})}}.dump(2));

  // The program ends on SIGTERM with status 0 before the next start.
  ASSERT_NO_FATAL_FAILURE(program.start());
  ASSERT_TRUE(program.wait_for_page()) << program.report();
  ASSERT_NO_FATAL_FAILURE(program.stop());
  const std::string log = home.log();
  // The order is part of the test: the index is rewritten at its new place, so after the move, and
  // the engine comes up last, already on the new library.
  const std::string notes[] = {
      fmt::format("INFO zavo_lib: migration: copied settings from {} to {}", old_data.string(),
                  home.config().string()),
      fmt::format("INFO zavo_lib: migration: moved {} to {}", old_lib.string(), new_lib.string()),
      fmt::format("INFO zavo_lib: migration: rewrote 2 path(s) in {}", (new_lib / "library.json").string()),
      fmt::format("INFO zavo_lib: migration: library folder setting now {}", new_lib.string()),
      fmt::format("INFO zavo_lib: engine initialised: config {}, cache {}, library {}", home.config().string(),
                  home.local().string(), new_lib.string()),
  };
  std::size_t at = 0;
  for (const auto& note : notes) {
    // Each search starts where the previous note was found, so the notes must stand in this order,
    // while other log lines may lie between them.
    const std::size_t found = log.find(note, at);
    ASSERT_NE(found, std::string::npos) << note << "\n" << log;
    at = found;
  }
  const json index = json::parse(read_file(new_lib / "library.json"));
  ASSERT_EQ(index["items"].size(), 1u);
  EXPECT_EQ(index["items"][0]["title"], "The old boss fight");
  EXPECT_EQ(index["items"][0]["path"], (new_lib / "clips" / (id + ".mp4")).string());
  EXPECT_EQ(index["items"][0]["thumbnail"], (new_lib / "thumbnails" / (id + ".jpg")).string());
  // The upload's url is no path under the old folder, and its record must survive the rewriting.
  EXPECT_EQ(index["items"][0]["uploads"].size(), 1u);
  EXPECT_EQ(read_file(new_lib / ".migrated-from-hush-reels"), old_lib.string());
  EXPECT_EQ(json::parse(read_file(home.config() / "settings.json"))["libraryDir"], new_lib.string());
  EXPECT_TRUE(fs::exists(old_data / "settings.json"));  // nothing old is deleted

  // Taken after the first run has ended, so that whatever that run still saved is not mistaken for
  // a write by the second.
  const auto index_written = fs::last_write_time(new_lib / "library.json");
  ASSERT_NO_FATAL_FAILURE(program.start());
  ASSERT_TRUE(program.wait_for_page()) << program.report();
  ASSERT_NO_FATAL_FAILURE(program.stop());
  // The log still holds the first run, whose four migration notes make up the whole count; a fifth
  // would come from the second start.
  EXPECT_EQ(home.count_in_log("migration: "), 4) << home.log();
  // An equal time also rules out a rewrite that left the bytes the same.
  EXPECT_EQ(fs::last_write_time(new_lib / "library.json"), index_written);
}

}  // namespace
}  // namespace zavo
