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
#pragma once

#include <filesystem>
#include <memory>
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

  // The runtime folder: $XDG_RUNTIME_DIR, else /tmp/{name}-{uid} made 0700.
  static Result<std::filesystem::path> runtime_folder(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  int listen_fd() const { return listen_fd_; }

  // Accepts one waiting hand-over and returns the second start's arguments;
  // none when the connection was not a valid hand-over (refused, or another user).
  std::optional<std::vector<std::string>> take_handover();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

}  // namespace zavo::shell
