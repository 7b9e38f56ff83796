// The loopback core over raw sockets: how heads are read in either syntax,
// their limits, and ending the server from the test's thread or from inside
// a handler.
#include "core/platform/loopback_http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.hpp"

namespace zavo::platform {
namespace {

using namespace std::chrono_literals;

const std::string kAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
const std::string kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n";

// Both calls consume the same byte stream, so the tests read an expected reply by its exact length
// first and then ask closed_by_server, which would see any surplus byte.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(port, 30s) {}  // a connection wrongly kept reads as the end
  bool connected() const { return socket_.connected(); }
  void send(std::string_view bytes) { socket_.send(bytes); }
  // Exactly `n` bytes, fewer when the connection ends first.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // The request is capped at the bytes still missing, so anything the server sends beyond `n`
      // stays queued in the socket instead of being swallowed here.
      const ssize_t got = ::recv(socket_.fd(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the server closes with nothing more sent.
  bool closed_by_server() {
    char c;
    const ssize_t n = ::recv(socket_.fd(), &c, 1, 0);
    // A reset counts as a close because the kernel sends one when a socket is closed with unread
    // input, as can happen after an oversized head. A byte received, or any other error such as a
    // timeout, gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  test::LoopbackSocket socket_;
};

// A server that keeps every head it reads and answers each with 204.
struct Recorder {
  std::mutex mutex;
  std::vector<HttpRequestHead> heads;
  // Declared last so that it is destroyed first: the handler reaches the mutex and the heads
  // through `this`, and both must still exist while the server goes down.
  std::unique_ptr<LoopbackHttpServer> server;

  explicit Recorder(LoopbackHttpOptions options) {
    options.head_too_large = kTooLarge;
    auto started = LoopbackHttpServer::start(std::move(options), [this](HttpConnection& c, const HttpRequestHead& h) {
      {
        // The head is stored before the answer is sent, so a client that has read the answer can
        // rely on finding its head in taken(). The lock is released before the send and guards
        // only the vector.
        std::lock_guard lock(mutex);
        heads.push_back(h);
      }
      return c.send(kAnswer);
    });
    EXPECT_TRUE(started);
    if (started) server = std::move(*started);
  }
  std::vector<HttpRequestHead> taken() {
    std::lock_guard lock(mutex);
    // Leaves an empty vector behind, so a second call returns only heads that arrived since the
    // first.
    return std::exchange(heads, {});
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(LoopbackHttp, HeadsAreReadAsTheirSyntaxSays) {
  struct Case {
    const char* what;
    bool strict;
    std::string bytes;
    std::string line;
    Headers headers;
  };
  // Names are expected in lower case in both syntaxes. In the strict bare LF case the first CRLF
  // ends the request line, which therefore keeps its three LFs, and the second CRLF is the empty
  // line that ends the head.
  const Case cases[] = {
      {"lenient: CRLF lines", false, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1", {{"host", "x"}}},
      {"lenient: bare LF lines", false, "GET /a\nX-One:  y \n\n", "GET /a", {{"x-one", "y"}}},
      {"lenient: names and values trimmed", false, "GET /a\r\n Range : bytes=1-2 \r\n\r\n", "GET /a",
       {{"range", "bytes=1-2"}}},
      {"lenient: a line of white space ends the head", false, "GET /a\r\n \t\r\n", "GET /a", {}},
      {"lenient: a line without a colon is no header", false, "GET /a\r\nNoColon\r\nA: 1\r\nA: 2\r\n\r\n", "GET /a",
       {{"a", "1"}, {"a", "2"}}},
      {"strict: the name as it stands", true, "GET /a HTTP/1.1\r\nRange : b\r\n X:\t y\t\r\n\r\n", "GET /a HTTP/1.1",
       {{"range ", "b"}, {" x", "y"}}},
      {"strict: a bare LF ends no line", true, "GET /a\nX: y\n\n\r\n\r\n", "GET /a\nX: y\n\n", {}},
      {"strict: a line of white space is no end", true, "GET /a\r\n \r\nB: c\r\n\r\n", "GET /a", {{"b", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder({.strict = c.strict});
    Client client(recorder.server->port());
    client.send(c.bytes);
    ASSERT_EQ(client.read(kAnswer.size()), kAnswer);
    const auto heads = recorder.taken();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].line, c.line);
    Headers got;
    // Copied into a plain vector of pairs so that the comparison covers order and repeats: "A: 1"
    // and "A: 2" must stay two entries.
    for (const HttpHeader& h : heads[0].headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.headers);
  }
}

TEST(LoopbackHttp, AHeadOverItsLimitsGetsTheTooLargeReplyAndTheConnectionCloses) {
  struct Case {
    const char* what;
    LoopbackHttpOptions options;
    std::string bytes;
    bool too_large;
  };
  // "X: " is 3 bytes and the filler 97, so the line is exactly 100 without its CRLF. The case that
  // appends "y" makes it 101, the first length refused.
  const std::string line_of_100 = "X: " + std::string(97, 'x');
  // The last two cases send the same bytes: two lines of 51 bytes each pass a line limit of 100,
  // but together they make 102 and break a head limit of 100. The line that never ends has 205
  // bytes and no line break, so the server must refuse it without waiting for one.
  const Case cases[] = {
      {"a line at the limit", {.max_line_bytes = 100}, "GET /a\r\n" + line_of_100 + "\r\n\r\n", false},
      {"a line over the limit", {.max_line_bytes = 100}, "GET /a\r\n" + line_of_100 + "y\r\n\r\n", true},
      {"a request line over the limit", {.max_line_bytes = 100}, "GET /" + std::string(100, 'a') + "\r\n\r\n", true},
      {"a line that never ends", {.max_line_bytes = 100}, "GET /" + std::string(200, 'a'), true},
      {"many short lines within the line limit", {.max_line_bytes = 100}, "GET /a\r\n" + std::string(50, 'b') + ":\r\n" +
                                                                               std::string(50, 'b') + ":\r\n\r\n",
       false},
      {"a head over its limit", {.max_line_bytes = 100, .max_head_bytes = 100},
       "GET /a\r\n" + std::string(50, 'b') + ":\r\n" + std::string(50, 'b') + ":\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder(c.options);
    Client client(recorder.server->port());
    client.send(c.bytes);
    if (c.too_large) {
      EXPECT_EQ(client.read(kTooLarge.size()), kTooLarge);
      EXPECT_TRUE(client.closed_by_server());
      // A refused head must not reach the handler at all.
      EXPECT_TRUE(recorder.taken().empty());
    } else {
      EXPECT_EQ(client.read(kAnswer.size()), kAnswer);
      EXPECT_EQ(recorder.taken().size(), 1u);
    }
  }
}

// Who ends the server, and from where: every connection then closes, and
// nothing waits for itself.
TEST(LoopbackHttp, TheServerEndsFromAnyThreadAndEveryConnectionCloses) {
  enum class Ender { TestThread, CloseInAHandler, LastHolderLetGoInAHandler };
  for (const Ender ender : {Ender::TestThread, Ender::CloseInAHandler, Ender::LastHolderLetGoInAHandler}) {
    SCOPED_TRACE(static_cast<int>(ender));
    struct Holder {
      std::unique_ptr<LoopbackHttpServer> server;
    };
    auto holder = std::make_shared<Holder>();
    // The handler gets a weak reference because the server owns the handler and the holder owns
    // the server; a shared one would close a cycle and `weak` could not expire.
    std::weak_ptr<Holder> weak = holder;
    // Only the LastHolderLetGoInAHandler round follows this pointer, and there the test thread
    // leaves `holder` alone after sending END, so the two threads don't touch it at once.
    std::shared_ptr<Holder>* test_reference = &holder;
    auto started = LoopbackHttpServer::start({}, [weak, test_reference, ender](HttpConnection& c,
                                                                               const HttpRequestHead& h) {
      // Keeps the holder, and with it the server, alive until the handler returns. When the test's
      // reference was reset below, the server is destroyed from inside its own handler's thread.
      const std::shared_ptr<Holder> self = weak.lock();
      if (!self) return false;
      if (h.line != "END") return c.send(kAnswer);
      if (ender == Ender::CloseInAHandler) self->server->close();
      if (ender == Ender::LastHolderLetGoInAHandler) test_reference->reset();  // `self` is the last one now
      return false;
    });
    ASSERT_TRUE(started);
    holder->server = std::move(*started);
    // Copied out now because the holder is gone by the time the late client needs the port.
    const std::uint16_t port = holder->server->port();

    Client idle(port);  // served once, then waiting for its next request
    idle.send("GET /a\r\n\r\n");
    ASSERT_EQ(idle.read(kAnswer.size()), kAnswer);
    Client ending(port);
    if (ender == Ender::TestThread) {
      holder.reset();
    } else {
      ending.send("END\r\n\r\n");
    }
    // In the TestThread round this client has sent nothing, so ending the server must also close a
    // connection that never delivered a head.
    EXPECT_TRUE(ending.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());
    if (ender == Ender::CloseInAHandler) holder.reset();
    // The clients can see their connections close before the handler has dropped `self`, so expiry
    // is polled, for at least 60 seconds before giving up.
    for (int i = 0; i < 60000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    Client late(port);
    EXPECT_FALSE(late.connected());
  }
}

}  // namespace
}  // namespace zavo::platform
