// The S3 double's transfer behaviour that the uploader leans on: a client
// that waits for "100 Continue" before its body, the hashing bucket, and a
// PUT the server stops reading, which must end at the client's stall limit,
// and a stop that comes once the bucket has taken the whole PUT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stop_token>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/upload/s3_uploader.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

const SystemTime kSignedAt{std::chrono::seconds(1704067200)};

class AtClock final : public Clock {
 public:
  SystemTime now_system() const override { return kSignedAt; }
  MonotonicTime now_monotonic() const override { return {}; }
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

int port_of(const test::DownloadDouble& server) {
  return std::stoi(server.url("").substr(std::string("http://127.0.0.1:").size()));
}

// Reads what arrives within `wait`, until `enough` says so or the peer closes.
std::string read_for(int fd, std::chrono::milliseconds wait, const std::function<bool(const std::string&)>& enough) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!enough(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A clip larger than what the loopback socket buffers take in, so the writes
// to a server that stops reading stall; sparse, so nothing of it is on the disk.
std::filesystem::path stalling_clip(const test::TempDir& dir) {
  const auto path = dir / "clip.mp4";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, 256ll << 20), 0);
  ::close(fd);
  return path;
}

TEST(S3DoubleExpectContinue, TheBodyFollowsTheContinueAndIsKept) {
  // A client that sends nothing of its body before "100 Continue", as an
  // S3 client that honours the header does.
  struct Case {
    std::string name;
    bool hash_only;
  };
  for (const Case& c : std::vector<Case>{{"storing", false}, {"hashing", true}}) {
    test::DownloadDouble server;
    server.s3({"clips-test", "AKID", "secret/key", "auto", kSignedAt + std::chrono::seconds(5), c.hash_only});
    const S3Credentials credentials("AKID", "secret/key");
    const Url url = presign("PUT", {validate_server_url(server.url("")).value(), true, "clips-test", "auto", "a/b.mp4"},
                            credentials, kSignedAt, std::chrono::seconds(3600));
    const std::string body = std::string(200000, 'z') + "tail";

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_of(server)));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = fmt::format(
        "PUT {}?{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nExpect: 100-Continue\r\n\r\n", url.path,
        url.query.value_or(""), port_of(server), body.size());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string interim = read_for(fd, std::chrono::seconds(5), [](const std::string& got) {
      return got.find("\r\n\r\n") != std::string::npos;
    });
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    std::string_view rest = body;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << c.name;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const std::string answer = read_for(fd, std::chrono::seconds(5), [](const std::string&) { return false; });
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.name << ": " << answer;
    if (c.hash_only) {
      EXPECT_EQ(server.stored("a/b.mp4"), std::nullopt);
      EXPECT_EQ(server.digest("a/b.mp4"), (test::DownloadDouble::Digest{body.size(), sha256_hex(body)}));
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_TRUE(server.requests()[0].body.empty()) << "a hashed body is not kept";
    } else {
      EXPECT_TRUE(server.stored("a/b.mp4") == body) << c.name;
    }
  }
}

TEST(S3UploaderStall, APutTheServerStopsReadingEndsAtTheStallLimit) {
  test::TempDir dir;
  const auto path = stalling_clip(dir);
  test::DownloadDouble server;
  const AtClock clock;
  server.s3({"clips-test", "AKID", "secret/key", "auto", kSignedAt, true});
  server.stop_reading_after(1 << 20);
  // The shortest stall libcurl can tell (its low-speed time is whole seconds).
  const HttpLimits limits{.connect = std::chrono::milliseconds(2000), .stall = std::chrono::milliseconds(1)};
  S3Uploader uploader({"t", "T", validate_server_url(server.url("")).value(), true, "clips-test", "auto", "AKID",
                       server.url("/public"), ""},
                      "secret/key", clock, limits);
  LibraryItem item;
  item.id = "ID";
  item.path = path;
  std::uint64_t last_sent = 0;
  auto outcome = uploader.upload(item, {}, [&](std::uint64_t sent, std::uint64_t) { last_sent = sent; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), CoreError::http(std::string(kTimedOutText)));
  EXPECT_GT(last_sent, 1u << 20);
  EXPECT_LT(last_sent, 256ull << 20);
  EXPECT_EQ(server.digest("ID.mp4"), std::nullopt);
}

// Quitting aborts a PUT that the server has stopped reading long before the
// stall limit would: the upload answers Cancelled and nothing is stored.
TEST(S3UploaderStop, AStopAbortsAStalledPutAndNothingIsStored) {
  test::TempDir dir;
  const auto path = stalling_clip(dir);
  test::DownloadDouble server;
  const AtClock clock;
  server.s3({"clips-test", "AKID", "secret/key", "auto", kSignedAt, true});
  server.stop_reading_after(1 << 20);
  std::stop_source quit;
  // A stall limit far beyond the test's own bound: only the stop can end it in time.
  const HttpLimits limits{.connect = std::chrono::milliseconds(2000), .stall = std::chrono::minutes(10),
                          .stop = quit.get_token()};
  S3Uploader uploader({"t", "T", validate_server_url(server.url("")).value(), true, "clips-test", "auto", "AKID",
                       server.url("/public"), ""},
                      "secret/key", clock, limits);
  LibraryItem item;
  item.id = "ID";
  item.path = path;
  auto outcome = uploader.upload(item, {}, [&](std::uint64_t sent, std::uint64_t) {
    if (sent > (1u << 20)) quit.request_stop();
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), CoreError::cancelled());
  EXPECT_EQ(server.digest("ID.mp4"), std::nullopt);
}

// A quit once the bucket has taken the whole PUT: the answer, which the
// double holds until after the stop, is the upload's outcome (the object is
// in the bucket, so the upload gets recorded); an answer that does not come
// within the grace ends the upload as Cancelled.
TEST(S3UploaderStop, AStopAfterTheWholePutWaitsForItsAnswerForTheGrace) {
  struct Case {
    const char* name;
    bool answered;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"answered after the stop", true, std::chrono::minutes(10)},
      {"not answered", false, std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "clip.mp4", std::string(300000, 'v'));
    test::DownloadDouble server;
    const AtClock clock;
    server.s3({"clips-test", "AKID", "secret/key", "auto", kSignedAt, false, true});
    std::stop_source quit;
    const HttpLimits limits{.connect = std::chrono::milliseconds(2000), .answer_grace = c.grace,
                            .stop = quit.get_token()};
    S3Uploader uploader({"t", "T", validate_server_url(server.url("")).value(), true, "clips-test", "auto", "AKID",
                         server.url("/public"), ""},
                        "secret/key", clock, limits);
    LibraryItem item;
    item.id = "ID";
    item.path = dir / "clip.mp4";
    auto running = std::async(std::launch::async, [&] { return uploader.upload(item, {}, {}); });
    ASSERT_TRUE(test::wait_until([&] { return server.stored("ID.mp4").has_value(); }))
        << "the bucket never took the PUT";
    quit.request_stop();
    if (c.answered) server.release();
    const auto outcome = running.get();
    if (c.answered) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
      EXPECT_EQ(*outcome, (UploadOutcome{server.url("/public") + "/ID.mp4", "ID.mp4", false}));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), CoreError::cancelled());
    }
    EXPECT_TRUE(server.stored("ID.mp4") == std::string(300000, 'v'));
  }
}

}  // namespace
}  // namespace zavo::upload
