/*
 * Turns command bodies into registry handlers and supplies what they share: error replies, the
 * search for NUL characters and a worker pool. A direct handler runs its body inside the
 * registry's call and responds with the result. A task handler queues a job, and either its run or
 * its cancelled callback responds. The pool's queue, counters and stop flag are guarded by one
 * mutex; the flag is never cleared, so a pool told to end takes no further work.
 */
#include "apps/desktop/work/commands/command_frame.hpp"

#include <exception>
#include <iterator>
#include <memory>

#include <fmt/format.h>

namespace zavo::commands {

shell::Reply command_error(const CoreError& error) { return shell::Reply::reject(page::command_error_json(error)); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::optional<std::string> nul_text_at(std::string_view key, const nlohmann::json& value) {
  // Depth first in the order the value holds its members, without recursion
  // (a value may nest as deep as its reader let it); the way down is the
  // stack of open containers.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    std::size_t index = 0;  // of `next` in an array
  };
  auto has_nul = [](const nlohmann::json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  // Each open container has already moved past the member being looked at, so that member's place
  // is `index - 1`, or the iterator before `next`. With the second record of `targets` open,
  // `index` is 2 and the name gets "[1]".
  auto name_of = [key](const std::vector<Open>& open) {
    std::string name(key);
    for (const Open& o : open) {
      if (o.container->is_array())
        name += fmt::format("[{}]", o.index - 1);
      else
        name += "." + std::prev(o.next).key();
    }
    return name;
  };
  if (has_nul(value)) return std::string(key);
  std::vector<Open> open;
  if (value.is_structured()) open.push_back({&value, value.cbegin()});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& v = *top.next;
    // Advance before descending: the push_back below may move the stack's storage and leave `top`
    // dangling, and name_of counts on the advanced position.
    ++top.next;
    ++top.index;
    if (has_nul(v)) return name_of(open);
    if (v.is_structured()) open.push_back({&v, v.cbegin()});
  }
  return std::nullopt;
}

std::string nul_refusal_text(std::string_view name) { return fmt::format("`{}` must not contain a NUL character.", name); }

// Zero is raised to one, since without a worker a queued job would never start.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Emptied under the lock, so a job is either taken by a worker or dropped here. After
    // finish_until the queue is already empty, and no job is cancelled twice.
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& w : workers_) w.join();
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
}

void BlockingPool::spawn(std::function<void()> job, std::function<void()> cancelled, bool finishes) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (cancelled) cancelled();
      return;
    }
    jobs_.push_back({std::move(job), std::move(cancelled), finishes});
    // A worker that was notified but has not yet retaken the lock still counts as idle. Comparing
    // with the queue length allows for that: with one idle worker, a second quick job gives 1 < 2
    // and starts another thread.
    if (idle_ < jobs_.size() && workers_.size() < max_threads_) workers_.emplace_back([this] { work(); });
  }
  ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    if (job.finishes) ++finishing_;
    lock.unlock();
    job.run();
    lock.lock();
    --running_;
    if (job.finishes) --finishing_;
    finished_.notify_all();
  }
}

bool BlockingPool::finish_until(std::chrono::steady_clock::time_point deadline) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
  std::unique_lock lock(mutex_);
  if (finished_.wait_until(lock, deadline, [this] { return running_ == 0; })) return true;
  // Past the deadline only the jobs marked `finishes` are waited for, without limit. The others
  // may have ended meanwhile, so the result is read afresh.
  finished_.wait(lock, [this] { return finishing_ == 0; });
  return running_ == 0;
}

std::string background_failure(std::string_view command, std::optional<std::string_view> fault) {
  if (!fault) return fmt::format("Background task failed: task `{}` was cancelled", command);
  return fmt::format("Background task failed: task `{}` ended abnormally: {}", command, *fault);
}

void add_direct(shell::CommandRegistry& registry, std::string name, Body body) {
  registry.add(name, [name, body = std::move(body)](const nlohmann::json& args, shell::Responder respond) {
    respond(body(Args(name, args)));
  });
}

void add_task(shell::CommandRegistry& registry, BlockingPool& pool, std::string name, Body body, bool finishes) {
  auto shared_body = std::make_shared<Body>(std::move(body));
  registry.add(name, [&pool, name, shared_body, finishes](const nlohmann::json& args, shell::Responder respond) {
    auto responder = std::make_shared<shell::Responder>(std::move(respond));
    // The job takes its own copy of `args`, because Args keeps only a reference and the worker may
    // run after this handler has returned.
    pool.spawn(
        [name, shared_body, args, responder] {
          // Declared outside the try block so that the reply is sent after it: a fault while
          // sending is not caught here and answered a second time.
          shell::Reply answer;
          try {
            answer = (*shared_body)(Args(name, args));
          } catch (const std::exception& e) {
            answer = command_error(CoreError::invalid(background_failure(name, e.what())));
          } catch (...) {
            answer = command_error(CoreError::invalid(background_failure(name, "an unknown fault")));
          }
          (*responder)(std::move(answer));
        },
        [name, responder] { (*responder)(command_error(CoreError::invalid(background_failure(name, std::nullopt)))); },
        finishes);
  });
}

shell::Reply reply(const Result<nlohmann::ordered_json>& value) {
  if (!value) return command_error(value.error());
  return shell::Reply::resolve(*value);
}

shell::Reply reply_null(const Result<void>& value) {
  if (!value) return command_error(value.error());
  return shell::Reply::resolve(nullptr);
}

}  // namespace zavo::commands
