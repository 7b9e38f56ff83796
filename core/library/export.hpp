// export_to_size: a library item re-encoded into an MP4 file no larger than a
// byte limit, and the file rules every export (also a plain copy) follows.
//
// An export works out a bitrate budget from the limit and the length, lowers
// the picture size and frame rate when the budget is small, encodes with
// libx264 in two passes when the tools list it (else in one constant-bitrate
// pass with the encoder the library's callback names), and tries again with a
// lower rate, at most four attempts, while the result is too big. FFmpeg
// writes into a hidden part file ".{name}.{ULID}.part" beside the destination;
// only a result within the limit is moved onto the destination, so a failed
// export leaves the destination as it was. The part file and the pass-log
// folder ("clips-export-{ULID}" in the system's temporary folder) are removed
// when the export ends in any way.
//
// A destination that is a file of the library is refused before anything is
// written: the item's own media file ("Choose a different file than the
// original."), or any item's media file or thumbnail, "library.json" or its
// ".bak", ".tmp" and ".damaged" companions ("That file belongs to the
// library. Choose another file."). Paths are compared exactly, component by
// component, after the links of their folders are resolved.
//
// A stop of `stop` ends the running FFmpeg pass at once and the export fails
// with Cancelled, its part file and pass-log folder removed as on any failure.
//
// Before it makes its part file an export removes the part files of the same
// destination name in that folder that no export of this process is writing
// (left by a program that ended mid-export).
//
// Threads: blocking, on the caller's (a command worker's) thread; the
// progress callback is called on it. Exports may run side by side: each has
// its own ULID-named files. The library's locks are taken only to read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/library/export_pass.hpp"
#include "core/library/library.hpp"

namespace zavo {

struct ExportResult {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration_seconds = 0.0;

  bool operator==(const ExportResult&) const = default;
};

inline constexpr std::string_view kOwnFileText = "Choose a different file than the original.";
inline constexpr std::string_view kLibraryFileText = "That file belongs to the library. Choose another file.";
inline constexpr std::string_view kNotAFilePathText = "The export destination must be a file path.";

// A frame rate text ("30000/1001", "25"): the value when above 0 and finite.
std::optional<double> parse_frame_rate(std::string_view text);

ScalePlan plan_scale(std::uint32_t video_kbps, std::uint32_t source_height, std::optional<double> source_fps);

// The bytes in millions with " MB": below 10 million with one decimal
// ("9.9 MB", "10.0 MB" for 9,950,000), from 10 million on without ("12 MB");
// the decimal value is rounded, an exact half to the even digit.
std::string format_megabytes(std::uint64_t bytes);

// "59 s", "1:00 min", "2:05 min".
std::string export_length_text(double seconds);

// The bitrate budget of an export, in kbit/s.
struct ExportBudget {
  double total = 0.0;
  std::uint32_t audio_kbps = 0;
  std::uint32_t video_kbps = 0;
};
// Invalid "A {} video cannot fit in {}: …" when less than 100 kbit/s is left
// for the picture.
Result<ExportBudget> export_budget(std::uint64_t target_bytes, double length_seconds, bool has_audio);

// The next attempt's rate after one came out at `part_bytes`; none when it
// would be below 100 kbit/s.
std::optional<std::uint32_t> retry_video_kbps(std::uint32_t video_kbps, std::uint64_t target_bytes,
                                              std::uint64_t part_bytes);

// The first attempt's cap from the source's own average rate.
std::uint32_t source_video_kbps(std::uint64_t source_bytes, double length_seconds, std::uint32_t audio_kbps);

// The keyframe interval: twice the plan's or the source's frame rate; 60 with neither.
std::uint32_t keyframe_interval(const ScalePlan& plan, std::optional<double> source_fps);

// The longest file name the system takes (in bytes), and what a part file's
// name adds to the destination's: ".", "." and a ULID, ".part".
inline constexpr std::size_t kFileNameBytes = 255;
inline constexpr std::size_t kPartNameExtraBytes = 33;

// The destination's name as a part file carries it: whole when the part name
// fits in 255 bytes, else cut at a character boundary until it does.
std::string_view export_part_stem(std::string_view destination_name);

// Makes the destination's folder (with parents) and gives the part path
// ".{name}.{ULID}.part" there, {name} the `export_part_stem` of the
// destination's. Invalid "The export destination must be a file path."
// without a file name; Io when the folder cannot be made.
Result<std::filesystem::path> export_part_path(const std::filesystem::path& destination);

// Whether `name` is a part file of an export to `destination_name`.
bool is_export_part_name(std::string_view name, std::string_view destination_name);

// Removes the part files of `destination`'s name in its folder that no export
// of this process is writing. Failures are ignored.
void remove_stale_parts(const std::filesystem::path& destination);

// The part file of one export (or copy): while it lives no sweep of this
// process removes it; dropping it removes the file if it is still there.
class ExportPartFile {
 public:
  explicit ExportPartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~ExportPartFile();
  ExportPartFile(const ExportPartFile&) = delete;
  ExportPartFile& operator=(const ExportPartFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `export_part_path` for `destination` (its errors passed on), after the
// stale part files of its name there have been removed; the new part is
// claimed in the same step, so two exports never sweep each other's.
Result<std::unique_ptr<ExportPartFile>> begin_export_part(const std::filesystem::path& destination);

// Removes a folder (not a link) with its contents, anything else as a file;
// every failure is ignored.
void remove_path(const std::filesystem::path& path);

// Calls `remove_path` on its path when dropped.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempPath() { remove_path(path_); }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path with the links of its folders resolved and "." and ".." applied;
// the last component is kept as it is.
std::filesystem::path resolved_folder_path(const std::filesystem::path& path);

// None when `destination` (absolute) is no file of the library; else the
// refusal (Invalid). `item` is the exported item.
std::optional<CoreError> library_file_refusal(Library& library, const LibraryItem& item,
                                              const std::filesystem::path& destination);

// The finished file's size (file system) with its length and picture size (ffprobe).
Result<ExportResult> describe_export(const std::filesystem::path& ffprobe, const std::filesystem::path& destination);

Result<ExportResult> export_to_size(Library& library, std::string_view id, std::uint64_t target_bytes,
                                    std::string_view destination, const ExportProgressCallback& progress,
                                    std::stop_token stop = {});

// As above with the silence limit of its passes (tests).
Result<ExportResult> export_to_size(Library& library, std::string_view id, std::uint64_t target_bytes,
                                    std::string_view destination, const ExportProgressCallback& progress,
                                    std::chrono::milliseconds silence_limit, std::stop_token stop = {});

}  // namespace zavo
