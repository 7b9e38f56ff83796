/*
 * Turns ffprobe's JSON reply about one file into a MediaInfo. probe_media builds the arguments,
 * runs the child process and hands its standard output to parse_probe_output, which decodes it
 * through the read_json overloads into optional fields and then picks the facts from them. Absent
 * values stay absent until that last step, where the sizes and the duration fall back to 0; only a
 * missing video stream becomes an error.
 */
#include "core/ffmpeg/media_probe.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/process.hpp"

namespace zavo {

namespace {

// ffprobe's reply, as far as the probe reads it.
struct ProbeStream {
  std::optional<std::string> codec_type;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

struct ProbeFormat {
  // ffprobe writes the duration as quoted text, so a bare JSON number is refused here;
  // parse_duration_text converts the text later.
  std::optional<std::string> duration;
};

struct ProbeOutput {
  // Stays empty when the reply has no such key, which parse_probe_output then reports as a missing
  // video stream.
  std::vector<ProbeStream> streams;
  std::optional<ProbeFormat> format;
};

json::Read<void> read_json(json::Value v, ProbeStream& out) {
  using json::into;
  return json::read_record(v, {"struct Stream",
                               {
                                   {"codec_type", into(out.codec_type)},
                                   {"width", into(out.width)},
                                   {"height", into(out.height)},
                               }});
}

json::Read<void> read_json(json::Value v, ProbeFormat& out) {
  using json::into;
  return json::read_record(v, {"struct Format", {{"duration", into(out.duration)}}});
}

json::Read<void> read_json(json::Value v, ProbeOutput& out) {
  using json::into;
  return json::read_record(v, {"struct Output",
                               {
                                   {"streams", into(out.streams)},
                                   {"format", into(out.format)},
                               }});
}

}  // namespace

std::vector<std::string> probe_media_args(const std::filesystem::path& file) {
  return {"-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height", "-of", "json", file.string()};
}

double parse_duration_text(std::string_view text) {
  std::string_view body = text;
  // A leading "+" is part of the number's form; a second sign is not.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes no plus but does take a minus, so without this check "+-1" would come out
    // as -1.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return 0.0;
  }
  if (body.empty()) return 0.0;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars stops at the first character that does not fit and still reports success: "1.5s"
  // gives 1.5 with `end` at the "s", so the whole text must have been used.
  if (ec != std::errc() || end != body.data() + body.size()) return 0.0;
  // from_chars reads "inf" and "nan" without an error.
  if (!std::isfinite(value)) return 0.0;
  return value;
}

Result<MediaInfo> parse_probe_output(std::string_view reply, const std::filesystem::path& file) {
  auto read = json::read_text<ProbeOutput>(reply);
  if (!read) return fail(json::to_core_error(read.error()));
  const ProbeOutput& output = *read;

  const ProbeStream* video = nullptr;
  bool has_audio = false;
  for (const ProbeStream& stream : output.streams) {
    // The first video stream wins; the pointer stays valid because `read` owns the streams until
    // the function returns. A stream without codec_type equals neither text.
    if (!video && stream.codec_type == "video") video = &stream;
    if (stream.codec_type == "audio") has_audio = true;
  }
  if (!video) return fail(CoreError::invalid(fmt::format("{} has no video stream.", file.string())));

  MediaInfo info;
  if (output.format && output.format->duration) info.duration_seconds = parse_duration_text(*output.format->duration);
  info.width = video->width.value_or(0);
  info.height = video->height.value_or(0);
  info.has_audio = has_audio;
  return info;
}

Result<MediaInfo> probe_media(const std::filesystem::path& ffprobe, const std::filesystem::path& file) {
  // The path goes to ffprobe absolute, so that it never reads as an option or
  // a protocol; messages show it as the caller gave it.
  const std::filesystem::path input = absolute_path(file);

  ChildCommand command;
  command.program = ffprobe.string();
  command.args = probe_media_args(input);
  const CommandOutput output = TRY(command_output(command, kProbeTimeLimit));
  return parse_probe_output(output.stdout_bytes, file);
}

}  // namespace zavo
