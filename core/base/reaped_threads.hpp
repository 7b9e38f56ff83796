// ReapedThreads: the one owner of worker threads that end by themselves (a
// connection of a loopback server, a restart or watchdog of the engine, an
// action of the tray or the hotkeys).
//
// Owns every thread it starts. A thread counts as finished once its body has
// returned and what the body held (its captures) has been let go; so a
// thread that joins a finished one may drop a last reference at once.
// Finished threads are joined when the next one starts, the others by
// `join_all` or the destructor. No thread is ever joined from itself:
// `join_all` called on one of these threads skips that thread (it stays
// listed, for a later `join_all` or the destructor on another thread), and
// the destructor run on one of them lets that thread go (detaches it) once
// every other has been joined.
//
// Threads: `start`, `join_all` and `count` may be called from any thread, these
// threads included, at the same time. Only the destructor must not overlap a
// call from elsewhere.
//
// Failure: `start` throws std::system_error when the system makes no thread;
// the body is then dropped unrun and every thread listed stays as it was. A
// body that throws ends the program, as on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/thread_name.hpp"

namespace zavo {

class ReapedThreads {
 public:
  ReapedThreads() = default;
  ~ReapedThreads();
  ReapedThreads(const ReapedThreads&) = delete;
  ReapedThreads& operator=(const ReapedThreads&) = delete;

  // Runs `body` on a new thread, after joining the threads that have finished.
  void start(std::function<void()> body) { start_named(nullptr, std::move(body)); }
  // The same on a thread named `name` (as tools show it).
  template <std::size_t N>
    requires(N - 1 <= kMaxThreadName)
  void start(const char (&name)[N], std::function<void()> body) {
    start_named(name, std::move(body));
  }

  // Joins every thread, those started meanwhile too, but the calling one.
  void join_all();

  // The threads listed: running, or finished and not joined yet.
  std::size_t count() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> finished;
  };
  void start_named(const char* name, std::function<void()> body);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace zavo
