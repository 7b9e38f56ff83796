// Zavo as it is installed: what `cmake --install` puts down below a DESTDIR
// (the program, its menu entry, its icon, its metadata and its manual page,
// each checked by the desktop's own validators), and the Debian package that
// scripts/package makes from this build tree, unpacked into an empty folder
// and started from there with a fresh home under the test display: its page
// loads, tells the build's version, and a capture saves a clip. The package
// is made from the build that ran these tests, without building again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs a command to its end within `limit`: what it printed, or the failure with its error output.
std::string run(const std::string& program, std::vector<std::string> args, std::string* failure,
                std::vector<std::pair<std::string, std::string>> env = {}, std::chrono::milliseconds limit = 120s) {
  auto out = command_output({program, std::move(args), {}, std::move(env)}, limit);
  if (!out) {
    *failure = out.error().fmt();
    return {};
  }
  return out->stdout_bytes;
}

bool have(const char* tool) { return test::run_tool("sh", {"-c", std::string("command -v ") + tool}).has_value(); }

// What `readelf -d` says of the dynamic section's search paths (RPATH and RUNPATH).
std::vector<std::string> search_paths(const fs::path& binary) {
  std::string failure;
  const std::string dynamic = run("readelf", {"-d", binary.string()}, &failure);
  std::vector<std::string> paths;
  const std::regex entry(R"(\((?:RPATH|RUNPATH)\)[^\[]*\[([^\]]*)\])");
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it) paths.push_back((*it)[1]);
  return paths;
}

const char* const kInstalled[] = {
    "usr/bin/zavo",
    "usr/share/applications/io.zavo.app.desktop",
    "usr/share/icons/hicolor/scalable/apps/io.zavo.app.svg",
    "usr/share/metainfo/io.zavo.app.metainfo.xml",
};

TEST(Install, PutsDownTheProgramItsMenuEntryIconMetadataAndManualPage) {
  if (!have("desktop-file-validate") || !have("appstreamcli") || !have("readelf"))
    GTEST_SKIP() << "needs desktop-file-validate, appstreamcli and readelf (scripts/setup installs them)";
  test::TempDir dest;
  std::string failure;
  run("cmake", {"--install", ZAVO_BUILD_DIR, "--prefix", "/usr"}, &failure, {{"DESTDIR", dest.path().string()}});
  ASSERT_EQ(failure, "");
  for (const char* file : kInstalled) EXPECT_TRUE(fs::is_regular_file(dest / file)) << file;
  EXPECT_TRUE(fs::is_regular_file(dest / "usr/share/man/man1/zavo.1"));
  EXPECT_EQ(search_paths(dest / "usr/bin/zavo"), std::vector<std::string>{});

  run("desktop-file-validate", {(dest / kInstalled[1]).string()}, &failure);
  EXPECT_EQ(failure, "") << "desktop-file-validate";
  failure.clear();
  run("appstreamcli", {"validate", "--no-net", (dest / kInstalled[3]).string()}, &failure);
  EXPECT_EQ(failure, "") << "appstreamcli validate";
  failure.clear();

  const std::string entry = test::read_file(dest / kInstalled[1]);
  for (const char* line : {"Name=Zavo\n", "Exec=zavo\n", "Icon=io.zavo.app\n", "Categories=AudioVideo;Video;Recorder;\n",
                           "StartupWMClass=io.zavo.app\n", "Keywords="})
    EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
  const std::string metainfo = test::read_file(dest / kInstalled[3]);
  EXPECT_NE(metainfo.find("<id>io.zavo.app</id>"), std::string::npos);
  EXPECT_NE(metainfo.find(R"(<launchable type="desktop-id">io.zavo.app.desktop</launchable>)"), std::string::npos);
  EXPECT_NE(metainfo.find(std::string(R"(<release version=")") + ZAVO_PROJECT_VERSION + "\""), std::string::npos)
      << metainfo;
  EXPECT_NE(metainfo.find("<content_rating"), std::string::npos);
  EXPECT_NE(test::read_file(dest / "usr/share/man/man1/zavo.1").find(ZAVO_PROJECT_VERSION), std::string::npos);
}

TEST(Package, InstallsAProgramThatStartsInAFreshHomeAndSavesAClip) {
  if (auto why = test::WebDriverSession::missing()) GTEST_SKIP() << *why;
  if (!have("dpkg-deb") || !have("dpkg-shlibdeps") || !have("readelf"))
    GTEST_SKIP() << "needs dpkg-deb, dpkg-shlibdeps and readelf (scripts/setup installs them)";
  test::TempDir out, root;
  std::string failure;
  // The build tree is built: the script builds nothing and makes the package,
  // here under the strictest umask a user may have set.
  const std::string made = run("sh", {"-c", "umask 077 && exec \"$0\" \"$@\"",
                                      std::string(ZAVO_SOURCE_DIR) + "/scripts/package", out.path().string()},
                               &failure, {{"ZAVO_BUILD_DIR", ZAVO_BUILD_DIR}}, 600s);
  ASSERT_EQ(failure, "");
  std::string arch = run("dpkg", {"--print-architecture"}, &failure);
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  const fs::path deb = out / ("zavo_" + std::string(ZAVO_PROJECT_VERSION) + "_" + arch + ".deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << made;

  const std::string info = run("dpkg-deb", {"-I", deb.string()}, &failure);
  ASSERT_EQ(failure, "");
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(info, depends, std::regex(R"(\n Depends: ([^\n]*))"))) << info;
  for (const char* package : {"ffmpeg", "xdg-utils", "libwebkit2gtk-4.1-0", "libgtk-3-0"})
    EXPECT_TRUE(std::regex_search(depends[1].str(), std::regex(std::string("(^|, )") + package + "( |,|$)")))
        << package << " in " << depends[1];
  EXPECT_NE(info.find("\n Version: " + std::string(ZAVO_PROJECT_VERSION) + "\n"), std::string::npos) << info;

  // Folders and programs 0755, every other file 0644, links as links.
  const std::string listing = run("dpkg-deb", {"-c", deb.string()}, &failure);
  ASSERT_EQ(failure, "");
  const std::regex entry(R"(^(\S+) root/root\s+\d+ \S+ \S+ \./(\S*))");
  std::size_t entries = 0;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, entry)) << line;
    ++entries;
    const std::string mode = m[1], path = m[2];
    if (mode[0] == 'l') continue;
    if (mode[0] == 'd' || path == "usr/bin/zavo")
      EXPECT_EQ(mode.substr(1), "rwxr-xr-x") << line;
    else
      EXPECT_EQ(mode.substr(1), "rw-r--r--") << line;
  }
  EXPECT_GT(entries, 5u) << listing;

  run("dpkg-deb", {"-x", deb.string(), root.path().string()}, &failure);
  ASSERT_EQ(failure, "");
  for (const char* file : kInstalled) EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  for (const std::string& path : search_paths(root / "usr/bin/zavo"))
    EXPECT_EQ(path.find(ZAVO_BUILD_DIR), std::string::npos) << path;

  // Started from where the package put it, with a home that holds nothing but
  // the settings of a cheap capture (a loaded machine keeps up with it): the
  // page is the one compiled into the program.
  test::ProgramHome home;
  home.write_capture_settings(2, 30);
  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .program = (root / "usr/bin/zavo").string()}));
  ASSERT_TRUE(program.wait_for_page()) << program.report();
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text() << "\n" << program.report();
  EXPECT_EQ(program.invoke("plugin:app|version"), (json{{"ok", ZAVO_PROJECT_VERSION}}));

  const json started = program.invoke("start_capture");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << "\n" << program.report();
  ASSERT_TRUE(test::wait_until(
      [&] {
        const json status = program.invoke("get_status");
        return status.contains("ok") && status["ok"].value("bufferedSeconds", 0.0) >= 2.0;
      },
      120s, 200ms))
      << program.report();
  const json saved = program.invoke("save_clip", {{"seconds", 2}, {"displays", nullptr}});
  ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_object()) << saved.dump() << "\n" << program.report();
  const fs::path clip = saved["ok"].value("path", "");
  EXPECT_TRUE(fs::is_regular_file(clip)) << clip;
  const std::vector<fs::path> clips = home.clips();  // in the library of the home it was given
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].filename(), clip.filename());
  EXPECT_GT(fs::file_size(clip), 0u);
  ASSERT_NO_FATAL_FAILURE(program.stop());
}

}  // namespace
}  // namespace zavo
