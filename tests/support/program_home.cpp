/*
 * Gives one run of the program its own set of folders, and reads back what the run left in them.
 * env hands the folders to the program as variables, while the path methods name the places below
 * them where its files are expected. The readers look at the disk on each call, so they can be
 * polled while the program runs.
 */
#include "tests/support/program_home.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/ascii.hpp"
#include "core/base/process.hpp"
#include "core/settings/settings_file.hpp"

namespace zavo::test {

namespace fs = std::filesystem;

std::optional<std::string> run_tool(const std::string& program, std::vector<std::string> args) {
  auto out = command_output({program, std::move(args), {}, {}}, std::chrono::seconds(20));
  if (!out) return std::nullopt;
  return out->stdout_bytes;
}

std::optional<double> probed_duration(const std::filesystem::path& file) {
  auto out = run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                                  file.string()});
  if (!out) return std::nullopt;
  // ffprobe ends its answer with a newline, which has to go before the number is parsed.
  return ascii_decimal(ascii_trim(*out));
}

ProgramHome::ProgramHome() {
  fs::create_directories(runtime());
  // The runtime folder must belong to its user alone, as XDG_RUNTIME_DIR requires.
  fs::permissions(runtime(), fs::perms::owner_all);
}

std::vector<std::pair<std::string, std::string>> ProgramHome::env() const {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_RUNTIME_DIR", runtime().string()},
          {"HOME", dir.path().string()}};
}

fs::path ProgramHome::config() const { return dir / "config" / "io.zavo.app"; }
fs::path ProgramHome::local() const { return dir / "data" / "io.zavo.app"; }
fs::path ProgramHome::runtime() const { return dir / "run"; }
fs::path ProgramHome::library() const { return dir / "library"; }
fs::path ProgramHome::log_file() const { return local() / "logs" / "Zavo.log"; }

std::string ProgramHome::log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

int ProgramHome::count_in_log(std::string_view text) const {
  const std::string all = log();
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

std::vector<fs::path> ProgramHome::clips() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With ec, a "clips" folder that does not exist yet gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(library() / "clips", ec))
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  return out;
}

// Walks with increment(ec) because a range-based for would throw if a folder vanished under the
// walk. After an error the count so far is returned, which is 0 while "sessions" is missing.
std::size_t ProgramHome::segments() const {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(local() / "sessions", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".ts") ++n;
  return n;
}

void ProgramHome::write_capture_settings(std::uint32_t clip_seconds, std::uint32_t buffer_seconds,
                                         bool system_sound) const {
  Settings settings = capture_settings(library(), clip_seconds, buffer_seconds);
  if (system_sound) {
    settings.system_audio = true;
    // No named device: the default sink's monitor is to be used.
    settings.system_audio_device.reset();
  }
  auto saved = save_settings(config(), settings);
  // ASSERT_TRUE needs a function that returns void, and it leaves only this one: the calling test
  // goes on after a failed save unless it checks for the failure.
  ASSERT_TRUE(saved) << saved.error().fmt();
}

Settings capture_settings(const fs::path& library, std::uint32_t clip_seconds, std::uint32_t buffer_seconds) {
  Settings settings = Settings::defaults();
  settings.library_dir = library;
  settings.clip_seconds = clip_seconds;
  settings.buffer_seconds = buffer_seconds;
  settings.fps = 15;
  settings.max_height = 360;
  settings.system_audio = false;
  settings.microphone.reset();
  return settings;
}

}  // namespace zavo::test
