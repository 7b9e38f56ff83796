// What this test process holds, read from /proc/self: its threads and its
// open file descriptors. For tests only; any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace zavo::test {

std::size_t thread_count();
std::size_t open_fd_count();

// The thread count once it has come down to `expected`, or after `limit`
// what it is then. A joined thread can still be listed in /proc/self/task
// for a moment: the kernel wakes the joiner before it takes the thread's
// entry away, and on a loaded machine that moment can be long.
std::size_t thread_count_settled_at(std::size_t expected,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zavo::test
