// The H.264 encoder choice and the FFmpeg arguments of every H.264 encode.
//
// Candidates, in order: h264_nvenc (NVIDIA), h264_vaapi (AMD and Intel through
// the render node), h264_qsv (Intel Quick Sync), libx264 (software); no other
// encoder is picked by itself, and the settings name no other. An encoder is
// used only after a short test encode with the very arguments capture uses has
// passed with this FFmpeg; results are kept per (FFmpeg path, encoder) in
// `EncoderTests` for the life of the engine, and an encoder blamed for a
// failure is marked failed there. A test that was cut off by its time limit or
// ended by a signal says nothing about the encoder: it fails without being
// kept, so the next choice tests again.
//
// Threads: any. `EncoderTests` holds its lock only for a lookup or a store,
// never while FFmpeg runs; two threads testing the same pair at once both run
// FFmpeg and the later store wins. `test_encoder` and `choose_encoder` block
// their caller for every test that is not cached (one FFmpeg run each, cut
// off after `kEncoderTestTimeLimit`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/ffmpeg/tools.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

// The render node the VAAPI encoder opens when the system shows none.
inline constexpr std::string_view kDefaultRenderNode = "/dev/dri/renderD128";

inline constexpr std::chrono::milliseconds kEncoderTestTimeLimit{60'000};

// The FFmpeg arguments of one H.264 encoder. `EncoderArgs` and `EncoderSpec`
// are the same record: what the engine hands the pipeline for each output
// stream, and what trims, exports and tests encode with.
struct EncoderSpec {
  std::string name;                      // the FFmpeg encoder name
  std::vector<std::string> global_args;  // before the inputs: the VAAPI device; empty for the others
  std::string filter;                    // the pixel-format filter that ends every video chain
  std::vector<std::string> output_args;  // "-c:v" name, its options, the one-second keyframe arguments

  bool operator==(const EncoderSpec&) const = default;
};
using EncoderArgs = EncoderSpec;

struct EncoderChoice {
  std::string encoder;
  std::optional<std::string> notice;  // when the preferred encoder was not usable

  bool operator==(const EncoderChoice&) const = default;
};

// The test cache: (FFmpeg path, encoder) -> passed.
class EncoderTests {
 public:
  std::optional<bool> lookup(const std::filesystem::path& ffmpeg, std::string_view encoder) const;
  void store(const std::filesystem::path& ffmpeg, std::string_view encoder, bool passed);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, bool> results_;
};

// The software encoder's thread count: the processors limited to 2..8, 4 when
// the system reports 0.
unsigned software_thread_count(unsigned processors);

// The first render node ("renderD" and a number, the lowest number) in
// `dri`; kDefaultRenderNode when there is none.
std::string vaapi_render_node(const std::filesystem::path& dri = "/dev/dri");

// The arguments of `encoder` at `quality` and `fps` frames per second (0
// counts as 1). The first form asks the system for its processor count and
// its render node.
EncoderSpec encoder_quality_args(std::string_view encoder, Quality quality, std::uint32_t fps);
EncoderSpec encoder_quality_args(std::string_view encoder, Quality quality, std::uint32_t fps, unsigned processors,
                                 std::string_view render_node = kDefaultRenderNode);


// A settings record that names an encoder other than the candidates (a stored
// file from elsewhere) is put back to the automatic choice; the answer is the
// notice for the user, none when the record was fine.
std::optional<std::string> keep_h264_encoder(Settings& settings);

// The arguments of a test encode: 0.2 s of FFmpeg's 640x360 test pattern at
// 30 frames per second through the encoder at Medium quality, discarded.
std::vector<std::string> test_encode_args(const EncoderSpec& spec);

// The cached result, else one test encode. A pass or an FFmpeg that refused
// is stored; a run cut off by `time_limit` or ended by a signal fails without
// being stored. The failure text of a failed test is dropped.
bool test_encoder(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder,
                  std::chrono::milliseconds time_limit = kEncoderTestTimeLimit);

// Stores a failed result, overwriting a pass.
void mark_encoder_failed(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder);

// The encoder to use. ZAVO_FORCE_ENCODER (trimmed, when not blank) wins over
// `preferred` (the settings' encoder; none: automatic). A preferred encoder
// that is not listed or fails its test is passed over with the notice
// "Encoder {} is not available or failed a test encode; picked another one
// automatically.". FfmpegMissing without FFmpeg; NoEncoder when no candidate
// is listed and passes.
Result<EncoderChoice> choose_encoder(EncoderTests& tests, const Tools& tools, std::optional<std::string> preferred);

// The first candidate other than `excluded` that is listed and passes.
Result<std::string> fallback_encoder(EncoderTests& tests, const Tools& tools, std::string_view excluded);

// Every entry of the range becomes `name`.
void fill_encoders(std::span<std::string> range, std::string_view name);
// Every entry equal to `from` becomes `to`.
void replace_encoder(std::vector<std::string>& encoders, std::string_view from, std::string_view to);

// The encoder callback of a long recording's join: recordings are joined by
// stream copy only, so it always fails with Invalid "Recordings are copied as
// captured.".
Result<std::string> recording_encoder();

}  // namespace zavo
