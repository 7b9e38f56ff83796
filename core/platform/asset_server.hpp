// AssetServer: serves the files of an AssetScope over HTTP on 127.0.0.1.
//
// The page plays and shows local media from "http://127.0.0.1:{port}/{token}/"
// followed by the file's absolute path with each segment percent-encoded. The
// port is assigned by the system, the token is random per server; a request
// without the token gets 403, a path outside the scope 403, a missing file
// 404. GET and HEAD only; single byte ranges answer 206 so media can seek.
// Files are opened without blocking and served only when fstat finds a
// regular file (a name swapped for a FIFO after the lookup answers 404), and
// streamed from disk, never read whole. Only connections from
// processes of our own user are served (others are closed unanswered). Heads
// are strict: lines end at "\r\n", and the whole head may take 16 KiB (else
// 431); a connection that sends nothing for a minute is closed, one that
// takes no bytes is kept (a paused player).
//
// Threads: the loopback core (loopback_http.hpp) accepts and runs one thread
// per connection, all owned by the server and joined by its destructor
// (which closes every open connection); the answers are this file's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/platform/asset_scope.hpp"

namespace zavo::platform {

class AssetServer {
 public:
  // Binds 127.0.0.1 on a system-assigned port and starts accepting. An empty
  // token makes a random one (32 hex digits). Fails with Io when the socket
  // cannot be made.
  static Result<std::unique_ptr<AssetServer>> start(std::shared_ptr<const AssetScope> scope,
                                                    std::string token = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:{port}/{token}/"
  std::string base_url() const;
  // The URL of an absolute file path.
  std::string url_for(const std::filesystem::path& file) const;

  struct Impl;

 private:
  explicit AssetServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Each segment of an absolute path percent-encoded, joined by "/", without the
// leading "/": "/a b/c" -> "a%20b/c".
std::string encode_path_segments(const std::string& absolute_path);

// A random token of 32 lower-case hex digits from the system's random source.
std::string random_token();

}  // namespace zavo::platform
