/*
 * Picks an H.264 encoder that works on this machine and builds its FFmpeg arguments. An encoder
 * has to be listed by FFmpeg and then pass a short real encode, made with the same argument
 * builder that serves captures. Results are kept in EncoderTests by FFmpeg path and encoder name,
 * so a repeated choice starts no process. Marking an encoder as failed writes to the same store,
 * which makes later choices pass over it.
 */
#include "core/ffmpeg/encoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "core/platform/system.hpp"

namespace zavo {
namespace {

// The encoder table: the arguments after "-c:v" and the name, with Q (quality
// number) and T (thread count) filled in, and the filter that ends every
// video chain (VAAPI takes NV12 frames uploaded to the device).
struct EncoderRow {
  std::string_view name;
  // Only an argument that is exactly "Q" or "T" is replaced, so options such as "-qp" pass through
  // unchanged.
  std::vector<std::string_view> args;
  std::string_view filter;
};

const std::vector<EncoderRow>& encoder_table() {
  static const std::vector<EncoderRow> rows = {
      {"h264_nvenc",
       {"-preset", "p4", "-rc", "vbr", "-cq", "Q", "-b:v", "0", "-bf", "0", "-forced-idr", "1", "-no-scenecut", "1"},
       "format=yuv420p"},
      {"h264_vaapi", {"-rc_mode", "CQP", "-qp", "Q", "-bf", "0"}, "format=nv12,hwupload"},
      {"h264_qsv", {"-global_quality", "Q", "-look_ahead", "0", "-bf", "0", "-forced_idr", "1"}, "format=yuv420p"},
      {"libx264",
       {"-preset", "veryfast", "-crf", "Q", "-sc_threshold", "0", "-flags", "+cgop", "-threads", "T"},
       "format=yuv420p"},
  };
  return rows;
}

// A lower number means better quality and more data. The same number goes to each encoder's own
// quality option; a value outside the enum gets the medium one.
std::string_view quality_number(Quality q) {
  switch (q) {
    case Quality::Low: return "28";
    case Quality::Medium: return "23";
    case Quality::High: return "19";
  }
  return "23";
}

// Being listed only means that FFmpeg was built with the encoder, not that the hardware or driver
// is there, which is why callers also run a test encode.
bool listed(const Tools& tools, std::string_view encoder) {
  return std::find(tools.encoders.begin(), tools.encoders.end(), encoder) != tools.encoders.end();
}

}  // namespace

// None means that no result is kept, which is different from false, a kept failure. The path is
// compared as text, so two spellings of one path have separate results.
std::optional<bool> EncoderTests::lookup(const std::filesystem::path& ffmpeg, std::string_view encoder) const {
  std::lock_guard lock(mutex_);
  auto it = results_.find({ffmpeg.string(), std::string(encoder)});
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void EncoderTests::store(const std::filesystem::path& ffmpeg, std::string_view encoder, bool passed) {
  std::lock_guard lock(mutex_);
  results_[{ffmpeg.string(), std::string(encoder)}] = passed;
}

std::size_t EncoderTests::size() const {
  std::lock_guard lock(mutex_);
  return results_.size();
}

// 0 means that the count is unknown and gives 4. Otherwise 1 gives 2, 6 stays 6 and 32 gives 8.
unsigned software_thread_count(unsigned processors) {
  if (processors == 0) return 4;
  return std::clamp(processors, 2u, 8u);
}

// Takes the lowest number rather than the first name in the listing, as directory order is
// arbitrary. Numbers are compared as values: renderD128 comes before renderD1000, though not as
// text.
std::string vaapi_render_node(const std::filesystem::path& dri) {
  std::optional<unsigned long> lowest;
  std::error_code ec;
  // With the error code, a missing folder or a failed step ends the loop instead of throwing, and
  // what was found so far still counts.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Length 7 is the bare prefix. At most 16 characters leaves nine digits, so the conversion
    // below cannot overflow even a 32-bit unsigned long.
    if (!name.starts_with("renderD") || name.size() == 7 || name.size() > 16) continue;
    const std::string_view digits = std::string_view(name).substr(7);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const unsigned long number = std::stoul(std::string(digits));
    if (!lowest || number < *lowest) lowest = number;
  }
  if (!lowest) return std::string(kDefaultRenderNode);
  return (dri / fmt::format("renderD{}", *lowest)).string();
}

EncoderSpec encoder_quality_args(std::string_view encoder, Quality quality, std::uint32_t fps) {
  // The device folder is only searched for VAAPI, the one encoder here that needs a render node.
  if (encoder == "h264_vaapi") {
    return encoder_quality_args(encoder, quality, fps, platform::processor_count(), vaapi_render_node());
  }
  return encoder_quality_args(encoder, quality, fps, platform::processor_count());
}

// An encoder that is not in the table still gets its name, the yuv420p filter and the key frame
// options, but no quality option.
EncoderSpec encoder_quality_args(std::string_view encoder, Quality quality, std::uint32_t fps, unsigned processors,
                                 std::string_view render_node) {
  // 0 becomes 1, so that the key frame distance below is at least one frame.
  const std::string f = std::to_string(fps == 0 ? 1 : fps);
  EncoderSpec spec;
  spec.name = std::string(encoder);
  spec.filter = "format=yuv420p";
  spec.output_args = {"-c:v", std::string(encoder)};
  // Kept apart from the output arguments because the device has to be named before the input.
  if (encoder == "h264_vaapi") spec.global_args = {"-vaapi_device", std::string(render_node)};
  for (const EncoderRow& row : encoder_table()) {
    if (row.name != encoder) continue;
    spec.filter = std::string(row.filter);
    for (std::string_view arg : row.args) {
      if (arg == "Q") {
        spec.output_args.emplace_back(quality_number(quality));
      } else if (arg == "T") {
        spec.output_args.push_back(std::to_string(software_thread_count(processors)));
      } else {
        spec.output_args.emplace_back(arg);
      }
    }
    break;
  }
  // Asks for a key frame every second in two ways: by frame count, which is 30 at 30 fps, and by
  // time, where the n-th forced one is due once t reaches n. The second also holds when frames do
  // not arrive evenly.
  for (std::string arg : {std::string("-g"), f, std::string("-keyint_min"), f, std::string("-force_key_frames"),
                          std::string("expr:gte(t,n_forced*1)")}) {
    spec.output_args.push_back(std::move(arg));
  }
  return spec;
}

std::vector<std::string> test_encode_args(const EncoderSpec& spec) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats"};
  args.insert(args.end(), spec.global_args.begin(), spec.global_args.end());
  // 0.2 s at 30 frames per second is six frames, enough to open the encoder and its device. The
  // output goes to the null muxer, so no file is written.
  for (const char* a : {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-t", "0.2", "-vf"}) args.emplace_back(a);
  args.push_back(video_filters(false, std::nullopt, spec.filter));
  args.insert(args.end(), spec.output_args.begin(), spec.output_args.end());
  for (const char* a : {"-f", "null", "-"}) args.emplace_back(a);
  return args;
}

bool test_encoder(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder,
                  std::chrono::milliseconds time_limit) {
  // A kept failure returns here too, so a failed encoder is not tried again with this store.
  if (std::optional<bool> cached = tests.lookup(ffmpeg, encoder)) return *cached;
  // The cache lock is not held while FFmpeg runs.
  EncoderSpec spec = encoder_quality_args(encoder, Quality::Medium, 30);
  ChildCommand command{.program = ffmpeg.string(), .args = test_encode_args(spec)};
  Result<ChildRun> run = run_to_end(command, time_limit);
  // A run cut off by the time limit, or killed (a loaded machine, a driver
  // that crashed once), tells nothing lasting: it is not kept.
  if (run && (!run->status || run->status->kind == ExitStatus::Kind::Signaled)) return false;
  // An FFmpeg that could not be run at all counts as failed and is kept. Where there is a run its
  // status is set, since the line above has returned otherwise.
  const bool passed = run && run->status->success();
  tests.store(ffmpeg, encoder, passed);
  return passed;
}

std::optional<std::string> keep_h264_encoder(Settings& settings) {
  if (!settings.encoder || is_h264_candidate(*settings.encoder)) return std::nullopt;
  // The text has to be made before the reset below, as it quotes the setting.
  std::string notice =
      fmt::format("The encoder {} does not make H.264 video, so Zavo chose one itself.", *settings.encoder);
  settings.encoder.reset();
  return notice;
}

// Overwrites an earlier pass. From then on test_encoder answers false from the store without
// running FFmpeg.
void mark_encoder_failed(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder) {
  tests.store(ffmpeg, encoder, false);
}

Result<EncoderChoice> choose_encoder(EncoderTests& tests, const Tools& tools, std::optional<std::string> preferred) {
  if (!tools.ffmpeg) return fail(CoreError::ffmpeg_missing());
  // The environment goes before the caller's wish but gets no special treatment: a forced encoder
  // that fails its test leads to the list below, with a notice.
  if (std::optional<std::string> forced = platform::env_switch("ZAVO_FORCE_ENCODER")) preferred = std::move(forced);

  std::optional<std::string> notice;
  if (preferred) {
    if (listed(tools, *preferred) && test_encoder(tests, *tools.ffmpeg, *preferred)) {
      return EncoderChoice{.encoder = *preferred, .notice = std::nullopt};
    }
    notice = fmt::format("Encoder {} is not available or failed a test encode; picked another one automatically.",
                         *preferred);
  }
  // The first candidate that passes wins, so the list's order is the order of preference. A
  // preferred encoder that failed is met again here, but its kept result answers at once; after a
  // timeout it is tested anew.
  for (std::string_view candidate : kEncoderCandidates) {
    if (listed(tools, candidate) && test_encoder(tests, *tools.ffmpeg, candidate)) {
      return EncoderChoice{.encoder = std::string(candidate), .notice = std::move(notice)};
    }
  }
  return fail(CoreError::no_encoder());
}

// Leaves out the excluded encoder even if its kept result is a pass. The environment and the
// user's wish play no part here.
Result<std::string> fallback_encoder(EncoderTests& tests, const Tools& tools, std::string_view excluded) {
  if (!tools.ffmpeg) return fail(CoreError::ffmpeg_missing());
  for (std::string_view candidate : kEncoderCandidates) {
    if (candidate == excluded) continue;
    if (listed(tools, candidate) && test_encoder(tests, *tools.ffmpeg, candidate)) return std::string(candidate);
  }
  return fail(CoreError::no_encoder());
}

void fill_encoders(std::span<std::string> range, std::string_view name) {
  for (std::string& entry : range) entry = std::string(name);
}

// Changes only the entries that equal `from`; those already on another encoder keep it.
void replace_encoder(std::vector<std::string>& encoders, std::string_view from, std::string_view to) {
  for (std::string& entry : encoders) {
    if (entry == from) entry = std::string(to);
  }
}

Result<std::string> recording_encoder() { return fail(CoreError::invalid("Recordings are copied as captured.")); }

}  // namespace zavo
