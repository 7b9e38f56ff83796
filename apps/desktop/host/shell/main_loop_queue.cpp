#include "apps/desktop/host/shell/main_loop_queue.hpp"

#include <glib.h>

namespace zavo::shell {

MainLoopQueue::~MainLoopQueue() { close(); }

bool MainLoopQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain_cb, this, nullptr);
  return true;
}

int MainLoopQueue::drain_cb(void* self) {
  return static_cast<MainLoopQueue*>(self)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool MainLoopQueue::drain() {
  // Runs the jobs queued when this round began; later ones wait for the next
  // round so that a job that keeps posting cannot starve the main loop.
  size_t count;
  {
    std::lock_guard lock(mutex_);
    count = jobs_.size();
  }
  for (size_t i = 0; i < count; ++i) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() || closed_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  std::lock_guard lock(mutex_);
  if (jobs_.empty() || closed_) {
    if (!closed_) source_ = 0;
    return false;
  }
  return true;
}

void MainLoopQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    dropped.swap(jobs_);
  }
  // Jobs are destroyed outside the lock: their captures may post.
}

}  // namespace zavo::shell
