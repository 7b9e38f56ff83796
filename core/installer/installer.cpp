/*
 * Fetches one archive over HTTP into a part file, hashes it, unpacks it and runs the result once
 * before reporting success. install_pinned_ffmpeg drives the sequence: download runs on a worker
 * thread, then hashing, extraction and the self-test follow on the caller's thread, each only if
 * the step before succeeded. Inside download, a Transfer on the stack links the poll loop with
 * libcurl's two callbacks: a callback stores its error there and returns 0 to abort, and the loop
 * turns that into the result.
 */
#include "core/installer/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "core/base/ascii.hpp"
#include "core/base/byte_text.hpp"
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/installer/extract.hpp"
#include "core/installer/part_files.hpp"

namespace zavo::installer {

const FfmpegBuild PINNED_FFMPEG{
    .version = "9.1",
    .flavour = "essentials",
    .url = "",
    .sha256 = "",
    .license = "GPL-3.0-or-later",
    .size = 119467219,
};

// Claimed by compare-exchange in install_pinned_ffmpeg, so of two racing callers exactly one
// proceeds.
std::atomic<bool> INSTALLING{false};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Also sets how often sha256_file looks at the cancel flag: with full reads, 119467219 bytes take
// 113 whole blocks and a shorter last one.
constexpr std::size_t kHashBlock = 1 << 20;

CoreError download_failed(std::string_view what) {
  return CoreError::network(fmt::format("Downloading FFmpeg failed: {}", what));
}

// write may accept fewer bytes than asked, so the loop moves on by what was taken: if 10000 of
// 16384 bytes go out, the next call gets the remaining 6384. A size of 0 succeeds without a system
// call.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal came before any byte was written, so data and size still hold and the same call
      // is repeated.
      if (errno == EINTR) continue;
      return fail(CoreError::from_errno(errno));
    }
    // No progress without an errno would keep the loop spinning, so it counts as a failure.
    if (n == 0) return fail(CoreError::io(IoError::make(IoKind::Other, "failed to write whole buffer")));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// State of one download, reached by the callbacks through their user pointer. The reference
// members must outlive it. It needs no lock, because libcurl runs the callbacks on the thread that
// drives the transfer.
struct Transfer {
  const FfmpegBuild& build;
  const fs::path& part;
  const DownloadOptions& options;
  const ProgressSink& progress;
  CURL* easy = nullptr;
  // Set once a 2xx head has arrived and the part file is open.
  bool head_done = false;
  // Belongs to the head being read; each status line clears it, so one redirect's Location does
  // not count for the next answer.
  bool location_seen = false;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  UniqueFd fd;
  // Takes precedence over libcurl's own code, which for an aborting callback says only that
  // writing failed.
  std::optional<CoreError> error;
  Clock::time_point last_data = Clock::now();
  Clock::time_point last_report = Clock::now();

  void report(std::uint64_t received_now) {
    if (progress) progress(InstallProgress::downloading(received_now, total));
  }
};

// libcurl calls this once per header line, and the blank line that ends a head is where the answer
// is judged. Returning anything but the given length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_data = Clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) t.location_seen = false;  // the head of the next answer
  // Header names carry no case, and HTTP/2 sends them in lower case.
  if (line.size() > 9 && ascii_iequals(line.substr(0, 9), "location:")) t.location_seen = true;
  if (line != "\r\n" && line != "\n") return length;

  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return length;  // an interim answer; the real head follows
  // A 3xx without a Location, such as 304, leads nowhere and falls through to the status error.
  if (code >= 300 && code < 400 && t.location_seen) return length;  // followed, or refused by the redirect limit
  if (code < 200 || code > 299) {
    t.error = download_failed(fmt::format("the server answered HTTP {}.", status_text(code)));
    return 0;
  }
  // libcurl gives -1 when the length is unknown, as with a chunked answer; the build's size then
  // serves as the total.
  curl_off_t length_header = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_header);
  t.total = length_header >= 0 ? static_cast<std::uint64_t>(length_header) : t.build.size;
  // Opening waits for a 2xx head, so an error status or a refused redirect creates no file.
  // O_TRUNC drops what an earlier attempt left under this name.
  t.fd = UniqueFd(::open(t.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (t.fd.fd < 0) {
    t.error = CoreError::from_errno(errno);
    return 0;
  }
  t.head_done = true;
  t.last_report = Clock::now();
  t.report(0);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Without an accepted head there is no open file, so the bytes are dropped; claiming the full
  // length keeps the transfer going.
  if (!t.head_done) return length;
  t.last_data = Clock::now();
  // The subtraction cannot wrap, because each chunk passes this test before it is added to
  // received. With a size of 1000 and 900 received, 100 more bytes pass and 101 are refused.
  if (length > t.build.size - t.received) {
    t.error = CoreError::checksum(
        t.build.sha256, fmt::format("(download larger than the expected {} bytes)", t.build.size));
    return 0;
  }
  t.received += length;
  if (auto ok = write_all(t.fd.fd, data, length); !ok) {
    t.error = ok.error();
    return 0;
  }
  const auto now = Clock::now();
  if (now - t.last_report >= t.options.report_interval) {
    t.report(t.received);
    t.last_report = now;
  }
  return length;
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// download and sha256_file both start here, possibly on different threads; call_once lets one do
// the setup while the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) return;  // sha256_file then fails to hash nothing: libsodium cannot start
  });
}

}  // namespace

std::string archive_part_name(const FfmpegBuild& build) {
  return fmt::format(".ffmpeg-{}-{}.zip.part", build.version, build.flavour);
}

std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // 404 gives "404 Not Found"; 599 matches no entry and gets the fallback text.
  for (const auto& [c, reason] : kReasons)
    if (c == code) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", code);
}

// Leaves the part file in place on failure; removing it is the caller's task. Only an excess over
// build.size is refused here, while a shorter file is left for the digest check.
Result<void> download(const FfmpegBuild& build, const fs::path& part, const DownloadOptions& options,
                      const std::atomic<bool>& cancel, const ProgressSink& progress) {
  if (cancel.load()) return fail(CoreError::cancelled());
  global_init();
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return fail(download_failed("the HTTP client cannot be made"));

  Transfer t{build, part, options, progress};
  t.easy = easy.get();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, build.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a multi-threaded process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "zavo/0.1.0");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  // libcurl keeps a separate scheme list for redirects; without this line an https address could
  // lead to a plain http one.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(download_failed("the request cannot be made"));
  // Declared last, so destroyed first: the easy handle leaves the multi handle before either is
  // cleaned up, and while the Transfer still exists.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};

  t.last_data = Clock::now();
  int running = 1;
  for (;;) {
    if (cancel.load()) return fail(CoreError::cancelled());
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return fail(download_failed(curl_multi_strerror(mc)));
    // A callback may have refused data during this pass; this is read before running, since an
    // aborted transfer also ends the loop.
    if (t.error) return fail(*t.error);
    if (running == 0) break;
    // Tested after the perform call, so data that arrived in this pass has already restarted the
    // clock.
    if (Clock::now() - t.last_data >= options.stall_limit) return fail(download_failed("the connection stalled."));
    // Caps the wait whatever the option says: 50 ms stays 50, 1000 ms becomes 200. Socket activity
    // ends the wait sooner.
    const auto wait = std::min(options.poll_interval, std::chrono::milliseconds(200));
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK)
      return fail(download_failed(curl_multi_strerror(mc)));
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // The multi handle holds one transfer, so its DONE message carries the outcome, such as too many
  // redirects.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  if (t.error) return fail(*t.error);
  if (result != CURLE_OK) return fail(download_failed(curl_easy_strerror(result)));
  if (!t.head_done) return fail(download_failed("the server sent no answer."));

  // A write error that the system delayed can first show up here or at the close, so both are
  // checked.
  if (::fsync(t.fd.fd) != 0) return fail(CoreError::from_errno(errno));
  t.report(t.received);
  // release gives up ownership first, so the destructor does not close the descriptor a second
  // time.
  if (::close(t.fd.release()) != 0) return fail(CoreError::from_errno(errno));
  return {};
}

Result<std::string> sha256_file(const fs::path& path, const std::atomic<bool>& cancel) {
  global_init();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(CoreError::from_errno(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kHashBlock);
  for (;;) {
    if (cancel.load()) return fail(CoreError::cancelled());
    const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::from_errno(errno));
    }
    if (n == 0) break;
    // Only the n bytes just read count; the rest of the buffer may hold data from an earlier
    // block.
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<void> install_pinned_ffmpeg(const FfmpegBuild& build, const DownloadOptions& options, const fs::path& data_dir,
                                   const std::atomic<bool>& cancel, const ProgressSink& progress) {
  bool idle = false;
  // Comes before GiveBack exists, so a refused caller cannot clear the running install's mark or
  // touch its part file.
  if (!INSTALLING.compare_exchange_strong(idle, true))
    return fail(CoreError::invalid("FFmpeg is already being installed."));
  // Given back on every way out, a throw included; after the guard below
  // has deleted the archive part file.
  struct GiveBack {
    ~GiveBack() { INSTALLING.store(false); }
  } give_back;

  const fs::path bin = data_dir / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const fs::path part = bin / archive_part_name(build);
  PartFiles guard(part);

  auto report = [&](InstallProgress::Phase phase) {
    if (progress) progress(InstallProgress::of(phase));
  };

  // Starts as a failure, so only a result stored by the worker can turn it into success.
  Result<void> downloaded = fail(CoreError::invalid("The FFmpeg download thread panicked."));
  try {
    std::thread worker([&] {
      // An exception leaving a thread's function would end the process, so one thrown by the sink
      // becomes an error here.
      try {
        downloaded = download(build, part, options, cancel, progress);
      } catch (...) {
        downloaded = fail(CoreError::invalid("The FFmpeg download thread panicked."));
      }
    });
    // The worker refers to locals of this function, so it must end before they do; joining also
    // makes its result visible here.
    worker.join();
  } catch (const std::system_error& e) {
    return fail(CoreError::invalid(fmt::format("The FFmpeg download thread could not start: {}", e.what())));
  }
  if (!downloaded) return downloaded;
  // Catches a cancel that came after download last read the flag, before Verifying is reported.
  if (cancel.load()) return fail(CoreError::cancelled());

  report(InstallProgress::Phase::Verifying);
  auto digest = sha256_file(part, cancel);
  if (!digest) return fail(digest.error());
  if (digest->size() != 64 || !ascii_iequals(*digest, build.sha256)) {
    fs::remove(part, ec);
    return fail(CoreError::checksum(ascii_lower(build.sha256), *digest));
  }

  report(InstallProgress::Phase::Extracting);
  if (auto ok = extract_ffmpeg(part, bin, cancel); !ok) return ok;

  ChildCommand self_test{.program = (bin / "ffmpeg").string(), .args = {"-hide_banner", "-version"}};
  if (auto ran = command_output(self_test, options.self_test_limit); !ran) {
    // Both go, so that a later lookup in bin does not find programs that failed their test.
    // Removal errors are ignored in favour of the self-test's own.
    fs::remove(bin / "ffmpeg", ec);
    fs::remove(bin / "ffprobe", ec);
    // Only this kind gets the explaining prefix; other kinds pass through unchanged.
    if (ran.error().kind() == CoreError::Kind::Ffmpeg)
      return fail(CoreError::ffmpeg(fmt::format("The installed FFmpeg does not run: {}", ran.error().text())));
    return fail(ran.error());
  }
  report(InstallProgress::Phase::Done);
  return {};
}

}  // namespace zavo::installer
