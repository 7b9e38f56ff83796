// LoopbackHttpServer: what both loopback HTTP/1.1 servers of the program (the
// asset server and the in-memory segment store) share; each keeps its own
// answers in its handler.
//
// Owns: a listening socket on 127.0.0.1 with a port the system assigns, the
// accept thread, one thread per connection (finished ones are joined as new
// ones come) and the sockets of the open connections. On its thread, a
// connection whose peer is not a socket of our own user (its owner in
// /proc/net/tcp) is closed unanswered. Otherwise request heads are read one
// after the other through a 64 KiB buffer and each is handed to the handler,
// which answers it (reading its body, if it has one) and says whether the
// connection goes on. A head over the limits gets the server's too-large
// reply and the connection closes; the end of the stream, a read error and a
// read that waits longer than the idle limit close it without a reply. A
// socket is closed as soon as its connection ends. SIGPIPE is ignored from
// the first start on, so a client that goes away gives EPIPE.
//
// Threads: the handler runs on the connection threads, several at once, and
// must not own the server: it holds what it needs weakly, or it outlives the
// server. `port` from any thread; `stop_accepting` and `close` from any
// thread, a connection thread inside the handler included (which is then
// neither joined nor waited for).
//
// Failure: `start` fails with Io when the socket cannot be bound or the
// accept thread cannot be made, and leaves nothing behind. After that nothing
// is reported: a failing accept is tried again (after a short pause when
// descriptors or memory run out), a connection whose thread cannot be made is
// closed, and an exception out of the handler ends only its connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::platform {

struct LoopbackHttpOptions {
  // How a head is read. Lenient: a line ends at "\n", the head at a line that
  // is white space only, and a header's name and value are trimmed of white
  // space. Strict: a line ends only at "\r\n", the head only at an empty
  // line, a header's name is exactly the text before its ":" and its value
  // is trimmed of spaces and tabs. Both: a name is in ASCII lower case, and a
  // line without ":" is no header.
  bool strict = false;
  // The longest line, without its line end (a body's lines too); the
  // longest head, line ends included. Longer: the head is too large.
  std::size_t max_line_bytes = 16384;
  std::size_t max_head_bytes = std::numeric_limits<std::size_t>::max();
  // A read, or a write, that makes no progress for this long fails; zero:
  // no limit.
  std::chrono::milliseconds read_idle{60000};
  std::chrono::milliseconds write_idle{0};
  int backlog = 128;
  // Sent when a head is too large, before the connection closes.
  std::string head_too_large;
};

struct HttpHeader {
  std::string name;  // ASCII lower case
  std::string value;
};

struct HttpRequestHead {
  std::string line;                 // the request line without its line end
  std::vector<HttpHeader> headers;  // in the order they came
};

enum class HttpRead {
  Ok,
  End,      // the stream ended before any byte
  Error,    // a read failed, or waited longer than the idle limit
  TooLong,  // a line over the limit
};

// One client's connection, on its own thread.
class HttpConnection {
 public:
  HttpConnection(int fd, const LoopbackHttpOptions& options);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The next request head; TooLong also when the whole head is over its
  // limit, End also when the stream ends inside the head.
  HttpRead read_head(HttpRequestHead& head);
  // Appends the bytes up to and including the next line end (or up to the
  // end of the stream) to `line`.
  HttpRead read_line(std::string& line);
  // The next piece of at most min(`max`, 64 KiB) bytes; End at the end of
  // the stream.
  HttpRead read_piece(std::size_t max, std::string_view& piece);

  // Every byte, or false.
  bool send(std::string_view bytes);
  // `length` bytes of the open file `file` from `offset`, or false (also
  // when the file ends early).
  bool send_file(int file, std::uint64_t offset, std::uint64_t length);

 private:
  HttpRead fill();

  int fd_;
  const LoopbackHttpOptions& options_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class LoopbackHttpServer {
 public:
  // Answers one request; true: the connection reads the next.
  using Handler = std::function<bool(HttpConnection& connection, const HttpRequestHead& head)>;

  static Result<std::unique_ptr<LoopbackHttpServer>> start(LoopbackHttpOptions options, Handler handler);
  // Closes (below).
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;

  // New connections are refused from here on; open ones go on. Waits for the
  // accept thread. Once is enough; again does nothing.
  void stop_accepting();
  // Stops accepting, ends every open connection (a thread blocked in a read
  // or a write wakes) and joins every thread but the caller's own.
  void close();

  struct State;

 private:
  explicit LoopbackHttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zavo::platform
