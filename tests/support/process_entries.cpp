/*
 * Counts the calling process's threads and descriptors as folder entries under /proc/self, and
 * polls the thread count with a deadline.
 */
#include "tests/support/process_entries.hpp"

#include <filesystem>
#include <thread>

namespace zavo::test {

namespace {

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

std::size_t thread_count() { return count_entries("/proc/self/task"); }

// The count includes the descriptor the iterator itself opens on the folder; comparing two counts
// cancels it out.
std::size_t open_fd_count() { return count_entries("/proc/self/fd"); }

std::size_t thread_count_settled_at(std::size_t expected, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t now = thread_count();
  while (now > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = thread_count();
  }
  return now;
}

}  // namespace zavo::test
