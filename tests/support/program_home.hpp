// For the tests that run the real `zavo` program: every folder of one run in
// a temporary folder, what the run left there (log, clips), settings for a
// cheap capture of the test display, and polling with a deadline. For tests
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/settings/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

// Polls `done` every `period` for up to `limit` of real time; the last answer.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(period);
  }
  return done();
}

// Runs a tool (xdotool, wmctrl, …) for at most 20 s: its standard output, or
// none when it could not run or failed.
std::optional<std::string> run_tool(const std::string& program, std::vector<std::string> args);

// A media file's duration in seconds as ffprobe reads it; none when it cannot.
std::optional<double> probed_duration(const std::filesystem::path& file);

// The program's folders: XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR (0700)
// and HOME, all below one temporary folder.
struct ProgramHome {
  TempDir dir;

  ProgramHome();
  std::vector<std::pair<std::string, std::string>> env() const;

  std::filesystem::path config() const;    // where "settings.json" and "window-state.json" live
  std::filesystem::path local() const;     // logs and capture sessions
  std::filesystem::path runtime() const;   // XDG_RUNTIME_DIR: the single-instance lock and socket
  std::filesystem::path library() const;   // the library of `capture_settings`
  std::filesystem::path log_file() const;  // "logs/Zavo.log"
  std::string log() const;                 // empty while there is none
  int count_in_log(std::string_view text) const;
  std::vector<std::filesystem::path> clips() const;  // the ".mp4" files in the library's "clips"
  // The buffer's segments (".ts" files) below "sessions": a buffer on disk.
  std::size_t segments() const;
  // Capture settings (see `capture_settings`) written as the program's settings;
  // with `system_sound`, the system sound is recorded too, from the monitor
  // of the default sink.
  void write_capture_settings(std::uint32_t clip_seconds, std::uint32_t buffer_seconds,
                              bool system_sound = false) const;
};

// A cheap capture of the test display into `library`: 15 frames a second, at
// most 360 lines, no sound.
Settings capture_settings(const std::filesystem::path& library, std::uint32_t clip_seconds,
                          std::uint32_t buffer_seconds);

}  // namespace zavo::test
