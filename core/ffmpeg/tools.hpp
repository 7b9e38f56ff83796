// FFmpeg discovery: where "ffmpeg" and "ffprobe" are, and what the found
// FFmpeg offers (its version word, its encoders, its capture inputs).
//
// The search, in order (the first hit wins; an existing file is a path that
// exists and is not a folder, links followed):
//   1. the settings' FFmpeg path: the path itself when it is a file of any
//      name, else "ffmpeg" inside it when it is a folder;
//   2. "ffmpeg" in the "bin" folder of the roaming data folder;
//   3. "ffmpeg" in the folder of the running program;
//   4. "ffmpeg" in each PATH folder (split on ":", empty entries skipped).
// ffprobe is taken only from the folder of the found ffmpeg, else from PATH.
// Found paths are made absolute, so that a bare name can never be looked up
// on PATH a second time when it is run.
//
// The probes run FFmpeg with "-hide_banner" and one flag through
// `command_output`, each with `kToolProbeTimeLimit`, the four of a discovery
// at the same time; a probe that fails, cannot start or is cut off yields
// nothing. Nothing here reports an error: a
// missing or broken FFmpeg is a `Tools` without `ffmpeg`.
//
// Pure functions apart from the file-system checks and the probes; any
// thread. The engine keeps the cached result (engine.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// The discovery result.
struct Tools {
  std::optional<std::filesystem::path> ffmpeg;   // present only when found and "-version" ran
  std::optional<std::filesystem::path> ffprobe;  // when found
  std::optional<std::string> version;            // FFmpeg's version word
  std::vector<std::string> encoders;             // every encoder "-encoders" lists, in its order
  std::vector<std::string> inputs;               // readable devices, then ddagrab/testsrc/testsrc2 filters

  bool operator==(const Tools&) const = default;
};

inline constexpr std::chrono::milliseconds kToolProbeTimeLimit{30'000};

// Where to look.
struct ToolSearch {
  std::optional<std::filesystem::path> ffmpeg_path;  // the settings' path; empty counts as unset
  std::filesystem::path bin_dir;                     // the roaming data folder's "bin"
  std::optional<std::filesystem::path> program_dir;  // the running program's folder
  std::optional<std::string> path_env;               // PATH; none when unset
};

// PATH entries in order, empty entries skipped.
std::vector<std::filesystem::path> split_path_list(std::string_view path_env);

// Exists and is not a folder (links followed).
bool is_existing_file(const std::filesystem::path& path);

std::optional<std::filesystem::path> find_ffmpeg(const ToolSearch& search);
std::optional<std::filesystem::path> find_ffprobe(const std::optional<std::filesystem::path>& ffmpeg,
                                                  const std::optional<std::string>& path_env);

// One probe: `ffmpeg -hide_banner <flag>`; its standard output (invalid UTF-8
// replaced) when it exits with 0 within the limit, else none.
std::optional<std::string> run_probe(const std::filesystem::path& ffmpeg, std::string_view flag,
                                     std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

// Reading the probe outputs. Lines end at line feeds (a carriage return before
// one is dropped); words are runs of characters that are not Unicode white
// space. Where a separator is needed, it is the first line that, without its
// leading white space, begins with "---", or that consists of two or more
// dashes (FFmpeg 5.1 ends the "-devices" legend with " --"); it and the lines
// before it are skipped.
//
// The first word after "ffmpeg version " on the first line.
std::optional<std::string> parse_version(std::string_view output);
// Lines after the separator whose first word is 6 bytes long: the second word.
std::vector<std::string> parse_encoders(std::string_view output);
// Lines after the separator whose first three bytes, without leading white
// space, begin with "D": the second word split at commas.
std::vector<std::string> parse_devices(std::string_view output);
// Lines whose second word is "testsrc2", "ddagrab" or "testsrc": that word,
// unless `inputs` already holds it. Appends to `inputs`.
void append_filter_inputs(std::string_view output, std::vector<std::string>& inputs);

// The whole discovery: search, then the four probes ("-version",
// "-encoders", "-devices", "-filters") side by side, each with `time_limit`;
// it returns once all four have ended. A failing "-version" counts as no
// FFmpeg: `ffmpeg`, `version` absent, both lists empty (whatever the other
// three answered), `ffprobe` as found.
Tools discover_tools(const ToolSearch& search, std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

}  // namespace zavo
