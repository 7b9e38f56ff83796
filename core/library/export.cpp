/*
 * Runs size-limited exports and supplies the arithmetic and file checks they are built from.
 * `export_to_size` first gathers the item, the tools and ffprobe's facts, turns them into a
 * budget, and then claims a part file. Each attempt feeds its video rate through `plan_scale` and
 * `keyframe_interval` into the encoder; a part that is too big goes to `retry_video_kbps` for the
 * next rate. Exports of one process share a set of claimed part paths behind one mutex. Cleanup
 * hangs on destructors, so early returns need none of their own.
 */
#include "core/library/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "core/base/ascii.hpp"
#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/ffmpeg/media_probe.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

// ffprobe's reply as the export reads it.
struct ExportProbeStream {
  std::optional<std::string> codec_type;
  std::optional<std::string> avg_frame_rate;
  std::optional<std::string> r_frame_rate;
  std::optional<std::uint32_t> height;
};

struct ExportProbeFormat {
  std::optional<std::string> duration;
};

struct ExportProbeOutput {
  std::vector<ExportProbeStream> streams;
  std::optional<ExportProbeFormat> format;
};

json::Read<void> read_json(json::Value v, ExportProbeStream& out) {
  using json::into;
  return json::read_record(v, {"struct Stream",
                               {
                                   {"codec_type", into(out.codec_type)},
                                   {"avg_frame_rate", into(out.avg_frame_rate)},
                                   {"r_frame_rate", into(out.r_frame_rate)},
                                   {"height", into(out.height)},
                               }});
}

json::Read<void> read_json(json::Value v, ExportProbeFormat& out) {
  using json::into;
  return json::read_record(v, {"struct Format", {{"duration", into(out.duration)}}});
}

json::Read<void> read_json(json::Value v, ExportProbeOutput& out) {
  using json::into;
  return json::read_record(v, {"struct Output",
                               {
                                   {"streams", into(out.streams)},
                                   {"format", into(out.format)},
                               }});
}

struct SourceFacts {
  // In seconds; stays 0 when the probe gives no usable duration, and the export then falls back to
  // the item's own.
  double length = 0.0;
  std::uint32_t height = 0;
  std::optional<double> fps;
  std::size_t audio_streams = 0;
};

std::uint32_t clamp_u32(double value) {
  // Written as a negation so that NaN also becomes 0; casting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The part files this process is writing now.
std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& claims() {
  static std::set<std::string> s;
  return s;
}

// The caller must hold `claims_mutex`, as this reads the shared set. Locking here instead would
// break `begin_export_part`, which already holds that non-recursive mutex.
void remove_stale_parts_locked(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = destination.filename().string();
  auto names = list_folder_names(folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (!is_export_part_name(entry, name)) continue;
    const fs::path part = folder / entry;
    if (claims().contains(part.string())) continue;
    std::error_code ec;
    // Looks at the entry itself, not at a link's target, so links and folders with a matching name
    // stay.
    if (fs::is_regular_file(fs::symlink_status(part, ec))) fs::remove(part, ec);
  }
}

Result<SourceFacts> probe_source(const fs::path& ffprobe, const fs::path& file) {
  ChildCommand command;
  command.program = ffprobe.string();
  command.args = {
      "-v",  "error", "-show_entries", "format=duration:stream=codec_type,height,avg_frame_rate,r_frame_rate",
      "-of", "json",  file.string()};
  const CommandOutput output = TRY(command_output(command, kProbeTimeLimit));
  auto read = json::read_text<ExportProbeOutput>(output.stdout_bytes);
  if (!read) return fail(json::to_core_error(read.error()));
  const ExportProbeStream* video = nullptr;
  SourceFacts facts;
  for (const ExportProbeStream& s : read->streams) {
    if (!video && s.codec_type == "video") video = &s;
    if (s.codec_type == "audio") ++facts.audio_streams;
  }
  if (!video) return fail(CoreError::invalid(fmt::format("{} has no video stream.", file.string())));
  if (read->format && read->format->duration)
    if (auto d = ascii_decimal(*read->format->duration); d && std::isfinite(*d)) facts.length = *d;
  facts.height = video->height.value_or(0);
  if (video->avg_frame_rate) facts.fps = parse_frame_rate(*video->avg_frame_rate);
  // ffprobe may give an average of "0/0"; that parses to none, so the other rate steps in.
  if (!facts.fps && video->r_frame_rate) facts.fps = parse_frame_rate(*video->r_frame_rate);
  return facts;
}

Result<std::uint64_t> size_of_file(const fs::path& path) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return size;
}

}  // namespace

std::optional<double> parse_frame_rate(std::string_view text) {
  std::string_view num = text;
  // A text without a slash is divided by 1, so "25" gives 25, while "30000/1001" gives about
  // 29.97.
  std::string_view den = "1";
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    num = text.substr(0, slash);
    den = text.substr(slash + 1);
  }
  auto n = ascii_decimal(num);
  auto d = ascii_decimal(den);
  if (!n || !d) return std::nullopt;
  const double value = *n / *d;
  // Rejects zero and negative rates, NaN from "0/0" and infinity from "25/0".
  if (!(value > 0.0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

ScalePlan plan_scale(std::uint32_t video_kbps, std::uint32_t source_height, std::optional<double> source_fps) {
  struct Row {
    std::uint32_t below;
    std::uint32_t height;
  };
  // Each lower line wins.
  static constexpr Row kRows[] = {{200, 240}, {500, 360}, {1200, 480}, {3000, 720}, {6000, 1080}};
  ScalePlan plan;
  for (const Row& row : kRows) {
    // The first row whose bound lies above the rate decides: 1000 kbit/s passes 200 and 500, stops
    // at 1200 and yields height 480. From 6000 on no row matches and the size is left alone.
    if (video_kbps < row.below) {
      plan.height = row.height;
      // True when the source is taller than the row: 1080 against 720 compares 1079 with 720,
      // while 720 against 720 compares 719 and is false. An unknown height of 0 wraps to the
      // largest value, so it is true as well.
      plan.scale = source_height - 1u >= row.height;
      break;
    }
  }
  if (source_fps) {
    // The margins of 31 and 61 leave sources slightly above 30 or 60 alone. A 60 fps source drops
    // to 30 at 2500 kbit/s but keeps its rate at 4000; one of 120 becomes 60 there.
    if (video_kbps < 3000 && *source_fps > 31.0)
      plan.fps = 30;
    else if (*source_fps > 61.0)
      plan.fps = 60;
  }
  return plan;
}

std::string format_megabytes(std::uint64_t bytes) {
  // Rounded on the decimal value itself, in whole numbers: a double cannot
  // hold 9.95 and would round it down.
  const auto rounded = [bytes](std::uint64_t unit) {
    const std::uint64_t whole = bytes / unit;
    const std::uint64_t rest = bytes % unit;
    // For 9,950,000 the unit of 100,000 gives 99 and a rest of 50,000: an exact half, and 99 is
    // odd, so it becomes 100. For 9,850,000 the 98 is even and stays, giving "9.8 MB".
    const bool up = rest > unit / 2 || (rest == unit / 2 && whole % 2 == 1);  // an exact half to even
    return whole + (up ? 1 : 0);
  };
  if (bytes >= 10'000'000) return fmt::format("{} MB", rounded(1'000'000));
  const std::uint64_t tenths = rounded(100'000);
  return fmt::format("{}.{} MB", tenths / 10, tenths % 10);
}

std::string export_length_text(double seconds) {
  // Rounding comes before the split, so 59.6 becomes 60 and prints as "1:00 min", not "60 s".
  const long long s = std::llround(seconds);
  if (s <= 59) return fmt::format("{} s", s);
  return fmt::format("{}:{:02} min", s / 60, s % 60);
}

Result<ExportBudget> export_budget(std::uint64_t target_bytes, double length_seconds, bool has_audio) {
  ExportBudget budget;
  const double t = static_cast<double>(target_bytes);
  // Keeps back 2% and 32 KiB of the limit, then turns bytes into kbit/s. For 10,000,000 bytes over
  // 60 s: 9,800,000 - 32,768 = 9,767,232 bytes, about 1302 kbit/s. `max` stops a tiny limit from
  // going negative; the length must be above 0, which `export_to_size` checks beforehand.
  budget.total = std::max(t * 0.98 - 32768.0, 0.0) * 8.0 / length_seconds / 1000.0;
  double audio = 0.0;
  if (has_audio) {
    const double total = budget.total;
    // The sound's share grows with the total: 1302 gets 96, which leaves about 1206 for the
    // picture.
    audio = total >= 1500 ? 128 : total >= 800 ? 96 : total >= 400 ? 64 : total >= 250 ? 48 : 32;
  }
  const double video = budget.total - audio;
  if (video < 100.0) {
    const double m = has_audio ? 132000.0 : 100000.0;
    // The budget formula solved for the bytes, at the lowest rates: with sound, 60 s needs 990,000
    // + 32,768 = 1,022,768, divided by 0.98 about 1,043,641.
    const double needed = std::ceil((m * length_seconds * 0.125 + 32768.0) / 0.98);
    return fail(CoreError::invalid(
        fmt::format("A {} video cannot fit in {}: it needs at least {}. Trim it or choose a larger size.",
                    export_length_text(length_seconds), format_megabytes(target_bytes),
                    format_megabytes(static_cast<std::uint64_t>(needed)))));
  }
  budget.audio_kbps = static_cast<std::uint32_t>(audio);
  budget.video_kbps = clamp_u32(std::floor(video));
  return budget;
}

std::optional<std::uint32_t> retry_video_kbps(std::uint32_t video_kbps, std::uint64_t target_bytes,
                                              std::uint64_t part_bytes) {
  const double ratio = static_cast<double>(target_bytes) / static_cast<double>(part_bytes);
  // Scales as if size followed rate, and takes off a further 5%: a part twice the limit turns 2000
  // into 2000 * 0.5 * 0.95 = 950.
  std::uint32_t next = clamp_u32(std::floor(static_cast<double>(video_kbps) * ratio * 0.95));
  // Forces the next rate below the last one, whatever the sizes; the 0 case avoids unsigned
  // wraparound.
  next = std::min(next, video_kbps == 0 ? 0u : video_kbps - 1);
  if (next < 100) return std::nullopt;
  return next;
}

std::uint32_t source_video_kbps(std::uint64_t source_bytes, double length_seconds, std::uint32_t audio_kbps) {
  // The audio taken off is the planned rate, not the source's own. A 30,000,000-byte file of 60 s
  // has 4000 kbit/s; less 96 leaves 3904. The floor of 100 matches the smallest picture rate
  // `export_budget` accepts.
  const double rate = static_cast<double>(source_bytes) * 8.0 / length_seconds / 1000.0 - audio_kbps;
  return clamp_u32(std::floor(std::max(rate, 100.0)));
}

std::uint32_t keyframe_interval(const ScalePlan& plan, std::optional<double> source_fps) {
  std::optional<double> r;
  if (plan.fps)
    r = *plan.fps;
  else
    r = source_fps;
  if (!r) return 60;
  return clamp_u32(std::round(2.0 * *r));
}

std::string_view export_part_stem(std::string_view destination_name) {
  constexpr std::size_t kMost = kFileNameBytes - kPartNameExtraBytes;
  if (destination_name.size() <= kMost) return destination_name;
  // Moving the cut back to a character boundary keeps a multi-byte character whole, so the stem
  // may be shorter than 222 bytes.
  return destination_name.substr(0, floor_char_boundary(destination_name, kMost));
}

Result<fs::path> export_part_path(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return fail(CoreError::invalid(std::string(kNotAFilePathText)));
  return folder / fmt::format(".{}.{}.part", export_part_stem(name.string()), new_ulid());
}

bool is_export_part_name(std::string_view name, std::string_view destination_name) {
  // The same cut as in `export_part_path`; without it the parts of long names would never match.
  destination_name = export_part_stem(destination_name);
  constexpr std::size_t kUlid = 26;
  constexpr std::string_view kPart = ".part";
  const std::size_t size = 1 + destination_name.size() + 1 + kUlid + kPart.size();
  // The exact length is tested first, which makes the fixed positions below valid: "clip.mp4" has
  // 8 bytes, so its part names must have 41.
  if (name.size() != size || name.front() != '.' || !name.ends_with(kPart)) return false;
  if (name.substr(1, destination_name.size()) != destination_name) return false;
  if (name[1 + destination_name.size()] != '.') return false;
  return is_ulid(name.substr(2 + destination_name.size(), kUlid));
}

void remove_stale_parts(const fs::path& destination) {
  std::lock_guard lock(claims_mutex());
  remove_stale_parts_locked(destination);
}

ExportPartFile::~ExportPartFile() {
  remove_path(path_);
  // The claim goes last, so a sweep running meanwhile still skips the file. After a successful
  // export the part has been renamed and `remove_path` finds nothing.
  std::lock_guard lock(claims_mutex());
  claims().erase(path_.string());
}

Result<std::unique_ptr<ExportPartFile>> begin_export_part(const fs::path& destination) {
  std::lock_guard lock(claims_mutex());
  fs::path part = TRY(export_part_path(destination));
  remove_stale_parts_locked(destination);
  // Claimed before the file exists and under the lock taken above, so no sweep of this process can
  // find it unclaimed.
  claims().insert(part.string());
  return std::make_unique<ExportPartFile>(std::move(part));
}

void remove_path(const fs::path& path) {
  std::error_code ec;
  // Looks at a link itself, so a link to a folder is removed as a file and the folder's contents
  // stay.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

fs::path resolved_folder_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  fs::path name = abs.filename();
  fs::path folder = abs.parent_path();
  if (name.empty()) {  // "/a/b/" names its folder
    name = folder.filename();
    folder = folder.parent_path();
  }
  // Resolves the part of the folder path that exists and keeps the rest, so a destination in a
  // folder not made yet can be compared too.
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) real = folder;
  return real / name;
}

std::optional<CoreError> library_file_refusal(Library& library, const LibraryItem& item, const fs::path& destination) {
  const fs::path dest = resolved_folder_path(destination);
  // Asked first, because the item's own file is normally among the library's items too and would
  // get the more general message.
  if (same_path_components(dest, resolved_folder_path(item.path))) return CoreError::invalid(std::string(kOwnFileText));

  std::vector<LibraryItem> items;
  fs::path root = library.root();
  // Copies what is needed under the lock, which ends with this block, so the path lookups below
  // run without it. If `open` gives nothing, the items stay empty and the index and thumbnail
  // checks still run against `root()`.
  if (auto lock = library.open()) {
    items = lock->items();
    root = lock->root();
  }
  auto refused = [&](const fs::path& file) {
    const fs::path full = file.is_absolute() ? file : root / file;
    return same_path_components(dest, resolved_folder_path(full));
  };
  const fs::path index = root / kIndexFileName;
  for (std::string_view suffix : {"", ".bak", ".tmp", ".damaged"})
    if (refused(fs::path(index.string() + std::string(suffix))))
      return CoreError::invalid(std::string(kLibraryFileText));
  for (const LibraryItem& other : items) {
    if (refused(other.path) || (other.thumbnail && refused(*other.thumbnail)))
      return CoreError::invalid(std::string(kLibraryFileText));
  }
  // A thumbnail that is not indexed yet still lies where one would be written.
  if (refused(root / kThumbsFolder / fmt::format("{}.jpg", item.id)))
    return CoreError::invalid(std::string(kLibraryFileText));
  return std::nullopt;
}

Result<ExportResult> describe_export(const fs::path& ffprobe, const fs::path& destination) {
  const MediaInfo info = TRY(probe_media(ffprobe, destination));
  ExportResult result;
  result.path = destination;
  result.size_bytes = TRY(size_of_file(destination));
  result.width = info.width;
  result.height = info.height;
  result.duration_seconds = info.duration_seconds;
  return result;
}

Result<ExportResult> export_to_size(Library& library, std::string_view id, std::uint64_t target_bytes,
                                    std::string_view destination, const ExportProgressCallback& progress,
                                    std::stop_token stop) {
  return export_to_size(library, id, target_bytes, destination, progress, kExportSilenceLimit, std::move(stop));
}

Result<ExportResult> export_to_size(Library& library, std::string_view id, std::uint64_t target_bytes,
                                    std::string_view destination, const ExportProgressCallback& progress,
                                    std::chrono::milliseconds silence_limit, std::stop_token stop) {
  // The item and the tools.
  const LibraryItem item = TRY(library.get(id));
  const LibraryTools tools = library.tools();
  if (!tools.ffmpeg || !tools.ffprobe) return fail(CoreError::ffmpeg_missing());

  // The destination: absolute, and no file of the library.
  if (destination.empty())
    return fail(CoreError::io(IoError::make(IoKind::InvalidInput, "The export destination is empty.")));
  std::error_code ec;
  const fs::path dest = fs::absolute(fs::path(destination), ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  // Must come before `begin_export_part`, which creates folders and deletes old part files.
  if (auto refusal = library_file_refusal(library, item, dest)) return fail(std::move(*refusal));

  // The source.
  const fs::path source_path = fs::absolute(item.path, ec);
  const SourceFacts source = TRY(probe_source(*tools.ffprobe, ec ? item.path : source_path));

  // Its length.
  const double length = source.length > 0.0 ? source.length : item.duration_seconds;
  if (!(length > 0.0) || !std::isfinite(length))
    return fail(CoreError::invalid("The video's duration is unknown, so it cannot be sized."));

  // The budget.
  const ExportBudget budget = TRY(export_budget(target_bytes, length, source.audio_streams > 0));

  // The encoder.
  std::string encoder;
  const bool two_pass = std::ranges::find(tools.encoders, "libx264") != tools.encoders.end();
  if (two_pass) {
    encoder = "libx264";
  } else {
    if (!tools.encoder_callback || !*tools.encoder_callback) return fail(CoreError::no_encoder());
    encoder = TRY((*tools.encoder_callback)());
  }
  const EncoderSpec spec = encoder_quality_args(encoder, tools.quality, 60);

  // The temporary paths.
  auto part = TRY(begin_export_part(dest));
  const TempPath pass_log(fs::temp_directory_path(ec) / fmt::format("clips-export-{}", new_ulid()));
  if (ec) return fail(CoreError::from_error_code(ec));
  fs::create_directories(pass_log.path(), ec);
  if (ec) return fail(CoreError::from_error_code(ec));

  // Never more picture rate than the source has on average.
  const std::uint64_t source_bytes = TRY(size_of_file(item.path));
  std::uint32_t video_kbps = std::min(budget.video_kbps, source_video_kbps(source_bytes, length, budget.audio_kbps));

  // The attempts.
  double last_reported = 0.0;
  const auto too_big = [&] {
    return CoreError::invalid(
        fmt::format("Could not get this video under {} (the smallest attempt was still too "
                    "big). Trim it or choose a larger size.",
                    format_megabytes(target_bytes)));
  };
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    ExportPass pass;
    pass.ffmpeg = *tools.ffmpeg;
    pass.source = source_path.empty() ? item.path : source_path;
    pass.part = part->path();
    pass.pass_log_dir = pass_log.path();
    pass.encoder = encoder;
    pass.global_args = spec.global_args;
    pass.filter = spec.filter;
    // Worked out anew for each attempt, since a lower rate can cross a row: 3200 allows a height
    // of 1080, a retry at 2736 only 720 and 30 fps.
    pass.plan = plan_scale(video_kbps, source.height, source.fps);
    pass.video_kbps = video_kbps;
    pass.audio_kbps = budget.audio_kbps;
    pass.audio_streams = source.audio_streams;
    pass.keyframe_interval = keyframe_interval(pass.plan, source.fps);
    pass.length_seconds = length;
    pass.progress_base = last_reported;
    pass.stop = stop;
    // Both passes need the same rate, plan and log folder, because the second reads the statistics
    // the first wrote.
    if (two_pass) {
      pass.kind = PassKind::First;
      TRY(run_export_pass(pass, last_reported, progress, silence_limit));
      pass.kind = PassKind::Second;
    }
    TRY(run_export_pass(pass, last_reported, progress, silence_limit));

    const std::uint64_t part_bytes = TRY(size_of_file(pass.part));
    if (part_bytes <= target_bytes) {
      // The part sits in the destination's folder, so this is a rename within one folder, and a
      // file already there is replaced by the finished one.
      fs::rename(pass.part, dest, ec);
      if (ec) return fail(CoreError::from_error_code(ec));
      if (last_reported < 1.0 && progress) progress(1.0);
      return describe_export(*tools.ffprobe, dest);
    }
    if (attempt == kAttempts) return fail(too_big());
    auto next = retry_video_kbps(video_kbps, target_bytes, part_bytes);
    if (!next) return fail(too_big());
    video_kbps = *next;
  }
  return fail(too_big());
}

}  // namespace zavo
