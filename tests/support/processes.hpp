// Looking at other processes through /proc, for tests that start the real
// program (or are started by a driver) and must find or watch it. For tests
// only; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::test {

// The processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry);

// The running `program` (an executable's path) among the processes whose
// environment holds `entry`; none while there is none.
std::optional<pid_t> program_with(const std::filesystem::path& program, const std::string& entry);

// The children of `parent` whose executable's file name is `name` (for
// example the web engine's "WebKitWebProcess" of the real program).
std::vector<pid_t> children_named(pid_t parent, std::string_view name);

// The state letter /proc shows for `pid` ('R', 'S', 'Z', …); none when it is gone.
std::optional<char> process_state(pid_t pid);

// Whether `pid` has ended (a zombie no one has reaped yet counts as ended).
bool process_ended(pid_t pid);

}  // namespace zavo::test
