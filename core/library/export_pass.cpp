/*
 * Builds the FFmpeg command line for one pass of an export, runs it and turns its progress lines
 * into the export's fraction. The run takes its arguments from export_pass_args, which joins the
 * filter graph with the codec options. Each output line is parsed to a position, weighted by the
 * pass kind's share and compared with the caller's last reported value. For libx264 the first pass
 * must finish before the second, with the same log folder, because the second reads the log the
 * first wrote.
 */
#include "core/library/export_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"

namespace zavo {

namespace {

// The views point at string literals, so a row never owns or outlives its text.
struct EncoderRow {
  std::string_view name;
  std::vector<std::string_view> before;  // options before "-b:v"
  bool bufsize;
};

// The constant-bitrate rows, in the order of the encoders' table; any other
// name takes the last row.
const std::vector<EncoderRow>& encoder_rows() {
  // The catch-all row has to stay last, because encoder_args takes rows.back() as its default.
  static const std::vector<EncoderRow> rows = {
      {"h264_nvenc", {"-preset", "p5", "-rc", "cbr"}, true},
      {"h264_amf", {"-usage", "transcoding", "-rc", "cbr"}, true},
      {"h264_qsv", {}, true},
      {"h264_videotoolbox", {}, true},
      {"h264_vaapi", {"-rc_mode", "CBR"}, false},
      {"", {"-preset", "medium"}, true},
  };
  return rows;
}

}  // namespace

// The two libx264 shares meet without a gap: the first pass covers 0 to 0.4 of the attempt, the
// second 0.4 to 1.0.
PassShare pass_share(PassKind kind) {
  switch (kind) {
    case PassKind::First:
      return {0.0, 0.4};
    case PassKind::Second:
      return {0.4, 0.6};
    case PassKind::Single:
      break;
  }
  return {0.0, 1.0};
}

std::vector<std::string> encoder_args(std::string_view encoder, std::uint32_t video_kbps,
                                      std::uint32_t keyframe_interval) {
  const auto& rows = encoder_rows();
  // An unlisted encoder takes the last row's options but keeps its own name after "-c:v". The
  // match below is exact, including case.
  const EncoderRow* row = &rows.back();
  for (const EncoderRow& r : rows)
    if (!r.name.empty() && r.name == encoder) row = &r;
  const std::string rate = fmt::format("{}k", video_kbps);
  std::vector<std::string> args = {"-c:v", std::string(encoder)};
  for (std::string_view a : row->before) args.emplace_back(a);
  args.insert(args.end(), {"-b:v", rate, "-maxrate", rate});
  // Widened to 64 bits before doubling: 3,000,000,000 × 2 would wrap in 32 bits.
  if (row->bufsize) args.insert(args.end(), {"-bufsize", fmt::format("{}k", std::uint64_t{video_kbps} * 2)});
  args.insert(args.end(), {"-g", std::to_string(std::max<std::uint32_t>(keyframe_interval, 1))});
  return args;
}

// Decides about sound for both the graph and the arguments, so "-map [a]" appears exactly when the
// graph defines [a].
static bool pass_has_audio(const ExportPass& pass) { return pass.kind != PassKind::First && pass.audio_streams > 0; }

std::string export_filter_graph(const ExportPass& pass) {
  std::vector<std::string> chain;
  // The frame limit comes before the scaler, so dropped frames are not scaled.
  if (pass.plan.fps) chain.push_back(fmt::format("fps={}", *pass.plan.fps));
  // 4:2:0 video needs even sides. Here -2 derives an even width from the aspect ratio; the other
  // branch cuts each side down to even, so 1279x719 becomes 1278x718.
  if (pass.plan.scale)
    chain.push_back(fmt::format("scale=w=-2:h={}:flags=bicubic", pass.plan.height));
  else
    chain.emplace_back("scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'");
  // Has to follow the scaler: a filter ending in "hwupload" moves frames to the device, where the
  // software scaler cannot take them.
  if (!pass.filter.empty()) chain.push_back(pass.filter);
  std::string graph = fmt::format("[0:v:0]{}[v]", fmt::join(chain, ","));
  if (pass_has_audio(pass)) {
    if (pass.audio_streams == 1) {
      graph += ";[0:a:0]aformat=channel_layouts=stereo[a]";
    } else {
      // With normalize=0 amix adds the streams at their own levels instead of turning each one
      // down, and duration=longest keeps the sound going until the last stream ends.
      std::string inputs;
      for (std::size_t i = 0; i < pass.audio_streams; ++i) inputs += fmt::format("[0:a:{}]", i);
      graph += fmt::format(";{}amix=inputs={}:duration=longest:normalize=0,aformat=channel_layouts=stereo[a]", inputs,
                           pass.audio_streams);
    }
  }
  return graph;
}

std::vector<std::string> export_pass_args(const ExportPass& pass) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y"};
  // These must precede "-i", for instance to set up a device before the filters use it.
  args.insert(args.end(), pass.global_args.begin(), pass.global_args.end());
  args.insert(args.end(), {"-i", pass.source.string(), "-filter_complex", export_filter_graph(pass), "-map", "[v]"});
  const bool audio = pass_has_audio(pass);
  if (audio) args.insert(args.end(), {"-map", "[a]"});
  // "-passlogfile pass" is a relative name, so both passes find the log through the working folder
  // set by run_export_pass.
  if (pass.kind != PassKind::Single) {  // libx264 in two passes
    // Both passes at the constant frame rate the MP4 output has: the null
    // muxer of the first would pass timestamps through, and a video that
    // starts after its sound (as our own clips do) would then give the
    // second pass frames the first never saw.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-b:v", fmt::format("{}k", pass.video_kbps),
                             "-pass", pass.kind == PassKind::First ? "1" : "2", "-passlogfile", "pass", "-g",
                             std::to_string(pass.keyframe_interval), "-fps_mode", "cfr"});
  } else {
    auto enc = encoder_args(pass.encoder, pass.video_kbps, pass.keyframe_interval);
    args.insert(args.end(), enc.begin(), enc.end());
  }
  if (audio)
    args.insert(args.end(), {"-c:a", "aac", "-b:a", fmt::format("{}k", pass.audio_kbps), "-ac", "2", "-ar", "48000"});
  else
    args.emplace_back("-an");
  // The part file's name ends in ".part", from which FFmpeg cannot infer a container, so the
  // format is named outright.
  if (pass.kind == PassKind::First)
    args.insert(args.end(), {"-f", "null", "-"});
  else
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", pass.part.string()});
  return args;
}

std::optional<std::int64_t> progress_position_us(std::string_view line) {
  std::string_view rest;
  for (std::string_view key : {std::string_view("out_time_us="), std::string_view("out_time_ms=")})
    if (line.starts_with(key)) rest = line.substr(key.size());
  // A null pointer means that neither key matched; a matched key with an empty value has a
  // non-null view and is rejected further down.
  if (rest.data() == nullptr) return std::nullopt;
  std::string_view text = trim_start_unicode(trim_end_unicode(rest));
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign was removed above, so "+-3" still starts with a sign here and gives none, as does a
  // lone "-".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The number must use up the whole text: "12x" stops early, and a value beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // kMax + 1 is the magnitude of the lowest int64, so negatives down to that count as 0 and lower
  // ones as overflow.
  if (negative) return magnitude > kMax + 1 ? std::nullopt : std::optional<std::int64_t>(0);
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

double pass_fraction(const ExportPass& pass, std::int64_t position_us) {
  const double seconds = static_cast<double>(std::max<std::int64_t>(position_us, 0)) / 1'000'000.0;
  const double f = std::min(1.0, seconds / pass.length_seconds);
  const PassShare share = pass_share(pass.kind);
  const double b = pass.progress_base;
  // The factor 0.99 holds back the last hundredth of what remains above the base. From base 0.5,
  // halfway through a second pass: 0.5 + (0.5 × 0.6 + 0.4) × 0.5 × 0.99 = 0.8465.
  const double p = b + (f * share.weight + share.offset) * (1.0 - b) * 0.99;
  if (!(p >= 0.0)) return 0.0;  // also NaN
  return std::min(p, 1.0);
}

void handle_progress_line(const ExportPass& pass, std::string_view line, double& last_reported,
                          const ExportProgressCallback& progress) {
  const auto position = progress_position_us(line);
  if (!position) return;
  const double p = pass_fraction(pass, *position);
  // Strictly above, so the fraction never falls or repeats, even across passes that share
  // last_reported. It is stored even when there is no callback.
  if (p > last_reported) {
    last_reported = p;
    if (progress) progress(p);
  }
}

Result<void> run_export_pass(const ExportPass& pass, double& last_reported, const ExportProgressCallback& progress,
                             std::chrono::milliseconds silence_limit) {
  ProgressRun run;
  run.command.program = pass.ffmpeg.string();
  run.command.args = export_pass_args(pass);
  // FFmpeg resolves relative paths against this folder, so the source and part paths should be
  // absolute.
  run.command.working_dir = pass.pass_log_dir;
  run.command.stop = pass.stop;
  run.silence_limit = silence_limit;
  run.stalled_text = std::string(kExportStalledText);
  run.progress_report = true;
  // Progress is read until a line that is not UTF-8.
  run.on_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    handle_progress_line(pass, line, last_reported, progress);
    return true;
  };
  const FinishedRun finished = TRY(run_while_progressing(run));
  // Has to come before the success test, since exit status 0 alone does not prove that the file is
  // complete.
  if (auto full = ffmpeg_disk_full(finished.stderr_bytes)) return fail(std::move(*full));
  if (finished.status.success()) return {};
  return fail(CoreError::ffmpeg(child_failure_text(finished.stderr_bytes, finished.status)));
}

}  // namespace zavo
