/*
 * Drives a web page through WebKitWebDriver by sending it JSON commands over HTTP with libcurl.
 * start_driver spawns the driver on a free loopback port and polls it until it answers; start or
 * attach then posts the new-session command and keeps the id that in_session puts into later
 * paths. Page calls go through Impl::request, which turns transport failures, unreadable answers
 * and statuses other than 200 into error texts. The destructor deletes the session before it kills
 * the driver, because the DELETE needs a driver that still answers.
 */
#include "tests/support/webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/base/byte_text.hpp"
#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The W3C key of an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A port that was free a moment ago.
Driven<int> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address carries port 0, which has the kernel pick a free port; getsockname then
  // reads back which one it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return std::unexpected("no free local port");
  }
  ::close(fd);
  // The port is stored in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
  // little-endian machine without ntohs.
  return ntohs(addr.sin_port);
}

// libcurl's write callback. One answer may come in several pieces, so each is appended; returning
// any other count than the bytes handed in makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// The driver is optional because the Impl is made before the process is spawned. The session id
// stays empty until the POST to /session has succeeded, and only then does a WebDriverSession take
// the Impl over, so its destructor has an id to delete.
struct WebDriverSession::Impl {
  std::optional<ChildProcess> driver;
  std::string base;  // http://127.0.0.1:{port}
  std::string session;

  // One request; the answer's "value", or the error it names.
  Driven<json> request(const char* method, const std::string& path, const std::optional<json>& body,
                       std::chrono::seconds limit = 60s) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected("curl_easy_init failed");
    std::string answer;
    const std::string url = base + path;
    // Must outlive curl_easy_perform: CURLOPT_POSTFIELDS keeps the pointer and copies nothing.
    const std::string sent = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps the loopback request away from any proxy that the environment names.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // CUSTOMREQUEST changes only the method's word; the POSTFIELDS options are what make libcurl
    // send a body. GET and DELETE here pass none.
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return std::unexpected(fmt::format("{} {}: {}", method, path, curl_easy_strerror(code)));
    // Parsing without exceptions: text that is not JSON gives a discarded value, which the next
    // check turns into an error with the HTTP status and the raw answer.
    json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
      return std::unexpected(fmt::format("{} {}: HTTP {} {}", method, path, status, answer));
    // An error answer has a "value" as well, with the driver's description in it, so the status
    // has to tell the two apart.
    if (status != 200) return std::unexpected(fmt::format("{} {}: HTTP {} {}", method, path, status, parsed["value"].dump()));
    return parsed["value"];
  }

  // With session "ab12", "/element" gives "/session/ab12/element"; an empty rest names the session
  // itself, as the destructor's DELETE needs.
  std::string in_session(std::string_view rest) const { return fmt::format("/session/{}{}", session, rest); }

  // Returns the bare id from inside the element reference, the form that click and enabled put
  // into their paths.
  Driven<std::string> find(const char* using_, std::string_view value) {
    auto found = request("POST", in_session("/element"), json{{"using", using_}, {"value", value}});
    if (!found) return std::unexpected(found.error());
    if (!found->is_object() || !found->contains(kElementKey)) return std::unexpected("no element reference: " + found->dump());
    return (*found)[kElementKey].get<std::string>();
  }
};

bool WebDriverSession::available() { return ::access(kDriver, X_OK) == 0; }

std::optional<std::string> WebDriverSession::missing() {
  if (!std::getenv("DISPLAY")) return "needs $DISPLAY (scripts/test starts Xvfb)";
  if (!available()) return "needs WebKitWebDriver (scripts/setup installs it)";
  return std::nullopt;
}

Driven<int> WebDriverSession::free_local_port() { return free_port(); }

namespace {

// A driver on a free port with `args` added, once it listens.
Driven<std::unique_ptr<WebDriverSession::Impl>> start_driver(std::vector<std::string> args,
                                                             std::vector<std::pair<std::string, std::string>> env) {
  auto impl = std::make_unique<WebDriverSession::Impl>();
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  impl->base = fmt::format("http://127.0.0.1:{}", *port);
  args.insert(args.begin(), fmt::format("--port={}", *port));
  auto started = ChildProcess::spawn({kDriver, std::move(args), {}, std::move(env)},
                                     {ChildStream::Null, ChildStream::Null, ChildStream::Null});
  if (!started) return std::unexpected(started.error().fmt());
  impl->driver.emplace(std::move(*started));

  // The driver answers its status once it listens.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Any failure counts as "not yet", a refused connection included. The deadline is looked at only
  // after a failed try.
  while (!impl->request("GET", "/status", std::nullopt, 5s)) {
    if (std::chrono::steady_clock::now() > give_up) return std::unexpected("WebKitWebDriver did not start listening");
    std::this_thread::sleep_for(50ms);
  }
  return impl;
}

// A page call may wait on a slow start of capture on a loaded machine.
const json kTimeouts{{"script", 90000}};

}  // namespace

Driven<std::unique_ptr<WebDriverSession>> WebDriverSession::start(const Browser& browser) {
  auto impl = start_driver({}, browser.env);
  if (!impl) return std::unexpected(impl.error());
  json options{{"binary", browser.program.string()}, {"args", browser.args}};
  // nlohmann::json reads a braced list of pairs that start with a string as an object, hence the
  // doubled braces: {{"timeouts", kTimeouts}} becomes {"timeouts": {"script": 90000}}.
  json caps{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}, {"timeouts", kTimeouts}}}}}};
  auto session = (*impl)->request("POST", "/session", caps, 120s);
  if (!session) return std::unexpected(session.error());
  (*impl)->session = (*session)["sessionId"].get<std::string>();
  return std::unique_ptr<WebDriverSession>(new WebDriverSession(std::move(*impl)));
}

Driven<std::unique_ptr<WebDriverSession>> WebDriverSession::attach(int port, std::chrono::seconds limit) {
  auto impl = start_driver({fmt::format("--target=127.0.0.1:{}", port)}, {});
  if (!impl) return std::unexpected(impl.error());
  const json caps{{"capabilities", {{"alwaysMatch", {{"timeouts", kTimeouts}}}}}};
  // The program's inspector listens only once the program has come that far.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // Each try goes to the same driver process; only the session request is repeated. At least one
  // try is made even with a zero limit, and the last failure's text ends up in the error.
  for (;;) {
    auto session = (*impl)->request("POST", "/session", caps, 60s);
    if (session) {
      (*impl)->session = (*session)["sessionId"].get<std::string>();
      return std::unique_ptr<WebDriverSession>(new WebDriverSession(std::move(*impl)));
    }
    if (std::chrono::steady_clock::now() > give_up)
      return std::unexpected("no session with the program at port " + std::to_string(port) + ": " + session.error());
    std::this_thread::sleep_for(200ms);
  }
}

WebDriverSession::WebDriverSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebDriverSession::~WebDriverSession() {
  (void)impl_->request("DELETE", impl_->in_session(""), std::nullopt, 30s);
  // Runs whether or not the DELETE succeeded, so a session that had already ended does not keep
  // the driver alive.
  if (impl_->driver) {
    impl_->driver->kill();  // the driver's process group: the driver and what it started
    (void)impl_->driver->wait_for(30s);
  }
}

Driven<json> WebDriverSession::execute(std::string_view script, json arguments) {
  return impl_->request("POST", impl_->in_session("/execute/sync"), json{{"script", script}, {"args", arguments}});
}

// The 100 s limit lies above the 90000 ms script timeout set in the capabilities, so the driver
// can report a script's timeout itself before libcurl gives up.
Driven<json> WebDriverSession::execute_async(std::string_view script, json arguments) {
  return impl_->request("POST", impl_->in_session("/execute/async"), json{{"script", script}, {"args", arguments}},
                        100s);
}

// Wraps the script for execute_async, whose last argument is the callback. The wrapper splits that
// off and passes the rest on: "return arguments[0] + 1" with [4] calls done({ value: 5 }), and 5
// is returned. The inner function must not become an arrow function, which would see the outer
// arguments, callback included. A throw inside the timer would never reach the driver, so it is
// caught and sent as "failed". An undefined result becomes null, since JSON would drop the key.
Driven<json> WebDriverSession::act(std::string_view script, json arguments) {
  const std::string wrapped = std::string(R"(
    const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    setTimeout(() => {
      let value;
      try {
        value = (function () {
)") + std::string(script) + R"(
        }).apply(null, args);
      } catch (e) {
        done({ failed: String(e) });
        return;
      }
      done({ value: value === undefined ? null : value });
    }, 0);)";
  auto answer = execute_async(wrapped, std::move(arguments));
  if (!answer) return answer;
  if (answer->contains("failed")) return std::unexpected("the page's script failed: " + (*answer)["failed"].get<std::string>());
  return (*answer)["value"];
}

Driven<std::string> WebDriverSession::find_xpath(std::string_view path) { return impl_->find("xpath", path); }

Driven<void> WebDriverSession::click(const std::string& element) {
  // The command takes no parameters, but its POST still needs a JSON object as the body, so "{}"
  // is sent.
  auto done = impl_->request("POST", impl_->in_session("/element/" + element + "/click"), json::object());
  if (!done) return std::unexpected(done.error());
  return {};
}

Driven<bool> WebDriverSession::enabled(const std::string& element) {
  auto value = impl_->request("GET", impl_->in_session("/element/" + element + "/enabled"), std::nullopt);
  if (!value) return std::unexpected(value.error());
  return value->get<bool>();
}

Driven<std::string> WebDriverSession::screenshot_png() {
  auto value = impl_->request("GET", impl_->in_session("/screenshot"), std::nullopt);
  if (!value) return std::unexpected(value.error());
  // The driver sends the PNG as Base64 text inside the JSON answer.
  auto bytes = base64_decode(value->get<std::string>());
  if (!bytes) return std::unexpected("the screenshot is not Base64");
  return std::move(*bytes);
}

Driven<void> WebDriverSession::save_screenshot(const std::filesystem::path& file) {
  auto png = screenshot_png();
  if (!png) return std::unexpected(png.error());
  std::filesystem::create_directories(file.parent_path());
  write_file(file, *png);
  return {};
}

// Reports no error: a failed call or a result that is not a string gives the placeholder, while a
// page without a body gives an empty string.
std::string WebDriverSession::body_text() {
  auto text = execute("return document.body ? document.body.innerText : '';");
  return text && text->is_string() ? text->get<std::string>() : std::string("(no page text)");
}

}  // namespace zavo::test
