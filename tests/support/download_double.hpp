// The download host's double: a scripted HTTP/1.1 server on 127.0.0.1 with
// one answer per path, over plain TCP or over TLS with a certificate for
// 127.0.0.1 made by `openssl req` (a child process; not for the unit tier).
// An answer may be a status with a body (Content-Length or chunked), a
// redirect, a body sent in drips, a body that pauses until `release`, or
// silence (no head at all). Unknown paths answer 404. Every request's path
// and User-Agent are kept. Connections are served on threads of their own,
// all joined when the double goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zavo::test {

class DownloadDouble {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool chunked = false;  // else Content-Length
    std::string location;  // sent as Location when not empty
    std::size_t chunk_size = 64 * 1024;
    std::chrono::milliseconds drip{0};         // pause before each chunk after the first
    std::optional<std::size_t> pause_after;    // bytes of body, then wait for `release`
    bool silent = false;                       // read the request, answer nothing
  };
  struct Request {
    std::string path;
    std::string user_agent;
  };

  explicit DownloadDouble(bool tls = false);
  ~DownloadDouble();
  DownloadDouble(const DownloadDouble&) = delete;
  DownloadDouble& operator=(const DownloadDouble&) = delete;

  void answer(const std::string& path, Answer answer);
  // "/{name}/{n}" redirects to "/{name}/{n-1}" …, "/{name}/1" to `target`;
  // returns the first path.
  std::string redirect_chain(const std::string& name, int count, const std::string& target);

  std::string url(const std::string& path) const;
  // The certificate to trust (TLS only).
  const std::filesystem::path& ca_file() const { return cert_; }
  std::vector<Request> requests() const;
  // Paused answers go on.
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  struct Tls;
  bool tls_;
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::unique_ptr<Tls> tls_state_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zavo::test
