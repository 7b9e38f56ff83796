// Starting capture: the pieces of `Engine::start_capture_locked` that are
// plain functions (the memory estimate and the buffer storage, the size
// texts, the test switches and their simulated failure, the encoder a failed
// start blames), and the hooks through which the start reaches the recovery
// of interrupted recordings and the window watchdog.
//
// The functions are pure (the switches read the environment once per call);
// any thread. The hooks run on the starting thread under the control lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline/save.hpp"  // size_text
#include "core/capture/display.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

class Engine;
class CapturePipeline;

// 512 MiB: "auto" keeps a buffer this large or smaller in memory.
inline constexpr std::uint64_t kAutoDiskThreshold = 536870912;
// The memory cap when the machine's memory cannot be read.
inline constexpr std::uint64_t kDefaultMemoryCap = 4294967296;

// The notice of a capture of screens or an area started on a Wayland desktop.
inline constexpr std::string_view kWaylandScreensNotice =
    "This is a Wayland desktop: Zavo cannot capture its screens or areas, so the clips of this capture will be "
    "black. Choose \"Window\" to capture a program's window.";

// The warning when the desktop shows its screen-sharing dialog.
inline constexpr std::string_view kScreenShareDialogNotice =
    "Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice.";
// The error of a capture whose screen sharing the desktop ended.
inline constexpr std::string_view kScreenShareEnded = "The desktop ended screen sharing, so capture stopped.";

// The estimated bytes of a whole buffer of `buffer_seconds`: a 1080p60
// picture costs 2621440 bytes a second, no display less than 5 % of that.
// With a canvas (combined layout) only its size counts; otherwise each
// display of the plan, scaled down to `max_height` when it is taller.
// Saturates at the largest unsigned 64-bit value.
std::uint64_t memory_estimate(const std::vector<Display>& plan, const std::optional<Canvas>& canvas,
                              std::uint32_t fps, std::optional<std::uint32_t> max_height,
                              std::uint32_t buffer_seconds);

// Whether the buffer lies in memory for the setting and the estimate.
bool buffer_in_memory(BufferStorage storage, std::uint64_t estimate);

// The notices of a buffer in memory (`available` none: the query failed) and
// on disk (`free_space` none: unknown); none when there is room.
std::optional<std::string> memory_notice(std::uint64_t estimate, std::optional<std::uint64_t> available);
std::optional<std::string> disk_notice(std::uint64_t estimate, std::optional<std::uint64_t> free_space,
                                       std::uint32_t buffer_seconds, const std::filesystem::path& cache_dir);

// The test switches, read from the environment at each start.
struct TestSwitches {
  std::optional<std::string> fail_encoder;       // ZAVO_FAIL_ENCODER
  std::optional<std::uint64_t> encoder_sessions;  // ZAVO_ENCODER_SESSIONS
};
// An unsigned decimal with an optional leading "+"; anything else is none.
std::optional<std::uint64_t> parse_encoder_sessions(std::string_view text);
TestSwitches read_test_switches();

// Which streams get the simulated failure: an encoder named by
// ZAVO_FAIL_ENCODER, and every stream of an encoder other than libx264 with
// at least the session limit of earlier streams on it.
std::vector<bool> simulated_failures(const std::vector<std::string>& encoders, const TestSwitches& switches);
// The arguments of each stream, with "-zavo_simulated_failure" "1" appended
// to the output arguments of a failing one (FFmpeg refuses to start).
std::vector<EncoderSpec> stream_specs(const std::vector<std::string>& encoders, Quality quality, std::uint32_t fps,
                                      const TestSwitches& switches);

// The encoder a failed start blames: the session limit's culprit, replaced
// by ZAVO_FAIL_ENCODER's encoder when a stream uses it, else `blame_encoder`.
std::optional<std::string> start_culprit(const std::vector<std::string>& encoders, const TestSwitches& switches,
                                         std::string_view failure);

// Removes every folder "session-…" in `sessions` that holds no
// "recording.json" and is not `owned` (the work folder of the running
// capture): the buffer of a capture that ended without its stop (a killed
// program). A folder with a long recording's "recording.json" stays for its
// recovery; a folder that cannot be examined stays too. Failed removals are
// ignored. Gives how many were removed. Run at start, before the first capture.
std::size_t remove_leftover_sessions(const std::filesystem::path& sessions,
                                     const std::optional<std::filesystem::path>& owned);

// Hooks of the start. The recovery of interrupted recordings runs at the
// first start of the process (an error becomes the warning "Could not
// recover a previous recording: {}"); the window watchdog starts for a
// pipeline that captures a window through the video pipe.
Result<void> recover_interrupted_recordings(Engine& engine);

// The recovery pass (core/engine/long_recording.cpp): each other session
// folder with a readable "recording.json" has its listed parts and the
// segments left from its next index on joined into library recordings titled
// `recovered_title`, announced by `recordingSaved`, and is removed; a folder
// without one is removed; a folder whose record cannot be read stays. A
// recording held in memory that ended before its first part had nothing on
// disk: the warning "A recording begun at {} could not be recovered: …" says
// so and its folder is removed. A folder whose join or filing fails stays as
// it is, is told of by the warning `unrecovered_text`, and the pass goes on
// with the next one. Without an FFmpeg, or when the library's folder cannot be
// made, the pass ends with that error, its folder and the later ones kept.
Result<std::vector<LibraryItem>> recover_recordings(Engine& engine);
// The short reason of a failed recovery: of FFmpeg's text the line about the
// joined input (else its first line) without the "concatf:{list}: " or
// "[muxer @ …] " before it; of any other error its text; no final full stop.
std::string recovery_failure_reason(const CoreError& error);
// "A recording begun at {start} could not be recovered ({reason}); its parts
// stay in {folder}." with `recording_start_text` and `recovery_failure_reason`.
std::string unrecovered_text(std::string_view started_at, const CoreError& error,
                             const std::filesystem::path& folder);
// The local time of a recording's start text, as titles show it
// ("2026-12-16 10:20:19"); a text that is no RFC 3339 time as written, its
// T a space and its final Z gone.
std::string recording_start_text(std::string_view started_at);
// "Recovered recording {}" with `recording_start_text`.
std::string recovered_title(std::string_view started_at);
void start_window_watchdog(Engine& engine, const std::shared_ptr<CapturePipeline>& pipeline);

}  // namespace zavo
