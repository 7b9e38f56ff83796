/*
 * Turns one recorded snapshot video into pieces for review: an MP4 per display, an audio file and
 * waveform picture per track, and a strip of small JPEG frames. Pure functions build the FFmpeg
 * argument lists and parse its log, while the functions returning a Result run FFmpeg and describe
 * what it wrote. The two halves meet through file names made from the folder, the snapshot id and
 * an index. Cleanup and pruning find the same files by prefix, so a name pattern has to change in
 * the builder, the result and the cleanup together.
 */
#include "core/library/review_media.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/library/library.hpp"
#include "core/library/snapshot_id.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> short_head() { return {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}; }

// Every file of these runs lands beside a snapshot in the private review
// folder: FFmpeg makes them for this user alone (0600).
Result<CommandOutput> run_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args,
                                 std::chrono::milliseconds silence_limit) {
  // The mask is octal: clearing 077 from a default of 0666 leaves 0600.
  return run_ffmpeg_job(ffmpeg, std::move(args), kReviewStalledText, silence_limit, {}, 077);
}

fs::path audio_path(const fs::path& folder, std::string_view id, std::size_t i) {
  return absolute_path(folder) / fmt::format("{}-audio-{}.m4a", id, i);
}
fs::path wave_path(const fs::path& folder, std::string_view id, std::size_t i) {
  return absolute_path(folder) / fmt::format("{}-wave-{}.png", id, i);
}

// symlink_status does not follow links, so a symlink to a regular file is refused, and a missing
// path yields false instead of an exception.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::size_t> parse_index(std::string_view text) {
  // Only one sign is dropped: "+7" gives 7, while "+" ends up empty and "++7" fails on the second
  // plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. If the maximum were
    // 255, a value of 25 could take the digit 5, as (255-5)/10 is 25, but not 6, as 249/10 is 24.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// ---- argument lists and parsers ---------------------------------------------

std::vector<std::string> split_views_args(const fs::path& folder, std::string_view id, const fs::path& video,
                                          std::size_t displays) {
  std::vector<std::string> args = short_head();
  args.insert(args.end(), {"-i", absolute_path(video).string()});
  for (std::size_t i = 0; i < displays; ++i) {
    // FFmpeg applies output options to the next output path only, so the full set is repeated per
    // display. The question mark in "0:a?" makes sound optional; without it a video with no audio
    // would fail.
    args.insert(args.end(), {"-map", fmt::format("0:v:{}", i), "-map", "0:a?", "-c", "copy", "-movflags",
                             "+faststart", "-f", "mp4",
                             (absolute_path(folder) / fmt::format("{}-view-{}.mp4", id, i)).string()});
  }
  return args;
}

// One run both copies the tracks and draws their waveforms. The index ties together stream 0:a:i,
// graph label [wi] and the two output names. At least one track is needed, since zero would leave
// the filter graph empty.
std::vector<std::string> audio_copy_args(const fs::path& folder, std::string_view id, const fs::path& video,
                                         std::size_t tracks) {
  std::vector<std::string> args = short_head();
  args.insert(args.end(), {"-i", absolute_path(video).string()});
  std::string graph;
  for (std::size_t i = 0; i < tracks; ++i) {
    if (i > 0) graph += ';';
    // Semicolons separate independent chains, one per track. Mixing down to mono first gives a
    // single wave instead of one per channel.
    graph += fmt::format("[0:a:{}]aformat=channel_layouts=mono,showwavespic=s={}:colors=white:scale=sqrt[w{}]", i,
                         kWaveformSize, i);
  }
  args.insert(args.end(), {"-filter_complex", graph});
  for (std::size_t i = 0; i < tracks; ++i) {
    args.insert(args.end(), {"-map", fmt::format("0:a:{}", i), "-c", "copy", "-f", "mp4",
                             audio_path(folder, id, i).string(), "-map", fmt::format("[w{}]", i), "-frames:v", "1",
                             "-f", "image2", wave_path(folder, id, i).string()});
  }
  return args;
}

// Does not use short_head, because volumedetect prints its results at the info level and "error"
// would hide them. The null outputs discard the audio, so the log is the only product.
std::vector<std::string> peak_args(const fs::path& video, std::size_t tracks) {
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-loglevel", "info", "-i", absolute_path(video).string()};
  std::string graph;
  for (std::size_t i = 0; i < tracks; ++i) {
    if (i > 0) graph += ';';
    // FFmpeg numbers parsed filters by their place in the graph. With exactly one filter per
    // track, in track order, that number is the track index parse_peaks relies on; another filter
    // in this graph would shift it.
    graph += fmt::format("[0:a:{}]volumedetect[p{}]", i, i);
  }
  args.insert(args.end(), {"-filter_complex", graph});
  for (std::size_t i = 0; i < tracks; ++i) {
    args.insert(args.end(), {"-map", fmt::format("[p{}]", i), "-f", "null", "-"});
  }
  return args;
}

// Gives one slot per track, left empty when no readable line names it. From
// "[Parsed_volumedetect_1 @ 0x55] max_volume: -3.5 dB" the index is 1 and the value -3.5, so
// peaks[1] becomes -3.5. A later line for the same index replaces an earlier one.
std::vector<std::optional<double>> parse_peaks(std::string_view stderr_text, std::size_t tracks) {
  std::vector<std::optional<double>> peaks(tracks);
  const std::string text = utf8_decode_lossy(stderr_text);
  // This view points into text, which therefore has to stay a named local for the whole loop.
  std::string_view rest = text;
  constexpr std::string_view kMax = "max_volume:";
  constexpr std::string_view kFilter = "Parsed_volumedetect_";
  for (;;) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t at = line.find(kMax);
    if (at != std::string_view::npos) {
      const std::string_view before = line.substr(0, at);
      const std::size_t f = before.find(kFilter);
      if (f != std::string_view::npos) {
        std::string_view number = before.substr(f + kFilter.size());
        const std::size_t stop = number.find_first_of("@ ");
        if (stop != std::string_view::npos) number = number.substr(0, stop);
        const std::optional<std::size_t> k = parse_index(ascii_trim(number));
        std::string_view value = ascii_trim(line.substr(at + kMax.size()));
        while (value.ends_with("dB")) value.remove_suffix(2);
        const std::optional<double> db = ascii_decimal(ascii_trim(value));
        // The index comes from log text, so it is checked against the track count before it is
        // used to write.
        if (k && db && *k < tracks) peaks[*k] = *db;
      }
    }
    // Leaving only after the line is handled lets a last line without a newline count too.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return peaks;
}

// App tracks are expected at the end of the list, and index must be below titles.size(). With
// titles Mix, Microphone, Game and the app title Game, first_app is 3-1=2, so index 2 is "app"; a
// track named Game at index 0 would be "mix". The app test comes first, so an app titled
// Microphone in that tail is still "app".
std::string track_kind(const std::vector<std::string>& titles, const std::vector<std::string>& app_titles,
                       std::size_t index) {
  const std::size_t n = titles.size();
  const std::size_t a = app_titles.size();
  // The comparison keeps the unsigned subtraction from wrapping when there are more app titles
  // than tracks; the title match alone then decides.
  const std::size_t first_app = n > a ? n - a : 0;
  const std::string& title = titles[index];
  if (index >= first_app && a > 0 && std::find(app_titles.begin(), app_titles.end(), title) != app_titles.end())
    return "app";
  if (title == "Microphone") return "microphone";
  return "mix";
}

namespace {
double filmstrip_step(double duration_seconds) {
  double step = duration_seconds / static_cast<double>(kFilmstripFrames);
  // NaN fails every comparison, so it needs its own test. Zero and negative durations also land on
  // the 0.01 second floor.
  if (std::isnan(step) || step < 0.01) step = 0.01;
  return step;
}
}  // namespace

// Asks for 2 percent less than the step, so a frame arriving slightly early is still taken instead
// of the next one. A step of 2 seconds gives "1.960".
std::string filmstrip_threshold(double duration_seconds) {
  return fmt::format("{:.3f}", filmstrip_step(duration_seconds) * 0.98);
}

std::vector<std::string> filmstrip_args(const fs::path& folder, std::string_view id, const fs::path& video,
                                        double duration_seconds) {
  std::vector<std::string> args = short_head();
  // With a second or more between pictures, decoding keyframes alone is much cheaper, though
  // spacing then follows the keyframes. As a decoder option for the input, it has to come before
  // "-i".
  if (filmstrip_step(duration_seconds) >= 1.0) args.insert(args.end(), {"-skip_frame", "nokey"});
  // prev_selected_t is NaN until a frame is chosen, so the isnan term admits the first frame and
  // gte spaces the rest. Height -2 keeps the aspect ratio and an even number, and vfr avoids
  // filling the gaps with duplicates. FFmpeg itself fills in %02d.
  args.insert(args.end(),
              {"-i", absolute_path(video).string(), "-map", "0:v:0", "-an", "-vf",
               fmt::format("select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,{})',scale={}:-2",
                           filmstrip_threshold(duration_seconds), 160),
               "-fps_mode", "vfr", "-frames:v", std::to_string(kFilmstripFrames), "-q:v", "5",
               (absolute_path(folder) / fmt::format("{}-film-%02d.jpg", id)).string()});
  return args;
}

// ---- the media ----------------------------------------------------------------

Result<std::vector<SnapshotView>> split_views(const fs::path& ffmpeg, const fs::path& folder, std::string_view id,
                                              const fs::path& video, const std::vector<CapturedDisplay>& displays,
                                              std::chrono::milliseconds silence_limit) {
  // Display i must correspond to video stream i, because the order of displays is the only link
  // between them.
  TRY(run_ffmpeg(ffmpeg, split_views_args(folder, id, video, displays.size()), silence_limit));
  std::vector<SnapshotView> views;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    views.push_back({displays[i].id, displays[i].name, absolute_path(folder) / fmt::format("{}-view-{}.mp4", id, i)});
  }
  return views;
}

Result<std::vector<SnapshotTrack>> analyze_audio_tracks(const fs::path& ffmpeg, const fs::path& folder,
                                                        std::string_view id, const fs::path& video,
                                                        const std::vector<std::string>& titles,
                                                        const std::vector<std::string>& app_titles,
                                                        std::chrono::milliseconds silence_limit) {
  const std::size_t n = titles.size();
  // No tracks is a success with an empty list, and returning here keeps an empty filter graph from
  // reaching FFmpeg.
  if (n == 0) return std::vector<SnapshotTrack>{};
  TRY(run_ffmpeg(ffmpeg, audio_copy_args(folder, id, video, n), silence_limit));
  std::vector<std::optional<double>> peaks(n);
  // Loudness is optional: if this run fails, the peaks stay empty and the tracks are still
  // returned, whereas a failed copy above ends the function.
  if (Result<CommandOutput> levels = run_ffmpeg(ffmpeg, peak_args(video, n), silence_limit)) {
    peaks = parse_peaks(levels->stderr_bytes, n);
  }
  std::vector<SnapshotTrack> tracks;
  for (std::size_t i = 0; i < n; ++i) {
    SnapshotTrack track;
    track.label = titles[i];
    track.path = audio_path(folder, id, i);
    if (const fs::path wave = wave_path(folder, id, i); is_plain_file(wave)) track.waveform = wave;
    track.kind = track_kind(titles, app_titles, i);
    // An unknown peak is not silence. A peak of exactly -60.0 dB counts as silent, -59.9 does not.
    track.silent = peaks[i].has_value() && *peaks[i] <= -60.0;
    tracks.push_back(std::move(track));
  }
  return tracks;
}

Result<std::vector<fs::path>> make_filmstrip(const fs::path& ffmpeg, const fs::path& folder, std::string_view id,
                                             const fs::path& video, double duration_seconds,
                                             std::chrono::milliseconds silence_limit) {
  TRY(run_ffmpeg(ffmpeg, filmstrip_args(folder, id, video, duration_seconds), silence_limit));
  {
    // Opened only for its error. list_filmstrip_frames returns an empty list for an unreadable
    // folder, which would otherwise be reported as a missing filmstrip.
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return fail(CoreError::from_error_code(ec));
  }
  std::vector<fs::path> frames = list_filmstrip_frames(folder, id);
  if (frames.empty()) return fail(CoreError::ffmpeg(std::string(kNoFilmstripText)));
  // Zero-padded numbers make text order match picture order up to 99 frames, whatever order the
  // folder was listed in.
  std::sort(frames.begin(), frames.end());
  return frames;
}

// ---- the folder ---------------------------------------------------------------

std::vector<fs::path> list_filmstrip_frames(const fs::path& folder, std::string_view id) {
  std::vector<fs::path> frames;
  const std::string prefix = fmt::format("{}-film-", id);
  const std::optional<std::vector<std::string>> names = list_folder_names(folder);
  if (!names) return frames;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".jpg")) continue;
    frames.push_back(absolute_path(folder) / name);
  }
  return frames;
}

// Best effort: an unlistable folder or a failed removal is passed over silently. The prefix must
// not be empty, since every name starts with an empty one.
void remove_files_with_prefix(const fs::path& folder, std::string_view prefix) {
  const std::optional<std::vector<std::string>> names = list_folder_names(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    // The decoded form serves only the comparison; the path below uses the raw name so that it
    // still matches the file on disk.
    if (!utf8_decode_lossy(name).starts_with(prefix)) continue;
    const fs::path path = folder / name;
    std::error_code ec;
    // Because links are not followed, a symlink to a directory is removed as a link, while a real
    // directory is left alone.
    if (fs::is_directory(fs::symlink_status(path, ec))) continue;
    fs::remove(path, ec);
  }
}

// Clears both file families of the audio step and returns the empty form of the list
// analyze_audio_tracks yields, so the result can take its place.
std::vector<SnapshotTrack> remove_audio_files(const fs::path& folder, std::string_view id, const CoreError& error) {
  (void)error;
  remove_files_with_prefix(folder, fmt::format("{}-audio-", id));
  remove_files_with_prefix(folder, fmt::format("{}-wave-", id));
  return {};
}

std::vector<fs::path> remove_filmstrip(const fs::path& folder, std::string_view id, const CoreError& error) {
  (void)error;
  remove_files_with_prefix(folder, fmt::format("{}-film-", id));
  return {};
}

std::optional<std::string> snapshot_id_of(std::string_view file_name) {
  if (!is_valid_utf8(file_name) || !file_name.ends_with(".mp4")) return std::nullopt;
  // The suffix test above guarantees the four characters being cut; the name ".mp4" leaves an
  // empty stem for the id check.
  const std::string_view stem = file_name.substr(0, file_name.size() - 4);
  if (!check_snapshot_id(stem)) return std::nullopt;
  return std::string(stem);
}

// Keeps the two ids that sort last as text, so ids must sort by age for the newest to survive.
// With a, b, c and d, the loop removes a and b. The bare id as prefix takes the video and the
// files derived from it together.
void prune_snapshots(const fs::path& folder) {
  const std::optional<std::vector<std::string>> names = list_folder_names(folder);
  if (!names) return;
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    if (auto id = snapshot_id_of(name)) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  if (ids.size() <= 2) return;
  for (std::size_t i = 0; i + 2 < ids.size(); ++i) remove_files_with_prefix(folder, ids[i]);
}

}  // namespace zavo
