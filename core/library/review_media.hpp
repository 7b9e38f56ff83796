// The review media of a Vuvido snapshot: one video per display, each sound
// track alone with its waveform picture and peak level, a filmstrip of key
// frames; and the housekeeping of the review folder (removing a snapshot's
// files by their id prefix, keeping the two newest snapshots).
//
// Every file lies in the review folder and begins with the snapshot's
// 26-character id: "{id}-view-{n}.mp4", "{id}-audio-{n}.m4a",
// "{id}-wave-{n}.png", "{id}-film-%02d.jpg" (n from 0). An id from the page is
// used in a file name only after `check_snapshot_id` accepted it.
//
// FFmpeg runs on the job runner of core/ffmpeg/ffmpeg_run.hpp with the file
// mode mask 077 (its files are 0600, like the rest of the review folder);
// views and sound copies are stream copies. Nothing here keeps state or takes a lock: the
// snapshot's thread or a command worker calls them. Removals and pruning
// never fail (I/O errors are ignored).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/display.hpp"
#include "core/library/buffer_snapshot.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"

namespace zavo {

using SnapshotView = SnapshotPreview;

inline constexpr std::size_t kFilmstripFrames = 14;
inline constexpr std::string_view kWaveformSize = "1600x96";
inline constexpr std::string_view kNoFilmstripText = "FFmpeg wrote no filmstrip frames.";

// ---- argument lists and parsers (pure) --------------------------------------

std::vector<std::string> split_views_args(const std::filesystem::path& folder, std::string_view id,
                                          const std::filesystem::path& video, std::size_t displays);
std::vector<std::string> audio_copy_args(const std::filesystem::path& folder, std::string_view id,
                                         const std::filesystem::path& video, std::size_t tracks);
std::vector<std::string> peak_args(const std::filesystem::path& video, std::size_t tracks);
// The peak in dB per track from volumedetect's error output; none where no
// line told.
std::vector<std::optional<double>> parse_peaks(std::string_view stderr_text, std::size_t tracks);
// "app", "microphone" or "mix" for track `index` of `titles`.
std::string track_kind(const std::vector<std::string>& titles, const std::vector<std::string>& app_titles,
                       std::size_t index);
// The select threshold of the filmstrip (step × 0.98 with three decimals).
std::string filmstrip_threshold(double duration_seconds);
std::vector<std::string> filmstrip_args(const std::filesystem::path& folder, std::string_view id,
                                        const std::filesystem::path& video, double duration_seconds);

// ---- the media ----------------------------------------------------------------

// Each FFmpeg run goes on as long as it makes progress and is stopped after
// `silence_limit` without any (core/ffmpeg/ffmpeg_run.hpp), failing with
// Ffmpeg "FFmpeg stopped responding while it prepared the review.".
Result<std::vector<SnapshotView>> split_views(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder,
                                              std::string_view id, const std::filesystem::path& video,
                                              const std::vector<CapturedDisplay>& displays,
                                              std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit);
Result<std::vector<SnapshotTrack>> analyze_audio_tracks(const std::filesystem::path& ffmpeg,
                                                        const std::filesystem::path& folder, std::string_view id,
                                                        const std::filesystem::path& video,
                                                        const std::vector<std::string>& titles,
                                                        const std::vector<std::string>& app_titles,
                                                        std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit);
Result<std::vector<std::filesystem::path>> make_filmstrip(const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& folder, std::string_view id,
                                                          const std::filesystem::path& video, double duration_seconds,
                                                          std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit);

// ---- the folder ---------------------------------------------------------------

// The snapshot's "{id}-film-*.jpg" files, unsorted.
std::vector<std::filesystem::path> list_filmstrip_frames(const std::filesystem::path& folder, std::string_view id);
// Deletes every file (not folder) whose name begins with `prefix`.
void remove_files_with_prefix(const std::filesystem::path& folder, std::string_view prefix);
// Deletes "{id}-audio-*" and "{id}-wave-*"; the error is dropped.
std::vector<SnapshotTrack> remove_audio_files(const std::filesystem::path& folder, std::string_view id,
                                              const CoreError& error);
// Deletes "{id}-film-*"; the error is dropped.
std::vector<std::filesystem::path> remove_filmstrip(const std::filesystem::path& folder, std::string_view id,
                                                    const CoreError& error);
// The id of a snapshot video's file name ("{id}.mp4"); none for anything else.
std::optional<std::string> snapshot_id_of(std::string_view file_name);
// Deletes every snapshot of the folder but the two newest (by id).
void prune_snapshots(const std::filesystem::path& folder);

}  // namespace zavo
