// MainLoopQueue: the one FIFO queue of jobs for the GLib main loop.
//
// `post` may be called from any thread; jobs run on the main loop one at a
// time, in the order they were posted (a job posted by a running job runs
// after every job already queued). `close` (main loop) drops the jobs still
// queued and refuses new ones; it must be called before the main context
// goes away. Held in a shared_ptr so late posters can hold a weak_ptr.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zavo::shell {

class MainLoopQueue {
 public:
  MainLoopQueue() = default;
  ~MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  // False when the queue is closed (the job is dropped).
  bool post(std::function<void()> job);
  void close();

 private:
  static int drain_cb(void* self);
  bool drain();  // true when jobs remain

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  unsigned source_ = 0;  // the scheduled idle source, 0 when none
  bool closed_ = false;
};

}  // namespace zavo::shell
