// The frame every page command runs in: the `CommandError` reply of a
// CoreError, reading the JSON arguments with the shell's rejection texts, the
// blocking pool that task commands run their bodies on, and registering
// direct and task commands in the shell's `CommandRegistry`.
//
// Direct commands run on the thread that delivers the page's requests (the
// main loop) and answer before `dispatch` returns. Task commands are handed to
// the pool at once; the worker reads the arguments, runs the body and
// answers. A body that throws answers `Invalid` "Background task failed: {}";
// a task the pool drops unstarted (at shutdown) answers the same with
// "was cancelled". Each request is answered exactly once.
//
// Threads: registration before the page loads; `BlockingPool` may be used from
// any thread and joins its workers on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/shell/bridge.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/base/error.hpp"
#include "core/base/json_read.hpp"

namespace zavo::commands {

// The rejection of a CoreError (`page::command_error_json`).
shell::Reply command_error(const CoreError& error);

// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);

// Where `value`, the argument `key`, holds a text with a NUL character in it:
// the argument's name, followed for a text inside a record or a list by the
// way down to it ("settings.libraryDir", "displays[1]",
// "settings.targets[0].bucket"); none when no text holds one. Member names
// are not looked at.
std::optional<std::string> nul_text_at(std::string_view key, const nlohmann::json& value);
// "`{name}` must not contain a NUL character."
std::string nul_refusal_text(std::string_view name);

// What the page receives when an argument is refused: the shell's plain text,
// or a `CommandError` object.
using Rejection = nlohmann::ordered_json;

// The arguments of one request, read by camel-case key. Arguments that are
// not a JSON object hold no member: every required one is missing and every
// optional one none.
//
// Before an argument is read into its type, every text in it is checked for a
// NUL character, which no path, title, id, key or address may hold (the file
// system would stop at it, and a check comparing the whole text would pass):
// `CommandError` Invalid "`{name}` must not contain a NUL character." with
// the name of `nul_text_at`.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // The member read with `reader`; missing (or arguments that are not an
  // object): "invalid args `k` for command `c`: command c missing required key k".
  template <class T>
  std::expected<T, Rejection> required(std::string_view key,
                                       const std::function<json::Read<T>(const nlohmann::json&)>& reader =
                                           default_reader<T>) const {
    const nlohmann::json* v = member(key);
    if (!v) return std::unexpected(shell::invalid_args_message(key, command_, missing_key_text(command_, key)));
    return read(key, *v, reader);
  }

  // Missing or null: none.
  template <class T>
  std::expected<std::optional<T>, Rejection> optional(std::string_view key,
                                                      const std::function<json::Read<T>(const nlohmann::json&)>&
                                                          reader = default_reader<T>) const {
    const nlohmann::json* v = member(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto value = read(key, *v, reader);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  std::string_view command() const { return command_; }

  template <class T>
  static json::Read<T> default_reader(const nlohmann::json& v) {
    return json::read_value<T>(v);
  }

 private:
  const nlohmann::json* member(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  template <class T>
  std::expected<T, Rejection> read(std::string_view key, const nlohmann::json& v,
                                   const std::function<json::Read<T>(const nlohmann::json&)>& reader) const {
    if (auto at = nul_text_at(key, v))
      return std::unexpected(page::command_error_json(CoreError::invalid(nul_refusal_text(*at))));
    auto value = reader(v);
    if (!value) return std::unexpected(shell::invalid_args_message(key, command_, value.error().text()));
    return std::move(*value);
  }

  std::string command_;
  const nlohmann::json& args_;
};

// The blocking pool: up to `max_threads` workers, started as work arrives and
// kept for later work; more jobs than workers wait in order.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();  // jobs not started get `cancelled`; running ones are waited for
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A job that `finishes` is never cut short by `finish_until`'s deadline
  // (the save of a clip or a recording).
  void spawn(std::function<void()> job, std::function<void()> cancelled, bool finishes = false);

  // The start of the end: jobs not started get `cancelled` now, later ones
  // at once; then waits until the running ones have returned or `deadline`
  // has passed, and past it still for the running jobs that finish. True
  // when none runs any more (the destructor then has nothing to wait for).
  bool finish_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> cancelled;
    bool finishes = false;
  };
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t finishing_ = 0;  // of `running_`, those that finish
  std::condition_variable finished_;
  bool stopping_ = false;
};

// A command body's answer: a reply value, a CoreError or a plain rejection.
using Body = std::function<shell::Reply(const Args&)>;

// "Background task failed: task `{name}` …"
std::string background_failure(std::string_view command, std::optional<std::string_view> fault);

void add_direct(shell::CommandRegistry& registry, std::string name, Body body);
// `finishes`: the body is a save that the end of the program waits for
// however long it takes (`BlockingPool::spawn`).
void add_task(shell::CommandRegistry& registry, BlockingPool& pool, std::string name, Body body,
              bool finishes = false);

// Reply helpers.
shell::Reply reply(const Result<nlohmann::ordered_json>& value);
shell::Reply reply_null(const Result<void>& value);

}  // namespace zavo::commands
