// Looking at other processes through /proc, for tests that start the real
// program (or are started by a driver) and must find or watch it. For tests
// only; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zavo::test {

// The processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry);

// The state letter /proc shows for `pid` ('R', 'S', 'Z', …); none when it is gone.
std::optional<char> process_state(pid_t pid);

// Whether `pid` has ended (a zombie no one has reaped yet counts as ended).
bool process_ended(pid_t pid);

}  // namespace zavo::test
