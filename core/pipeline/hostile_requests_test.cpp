// Hostile requests against both loopback servers of the program, the asset
// server and the in-memory segment store: one table, each row what each of
// them answers. Where the two answer differently, the row says so and keeps
// both answers. Whatever comes, a server answers or closes as the row says,
// goes on serving other clients, and ends promptly when it is dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/asset_server.hpp"
#include "core/pipeline/segment_store.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kContent = "0123456789";  // what the served name holds
constexpr std::size_t kBig = 16 * 1024 * 1024;      // more than the socket buffers take

// One running server with a name it serves, a name uploads may go to and a
// large name. `{p}`, `{u}`, `{big}` and `{t}` (the token's prefix "/…/") in a
// row's request stand for them.
struct Served {
  std::shared_ptr<void> server;
  std::uint16_t port = 0;
  std::string served, upload, big, prefix;
};

Served asset_server(const fs::path& dir) {
  fs::create_directories(dir / "lib");
  test::write_file(dir / "lib" / "clip.mp4", std::string(kContent));
  {
    const int fd = ::open((dir / "lib" / "big.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);  // sparse: takes no room
    ::close(fd);
  }
  auto scope = std::make_shared<platform::AssetScope>();
  EXPECT_TRUE(scope->allow(dir / "lib"));
  auto started = platform::AssetServer::start(scope, "tok123");
  EXPECT_TRUE(started);
  if (!started) return {};
  std::shared_ptr<platform::AssetServer> server = std::move(*started);
  const std::string prefix = "/tok123/";
  return Served{server, server->port(), prefix + platform::encode_path_segments((dir / "lib/clip.mp4").string()),
                prefix + platform::encode_path_segments((dir / "lib/up.mp4").string()),
                prefix + platform::encode_path_segments((dir / "lib/big.mp4").string()), prefix};
}

Served segment_store(const fs::path&) {
  auto started = MemStore::start();
  EXPECT_TRUE(started);
  if (!started) return {};
  std::shared_ptr<MemStore> store = *started;
  const std::string prefix = "/" + store->token() + "/";
  return Served{store, store->port(), prefix + "seg_1.ts", prefix + "seg_2.ts", prefix + "seg_big.ts", prefix};
}

// A client connection; closed when dropped. Reads wait at most 30 s, so a
// connection the server wrongly keeps reads as "open" instead of hanging.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(port, 30s) {}
  bool connected() const { return socket_.connected(); }

  // Sends what the server takes; a server that has closed takes no more.
  void send(std::string_view bytes) { socket_.send(bytes); }
  void end_sending() { ::shutdown(socket_.fd(), SHUT_WR); }

  // The next answer: its status line, and its Content-Range after "; " when
  // it has one. "closed" when the server closed instead (reset included),
  // "open" when nothing came for the read limit.
  std::string next() {
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (const std::string end = read_more(); !end.empty()) return in_.empty() ? end : "partial: " + in_;
    }
    const std::string head = in_.substr(0, head_end + 2);
    std::size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    while (in_.size() < head_end + 4 + length) {
      if (const std::string end = read_more(); !end.empty()) return "cut short: " + head.substr(0, head.find("\r\n"));
    }
    in_.erase(0, head_end + 4 + length);
    std::string answer = head.substr(0, head.find("\r\n"));
    if (auto at = head.find("\r\nContent-Range: "); at != std::string::npos) {
      answer += "; " + head.substr(at + 17, head.find("\r\n", at + 17) - at - 17);
    }
    return answer;
  }

  // True when nothing has come so far (asked without waiting).
  bool nothing_came() {
    if (!in_.empty()) return false;
    char c;
    const ssize_t n = ::recv(socket_.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Waits until the answer has begun.
  bool answer_began() {
    char c;
    return ::recv(socket_.fd(), &c, 1, MSG_PEEK) == 1;
  }

 private:
  // Empty when more came; else "closed" or "open".
  std::string read_more() {
    char buf[65536];
    const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0 || errno == ECONNRESET) return "closed";
    return "open";
  }

  test::LoopbackSocket socket_;
  std::string in_;
};

// Runs `f`, and ends the test program should it not return within a minute:
// a server that hangs here must not hang the run.
void within_a_minute(const char* what, std::function<void()> f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within a minute";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

const std::string kOk = "HTTP/1.1 200 OK";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request";
const std::string kForbidden = "HTTP/1.1 403 Forbidden";
const std::string kNotFound = "HTTP/1.1 404 Not Found";
const std::string kNotAllowed = "HTTP/1.1 405 Method Not Allowed";
const std::string kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
const std::string kNotSatisfiable = "HTTP/1.1 416 Range Not Satisfiable";
const std::string kPartial = "HTTP/1.1 206 Partial Content";
// The end of a row's answers: the server closes the connection, or holds it
// (nothing more comes; it still serves others and closes it when dropped).
const std::string kClosed = "closed";
const std::string kHeld = "held";

enum class Then {
  Waits,         // the client waits for answers
  EndsSending,   // the client shuts its sending side after the request
  ReadsNothing,  // the client never reads (it waits until the answer has begun)
  LeavesMidAnswer,  // the client closes once the answer has begun
};

struct Row {
  std::string what;
  std::string request;  // with {p}, {u}, {big}, {t}
  std::vector<std::string> asset;  // the asset server's answers, then kClosed or kHeld
  std::vector<std::string> store;  // the segment store's answers, then kClosed or kHeld
  Then then = Then::Waits;
  int connections = 1;  // that many clients send the request at once
};

std::string filled(std::string text, const Served& s) {
  const std::pair<std::string, const std::string*> slots[] = {
      {"{p}", &s.served}, {"{u}", &s.upload}, {"{big}", &s.big}, {"{t}", &s.prefix}};
  for (const auto& [slot, value] : slots) {
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value->size())) {
      text.replace(at, slot.size(), *value);
    }
  }
  return text;
}

std::vector<Row> rows() {
  const std::string long_text(64 * 1024, 'a');
  std::string many_headers;  // 40 KiB of short header lines
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(180, 'f') + "\r\n";
  const std::string get = "GET {p} HTTP/1.1\r\n";
  const std::string close = "Connection: close\r\n\r\n";
  return {
      // Heads over the limits.
      {"a request line over the limit", "GET {t}" + long_text + " HTTP/1.1\r\n\r\n", {kTooLarge, kClosed},
       {kTooLarge, kClosed}},
      {"a header line over the limit", get + "X-Long: " + long_text + "\r\n\r\n", {kTooLarge, kClosed},
       {kTooLarge, kClosed}},
      {"a head without any line end", "GET {p} HTTP/1.1 " + long_text, {kTooLarge, kClosed}, {kTooLarge, kClosed}},
      // Differs: the asset server limits the whole head, the store each line.
      {"40 KiB of short header lines", get + many_headers + close, {kTooLarge, kClosed}, {kOk, kClosed}},
      // Clients that stop half-way, or never read.
      {"a head that never ends", get + "Host: x\r\n", {kHeld}, {kHeld}},
      // Differs: the asset server reads no bodies (an upload is refused at once).
      {"a body that stops half-way", "PUT {u} HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {kNotAllowed, kClosed},
       {kHeld}},
      {"a chunk that stops half-way", "PUT {u} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
       {kNotAllowed, kClosed}, {kHeld}},
      {"a body cut short by the client's end", "PUT {u} HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       {kNotAllowed, kClosed}, {kClosed}, Then::EndsSending},
      {"a GET whose announced body never comes", get + "Content-Length: 5\r\n\r\n", {kOk, kHeld}, {kOk, kHeld}},
      {"a client that leaves in the middle of an answer", "GET {big} HTTP/1.1\r\n\r\n", {kClosed}, {kClosed},
       Then::LeavesMidAnswer},
      {"an answer that is never read", "GET {big} HTTP/1.1\r\n\r\n", {kHeld}, {kHeld}, Then::ReadsNothing},
      {"64 connections that send nothing", "", {kHeld}, {kHeld}, Then::Waits, 64},
      // Bad request lines. Differs: the asset server wants "METHOD target
      // HTTP/1.x" (else 400) and methods in capitals; the store takes the
      // first two words, any letter case, and no version.
      {"a request line of one word", "NONSENSE\r\n\r\n", {kBadRequest, kClosed}, {kNotFound, kClosed}},
      {"an empty request line", "\r\n\r\n", {kBadRequest, kClosed}, {kNotFound, kClosed}},
      {"no HTTP version", "GET {p}\r\n" + close, {kBadRequest, kClosed}, {kOk, kClosed}},
      {"an unknown HTTP version", "GET {p} HTTP/9.9\r\n" + close, {kBadRequest, kClosed}, {kOk, kClosed}},
      {"HTTP/1.0, then another request", "GET {p} HTTP/1.0\r\n\r\n" + get + close, {kOk, kClosed},
       {kOk, kOk, kClosed}},
      {"a method in lower case", "get {p} HTTP/1.1\r\n" + close, {kNotAllowed, kClosed}, {kOk, kClosed}},
      {"an unknown method", "DELETE {p} HTTP/1.1\r\n\r\n", {kNotAllowed, kClosed}, {kNotAllowed, kClosed}},
      {"a target that is not UTF-8", "GET /\xFF\xFE HTTP/1.1\r\n" + close, {kForbidden, kClosed}, {kClosed}},
      {"a NUL byte in the target", "GET {t}a" + std::string(1, '\0') + "b HTTP/1.1\r\n" + close, {kForbidden, kClosed},
       {kNotFound, kClosed}},
      {"a wrong token", "GET /wrongtoken/seg_1.ts HTTP/1.1\r\n" + close, {kForbidden, kClosed},
       {kNotFound, kClosed}},
      // Line ends. Differs: the asset server ends lines only at "\r\n" and
      // its head only at an empty line; the store ends lines at "\n" and its
      // head at a line of white space.
      {"lines that end in a bare LF", "GET {p} HTTP/1.1\nConnection: close\n\n\r\n\r\n", {kBadRequest, kClosed},
       {kOk, kClosed}},
      {"a line of white space in the head", get + " \r\n" + close, {kOk, kClosed}, {kOk, kNotFound, kClosed}},
      {"a header line without a colon", get + "NoColonHere\r\n" + close, {kOk, kClosed}, {kOk, kClosed}},
      // Bad or huge Content-Length: the asset server refuses every upload.
      {"a Content-Length that is no number", "PUT {u} HTTP/1.1\r\nContent-Length: ten\r\n" + close,
       {kNotAllowed, kClosed}, {kOk, kClosed}},
      {"a Content-Length past 64 bits", "PUT {u} HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n" + close,
       {kNotAllowed, kClosed}, {kOk, kClosed}},
      {"a Content-Length of 2^64 - 1, cut short", "PUT {u} HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
       {kNotAllowed, kClosed}, {kClosed}, Then::EndsSending},
      {"a chunk size of 2^64 - 1, cut short",
       "PUT {u} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nabc", {kNotAllowed, kClosed},
       {kClosed}, Then::EndsSending},
      {"a chunk size that is no number", "PUT {u} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {kNotAllowed, kClosed}, {kClosed}},
      // Bad Range headers. Differs: the asset server answers a suffix range
      // and ignores a list; the store ignores a suffix and runs a list to
      // the end. The store keeps the connection after 416, whatever was asked.
      {"a suffix range", get + "Range: bytes=-3\r\n" + close, {kPartial + "; bytes 7-9/10", kClosed},
       {kOk, kClosed}},
      {"a list of ranges", get + "Range: bytes=3-4,6-7\r\n" + close, {kOk, kClosed},
       {kPartial + "; bytes 3-9/10", kClosed}},
      {"a range whose last byte comes before its first", get + "Range: bytes=5-2\r\n" + close, {kOk, kClosed},
       {kOk, kClosed}},
      {"a range past the end", get + "Range: bytes=10-\r\n" + close, {kNotSatisfiable + "; bytes */10", kClosed},
       {kNotSatisfiable + "; bytes */10", kHeld}},
      {"a suffix of no bytes", get + "Range: bytes=-0\r\n" + close, {kNotSatisfiable + "; bytes */10", kClosed},
       {kOk, kClosed}},
      {"a last byte past 64 bits", get + "Range: bytes=0-18446744073709551616\r\n" + close, {kOk, kClosed},
       {kPartial + "; bytes 0-9/10", kClosed}},
      {"a first byte past 64 bits", get + "Range: bytes=99999999999999999999-\r\n" + close, {kOk, kClosed},
       {kOk, kClosed}},
      {"a first byte that is no number", get + "Range: bytes=x-2\r\n" + close, {kOk, kClosed}, {kOk, kClosed}},
      {"an empty range", get + "Range: bytes=\r\n" + close, {kOk, kClosed}, {kOk, kClosed}},
      {"a range in other units", get + "Range: items=1-2\r\n" + close, {kOk, kClosed}, {kOk, kClosed}},
      // Differs: the last Range header counts on the asset server, the last
      // one in bytes on the store.
      {"a range in bytes, then one in other units", get + "Range: bytes=1-1\r\nRange: items=2-2\r\n" + close,
       {kOk, kClosed}, {kPartial + "; bytes 1-1/10", kClosed}},
      // Differs: the asset server takes a header's name as it stands.
      {"white space before a header's colon", get + "Range : bytes=2-3\r\n" + close, {kOk, kClosed},
       {kPartial + "; bytes 2-3/10", kClosed}},
  };
}

// Sends one row to one server and checks the answers, that the server still
// serves others, and that it ends promptly with the row's connections open.
void check(const Row& row, Served served, const std::vector<std::string>& expected) {
  const std::string request = filled(row.request, served);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < row.connections; ++i) {
    clients.push_back(std::make_unique<Client>(served.port));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(request);
    if (row.then == Then::EndsSending) clients.back()->end_sending();
  }
  for (auto& client : clients) {
    if (row.then == Then::ReadsNothing || row.then == Then::LeavesMidAnswer) {
      ASSERT_TRUE(client->answer_began());
      if (row.then == Then::LeavesMidAnswer) client.reset();
      continue;
    }
    std::vector<std::string> answers;
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) answers.push_back(client->next());
    if (expected.back() == kClosed) {
      answers.push_back(client->next());
    } else {
      answers.push_back(client->nothing_came() ? kHeld : "more: " + client->next());
    }
    ASSERT_EQ(answers, expected);
  }
  {  // Others are served meanwhile.
    Client other(served.port);
    other.send("GET " + served.served + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.next(), kOk);
  }
  if (expected.back() != kHeld) return;
  within_a_minute("dropping the server", [&] { served.server.reset(); });
  for (auto& client : clients) {
    if (row.then == Then::ReadsNothing) continue;  // what it did not read is still there
    EXPECT_EQ(client->next(), kClosed);
  }
}

class HostileRequests : public testing::Test {
 protected:
  // A store that holds the served and the large name.
  Served store() {
    Served s = segment_store(dir_);
    for (const auto& [name, bytes] : {std::pair{s.served, std::string(kContent)}, std::pair{s.big, std::string(kBig, 'b')}}) {
      Client c(s.port);
      c.send("PUT " + name + " HTTP/1.1\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n");
      c.send(bytes);
      EXPECT_EQ(c.next(), kOk);
    }
    return s;
  }

  test::TempDir tmp_;
  fs::path dir_ = fs::canonical(tmp_.path());
};

TEST_F(HostileRequests, EachServerAnswersOrClosesAndNeitherHangs) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    {
      SCOPED_TRACE("asset server");
      check(row, asset_server(dir_ / "asset"), row.asset);
    }
    {
      SCOPED_TRACE("segment store");
      check(row, store(), row.store);
    }
  }
}

// Only our own user is served: another user's connection is closed unanswered.
TEST_F(HostileRequests, AnotherUsersConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  for (auto make : {std::function<Served()>([&] { return asset_server(dir_ / "asset"); }),
                    std::function<Served()>([&] { return store(); })}) {
    Served served = make();
    std::string answer = "<not run>";
    std::thread other([&] {
      // Credentials are per thread for the raw system call: only this thread
      // becomes "nobody" (the saved id keeps root, to switch back).
      ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, 0), 0);
      {
        Client c(served.port);
        c.send("GET " + served.served + " HTTP/1.1\r\n\r\n");
        answer = c.next();
      }
      ::syscall(SYS_setresuid, -1, 0, -1);
    });
    other.join();
    EXPECT_EQ(answer, kClosed);
    Client own(served.port);
    own.send("GET " + served.served + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(own.next(), kOk);
  }
}

}  // namespace
}  // namespace zavo
