// The in-memory segment store over raw sockets: exact status lines, ranges,
// chunked bodies, 100-continue, the size limit, stop, and the peer check.
#include "core/pipeline/segment_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// A client connection; closed when dropped.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(port) {}
  bool connected() const { return socket_.connected(); }

  void send(std::string_view bytes) { ASSERT_TRUE(socket_.send(bytes)) << "send failed"; }

  // Everything until the server closes the connection.
  std::string read_to_end() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One response: the head up to the blank line plus a body of the length
  // the head announces (none when `head_only`).
  std::string read_response(bool head_only = false) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (!read_more(out)) return out;
    }
    auto head_end = out.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    auto cl = out.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) length = std::stoul(out.substr(cl + 16));
    if (head_only || out.starts_with("HTTP/1.1 100")) length = 0;
    while (out.size() < head_end + length) {
      if (!read_more(out)) break;
    }
    pending_ = out.substr(head_end + length);
    return out.substr(0, head_end + length);
  }

  // True when the server has closed the connection with nothing more sent.
  bool closed_by_server() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(socket_.fd(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  int fd() const { return socket_.fd(); }

 private:
  bool read_more(std::string& out) {
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
      return true;
    }
    char buf[65536];
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  test::LoopbackSocket socket_;
  std::string pending_;
};

const std::string kStored = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kNotFoundClose = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string ok_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string partial_head(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(total) +
         "\r\nContent-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\n\r\n";
}

std::string as_text(const SegmentBytes& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// Waits (briefly) until `done` holds; the server works on its own threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class MemStoreTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(MemStoreOptions options) {
    store_.reset();
    auto started = MemStore::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().fmt();
    store_ = *started;
  }

  std::string path(std::string_view name) const { return "/" + store_->token() + "/" + std::string(name); }

  void put(std::string_view name, std::string_view body) {
    Client c(store_->port());
    c.send("PUT " + path(name) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    ASSERT_EQ(c.read_response(), kStored);
  }

  std::string request(const std::string& text, bool head_only = false) {
    Client c(store_->port());
    c.send(text);
    return c.read_response(head_only);
  }

  std::shared_ptr<MemStore> store_;
};

TEST_F(MemStoreTest, TokenPortAndUrl) {
  EXPECT_EQ(store_->token().size(), 26u);
  EXPECT_EQ(store_->token().find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_NE(store_->port(), 0);
  EXPECT_EQ(store_->url("seg_00000000.ts"),
            "http://127.0.0.1:" + std::to_string(store_->port()) + "/" + store_->token() + "/seg_00000000.ts");
  auto other = MemStore::start();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->token(), store_->token());
}

TEST_F(MemStoreTest, TargetsWithoutAValidNameGet404AndAreClosed) {
  const std::string token = store_->token();
  const std::string targets[] = {
      "/01ARZ3NDEKTSV4RRFFQ69G5FAV/seg_1.ts",  // another token
      "/" + token + "/",
      "/" + token,
      "/" + token + "/a/seg_1.ts",
      "/" + token + "/seg-1.ts",
      "/" + token + "/seg%201.ts",
      "/" + token + "/seg_1.ts?x=1",
      "/seg_1.ts",
      "",
  };
  for (const auto& target : targets) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      Client c(store_->port());
      c.send(std::string(method) + " " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(c.read_response(), kNotFoundClose) << method << " " << target;
      EXPECT_TRUE(c.closed_by_server()) << method << " " << target;
    }
  }
  EXPECT_EQ(store_->segment_count(), 0u);
}

TEST_F(MemStoreTest, OtherMethodsGet405AndAreClosed) {
  put("seg_1.ts", "abc");
  for (const char* method : {"DELETE", "OPTIONS", "PATCH", ""}) {
    Client c(store_->port());
    c.send(std::string(method) + " " + path("seg_1.ts") + " HTTP/1.1\r\n\r\n");
    if (std::string(method).empty()) {
      // No method at all: the first word is then the target, and no name.
      EXPECT_EQ(c.read_response(), kNotFoundClose);
    } else {
      EXPECT_EQ(c.read_response(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
          << method;
    }
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_EQ(as_text(store_->get("seg_1.ts")), "abc");
}

TEST_F(MemStoreTest, GetHeadAndLowerCaseMethods) {
  put("seg_00000001.ts", "0123456789");
  EXPECT_EQ(request("GET " + path("seg_00000001.ts") + " HTTP/1.1\r\n\r\n"), ok_head(10) + "0123456789");
  EXPECT_EQ(request("get " + path("seg_00000001.ts") + " HTTP/1.1\r\n\r\n"), ok_head(10) + "0123456789");
  // HEAD: the same head, and no body follows (the next response comes next).
  Client c(store_->port());
  c.send("HEAD " + path("seg_00000001.ts") + " HTTP/1.1\r\n\r\nhead " + path("seg_00000001.ts") +
         " HTTP/1.1\r\nRange: bytes=2-3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response(true), ok_head(10));
  EXPECT_EQ(c.read_response(true), partial_head(2, 3, 10));
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(store_->held_bytes(), 10u);
  EXPECT_EQ(store_->received(), 10u);
}

TEST_F(MemStoreTest, ByteRanges) {
  put("seg_1.ts", "0123456789");
  struct Case {
    std::string headers;
    std::string response;
  };
  const Case cases[] = {
      {"Range: bytes=0-\r\n", partial_head(0, 9, 10) + "0123456789"},
      {"Range: bytes=2-4\r\n", partial_head(2, 4, 10) + "234"},
      {"Range: bytes= 7 - 8 \r\n", partial_head(7, 8, 10) + "78"},
      {"Range: bytes=5-100\r\n", partial_head(5, 9, 10) + "56789"},
      {"Range: bytes=9-18446744073709551615\r\n", partial_head(9, 9, 10) + "9"},
      {"Range: bytes=3-4,6-7\r\n", partial_head(3, 9, 10) + "3456789"},  // a list runs to the end
      {"Range: bytes=+4\r\n", partial_head(4, 9, 10) + "456789"},
      {"Range: bytes=10-\r\n", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n"},
      {"Range: bytes=99-100\r\n", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n"},
      {"Range: bytes=-3\r\n", ok_head(10) + "0123456789"},  // a suffix range is ignored
      {"Range: bytes=5-2\r\n", ok_head(10) + "0123456789"},  // last before first: ignored
      {"Range: items=1-2\r\n", ok_head(10) + "0123456789"},
      {"Range: Bytes=1-2\r\n", ok_head(10) + "0123456789"},  // the prefix is case-sensitive
      {"Range: bytes=x-2\r\n", ok_head(10) + "0123456789"},
      // The last header that begins with "bytes=" counts.
      {"Range: bytes=1-1\r\nRange: bytes=2-2\r\nRange: items=3-3\r\n", partial_head(2, 2, 10) + "2"},
      {"RANGE : bytes=6-6\r\n", partial_head(6, 6, 10) + "6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request("GET " + path("seg_1.ts") + " HTTP/1.1\r\n" + c.headers + "\r\n"), c.response) << c.headers;
  }
}

TEST_F(MemStoreTest, MissingNamesAndTheListAre404WithTheConnectionKept) {
  put("segments.csv", "\"seg_0.ts\",0.0,1.0\n");
  Client c(store_->port());
  c.send("GET " + path("segments.csv") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response(), kNotFound);
  c.send("GET " + path("seg_9.ts") + " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n");
  EXPECT_EQ(c.read_response(), kNotFound);
  // Still open: an upload on the same connection works.
  c.send("PUT " + path("seg_9.ts") + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_EQ(as_text(store_->get("seg_9.ts")), "hi");
}

TEST_F(MemStoreTest, AnEmptyUploadIsKeptAndAnyRangeOfItIs416) {
  // No framing at all: an empty body.
  EXPECT_EQ(request("POST " + path("seg_00000004.ts") + " HTTP/1.1\r\n\r\n"), kStored);
  auto bytes = store_->get("seg_00000004.ts");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  EXPECT_EQ(request("GET " + path("seg_00000004.ts") + " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(request("GET " + path("seg_00000004.ts") + " HTTP/1.1\r\n\r\n"), ok_head(0));
  // An empty chunked body, too.
  EXPECT_EQ(request("PUT " + path("seg_5.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), kStored);
  ASSERT_TRUE(store_->get("seg_5.ts"));
  EXPECT_EQ(store_->received(), 0u);
}

TEST_F(MemStoreTest, ChunkedSegmentAppearsOnlyAfterItsLastChunk) {
  Client c(store_->port());
  // Chunked wins over Content-Length; extensions and a "+" are accepted.
  c.send("POST " + path("seg_00000002.ts") +
         " HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n"
         "5;name=value\r\nhello\r\n+A\r\n, chunked!\r\n");
  ASSERT_TRUE(eventually([&] { return store_->received() == 15; }));
  EXPECT_FALSE(store_->get("seg_00000002.ts"));
  c.send("0\r\nX-Trailer: ignored\r\n\r\n");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_EQ(as_text(store_->get("seg_00000002.ts")), "hello, chunked!");
  // A large chunk crosses the reader's buffer.
  std::string big(200000, 'z');
  big[0] = 'a';
  big.back() = 'b';
  c.send("PUT " + path("seg_3.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + big +
         "\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_EQ(as_text(store_->get("seg_3.ts")), big);
  EXPECT_EQ(store_->held_bytes(), 15u + 200000u);
}

TEST_F(MemStoreTest, TheListGrowsWhileItsUploadRuns) {
  int wakes = 0;
  std::mutex m;
  MemStoreOptions options;
  options.on_list_append = [&] {
    std::lock_guard lock(m);
    ++wakes;
  };
  start(std::move(options));
  Client c(store_->port());
  c.send("POST " + path("segments.csv") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.send("14\r\nseg_00000000.ts,0,1\n\r\n");
  ASSERT_TRUE(eventually([&] { return store_->list_since(0) == "seg_00000000.ts,0,1\n"; }));
  c.send("14\r\nseg_00000001.ts,1,2\n\r\n");
  ASSERT_TRUE(eventually([&] { return store_->list_since(0).size() == 40; }));
  EXPECT_EQ(store_->list_since(20), "seg_00000001.ts,1,2\n");
  EXPECT_EQ(store_->list_since(40), "");
  EXPECT_EQ(store_->list_since(1000), "");
  c.send("0\r\n\r\n");
  EXPECT_EQ(c.read_response(), kStored);
  // A second upload appends; the list text is never a segment.
  put("segments.csv", "seg_00000002.ts,2,3\n");
  EXPECT_EQ(store_->list_since(0), "seg_00000000.ts,0,1\nseg_00000001.ts,1,2\nseg_00000002.ts,2,3\n");
  EXPECT_EQ(store_->segment_count(), 0u);
  EXPECT_EQ(store_->received(), 0u);
  std::lock_guard lock(m);
  EXPECT_GE(wakes, 3);
}

TEST_F(MemStoreTest, HundredContinueComesBeforeTheBody) {
  Client c(store_->port());
  c.send("PUT " + path("seg_7.ts") + " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_EQ(as_text(store_->get("seg_7.ts")), "data");
}

TEST_F(MemStoreTest, AnUploadOverTheLimitStoresNothing) {
  MemStoreOptions options;
  options.max_segment_bytes = 1000;
  start(std::move(options));
  put("seg_1.ts", std::string(1000, 'a'));  // at the limit: stored
  put("seg_1.ts", std::string(1001, 'b'));  // over it: 200, the old bytes stay
  EXPECT_EQ(as_text(store_->get("seg_1.ts")), std::string(1000, 'a'));
  Client c(store_->port());
  c.send("PUT " + path("seg_2.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.send("258\r\n" + std::string(600, 'c') + "\r\n258\r\n" + std::string(600, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_FALSE(store_->get("seg_2.ts"));
  // The whole body was read: the connection goes on.
  c.send("GET " + path("seg_1.ts") + " HTTP/1.1\r\nRange: bytes=999-\r\n\r\n");
  EXPECT_EQ(c.read_response(), partial_head(999, 999, 1000) + "a");
  EXPECT_EQ(store_->received(), 1000u + 1001u + 1200u);
  EXPECT_EQ(store_->held_bytes(), 1000u);
}

TEST_F(MemStoreTest, ReplaceAndRemoveKeepReadersWhole) {
  put("seg_1.ts", "old bytes");
  SegmentBytes held = store_->get("seg_1.ts");
  put("seg_1.ts", "new");
  EXPECT_EQ(as_text(held), "old bytes");
  EXPECT_EQ(as_text(store_->get("seg_1.ts")), "new");
  EXPECT_EQ(store_->held_bytes(), 3u);
  store_->remove("seg_1.ts");
  store_->remove("seg_1.ts");
  EXPECT_FALSE(store_->get("seg_1.ts"));
  EXPECT_EQ(store_->held_bytes(), 0u);
  EXPECT_EQ(as_text(held), "old bytes");
}

TEST_F(MemStoreTest, AGetUnderWayFinishesWithTheBytesItBeganWith) {
  // Far more than the socket buffers hold, so the reply is still being sent
  // when the name gets new bytes.
  const std::string old_bytes(16 * 1024 * 1024, 'o');
  put("seg_1.ts", old_bytes);
  Client reader(store_->port());
  reader.send("GET " + path("seg_1.ts") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  char first;
  ASSERT_EQ(::recv(reader.fd(), &first, 1, 0), 1);  // the reply has begun
  put("seg_1.ts", "new");
  EXPECT_EQ(as_text(store_->get("seg_1.ts")), "new");
  EXPECT_TRUE(std::string(1, first) + reader.read_to_end() == ok_head(old_bytes.size()) + old_bytes);
}

TEST_F(MemStoreTest, KeepAliveAndClose) {
  Client c(store_->port());
  c.send("PUT " + path("seg_1.ts") + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + "PUT " + path("seg_2.ts") +
         " HTTP/1.1\r\nContent-Length: 1\r\nConnection: keep-alive, close\r\n\r\ny");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_EQ(c.read_response(), kStored);
  c.send("GET " + path("seg_1.ts") + " HTTP/1.1\r\nconnection: CLOSE\r\n\r\n");
  EXPECT_EQ(c.read_response(), ok_head(1) + "x");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(MemStoreTest, BrokenRequestsEndTheConnectionWithoutAReply) {
  const std::string cases[] = {
      "PUT " + path("seg_1.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "PUT " + path("seg_1.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
      "PUT " + path("seg_1.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\n",
      "GET /\xFF\xFE HTTP/1.1\r\n\r\n",
  };
  for (const auto& text : cases) {
    Client c(store_->port());
    c.send(text);
    EXPECT_EQ(c.read_to_end(), "") << text;
  }
  // A body cut short stores nothing; the stream ends where a size line is due.
  {
    Client c(store_->port());
    c.send("PUT " + path("seg_2.ts") + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(c.read_to_end(), "");
  }
  {
    Client c(store_->port());
    c.send("PUT " + path("seg_3.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(c.read_to_end(), "");
  }
  EXPECT_FALSE(store_->get("seg_1.ts"));
  EXPECT_FALSE(store_->get("seg_2.ts"));
  EXPECT_FALSE(store_->get("seg_3.ts"));
  // The store itself goes on.
  put("seg_4.ts", "fine");
  EXPECT_EQ(as_text(store_->get("seg_4.ts")), "fine");
}

TEST_F(MemStoreTest, LinesOverTheLimitEndTheConnection) {
  const std::string kTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string long_text(16 * 1024 + 1, 'a');
  struct Case {
    std::string request;
    std::string reply;  // then the connection is closed
  };
  const Case cases[] = {
      {"GET /" + long_text + " HTTP/1.1\r\n\r\n", kTooLarge},
      {"PUT " + path("seg_1.ts") + " HTTP/1.1\r\nX-Long: " + long_text + "\r\nContent-Length: 1\r\n\r\nx", kTooLarge},
      // Without any line end at all.
      {"PUT " + path("seg_1.ts") + " HTTP/1.1\r\nX-Long: " + long_text + long_text, kTooLarge},
      // A chunk-size line is no header: the connection ends without a reply.
      {"PUT " + path("seg_1.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(20000, ' ') +
           "\r\nx\r\n0\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    Client client(store_->port());
    client.send(c.request);
    EXPECT_EQ(client.read_to_end(), c.reply) << c.request.substr(0, 60);
  }
  EXPECT_FALSE(store_->get("seg_1.ts"));
  // A header line just within the limit is read as usual.
  const std::string within(16 * 1024 - 20, 'b');
  EXPECT_EQ(request("PUT " + path("seg_2.ts") + " HTTP/1.1\r\nX-Long: " + within + "\r\nContent-Length: 2\r\n\r\nok"),
            kStored);
  EXPECT_EQ(as_text(store_->get("seg_2.ts")), "ok");
}

TEST_F(MemStoreTest, IdleConnectionsEndAfterTheLimit) {
  start({.idle_limit = 300ms});
  Client silent(store_->port());
  Client half_head(store_->port());
  half_head.send("PUT " + path("seg_1.ts") + " HTTP/1.1\r\nContent-Length: 5\r\n");
  Client half_body(store_->port());
  half_body.send("PUT " + path("seg_2.ts") + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  Client busy(store_->port());
  const std::string slow = "GET " + path("seg_9.ts") + " HTTP/1.1\r\n\r\n";
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {  // a byte now and then keeps a connection
    std::this_thread::sleep_for(100ms);
    busy.send(slow.substr(i, 1));
  }
  for (const Client* c : {&silent, &half_head, &half_body}) {  // so that a connection kept open fails the test
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half_head.closed_by_server());
  EXPECT_TRUE(half_body.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_FALSE(store_->get("seg_2.ts"));
  EXPECT_FALSE(store_->receiving("seg_2.ts"));
  busy.send(slow.substr(6));
  EXPECT_EQ(busy.read_response(), kNotFound);
}

TEST_F(MemStoreTest, ASegmentIsReceivingFromItsHeadUntilItIsStored) {
  Client c(store_->port());
  c.send("POST " + path("seg_5.ts") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  ASSERT_TRUE(eventually([&] { return store_->receiving("seg_5.ts"); }));
  EXPECT_FALSE(store_->receiving("segments.csv"));
  EXPECT_FALSE(store_->get("seg_5.ts"));
  std::vector<std::uint64_t> announced;
  store_->set_before_store([&](std::uint64_t bytes) { announced.push_back(bytes); });
  c.send("2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response(), kStored);
  EXPECT_FALSE(store_->receiving("seg_5.ts"));
  const SegmentBytes bytes = store_->get("seg_5.ts");
  EXPECT_EQ(as_text(bytes), "abcde");
  // In a buffer of its own length, in whole pages.
  EXPECT_EQ(bytes->capacity(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(announced, std::vector<std::uint64_t>{5});
  // A body that ends early stores nothing and is no longer received.
  {
    Client broken(store_->port());
    broken.send("POST " + path("seg_6.ts") + " HTTP/1.1\r\nContent-Length: 9\r\n\r\nab");
    ASSERT_TRUE(eventually([&] { return store_->receiving("seg_6.ts"); }));
  }
  EXPECT_TRUE(eventually([&] { return !store_->receiving("seg_6.ts"); }));
  EXPECT_FALSE(store_->get("seg_6.ts"));
  store_->set_before_store({});
}

TEST_F(MemStoreTest, AfterStopNothingIsHeldAndNewClientsAreTurnedAway) {
  put("seg_1.ts", "abc");
  Client open_before(store_->port());
  open_before.send("HEAD " + path("seg_1.ts") + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(open_before.read_response(true), ok_head(3));  // accepted and served
  store_->stop();
  EXPECT_FALSE(store_->get("seg_1.ts"));
  EXPECT_EQ(store_->held_bytes(), 0u);
  Client late(store_->port());
  if (late.connected()) {
    late.send("GET " + path("seg_1.ts") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(late.read_to_end(), "");
  }
  // A connection made before the stop is still served (into the empty map).
  open_before.send("PUT " + path("seg_2.ts") + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(open_before.read_response(), kStored);
  store_->stop();  // twice is fine
}

TEST_F(MemStoreTest, DroppingTheStoreEndsOpenConnections) {
  Client idle(store_->port());
  idle.send("PUT " + path("seg_1.ts") + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(eventually([&] { return store_->received() == 3; }));
  store_.reset();  // joins the connection thread, which was blocked in a read
  EXPECT_EQ(idle.read_to_end(), "");
}

// The list callback may let go of the last reference to the store, on the
// uploading connection's thread: the store ends there without waiting for
// that thread, and the connection closes unanswered.
TEST_F(MemStoreTest, TheLastHolderMayLetGoInsideTheListCallback) {
  std::shared_ptr<MemStore>* holder = &store_;
  std::atomic<bool> let_go{false};
  MemStoreOptions options;
  options.on_list_append = [holder, &let_go] {
    if (!let_go.exchange(true)) holder->reset();
  };
  start(std::move(options));
  const std::weak_ptr<MemStore> weak = store_;
  const std::string list = path("segments.csv");
  Client c(store_->port());
  c.send("PUT " + list + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(let_go.load());
  EXPECT_TRUE(weak.expired());
}

TEST_F(MemStoreTest, ConnectionsOfOtherUsersAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  put("seg_1.ts", "secret");
  std::string answer = "<not run>";
  std::thread other([&] {
    // Credentials are per thread for the raw system call: only this thread
    // becomes "nobody" (the saved id keeps root, to switch back).
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, 0), 0);
    {
      Client c(store_->port());
      c.send("GET " + path("seg_1.ts") + " HTTP/1.1\r\n\r\n");
      answer = c.read_to_end();
    }
    ::syscall(SYS_setresuid, -1, 0, -1);
  });
  other.join();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(request("GET " + path("seg_1.ts") + " HTTP/1.1\r\n\r\n"), ok_head(6) + "secret");
}


// The process's resident size in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(MemStoreTest, AFullBufferKeepsItsResidentSizeWhileSegmentsComeAndGo) {
  // As FFmpeg keeps a one-minute buffer of a busy picture: every segment on a
  // connection of its own, chunked in 32 KiB pieces, of a size that follows
  // the picture; the oldest goes once 65 are held. What the process holds
  // beyond the segments' own bytes stays where it was once the buffer was
  // full (a store that left the freed room of each segment in the heaps of
  // its connection threads grew by tens of MiB here).
  constexpr int kUploads = 400;
  constexpr int kFull = 100;
  constexpr std::size_t kHeld = 65;
  constexpr std::size_t kPiece = 32 * 1024;
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pieces(150 / 32, 2560 / 32);
  const std::string chunk = "8000\r\n" + std::string(kPiece, 'x') + "\r\n";
  std::deque<std::string> held;
  double full = 0;  // MiB beyond the segments once the buffer is full
  double most = 0;  // the most after that
  for (int i = 0; i < kUploads; ++i) {
    const std::string name = "seg_" + std::to_string(i) + ".ts";
    std::string upload = "PUT " + path(name) + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t n = pieces(random); n > 0; --n) upload += chunk;
    upload += "0\r\n\r\n";
    Client c(store_->port());
    c.send(upload);
    ASSERT_EQ(c.read_response(), kStored) << name;
    held.push_back(name);
    if (held.size() > kHeld) {
      store_->remove(held.front());
      held.pop_front();
    }
    const double beyond = (static_cast<double>(resident_bytes()) - static_cast<double>(store_->held_bytes())) / (1 << 20);
    if (i == kFull) full = beyond;
    if (i > kFull) most = std::max(most, beyond);
  }
  EXPECT_LT(most - full, 16.0) << "beyond the segments' bytes: " << full << " MiB once full, up to " << most
                               << " MiB after " << kUploads - kFull << " more segments";
}

}  // namespace
}  // namespace zavo
