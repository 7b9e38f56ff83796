// A small W3C WebDriver client over WebKitWebDriver, for the desktop tests
// that drive the real program's page. For tests only.
//
// `WebDriverSession::start` runs WebKitWebDriver on a free local port with
// the given environment added to ours, and opens one session whose browser
// is the given program (started by the driver with the given arguments; the
// program inherits the driver's environment). The session's one browsing
// context is the program's window. Dropping the session ends it (the driver
// then ends the program) and stops the driver.
//
// `WebDriverSession::attach` instead opens a session with a program that the
// test started itself, with "--automation" and WEBKIT_INSPECTOR_SERVER naming
// 127.0.0.1 and a port (`free_local_port`); dropping that session leaves the
// program running, and a later `attach` reaches it again (the driver ends a
// session whose page's web process ended).
//
// Every call blocks for at most the time limit of its request; failures are
// texts with the driver's answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo::test {

template <class T>
using Driven = std::expected<T, std::string>;

class WebDriverSession {
 public:
  struct Browser {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the driver's (and so the program's)
  };

  // Needs /usr/bin/WebKitWebDriver (`available()`).
  static Driven<std::unique_ptr<WebDriverSession>> start(const Browser& browser);
  // Waits up to `limit` for the program's inspector at 127.0.0.1:`port` to
  // take a session.
  static Driven<std::unique_ptr<WebDriverSession>> attach(int port, std::chrono::seconds limit = std::chrono::seconds(60));
  // A port on 127.0.0.1 that was free a moment ago.
  static Driven<int> free_local_port();
  static bool available();
  // Why the page's desktop tests cannot run here: no $DISPLAY, or no
  // WebKitWebDriver; none when they can.
  static std::optional<std::string> missing();
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs `script` as the body of a function in the page; `arguments` are its
  // arguments. The async form hands the function a last argument to call
  // with the result.
  Driven<nlohmann::json> execute(std::string_view script, nlohmann::json arguments = nlohmann::json::array());
  Driven<nlohmann::json> execute_async(std::string_view script, nlohmann::json arguments = nlohmann::json::array());
  // Runs `script` like `execute`, but as a task of the page's own (a timer),
  // the way a user's input reaches it. Scripts the driver runs directly see
  // the page's microtasks run between the listeners of one event, so a
  // render can land between a value set by the script and the page's handler
  // of the event that reports it; use this for whatever sets a control's value.
  Driven<nlohmann::json> act(std::string_view script, nlohmann::json arguments = nlohmann::json::array());

  // The first element that matches the XPath; an error when none does.
  Driven<std::string> find_xpath(std::string_view path);
  Driven<void> click(const std::string& element);
  Driven<bool> enabled(const std::string& element);
  // The view as PNG bytes.
  Driven<std::string> screenshot_png();
  // The view as a PNG file at `file` (its folder made).
  Driven<void> save_screenshot(const std::filesystem::path& file);
  // The text of the page's body; "(no page text)" when it cannot be read.
  std::string body_text();

  struct Impl;

 private:
  explicit WebDriverSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::test
