#include "core/base/reaped_threads.hpp"

#include <pthread.h>

#include <array>
#include <cstring>

namespace zavo {

void ReapedThreads::start_named(const char* name, std::function<void()> body) {
  std::array<char, kMaxThreadName + 1> thread_name{};  // empty: the thread keeps its parent's name
  if (name != nullptr) std::strncpy(thread_name.data(), name, kMaxThreadName);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([thread_name, body = std::move(body), finished]() mutable {
    if (thread_name[0] != '\0') pthread_setname_np(pthread_self(), thread_name.data());
    body();
    body = nullptr;  // what it holds goes before the flag: a joiner may then drop the last reference
    finished->store(true);
  });
  std::list<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
        ended.splice(ended.end(), entries_, it);
      }
      it = next;
    }
    entries_.push_back(Entry{std::move(thread), std::move(finished)});
  }
  for (Entry& entry : ended) entry.thread.join();  // their work is over: only the threads' ends are awaited
}

void ReapedThreads::join_all() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) taken.splice(taken.end(), entries_, it);
        it = next;
      }
    }
    if (taken.empty()) return;
    for (Entry& entry : taken) entry.thread.join();
  }
}

std::size_t ReapedThreads::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ReapedThreads::~ReapedThreads() {
  join_all();
  // What is left is the calling thread itself: it goes on without its owner.
  for (Entry& entry : entries_) entry.thread.detach();
}

}  // namespace zavo
