/*
 * Turns the output and exit status of a failed FFmpeg run into text for the user and decides
 * whether the video encoder was to blame. The output is first split into lines and each line's
 * level tag is taken off; the failure texts pick their error lines from these. The blame functions
 * work apart from that: they lower-case the text once and search it for keywords, so keywords and
 * encoder names have to be lower case themselves.
 */
#include "core/ffmpeg/failure_text.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/unicode.hpp"

namespace zavo {
namespace {

// Counted in characters, not bytes; the ellipsis that marks a cut comes on top, so a shortened
// reason has 161.
constexpr std::size_t kReasonChars = 160;

struct Family {
  std::string_view encoder;
  std::array<std::string_view, 3> keywords;  // empty entries unused
};

constexpr std::array<Family, 4> kFamilies{{
    {"h264_nvenc", {"nvenc", "cuda", "openencodesession"}},
    {"h264_vaapi", {"vaapi", "libva", "hwupload"}},
    {"h264_qsv", {"qsv", "mfx", "vpl"}},
    {"libx264", {"x264", {}, {}}},
}};

constexpr std::array<std::string_view, 9> kLevelNames{
    "quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace",
};

constexpr std::array<std::string_view, 7> kNotEncoderWords{
    "ddagrab", "duplicat", "gdigrab", "capture stalled", "no such file", "no space", "permission denied",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The three checks on an already lower-cased text.
bool family_matches(std::string_view encoder, std::string_view lower) {
  if (contains(lower, encoder)) return true;
  for (const auto& family : kFamilies) {
    if (family.encoder != encoder) continue;
    for (auto keyword : family.keywords) {
      // The empty entries must be skipped: an empty string is found in every text and would make
      // libx264 match all of them.
      if (!keyword.empty() && contains(lower, keyword)) return true;
    }
  }
  return false;
}

bool mentions(std::string_view encoder, std::string_view lower) {
  return contains(lower, "encod") || family_matches(encoder, lower);
}

// The order decides: a word from `kNotEncoderWords` clears the encoder even when its name is in
// the text, as in "h264_nvenc: no space left". libx264 is never at fault, and any other encoder is
// cleared when the text says nothing of encoding or of its family.
bool not_encoder_fault(std::string_view encoder, std::string_view lower) {
  for (auto word : kNotEncoderWords) {
    if (contains(lower, word)) return true;
  }
  if (encoder == "libx264") return true;
  return !mentions(encoder, lower);
}

// The length in bytes of the first `count` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += decode_utf8_at(text, pos).length;
  return pos;
}

// One line of FFmpeg's output with its level tag taken out.
struct OutputLine {
  std::string text;                // the line without its level tag
  std::optional<std::string> level;  // "error", "warning", ... when tagged
};

// FFmpeg writes up to two "[name @ 0x…] " contexts, then "[level] ", then the
// message.
OutputLine parse_line(std::string_view line) {
  std::size_t pos = 0;
  // Three rounds leave room for two contexts and the level. "[h264_qsv @ 0x5] [error] No device"
  // skips the context, finds the level and gives "[h264_qsv @ 0x5] No device" with "error".
  for (int contexts = 0; contexts <= 2 && pos < line.size() && line[pos] == '['; ++contexts) {
    const std::size_t close = line.find("] ", pos);
    if (close == std::string_view::npos) break;
    const std::string_view inner = line.substr(pos + 1, close - pos - 1);
    if (std::find(kLevelNames.begin(), kLevelNames.end(), inner) != kLevelNames.end()) {
      std::string text(line.substr(0, pos));
      text += line.substr(close + 2);
      return {std::move(text), std::string(inner)};
    }
    if (!contains(inner, " @ ")) break;
    pos = close + 2;
  }
  return {std::string(line), std::nullopt};
}

std::vector<OutputLine> parse_output(std::string_view output) {
  std::vector<OutputLine> lines;
  // A final newline ends the last line and starts no empty one after it, while blank lines in
  // between are kept: "a\n\nb\n" gives three lines.
  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(parse_line(line));
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_error_level(const std::optional<std::string>& level) {
  return level && (*level == "error" || *level == "fatal" || *level == "panic");
}

// The message of a line without its "[name @ 0x…] " contexts.
std::string_view message_of(std::string_view line) {
  while (line.starts_with('[')) {
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos || !contains(line.substr(0, close), " @ ")) break;
    line.remove_prefix(close + 2);
  }
  return line;
}

bool reads_as_error(std::string_view line) {
  const std::string message = ascii_lower(message_of(line));
  return message.starts_with("error") || message.starts_with("invalid") || contains(message, "failed");
}

}  // namespace

std::string without_level_tags(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  const std::vector<OutputLine> lines = parse_output(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i].text;
  }
  // `parse_output` does not tell whether the last line was ended, so the newline is put back here.
  if (!output.empty() && output.back() == '\n') out += '\n';
  return out;
}

std::string capture_failure_text(const ExitStatus& status, std::string_view output) {
  const std::vector<OutputLine> lines = parse_output(output);
  const std::string tail = stderr_tail(without_level_tags(output));
  const bool tagged = std::any_of(lines.begin(), lines.end(), [](const OutputLine& l) { return l.level.has_value(); });

  std::optional<std::string> cause;
  if (status.kind == ExitStatus::Kind::Signaled) {
    // A signal is the cause whatever the lines say; the output still follows as the tail.
    cause = fmt::format("FFmpeg exited with {}.", status.describe());
  } else {
    // The last error line; one that names a full disk or a refused write
    // wins, since FFmpeg's later lines are often its consequences
    // ("Invalid argument", "Error writing trailer").
    std::optional<std::string> last;
    std::optional<std::string> last_with_hint;
    for (const OutputLine& line : lines) {
      if (!is_error_level(line.level)) continue;
      std::string text(trim_end_unicode(trim_start_unicode(line.text)));
      if (text.empty()) continue;
      // The copy has to come before the move in the next line, after which `text` can no longer be
      // relied on.
      if (ffmpeg_hint(text)) last_with_hint = text;
      last = std::move(text);
    }
    if (last_with_hint) {
      cause = std::move(last_with_hint);
    } else if (last) {
      cause = std::move(last);
    } else if (tail.empty() || tagged) {
      // Reached when no error line was found. Tagged output without an error, or no output at all,
      // leaves just the exit status to report; untagged output sets no cause, and its tail is
      // returned alone.
      cause = fmt::format("FFmpeg exited with {}.", status.describe());
    }
  }
  if (!cause) return tail;  // output without levels: its end is all there is
  std::string text = *cause;
  if (std::optional<Hint> hint = ffmpeg_hint(text)) text = append_hint(text, hint_text(*hint));
  // When the tail is the cause itself, as with a single error line, it is not printed twice.
  if (tail.empty() || tail == *cause) return text;
  return text + "\n" + tail;
}

std::optional<std::string> last_error_line(std::string_view output) {
  std::optional<std::string> last;
  for (const OutputLine& line : parse_output(output)) {
    std::string text(trim_end_unicode(trim_start_unicode(line.text)));
    if (text.empty()) continue;
    // A tag decides over the wording: "[warning] decoding failed" is passed over, while the same
    // text without a tag counts.
    if (line.level ? is_error_level(line.level) : reads_as_error(text)) last = std::move(text);
  }
  return last;
}

std::string no_video_text(std::string_view limit_seconds, std::string_view output) {
  std::string text = fmt::format("FFmpeg produced no video within {} s.", limit_seconds);
  if (std::optional<std::string> line = last_error_line(output)) text += " " + *line;
  return text;
}

// Takes the first line that still has text after blanks and final full stops are removed: "...\nNo
// device.\n" gives "No device", since the first line is left empty.
std::string short_reason(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end_unicode(trim_start_unicode(line));
    while (!line.empty() && line.back() == '.') line.remove_suffix(1);
    if (!line.empty()) {
      if (count_scalar_values(line) <= kReasonChars) return std::string(line);
      return std::string(line.substr(0, prefix_bytes(line, kReasonChars))) + "\u2026";
    }
    if (lf == std::string_view::npos) return "unknown error";
    rest.remove_prefix(lf + 1);
  }
}

bool matches_encoder_family(std::string_view encoder, std::string_view text) {
  return family_matches(encoder, ascii_lower(text));
}

bool mentions_encoder(std::string_view encoder, std::string_view text) { return mentions(encoder, ascii_lower(text)); }

bool is_not_encoder_fault(std::string_view encoder, std::string_view text) {
  return not_encoder_fault(encoder, ascii_lower(text));
}

// An encoder that the text points to by name or keyword is blamed before the first one: with
// h264_nvenc and h264_vaapi in use, "hwupload failed" blames h264_vaapi, while "encoding failed"
// fits neither and falls to h264_nvenc. With libx264 first, such a general text blames none.
std::optional<std::string> blame_encoder(const std::vector<std::string>& encoders, std::string_view text) {
  std::vector<std::string_view> distinct;
  for (const auto& e : encoders) {
    if (std::find(distinct.begin(), distinct.end(), e) == distinct.end()) distinct.push_back(e);
  }
  if (distinct.empty()) return std::nullopt;
  const std::string lower = ascii_lower(text);
  for (auto e : distinct) {
    if (!not_encoder_fault(e, lower) && family_matches(e, lower)) return std::string(e);
  }
  if (not_encoder_fault(distinct.front(), lower)) return std::nullopt;
  return std::string(distinct.front());
}

}  // namespace zavo
