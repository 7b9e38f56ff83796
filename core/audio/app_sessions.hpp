// Programs that play sound: the list the settings page chooses from, and the
// selection of processes whose sound a program-sound track records.
//
// Pure functions over an injected process table and the sessions the sound
// server reports (core/audio/pulse reads both from the system); any thread,
// no state. The process table is read from /proc by read_process_table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process_table.hpp"

namespace zavo {

// One program the sound server knows: its program file, the name shown, and
// whether it is playing now and whether it still runs.
struct AudioApp {
  std::string exe;
  std::string name;
  bool active = false;
  bool running = true;
  bool operator==(const AudioApp&) const = default;
};

}  // namespace zavo

namespace zavo::audio {

// One running process: its id, its parent's id and its program file name
// (no folder).
using platform::ProcessEntry;
using ProcessTable = std::vector<ProcessEntry>;

// The processes of this system from /proc, in ascending id order: the
// program file is the name of the /proc/<pid>/exe link, else the command
// name of /proc/<pid>/stat. Processes that end while they are read are left
// out.
ProcessTable read_process_table();

// One stream of sound a program plays, as the sound server reports it: the
// display name ("application.name"; empty when absent), the process id (0 when
// the stream does not say, or says something that is not a number) and
// whether it was audible.
struct AudioSession {
  std::string display_name;
  std::uint32_t pid = 0;
  bool audible = false;
};

// ASCII case-insensitive equality of two texts of the same length.
bool ascii_iequal(std::string_view a, std::string_view b);

// Whether two program file names name the same program: equal ignoring ASCII
// case, with or without a final ".exe" on either.
bool same_program(std::string_view a, std::string_view b);

// The file-name stem: x without a final ".exe" (any ASCII case) unless that
// dot is the first character; x itself otherwise.
std::string file_stem(std::string_view exe);

// The list's order: audible programs first, then by the name lower-cased
// (full Unicode lower case), bytewise.
bool compare_audio_apps(const AudioApp& a, const AudioApp& b);

// The description a program file holds for people; none here: an ELF file
// holds none, so names fall back to the stem.
std::optional<std::string> app_description(std::uint32_t pid);

// Programs whose sound is never listed.
bool is_excluded_program(std::string_view exe);

// The list of programs playing sound: one entry per program file (the first
// spelling kept, audible when any of its sessions is), without the own
// process and the processes it started (up to 63 generations), nor FFmpeg's
// tools; then the chosen programs that have no entry, with `running` from the
// table; sorted with compare_audio_apps (stable).
std::vector<AudioApp> build_audio_apps(const std::vector<AudioSession>& sessions, const ProcessTable& table,
                                       std::uint32_t own_pid, const std::vector<std::string>& chosen);

// Whether `pid` is `root` or descends from it through the table (looking at
// no more than 64 processes).
bool in_process_tree(const ProcessTable& table, std::uint32_t pid, std::uint32_t root);

// The processes to capture for the chosen names, in the table's order: not
// the own process, a program file the chosen names (trimmed) name, and not a
// child of a process of the same program file (the parent's capture holds its
// whole tree).
std::vector<std::uint32_t> target_processes(const ProcessTable& table, std::uint32_t own_pid,
                                            const std::vector<std::string>& chosen);

}  // namespace zavo::audio
