// The installer against the loopback download double; the archive holds
// shell scripts as bin/ffmpeg and bin/ffprobe, so the self-test runs a child.
#include "core/installer/installer.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/ffmpeg/tools.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"

namespace zavo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DownloadDouble;
using Phase = InstallProgress::Phase;

// Computed with OpenSSL while the installer hashes with libsodium, so the two check each other.
// The width of 2 keeps leading zeros: byte 10 becomes "0a".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The script becomes the installed ffmpeg, which lets a test choose how the self-test ends. Method
// 8 is deflate in the ZIP format. The readme is there to be left out: bin must end up with the two
// programs alone.
std::string make_archive(const std::string& ffmpeg_script) {
  return test::zip_archive({
      {.name = "ffmpeg-test/bin/ffmpeg", .data = ffmpeg_script, .method = 8, .external = test::kZipRegularFile},
      {.name = "ffmpeg-test/bin/ffprobe", .data = "#!/bin/sh\nexit 0\n", .external = test::kZipRegularFile},
      {.name = "ffmpeg-test/doc/readme.txt", .data = std::string(400'000, 'r')},
  });
}

// Exit status 0 is what lets this script pass the self-test.
const std::string kWorkingFfmpeg = "#!/bin/sh\necho 'ffmpeg version 9.1-test Copyright'\nexit 0\n";

// Each test gets a new fixture with its own folder, server and options. INSTALLING is shared by
// the whole process, though, so a test that left it set would make later installs fail.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() : archive(make_archive(kWorkingFfmpeg)) {
    // Size and digest come from the archive itself, so the default build matches what
    // body(archive) serves. This reads double_ and archive, which must stay declared before build.
    build = FfmpegBuild{.version = "9.1", .flavour = "test", .url = double_.url("/ffmpeg.zip"),
                        .sha256 = sha256_hex(archive), .license = "GPL-3.0-or-later", .size = archive.size()};
    // The plain double speaks http, which the default of https alone would refuse.
    options.protocols = "http,https";
    options.stall_limit = 600ms;
    options.report_interval = 100ms;
  }

  void serve(DownloadDouble::Answer answer, const std::string& path = "/ffmpeg.zip") {
    double_.answer(path, std::move(answer));
  }
  // The pause of 110 ms lies just above the report interval of 100 ms, so chunks after the first
  // can each bring a report. A body of 400,000 bytes goes out as 150,000, 150,000 and 100,000.
  DownloadDouble::Answer body(std::string bytes) {
    DownloadDouble::Answer a;
    a.body = std::move(bytes);
    a.chunk_size = 150'000;
    a.drip = 110ms;
    return a;
  }

  Result<void> install() {
    return install_pinned_ffmpeg(build, options, data, cancel, [this](const InstallProgress& p) {
      // The sink runs on the download thread and on the installing one, while the test's thread
      // may be reading events.
      std::lock_guard lock(mutex);
      events.push_back(p);
      // Runs with the mutex held, so a hook must not call seen(), which would lock it again. The
      // event is stored first and stays recorded even if the hook throws.
      if (on_event) on_event(p);
    });
  }
  std::vector<InstallProgress> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Hidden names are listed too, so an empty result also proves that the part file is gone.
  // Sorting is needed because directory order is unspecified; a missing folder counts as empty.
  std::vector<std::string> bin_files() const {
    std::vector<std::string> names;
    if (!fs::exists(bin)) return names;
    for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path bin = data / "bin";
  DownloadDouble double_;
  std::string archive;
  FfmpegBuild build;
  DownloadOptions options;
  // Nothing in the installer clears it, so a test that installs again after a cancel must reset
  // it.
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::vector<InstallProgress> events;
  std::function<void(const InstallProgress&)> on_event;
};

TEST_F(InstallerTest, ASuccessReportsEveryPhaseInOrderAndInstallsBothPrograms) {
  serve(body(archive));
  ASSERT_TRUE(install());
  const auto got = seen();
  // The least possible: the first and last download reports, then Verifying, Extracting and Done.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.front(), InstallProgress::downloading(0, archive.size()));
  const std::size_t n = got.size();
  // Counted from the end, because the number of timed reports in between varies.
  EXPECT_EQ(got[n - 4], InstallProgress::downloading(archive.size(), archive.size()));
  EXPECT_EQ(got[n - 3], InstallProgress::of(Phase::Verifying));
  EXPECT_EQ(got[n - 2], InstallProgress::of(Phase::Extracting));
  EXPECT_EQ(got[n - 1], InstallProgress::of(Phase::Done));
  EXPECT_GT(n, 5u) << "the drip should give reports between the first and the last";
  // Runs from the second report to the last download report at n - 4; with n = 7 that is 1 to 3.
  for (std::size_t i = 1; i + 3 < n; ++i) {
    EXPECT_EQ(got[i].phase, Phase::Downloading);
    // Equal counts are allowed, since the closing report can repeat the count of a timed one.
    EXPECT_GE(got[i].received_bytes, got[i - 1].received_bytes);
  }
  EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(fs::status(bin / "ffmpeg").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(INSTALLING.load());
  ASSERT_EQ(double_.requests().size(), 1u);
  EXPECT_EQ(double_.requests()[0].user_agent, "zavo/0.1.0");

  // Checks that the installed names and modes are what the program's own tool lookup accepts.
  const Tools tools = discover_tools(ToolSearch{.bin_dir = bin});
  EXPECT_EQ(tools.ffmpeg, bin / "ffmpeg");
  EXPECT_EQ(tools.ffprobe, bin / "ffprobe");
}

TEST_F(InstallerTest, WithoutAContentLengthTheBuildsSizeIsTheTotalOfEveryReport) {
  auto a = body(archive);
  // A chunked answer names no length, which leads on_header to fall back on the build's size.
  a.chunked = true;
  serve(a);
  ASSERT_TRUE(install());
  for (const auto& e : seen())
    if (e.phase == Phase::Downloading) {
      EXPECT_EQ(e.total_bytes, archive.size());
    }
}

TEST_F(InstallerTest, OneByteMoreThanTheSizeIsRefusedBeforeItIsWritten) {
  auto longer = body(archive + "!");
  // By then received equals the size, so the room left is 0 and the single byte is refused.
  longer.chunk_size = archive.size();  // the extra byte comes alone, in a later chunk
  serve(longer);
  const fs::path part = dir / "direct.part";
  // Called directly, because install_pinned_ffmpeg would delete the part file whose contents are
  // checked below.
  auto result = download(build, part, options, cancel, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Checksum);
  EXPECT_EQ(result.error().fmt(),
            fmt::format("The download is corrupted: expected SHA-256 {}, got (download larger than the expected {} "
                        "bytes).",
                        build.sha256, archive.size()));
  EXPECT_EQ(test::read_file(part), archive);  // everything but the refused chunk

  // Exactly the size is accepted.
  serve(body(archive));
  // Writes to the same path again; the truncating open keeps the earlier bytes from adding to the
  // new ones.
  ASSERT_TRUE(download(build, part, options, cancel, {}));
  EXPECT_EQ(test::read_file(part), archive);
}

TEST_F(InstallerTest, TheDigestIsComparedWithoutCaseAndAMismatchNamesBoth) {
  serve(body(archive));
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : build.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(install());

  // Clears the first install's programs, so the empty listing below speaks for the failed one
  // alone.
  fs::remove_all(bin);
  const std::string actual = sha256_hex(archive);
  // Well formed but wrong. The message is expected in lower case, because the installer lowers the
  // wanted digest before naming it.
  build.sha256 = std::string(64, 'A');
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt(),
            fmt::format("The download is corrupted: expected SHA-256 {}, got {}.", std::string(64, 'a'), actual));
  EXPECT_TRUE(bin_files().empty());
  EXPECT_FALSE(INSTALLING.load());
}

TEST_F(InstallerTest, StatusesRedirectsAndSchemes) {
  DownloadDouble::Answer status599;
  status599.status = 599;
  serve(status599, "/599");
  serve(body(archive), "/file");
  // Ten redirects are the most that download follows, so this pair tests both sides of the limit.
  const std::string ten = double_.redirect_chain("ten", 10, "/file");
  const std::string eleven = double_.redirect_chain("eleven", 11, "/file");
  DownloadDouble::Answer to_http;
  to_http.status = 302;
  to_http.location = double_.url("/file");

  struct Case {
    std::string url;
    std::string protocols;
    std::string error;  // empty: success
  } cases[] = {
      {double_.url("/absent"), "http,https", "Downloading FFmpeg failed: the server answered HTTP 404 Not Found."},
      {double_.url("/599"), "http,https", "Downloading FFmpeg failed: the server answered HTTP 599 <unknown status code>."},
      {double_.url(ten), "http,https", ""},
      {double_.url(eleven), "http,https", "Downloading FFmpeg failed: Number of redirects hit maximum amount"},
      {double_.url("/file"), "https", "Downloading FFmpeg failed: Unsupported protocol"},
  };
  for (const auto& c : cases) {
    const fs::path part = dir / "case.part";
    // Removes the previous case's file, so the check that none exists tells about this case.
    fs::remove(part);
    build.url = c.url;
    options.protocols = c.protocols;
    auto result = download(build, part, options, cancel, {});
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.url << ": " << result.error().fmt();
      EXPECT_EQ(test::read_file(part), archive);
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Network);
      EXPECT_EQ(result.error().fmt(), c.error) << c.url;
      // The part file is opened only for a 2xx head, which none of the failing cases reaches.
      EXPECT_FALSE(fs::exists(part)) << c.url;
    }
  }
}

TEST_F(InstallerTest, OverHttpsWithATrustedCertificateAndNoRedirectToPlainHttp) {
  DownloadDouble secure(true);
  secure.answer("/ffmpeg.zip", body(archive));
  DownloadDouble::Answer down;
  down.status = 302;
  down.location = double_.url("/ffmpeg.zip");
  secure.answer("/down", down);
  // The plain server could answer the redirected request, so only the scheme rule stands in its
  // way.
  serve(body(archive));
  options.protocols = "https";
  options.ca_file = secure.ca_file();

  build.url = secure.url("/ffmpeg.zip");
  ASSERT_TRUE(install());
  EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));

  build.url = secure.url("/down");
  auto result = download(build, dir / "down.part", options, cancel, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().fmt().starts_with("Downloading FFmpeg failed: ")) << result.error().fmt();
  // Shows that the redirect was refused before any request reached the plain server.
  EXPECT_TRUE(double_.requests().empty());
}

TEST_F(InstallerTest, SilenceStallsTheDownloadAndEveryChunkRestartsTheLimit) {
  DownloadDouble::Answer paused = body(archive);
  // Covers a stall within the body, while the silent answer covers one before the head.
  paused.pause_after = 1000;
  DownloadDouble::Answer silent;
  silent.silent = true;
  DownloadDouble::Answer drip = body(archive);
  // Adding 1 rounds up, which gives five chunks rather than a sixth with the remainder. Four gaps
  // of 180 ms come to 720 ms, yet each stays under the limit.
  drip.chunk_size = archive.size() / 5 + 1;
  drip.drip = 180ms;  // over the 300 ms limit in total, never between two chunks
  options.stall_limit = 300ms;
  options.poll_interval = 50ms;
  serve(paused, "/paused");
  serve(silent, "/silent");
  serve(drip, "/drip");
  for (const auto* path : {"/paused", "/silent"}) {
    build.url = double_.url(path);
    auto result = install();
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().fmt(), "Downloading FFmpeg failed: the connection stalled.") << path;
    EXPECT_TRUE(bin_files().empty()) << path;
  }
  build.url = double_.url("/drip");
  ASSERT_TRUE(install());
}

TEST_F(InstallerTest, ACancelAfterTheHeadOrBeforeItEndsSoonWithNoLaterEvent) {
  // Far beyond the waits below, so the install cannot end by stalling instead of by the cancel.
  options.stall_limit = 20s;
  DownloadDouble::Answer paused = body(archive);
  // The head arrives but no body byte does, so the first report is the only one.
  paused.pause_after = 0;
  DownloadDouble::Answer silent;
  silent.silent = true;
  serve(paused, "/paused");
  serve(silent, "/silent");
  for (const std::string path : {"/paused", "/silent"}) {
    // The flag and the events are still those of the previous round.
    cancel.store(false);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    build.url = double_.url(path);
    auto running = std::async(std::launch::async, [this] { return install(); });
    // Wait for the head (its first report) or, with silence, for the request.
    for (int i = 0; i < 500; ++i) {
      // A silent server causes no report, so its request log shows that the download is under way.
      // The loop gives up after 500 waits of 10 ms, about 5 s.
      if (path == "/paused" ? !seen().empty() : double_.requests().size() > 0 && double_.requests().back().path == path)
        break;
      std::this_thread::sleep_for(10ms);
    }
    // Lets an event already on its way arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    const std::size_t events_before = seen().size();
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.store(true);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << path;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    auto result = running.get();
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled) << path;
    // The loop waits at most 200 ms between looks at the flag, so 1 s leaves ample room.
    EXPECT_LT(took, 1s) << path;
    EXPECT_EQ(seen().size(), events_before) << path;
    EXPECT_TRUE(bin_files().empty()) << path;
  }
}

TEST_F(InstallerTest, ACancelAfterTheLastByteSendsNoVerifying) {
  serve(body(archive));
  // The flag is set from inside the report. If that is the closing one, download still succeeds,
  // and the check after the join has to stop the install.
  on_event = [this](const InstallProgress& p) {
    if (p.phase == Phase::Downloading && p.received_bytes == archive.size()) cancel.store(true);
  };
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled);
  for (const auto& e : seen()) EXPECT_EQ(e.phase, Phase::Downloading);
  EXPECT_TRUE(bin_files().empty());
}

TEST_F(InstallerTest, AFailedSelfTestRemovesBothProgramsAndANewInstallMayStart) {
  // Exits with 3 after writing to stderr; the text must turn up in the error message.
  const std::string broken = make_archive("#!/bin/sh\necho 'cannot load libavcodec' >&2\nexit 3\n");
  build.sha256 = sha256_hex(broken);
  build.size = broken.size();
  serve(body(broken));
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_TRUE(result.error().fmt().starts_with("The installed FFmpeg does not run: ")) << result.error().fmt();
  EXPECT_NE(result.error().fmt().find("cannot load libavcodec"), std::string::npos) << result.error().fmt();
  EXPECT_TRUE(bin_files().empty());
  EXPECT_FALSE(INSTALLING.load());

  // The same fixture then installs the good archive, which works only if the failure gave the mark
  // back.
  build.sha256 = sha256_hex(archive);
  build.size = archive.size();
  serve(body(archive));
  ASSERT_TRUE(install());
}

TEST_F(InstallerTest, AThrowOnTheWayOutGivesTheMarkBackAndDeletesThePart) {
  serve(body(archive));
  on_event = [](const InstallProgress& p) {
    // Verifying is reported on the caller's thread, outside the worker's catch, so the exception
    // leaves install itself. Thrown during the download, it would come back as an error result
    // instead.
    if (p.phase == Phase::Verifying) throw std::runtime_error("sink broke");
  };
  EXPECT_THROW((void)install(), std::runtime_error);
  EXPECT_FALSE(INSTALLING.load());
  EXPECT_TRUE(bin_files().empty());
  on_event = nullptr;
  ASSERT_TRUE(install());
}

TEST_F(InstallerTest, ASecondInstallWhileOneRunsIsRefusedAndLeavesItAlone) {
  DownloadDouble::Answer paused = body(archive);
  paused.pause_after = 1000;
  serve(paused);
  // Keeps the first install from stalling while the second is tried.
  options.stall_limit = 20s;
  std::promise<void> started;
  bool once = false;
  on_event = [&](const InstallProgress&) {
    // Setting a promise twice throws, and later reports call this hook again.
    if (!once) started.set_value();
    once = true;
  };
  auto running = std::async(std::launch::async, [this] { return install(); });
  started.get_future().wait();
  std::atomic<bool> other_cancel{false};
  // Has its own cancel flag and no sink, and is refused before it touches the folder or the part
  // file.
  auto second = install_pinned_ffmpeg(build, options, data, other_cancel, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "FFmpeg is already being installed.");
  EXPECT_TRUE(INSTALLING.load());
  // The refused call must not delete the file that the first install is still writing.
  EXPECT_TRUE(fs::exists(bin / ".ffmpeg-9.1-test.zip.part"));
  // Lets the paused answer go on, so the first install can finish.
  double_.release();
  ASSERT_TRUE(running.get());
  EXPECT_FALSE(INSTALLING.load());
}

}  // namespace
}  // namespace zavo::installer
