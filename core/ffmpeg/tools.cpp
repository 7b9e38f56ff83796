/*
 * Finds the ffmpeg and ffprobe programs and reads from ffmpeg's own text output what it offers.
 * discover_tools ties the steps together: find_ffmpeg walks the search places, find_ffprobe starts
 * from its result, run_probe captures one output per flag, and the parsers turn those outputs into
 * the fields of Tools. The line and word helpers return views into the output text, which must
 * outlive them; the parsers' results are copies. Device names must be stored before the filter
 * names are appended to the same list.
 */
#include "core/ffmpeg/tools.hpp"

#include <array>
#include <system_error>
#include <thread>

#include "core/base/file_steps.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"

namespace zavo {
namespace fs = std::filesystem;

namespace {

// A final line feed adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, `end + 1` would wrap from npos to 0 and the loop would start over.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < line.size()) {
    Utf8Char c = decode_utf8_at(line, pos);
    // Bytes that are not valid UTF-8 count as part of a word, so they never split one.
    bool space = c.valid && is_unicode_white_space(c.value);
    if (space && word_start != std::string_view::npos) {
      words.push_back(line.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
  return words;
}

bool is_separator(std::string_view line) {
  if (trim_start_unicode(line).starts_with("---")) return true;
  std::string trimmed = trim_unicode(line);
  // Three or more dashes were accepted above, so this adds just the bare "--"; a single dash or
  // "--x" is no separator.
  return trimmed.size() >= 2 && trimmed.find_first_not_of('-') == std::string::npos;
}

// The lines after the separator line; none when there is no separator.
std::vector<std::string_view> listed_lines(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_separator(lines[i])) return {lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end()};
  }
  return {};
}

}  // namespace

std::vector<fs::path> split_path_list(std::string_view path_env) {
  std::vector<fs::path> dirs;
  std::size_t start = 0;
  // `start` may equal the size after a trailing ":"; that round finds an empty entry, skips it and
  // moves `start` past the end.
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    if (end > start) dirs.emplace_back(std::string(path_env.substr(start, end - start)));
    start = end + 1;
  }
  return dirs;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A path whose status cannot be read counts as absent instead of throwing. Permission to execute
  // is not checked; a file that cannot run is noticed only when run_probe fails.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Existence alone decides a hit, so a file that does not run still ends the search and
// discover_tools does not try the next place.
std::optional<fs::path> find_ffmpeg(const ToolSearch& search) {
  if (search.ffmpeg_path && !search.ffmpeg_path->empty()) {
    const fs::path& configured = *search.ffmpeg_path;
    if (is_existing_file(configured)) return absolute_path(configured);
    std::error_code ec;
    if (fs::is_directory(configured, ec) && is_existing_file(configured / "ffmpeg")) {
      return absolute_path(configured / "ffmpeg");
    }
  }
  if (is_existing_file(search.bin_dir / "ffmpeg")) return absolute_path(search.bin_dir / "ffmpeg");
  if (search.program_dir && is_existing_file(*search.program_dir / "ffmpeg")) {
    return absolute_path(*search.program_dir / "ffmpeg");
  }
  if (search.path_env) {
    for (const fs::path& dir : split_path_list(*search.path_env)) {
      if (is_existing_file(dir / "ffmpeg")) return absolute_path(dir / "ffmpeg");
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffprobe(const std::optional<fs::path>& ffmpeg, const std::optional<std::string>& path_env) {
  if (ffmpeg) {
    // parent_path works on the text of the path, so for a linked ffmpeg this is the folder of the
    // link, not of its target.
    fs::path beside = ffmpeg->parent_path() / "ffprobe";
    if (is_existing_file(beside)) return absolute_path(beside);
  }
  if (path_env) {
    for (const fs::path& dir : split_path_list(*path_env)) {
      if (is_existing_file(dir / "ffprobe")) return absolute_path(dir / "ffprobe");
    }
  }
  return std::nullopt;
}

std::optional<std::string> run_probe(const fs::path& ffmpeg, std::string_view flag, std::chrono::milliseconds time_limit) {
  ChildCommand command{.program = ffmpeg.string(), .args = {"-hide_banner", std::string(flag)}};
  Result<CommandOutput> out = command_output(command, time_limit);
  if (!out) return std::nullopt;
  return utf8_decode_lossy(out->stdout_bytes);
}

std::optional<std::string> parse_version(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  constexpr std::string_view prefix = "ffmpeg version ";
  if (!lines.front().starts_with(prefix)) return std::nullopt;
  std::vector<std::string_view> words = split_words(lines.front().substr(prefix.size()));
  // Happens when nothing but white space follows the prefix.
  if (words.empty()) return std::nullopt;
  return std::string(words.front());
}

std::vector<std::string> parse_encoders(std::string_view output) {
  std::vector<std::string> encoders;
  for (std::string_view line : listed_lines(output)) {
    std::vector<std::string_view> words = split_words(line);
    // In " V....D libx264 H.264" the first word is the 6-byte capability column and the second the
    // name. A later " ------" line also has a 6-byte word but no second one, so it drops out.
    if (words.size() >= 2 && words[0].size() == 6) encoders.emplace_back(words[1]);
  }
  return encoders;
}

std::vector<std::string> parse_devices(std::string_view output) {
  std::vector<std::string> devices;
  for (std::string_view line : listed_lines(output)) {
    // Cutting after three bytes must not split a multi-byte character, hence the boundary check
    // before substr.
    if (line.size() < 3 || !is_char_boundary(line, 3)) continue;
    // The flags may start in the first or second column: "DE " and " DE" both pass, while "  E"
    // can only be written to and is skipped.
    if (!trim_start_unicode(line.substr(0, 3)).starts_with('D')) continue;
    std::vector<std::string_view> words = split_words(line);
    if (words.size() < 2) continue;
    std::string_view names = words[1];
    std::size_t start = 0;
    while (start <= names.size()) {
      std::size_t comma = names.find(',', start);
      if (comma == std::string_view::npos) comma = names.size();
      // "sdl,sdl2" gives two entries; empty pieces between commas are dropped.
      if (comma > start) devices.emplace_back(names.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return devices;
}

void append_filter_inputs(std::string_view output, std::vector<std::string>& inputs) {
  for (std::string_view line : split_lines(output)) {
    std::vector<std::string_view> words = split_words(line);
    if (words.size() < 2) continue;
    std::string_view name = words[1];
    // The whole word must match, so "rgbtestsrc" is not taken for "testsrc".
    if (name != "testsrc2" && name != "ddagrab" && name != "testsrc") continue;
    bool held = false;
    for (const std::string& input : inputs) held = held || input == name;
    if (!held) inputs.emplace_back(name);
  }
}

Tools discover_tools(const ToolSearch& search, std::chrono::milliseconds time_limit) {
  Tools tools;
  std::optional<fs::path> ffmpeg = find_ffmpeg(search);
  // Filled in before the early returns, so ffprobe is reported even when no usable ffmpeg exists.
  tools.ffprobe = find_ffprobe(ffmpeg, search.path_env);
  if (!ffmpeg) return tools;

  // The four probes run side by side, "-version" on this thread and each
  // other one on a thread of its own; where no thread can be had, a probe
  // runs here in turn. The threads are joined before anything is read.
  enum Probe : std::size_t { Version, Encoders, Devices, Filters, kProbes };
  // Indexed by Probe, so the order must match the enumerators. Version has to stay first, because
  // the loop below starts at Encoders.
  static constexpr std::array<std::string_view, kProbes> kFlags = {"-version", "-encoders", "-devices", "-filters"};
  // Each probe writes only its own slot, so the threads need no lock.
  std::array<std::optional<std::string>, kProbes> out;
  {
    // A jthread joins in its destructor, so the end of this block is where the waiting happens;
    // without the block, the reads below would race with the probes.
    std::vector<std::jthread> running;
    for (std::size_t p = Encoders; p < kProbes; ++p) {
      // `p` is captured by value because the loop changes it while threads run; `out` and `ffmpeg`
      // are declared outside the block and outlive the threads.
      auto probe = [&out, &ffmpeg, time_limit, p] { out[p] = run_probe(*ffmpeg, kFlags[p], time_limit); };
      try {
        // The thread gets a copy of `probe`, which leaves the original usable in the catch branch.
        running.emplace_back(probe);
      } catch (const std::system_error&) {
        probe();
      }
    }
    out[Version] = run_probe(*ffmpeg, kFlags[Version], time_limit);
  }

  if (!out[Version]) return tools;  // an FFmpeg that does not run counts as missing: the others are dropped
  tools.ffmpeg = ffmpeg;
  // May stay empty while `ffmpeg` is set, when the first line does not have the expected form.
  tools.version = parse_version(*out[Version]);
  if (out[Encoders]) tools.encoders = parse_encoders(*out[Encoders]);
  // This assignment replaces the list, so it has to come before the filters are appended.
  if (out[Devices]) tools.inputs = parse_devices(*out[Devices]);
  if (out[Filters]) append_filter_inputs(*out[Filters], tools.inputs);
  return tools;
}

}  // namespace zavo
