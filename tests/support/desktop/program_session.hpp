// The real `zavo` program of one whole-program test: started in a
// `ProgramHome` under the test display, watched through its log, its page
// used through WebKitWebDriver, and ended. For tests only; one thread.
//
// A start (`ProgramStart::Way`) runs the program
//   Direct     as a child of the test;
//   Driven     as the browser of a WebDriver session: WebKitWebDriver starts it
//              with "--automation" (through a shell that writes down its
//              process number and, once it ends, its exit status), and `page()`
//              is that session;
//   Inspected  as a child of the test with "--automation" and its inspector on
//              a free local port, where `attach` opens a WebDriver session with
//              it (and opens one again after its page was loaded anew: the
//              driver drops a session whose page's web process ended).
// In every way what the program writes to standard error goes to a file of
// the session; `report()` (the log and that text) ends every failure message
// of the session.
//
// `stop` ends the program as the end of a user's session does: SIGTERM, then
// up to 60 s (or a bound of the test's) for it to end, which must be with
// status 0 (test failures otherwise); the WebDriver session goes with it. The
// destructor stops a program that still runs, so whatever the program talks
// to (a private bus, a sound server) is declared before its session and goes
// after it. A program that ends by itself (the tray's Quit, a closed window, a
// second start that hands over) is waited for with `wait_for_end`, whose
// status the test checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo::test {

struct ProgramStart {
  enum class Way : std::uint8_t { Direct, Driven, Inspected };
  Way way = Way::Direct;
  std::vector<std::string> args;                         // after "--automation" where the way adds it
  std::vector<std::pair<std::string, std::string>> env;  // added to the home's
  // Words that run first and exec the program with the rest of the line (for
  // example "unshare", "-m", "sh", "-c", …); none: the program itself.
  std::vector<std::string> launcher;
  // The program file to start; empty: the one this build made.
  std::string program;
};

// The environment of a program on the private session bus at `address`, with
// nothing else on that bus: no accessibility bus, no settings daemon.
std::vector<std::pair<std::string, std::string>> private_bus_env(const std::string& address);

class ProgramSession {
 public:
  explicit ProgramSession(const ProgramHome& home);
  ~ProgramSession();  // stops a program that still runs
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // Starts the program; a test failure when it cannot be started (wrap the
  // call in ASSERT_NO_FATAL_FAILURE to end the test there). The program of an
  // earlier start must have ended. A driven start returns once the session
  // with its page is open.
  void start(ProgramStart how = {});
  // A driven start that returns once the page shows its Capture view (whose
  // "Start capture" button comes once the tools have been answered).
  void start_on_capture_view();

  pid_t pid() const;  // the program's process (0 before a start)
  // Its status once it has ended; none while it runs (or before a start).
  std::optional<ExitStatus> ended();
  // Waits up to `limit` for the program to end: its status, or none.
  std::optional<ExitStatus> wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM (unless it has ended already), then up to `limit` for its end,
  // which must be with status 0; drops the page's WebDriver session.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGKILL to the program alone, then up to 60 s for its end.
  void kill();

  // The log of the home and what the program wrote to standard error.
  std::string report() const;
  std::string stderr_text() const;
  // Waits up to `limit` until the log holds `text` exactly `times` times.
  bool wait_for_log(std::string_view text, int times = 1, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until the log tells of exactly one page loaded more than it did
  // when this start began.
  bool wait_for_page();

  // --- The page (Driven, or Inspected once attached).
  WebDriverSession& page();
  // Inspected: a WebDriver session with the program's page, in place of the
  // one there was; a test failure when none comes within 60 s.
  void attach();
  // A command through the page's own bridge: {"ok": reply} (an undefined
  // reply as null) or {"failed": error} (as the page rejected it, an Error as
  // its text, or the driver's failure).
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // Runs `script` as the body of a function in the page (WebDriver's
  // execute): its value, or {"failed": the driver's failure}.
  nlohmann::json js(std::string_view script, const nlohmann::json& args = nlohmann::json::array());
  std::string page_text();  // the text of the page's body
  // The first element the XPath finds; none while there is none.
  std::optional<std::string> find(const std::string& xpath);
  // The button whose whole text is `label`.
  std::optional<std::string> button(const std::string& label);
  // Waits up to 60 s for the button whose whole text is `label`.
  bool wait_for_button(const std::string& label);
  // Clicks the first element the XPath finds once it is enabled and takes the
  // click (the page holds its buttons while a command runs, and its layout
  // may still move); false when that has not happened within 60 s.
  bool click(const std::string& xpath);
  // The view as a PNG file `name` in the build's "test-results".
  void screenshot(const std::string& name);

 private:
  void detach();  // drops the WebDriver session (a driven program goes with it)

  const ProgramHome& home_;
  TempDir files_;  // the program's standard error; for a driven start also its number and status
  ProgramStart::Way way_ = ProgramStart::Way::Direct;
  std::optional<ChildProcess> child_;  // Direct and Inspected
  std::unique_ptr<WebDriverSession> page_;
  pid_t pid_ = 0;
  int port_ = 0;          // the inspector's (Inspected)
  int pages_before_ = 0;  // "page loaded" in the log at the start
  std::optional<ExitStatus> status_;
};

}  // namespace zavo::test
