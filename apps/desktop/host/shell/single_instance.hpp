// SingleInstance: one running program per user session.
//
// The first start takes an exclusive lock on "{name}.lock" in the runtime
// folder ($XDG_RUNTIME_DIR, else a private 0700 folder under /tmp) and listens
// on the Unix socket "{name}.sock" beside it. A later start finds the lock
// taken, connects to the socket, hands over its arguments and ends. The first
// start reads each hand-over with `take_handover` when its socket is readable
// (the owner watches `listen_fd` on its main loop) and answers it. Only
// connections from our own user are taken. Not thread-safe: one owner thread.
// Dropping the guard closes the socket, removes its file and releases the lock.
//
// A program that is ending keeps its lock until its last write and answers
// each hand-over "quitting" from `refuse_handovers` on: the later start then
// waits (up to `kQuitWait`) for the lock and becomes the running instance
// itself, instead of handing over to a program that is going.
//
// A start that only carries a command for the running program (`deliver`)
// never becomes the instance: without a running program that takes it, it
// is told so at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::shell {

class SingleInstance {
 public:
  // The result for a later start: the running program took the hand-over.
  struct HandedOver {};

  // Becomes the running instance, or hands `args` over to it. Fails with Io
  // when neither is possible (a running instance that does not answer).
  static Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire(
      const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args);

  // What became of a command handed to the running program.
  enum class Delivery { Taken, NotRunning };
  // Hands `args` over to the running instance and never becomes it, nor
  // waits for one to start or to end: NotRunning when none listens or the
  // one there answers "quitting". Fails with Io when the one there does not
  // answer.
  static Result<Delivery> deliver(const std::filesystem::path& folder, const std::string& name,
                                  const std::vector<std::string>& args);

  // The runtime folder: $XDG_RUNTIME_DIR, else /tmp/{name}-{uid} made 0700.
  static Result<std::filesystem::path> runtime_folder(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  static constexpr std::chrono::milliseconds kHandoverLimit{10'000};
  // How long a later start waits for an ending program to let go.
  static constexpr std::chrono::milliseconds kQuitWait{30'000};

  // From now on hand-overs are answered "quitting" and not passed on. Any thread.
  void refuse_handovers() { refusing_ = true; }

  // Starts answering hand-overs (once): `on_handover` gets each later start's
  // arguments, on the guard's thread. A connection that has not sent its
  // whole hand-over within `limit`, another user's connection and one that
  // is not a hand-over are closed unanswered.
  void serve(std::function<void(std::vector<std::string>)> on_handover,
             std::chrono::milliseconds limit = kHandoverLimit);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void run(const std::function<void(std::vector<std::string>)>& on_handover, std::chrono::milliseconds limit);
  int lock_fd_;
  int listen_fd_;
  int wake_fd_ = -1;
  std::atomic<bool> refusing_{false};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

// The arguments of one hand-over line (a JSON list of texts); none when it is not one.
std::optional<std::vector<std::string>> parse_handover(std::string_view line);

}  // namespace zavo::shell
