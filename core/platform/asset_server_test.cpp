/*
 * Runs a real AssetServer on a loopback port and talks to it over raw sockets, so the checks see
 * the exact bytes of each answer. The fixture writes a clip of known content, allows its folder
 * and starts the server with a fixed token; Client sends request text and cuts one response out of
 * the stream. Further tests watch descriptors and a file that changes under its name, and two at
 * the end need no fixture: random tokens and the content type table.
 */
#include "core/platform/asset_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/platform/content_type.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::platform {
namespace {

namespace fs = std::filesystem;

// One connection for the object's lifetime, so several calls to request go over the same socket.
// Each response must be read before the next request is sent.
class Client {
 public:
  // A request whose answer takes longer than `patience` reads as no answer.
  explicit Client(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(60))
      : socket_(port, patience) {}
  bool ok() const { return socket_.connected(); }

  // Sends one request and reads one response (head and, unless HEAD, a body of Content-Length).
  std::string request(const std::string& text, bool head_only = false) {
    socket_.send(text);
    std::string in;
    char buf[65536];
    // npos means that the head is not complete yet; afterwards it is the size of the whole
    // response.
    size_t want = std::string::npos;
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        auto cl = in.find("Content-Length: ");
        // The name with its colon and space is 16 characters long. The test against end keeps the
        // same words inside a body from being taken for the header.
        if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
        want = end + 4 + (head_only ? 0 : length);
      }
      if (want != std::string::npos && in.size() >= want) {
        // Bytes beyond the response are dropped, not kept for the next call.
        std::string out = in.substr(0, want);
        return out;
      }
      ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      // On close, error or timeout the caller gets what has arrived so far, which is an empty
      // string when no answer came at all.
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  test::LoopbackSocket socket_;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// For responses whose head is complete, as the blank line is taken to be there.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
std::string header(const std::string& response, const std::string& name) {
  // The leading line break ties the match to the start of a header line. The 4 added below covers
  // that break and the ": " after the name.
  auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// scope is declared before server, and the test changes it only through SetUp; the server is
// destroyed first and the temporary directory last.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "lib" / "my clips");
    fs::create_directories(dir / "outside");
    std::string bytes;
    // The alphabet repeats every 26 bytes, so a slice taken at a slightly wrong offset differs
    // from the expected one: byte 990 is 'c', byte 991 is 'd'.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    content = bytes;
    // The space and the "#" in the name make every request for the clip depend on correct
    // encoding; a bare "#" would cut the target short.
    test::write_file(dir / "lib" / "my clips" / "clip #1.mp4", content);
    test::write_file(dir / "outside" / "secret.txt", "secret");
    ASSERT_TRUE(scope->allow(dir / "lib"));
    // A fixed token lets the tests build near misses of it.
    auto started = AssetServer::start(scope, "tok123");
    ASSERT_TRUE(started);
    server = std::move(*started);
  }
  // Opens a new connection for each call. extra holds whole header lines with their "\r\n"; the
  // blank line that ends the head is added here.
  std::string get(const std::string& path, const std::string& extra = {}) {
    Client c(server->port());
    EXPECT_TRUE(c.ok());
    return c.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  }
  std::string clip_path() { return "/tok123/" + encode_path_segments((dir / "lib/my clips/clip #1.mp4").string()); }

  test::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
  std::unique_ptr<AssetServer> server;
  std::string content;
};

// The file's URL must be the server's address followed by the same path that the request uses, so
// both ways of building it are held against each other.
TEST_F(AssetServerTest, ServesAWholeFileWithItsTypeUnderTheToken) {
  EXPECT_EQ(server->url_for(dir / "lib/my clips/clip #1.mp4"),
            "http://127.0.0.1:" + std::to_string(server->port()) + clip_path());
  auto r = get(clip_path());
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(r, "Content-Length"), "1000");
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(body_of(r), content);
}

TEST_F(AssetServerTest, AnswersByteRangesSoMediaCanSeek) {
  struct Case {
    std::string range;
    std::string status;
    std::string content_range;
    size_t first, length;
  };
  // The 1000-byte clip puts the edges at 999, the last valid offset, and 1000, the first one
  // refused. Ends past the file are cut back, while forms the parser ignores give the whole file
  // and no Content-Range.
  const Case cases[] = {
      {"bytes=2-5", "HTTP/1.1 206 Partial Content", "bytes 2-5/1000", 2, 4},
      {"bytes=990-", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"bytes=-3", "HTTP/1.1 206 Partial Content", "bytes 997-999/1000", 997, 3},
      {"bytes=900-5000", "HTTP/1.1 206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"bytes=0-0", "HTTP/1.1 206 Partial Content", "bytes 0-0/1000", 0, 1},
      {"bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", "HTTP/1.1 200 OK", "", 0, 1000},  // several ranges: the whole file
      {"items=1-2", "HTTP/1.1 200 OK", "", 0, 1000},
  };
  for (const auto& c : cases) {
    auto r = get(clip_path(), "Range: " + c.range + "\r\n");
    EXPECT_EQ(status_line(r), c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
    // A 416 answer carries a short text instead of file bytes, so its body is not compared.
    if (c.status != "HTTP/1.1 416 Range Not Satisfiable") {
      EXPECT_EQ(body_of(r), content.substr(c.first, c.length)) << c.range;
    }
  }
}

TEST_F(AssetServerTest, RefusesWithoutTheTokenOutsideTheScopeAndTellsMissingFiles) {
  const std::string outside = encode_path_segments((dir / "outside/secret.txt").string());
  const std::string lib = encode_path_segments((dir / "lib").string());
  struct Case {
    std::string path;
    std::string status;
  };
  // The wrong tokens are cut from the right path: "/tok123" has 7 characters and "/tok123/" has 8.
  // One differs in its last character only, the other is a character short. The two ".." rows try
  // the encoded and the plain slash.
  const Case cases[] = {
      {"/" + encode_path_segments((dir / "lib/my clips/clip #1.mp4").string()), "HTTP/1.1 403 Forbidden"},
      {"/tok124" + clip_path().substr(7), "HTTP/1.1 403 Forbidden"},
      {"/tok12/" + clip_path().substr(8), "HTTP/1.1 403 Forbidden"},
      {"/tok123/" + outside, "HTTP/1.1 403 Forbidden"},
      {"/tok123/" + lib + "/..%2Foutside/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"/tok123/" + lib + "/../outside/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"/tok123/" + lib + "/missing.mp4", "HTTP/1.1 404 Not Found"},
      {"/tok123/" + lib + "/a%00b", "HTTP/1.1 403 Forbidden"},
      {clip_path() + "?t=1", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(get(c.path)), c.status) << c.path;
}

TEST_F(AssetServerTest, KeepsTheConnectionForSeveralRequestsAndAnswersHeadAndOtherMethods) {
  Client c(server->port());
  ASSERT_TRUE(c.ok());
  // The flag tells Client not to wait for the 1000 bytes that Content-Length announces. Had the
  // server sent them, they would spoil the next response on this connection.
  auto first = c.request("HEAD " + clip_path() + " HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(first, "Content-Length"), "1000");
  EXPECT_EQ(body_of(first), "");
  auto second = c.request("GET " + clip_path() + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n");
  EXPECT_EQ(body_of(second), content.substr(10, 10));
  // Comes last because the server closes the connection after a 405.
  auto third = c.request("POST " + clip_path() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(third), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(AssetServerTest, AnswersAMalformedRequestWith400) {
  // The line has no space, so it cannot be split into method, target and version.
  EXPECT_EQ(status_line(Client(server->port()).request("NONSENSE\r\n\r\n")), "HTTP/1.1 400 Bad Request");
}

// The listing includes the descriptor that the iterator itself holds open. It is there in every
// count, so comparisons between counts are not affected.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Server and clients share this process, so its descriptor count covers both ends of each
// connection.
TEST_F(AssetServerTest, ClosedConnectionsGiveTheirDescriptorsBackAtOnce) {
  // Taken while the server is already listening, so its own socket is part of the figure to return
  // to.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 5; ++i) {
    Client c(server->port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(status_line(c.request("GET " + clip_path() + " HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
  }
  {
    Client gone(server->port());  // closed by the client, without a request
  }
  // No further connection comes: the server must let go by itself.
  bool back = false;
  // The connection threads close their ends in their own time, so the count is polled every 5 ms,
  // for about 2 seconds at most.
  for (int i = 0; i < 400 && !back; ++i) {
    back = open_descriptors() == before;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(back) << open_descriptors() - before << " descriptors still open";
}

// A file swapped for a FIFO between the scope's lookup and the open must not
// hold the connection's thread (a FIFO without a writer blocks a plain open):
// the name is swapped with a FIFO over and over while it is requested, and
// every request has to be answered, with the file or with 404.
TEST_F(AssetServerTest, AFileSwappedForAFifoNeverHoldsAConnection) {
  const fs::path file = dir / "lib" / "swap.mp4";
  const fs::path fifo = dir / "lib" / "swap.fifo";
  test::write_file(file, "x");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // The exchange is atomic, so both names exist at every moment and a request meets either the
      // file or the FIFO, never a gap. Only exchanges that succeed are counted.
      if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const std::string path = "/tok123/" + encode_path_segments(file.string());
  int answered = 0, served = 0;
  bool held = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 500 && std::chrono::steady_clock::now() < end; ++i) {
    // The shorter patience turns a held request into an empty answer after 15 seconds, which ends
    // the loop and fails the test.
    Client c(server->port(), std::chrono::seconds(15));
    const std::string r = c.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (r.empty()) {
      held = true;
      break;
    }
    ++answered;
    served += status_line(r) == "HTTP/1.1 200 OK";
  }
  // The swapper has to be stopped and joined before the names are opened below, so that they no
  // longer move. No assertion that returns early may stand between its start and this join, since
  // destroying a running thread object ends the process.
  stop = true;
  swapper.join();
  // Whatever still waits in an open gets its writer, so the server can end.
  for (const fs::path& p : {file, fifo}) {
    // On Linux, opening a FIFO for reading and writing does not wait and supplies the missing
    // writer. Both names are tried because either may be the FIFO by now.
    const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(held) << "a request was not answered after " << answered << " answers and " << swaps << " swaps";
  EXPECT_GT(answered, 0);
  // Shows that the file itself was reached at least once, so a server that answered 404 throughout
  // would not pass.
  EXPECT_GT(served, 0);
}

TEST(AssetServer, MakesADifferentRandomTokenEachTime) {
  // The scope stays empty, as no file is requested; only the tokens and a port are looked at.
  auto scope = std::make_shared<AssetScope>();
  auto a = AssetServer::start(scope);
  auto b = AssetServer::start(scope);
  // Both results are checked before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->token().size(), 32u);
  EXPECT_NE((*a)->token(), (*b)->token());
  EXPECT_NE((*a)->port(), 0);
}

// Besides plain extensions, the rows cover upper case, a name without a dot, an extension not in
// the table, and a dot that belongs to a folder name.
TEST(ContentType, ByExtensionWithoutRegardToCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/index.html", "text/html; charset=utf-8"}, {"x.JS", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},          {"i.svg", "image/svg+xml"},
      {"c.MP4", "video/mp4"},                        {"t.jpg", "image/jpeg"},
      {"w.json", "application/json"},               {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},   {"x.unknown", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace zavo::platform
