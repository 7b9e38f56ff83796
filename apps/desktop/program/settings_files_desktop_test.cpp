// The real `zavo` program started with something that is not a file where its
// JSON files belong ("settings.json", "app-settings.json", "window-state.json"
// and the library's "library.json"): a FIFO, a link to /dev/zero, a folder, a
// 300 MiB file. Start-up finishes with one notice per file, each is set aside
// as damaged, a save into the library finishes, and the program ends when it
// is told to. The page is driven through WebKitWebDriver; every folder of the
// program lies in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/desktop/program_session.hpp"
#include "tests/support/http_status.hpp"
#include "tests/support/not_a_file.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WebDriverSession;

std::string reason_for(const fs::path& file, test::NotAFile kind, const char* limit) {
  const std::string name = file.filename().string();
  return kind == test::NotAFile::huge ? name + " is larger than " + limit + " MiB" : name + " is not a regular file";
}

void expect_set_aside(const fs::path& file) {
  fs::path damaged = file;
  damaged += ".damaged";
  EXPECT_TRUE(fs::exists(fs::symlink_status(damaged))) << file;
  // Gone, or a file of ours again.
  const auto now = fs::symlink_status(file);
  EXPECT_TRUE(!fs::exists(now) || fs::is_regular_file(now)) << file;
}

// Ends the program (SIGTERM, status 0) and waits for everything the driver
// started for it, and the driver, to end.
void end_program(test::ProgramSession& program, const test::ProgramHome& home) {
  const std::string marker = "XDG_RUNTIME_DIR=" + home.runtime().string();
  ASSERT_FALSE(test::processes_with(marker).empty());
  ASSERT_NO_FATAL_FAILURE(program.stop());
  EXPECT_TRUE(test::wait_until([&] { return test::processes_with(marker).empty(); }, 60s)) << home.log();
}

struct SettingsFilesDesktop : ::testing::Test {
  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
  }
};

TEST_F(SettingsFilesDesktop, StartUpFinishesWithOneNoticePerSettingsFileThatIsNotAFile) {
  for (const auto& k : test::not_a_file_kinds()) {
    SCOPED_TRACE(k.name);
    test::ProgramHome home;
    fs::create_directories(home.config());
    const std::vector<fs::path> files = {home.config() / "settings.json", home.config() / "app-settings.json",
                                         home.config() / "window-state.json"};
    for (const auto& f : files) test::make_not_a_file(f, k.kind);

    test::ProgramSession program(home);
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven}));
    ASSERT_TRUE(program.wait_for_page()) << program.report();
    EXPECT_EQ(program.invoke("get_status", nlohmann::json::object())["ok"]["capturing"], false);

    for (const auto& f : files) {
      EXPECT_EQ(home.count_in_log(f.filename().string() + " could not be read (" + reason_for(f, k.kind, "16") +
                                  "); using defaults."),
                1)
          << f << home.log();
      expect_set_aside(f);
    }
    end_program(program, home);
  }
}

TEST_F(SettingsFilesDesktop, ALibraryIndexThatIsNotAFileHoldsUpNeitherTheSaveNorTheStop) {
  for (const auto& k : test::not_a_file_kinds()) {
    SCOPED_TRACE(k.name);
    test::ProgramHome home;
    home.write_capture_settings(2, 30);
    const fs::path index = home.library() / "library.json";
    fs::create_directories(home.library());
    test::make_not_a_file(index, k.kind);

    test::ProgramSession program(home);
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven}));
    ASSERT_TRUE(program.wait_for_page()) << program.report();
    const nlohmann::json start = program.invoke("start_capture", nlohmann::json::object());
    ASSERT_TRUE(start.contains("ok")) << start.dump() << home.log();

    // The first save files its clip into the library, which opens past the index.
    nlohmann::json saved;
    ASSERT_TRUE(test::wait_until(
        [&] {
          saved = program.invoke("save_clip", {{"seconds", 2}, {"displays", nullptr}});
          return saved.contains("ok");
        },
        60s, 500ms))
        << saved.dump() << home.log();
    EXPECT_EQ(home.clips().size(), 1u);
    expect_set_aside(index);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index)));  // the index written with the clip

    const nlohmann::json stopped = program.invoke("stop_capture", nlohmann::json::object());
    EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
    end_program(program, home);
  }
}

// "libraryDir": "/" in "settings.json" must not put the whole disk in the
// page's file scope: the program starts with the default library and a
// notice, leaves the file as it is, and its asset server refuses "/etc/passwd".
TEST_F(SettingsFilesDesktop, TheWholeDiskAsLibraryIsNotUsedAndTheAssetServerRefusesOutsideFiles) {
  test::ProgramHome home;
  fs::create_directories(home.config());
  const std::string bytes = R"({"libraryDir": "/"})";
  test::write_file(home.config() / "settings.json", bytes);

  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven}));
  ASSERT_TRUE(program.wait_for_page()) << program.report();

  const nlohmann::json settings = program.invoke("get_settings", nlohmann::json::object());
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  const fs::path library = settings["ok"]["libraryDir"].get<std::string>();
  EXPECT_EQ(library, home.dir.path() / "Zavo");
  EXPECT_EQ(home.count_in_log("The library folder \"/\" in settings.json is not used: Choose a folder for the library, "
                              "not the whole disk. Until you choose another one in Settings, Zavo uses " +
                              library.string() + "."),
            1)
      << home.log();
  EXPECT_EQ(test::read_file(home.config() / "settings.json"), bytes);

  auto url_of = [&](const fs::path& file) {
    auto url = program.page().execute("return window.__ZAVO_IPC__.convertFileSrc(arguments[0]);", nlohmann::json::array({file.string()}));
    return url && url->is_string() ? url->get<std::string>() : std::string();
  };
  test::write_file(library / "clip.mp4", "clip");
  EXPECT_EQ(test::http_status(url_of(library / "clip.mp4")), 200);
  EXPECT_EQ(test::http_status(url_of("/etc/passwd")), 403);
  end_program(program, home);
}

// A configuration folder that cannot be made private (a read-only bind mount,
// as a home that links into a read-only store has) does not stop the start:
// the program comes up with its page, reads the settings it finds there and
// says in its log which folder stays as it is. The mount lives in a mount
// namespace of the program's own, so nothing is left mounted when it ends.
TEST_F(SettingsFilesDesktop, AReadOnlyConfigurationFolderStartsTheProgramWithItsPageAndAWarning) {
  test::ProgramHome home;
  home.write_capture_settings(2, 30);
  fs::permissions(home.config(), fs::perms(0755));
  const std::string folder = home.config().string();
  const std::string mount_ro = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\"";
  if (!test::run_tool("unshare", {"-m", "sh", "-c", mount_ro + " && ! touch \"$1/probe\"", "sh", folder}))
    GTEST_SKIP() << "needs a read-only bind mount in a mount namespace (root)";

  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven,
                                         .launcher = {"unshare", "-m", "sh", "-c", mount_ro + " && shift && exec \"$@\"",
                                                      "sh", folder}}));
  ASSERT_TRUE(program.wait_for_page()) << program.report();
  EXPECT_EQ(home.count_in_log("WARN zavo_lib: could not make the folder private (only this user may open it), so it "
                              "is used as it is: " + folder + ": "),
            1)
      << home.log();
  EXPECT_EQ(home.count_in_log("start-up failed"), 0) << home.log();
  const nlohmann::json settings = program.invoke("get_settings", nlohmann::json::object());
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["clipSeconds"], 2) << settings.dump();
  EXPECT_EQ((fs::status(home.config()).permissions() & fs::perms::all), fs::perms(0755));
  end_program(program, home);
}

}  // namespace
}  // namespace zavo
