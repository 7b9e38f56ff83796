// The six commands of the buffer review (Vuvido) and of the buffer's room:
// `buffer_room`, `buffer_kept` (direct), `buffer_snapshot`, `buffer_discard`,
// `buffer_denoise_track` and `buffer_save_range` (on the blocking pool).
//
// The review folder is opened to the page's asset protocol once per command
// layer (one per process), by the first `buffer_kept` or `buffer_snapshot`
// that hands the page a snapshot: one atomic exchange decides which.
//
// A noise-reduced preview "{id}-audio-{t}-nr{l}.m4a" is made at most once per
// snapshot, track and level: one lock per (id, track, level) spans the look
// for an earlier result, the FFmpeg run and the rename, and FFmpeg writes a
// temporary file of its own, "{id}-audio-{t}-nr{l}-{ULID}.tmp", which the
// snapshot's prefix removes with the rest. Locks nobody waits on are dropped.
//
// Threads: registration before the page loads; the direct commands on the
// page's request thread, the others on the pool, several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/platform/system.hpp"

namespace zavo::commands {

// The facts `buffer_room` asks for; empty: the system's (/proc/meminfo, statvfs).
struct BufferRoomProbes {
  std::function<std::optional<platform::MemoryStatus>()> memory;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_free;
};

// The level of a preview: 0 and 1 give 1, 2 and above 2.
unsigned effective_denoise_level(std::uint8_t level);
std::vector<std::string> denoise_args(const std::filesystem::path& source, unsigned level,
                                      const std::filesystem::path& tmp);

void register_buffer_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                              BufferRoomProbes probes = {});

}  // namespace zavo::commands
