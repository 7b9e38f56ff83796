/*
 * Runs the program through /bin/sh and follows it from start to end for one test. `start` clears
 * what the last run left and sets `pid_`; `ended` and `wait_for_end` fill `status_` once, from the
 * child process or, for a driven program, from the file its shell writes; `stop` and `kill` send a
 * signal and then rely on that wait. The page helpers work on `page_`, which a driven `start` or a
 * later `attach` opens and `detach` drops.
 */
#include "tests/support/desktop/program_session.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zavo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A child of the test: the shell puts the program in its own place, its
// standard error into the file named first.
constexpr const char* kDirectLine = R"(err=$1; shift; exec "$@" 2>"$err")";
// A driven start: the program is a child of the shell, which writes its
// number and then its exit status into files of the folder named first, each
// in one write that ends with a newline. Built-ins only: the program's PATH
// may hold no tools.
constexpr const char* kDrivenLine = R"(d=$1; shift
"$@" 2>"$d/stderr" &
echo $! >"$d/pid"
wait $!
echo $? >"$d/status")";

// The number of a file the shell has written whole; none before that.
std::optional<int> written_number(const fs::path& file) {
  // The newline proves the write is complete: "1234\n" gives 1234, while "12" gives none and the
  // caller polls again.
  const std::string text = read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  try {
    return std::stoi(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Polls the driver (each poll is a request) every 100 ms.
template <class F>
bool wait_on_page(F done) {
  return wait_until(done, 60s, 100ms);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> private_bus_env(const std::string& address) {
  // NO_AT_BRIDGE keeps GTK off the accessibility bus, and the memory backend keeps GSettings
  // inside the process.
  return {{"DBUS_SESSION_BUS_ADDRESS", address}, {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
}

// Only a reference is kept, so the home must outlive the session.
ProgramSession::ProgramSession(const ProgramHome& home) : home_(home) {}

ProgramSession::~ProgramSession() {
  // A program that has ended already is left alone here, so its status goes unchecked unless the
  // test asks for it.
  if (pid_ != 0 && !ended()) stop();
  detach();
}

void ProgramSession::start(ProgramStart how) {
  ASSERT_TRUE(pid_ == 0 || ended()) << "the program of the last start still runs";
  detach();
  child_.reset();
  // `ended` returns a stored status first; an old one would make the new program look finished.
  status_.reset();
  pid_ = 0;
  way_ = how.way;
  // Counted before the program runs: with 2 loads in the log now, `wait_for_page` waits for the
  // count 3.
  pages_before_ = home_.count_in_log("page loaded");
  // A number or status left by an earlier driven start would be taken for this one's.
  for (const char* name : {"stderr", "pid", "status"}) fs::remove(files_ / name);

  auto env = home_.env();
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<std::string> line = std::move(how.launcher);
  // The launcher {"env"} with the argument "x" in a driven start gives: env, the program,
  // --automation, x.
  line.push_back(how.program.empty() ? std::string(ZAVO_BINARY) : how.program);
  if (way_ != ProgramStart::Way::Direct) line.push_back("--automation");
  line.insert(line.end(), how.args.begin(), how.args.end());

  if (way_ == ProgramStart::Way::Driven) {
    // After `-c` and its script, sh takes the next word as $0, so "sh" only fills that place and
    // the folder becomes $1.
    std::vector<std::string> args = {"-c", kDrivenLine, "sh", files_.path().string()};
    args.insert(args.end(), line.begin(), line.end());
    auto started = WebDriverSession::start({"/bin/sh", std::move(args), std::move(env)});
    ASSERT_TRUE(started) << started.error() << "\n" << report();
    page_ = std::move(*started);
    std::optional<int> pid;
    // The number is that of the line's first word; a launcher must exec the program so that the
    // number stays right.
    ASSERT_TRUE(wait_until([&] { return (pid = written_number(files_ / "pid")).has_value(); }))
        << "the driver's shell wrote no number of the program\n" << report();
    pid_ = *pid;
    return;
  }
  if (way_ == ProgramStart::Way::Inspected) {
    // The port has to be known before the spawn, since the program gets it through its
    // environment; `attach` uses it later.
    auto port = WebDriverSession::free_local_port();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    env.emplace_back("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(port_));
  }
  // The shell execs the line, so the child's number is the program's own and signals reach it
  // directly.
  std::vector<std::string> args = {"-c", kDirectLine, "sh", (files_ / "stderr").string()};
  args.insert(args.end(), line.begin(), line.end());
  auto started = ChildProcess::spawn({"/bin/sh", std::move(args), {}, std::move(env)},
                                     {ChildStream::Null, ChildStream::Null, ChildStream::Null});
  ASSERT_TRUE(started) << started.error().fmt();
  child_.emplace(std::move(*started));
  pid_ = child_->pid();
}

void ProgramSession::start_on_capture_view() {
  // A failed ASSERT leaves only the function it stands in, so the failure of `start` must be
  // passed on here.
  ASSERT_NO_FATAL_FAILURE(start({.way = ProgramStart::Way::Driven}));
  ASSERT_TRUE(wait_for_button("Start capture")) << page_text();
}

pid_t ProgramSession::pid() const { return pid_; }

std::optional<ExitStatus> ProgramSession::ended() {
  // Once known, the status is kept, and neither the child nor the file is asked again.
  if (status_ || pid_ == 0) return status_;
  if (child_) {
    auto now = child_->try_wait();
    if (now && *now) status_ = **now;
  } else if (auto code = written_number(files_ / "status")) {
    // The shell's "$?": 128 + the signal for a program a signal ended.
    status_ = *code > 128 ? ExitStatus::signaled(*code - 128) : ExitStatus::exited(*code);
  }
  return status_;
}

std::optional<ExitStatus> ProgramSession::wait_for_end(std::chrono::milliseconds limit) {
  if (pid_ == 0) return std::nullopt;
  if (child_ && !status_) {
    // A child can be waited for directly; a driven program belongs to the driver's shell, so its
    // status file is polled below.
    auto end = child_->wait_for(limit);
    if (end && *end) status_ = **end;
    return status_;
  }
  wait_until([&] { return ended().has_value(); }, limit);
  return status_;
}

void ProgramSession::stop(std::chrono::milliseconds limit) {
  if (pid_ == 0) return;
  const bool running = !ended();
  if (running) ::kill(pid_, SIGTERM);
  const std::optional<ExitStatus> status = wait_for_end(limit);
  // Only after the wait: a driven program goes with its session, and dropping that earlier would
  // end it by another way than SIGTERM.
  detach();
  // The cleanup comes before the ASSERT, which returns on failure; with `pid_` at 0 the destructor
  // does not try to stop the program again.
  if (!status) {
    child_.reset();  // killed with its process group (a driven one went with the driver)
    pid_ = 0;
  }
  ASSERT_TRUE(status) << "the program did not end within "
                      << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s of SIGTERM\n"
                      << report();
  EXPECT_TRUE(status->success()) << (running ? "the program ended on SIGTERM with " : "the program had ended with ")
                                 << status->describe() << "\n"
                                 << report();
}

void ProgramSession::kill() {
  ASSERT_NE(pid_, 0) << "no program was started";
  if (!ended()) ::kill(pid_, SIGKILL);
  ASSERT_TRUE(wait_for_end(60s)) << "the program did not end within 60 s of SIGKILL\n" << report();
}

std::string ProgramSession::report() const {
  return fmt::format("--- the program's log\n{}\n--- its standard error\n{}", home_.log(), stderr_text());
}

std::string ProgramSession::stderr_text() const { return read_file(files_ / "stderr"); }

bool ProgramSession::wait_for_log(std::string_view text, int times, std::chrono::milliseconds limit) {
  // The count must match exactly: once the log holds more than `times`, the wait runs to its limit
  // and gives false.
  return wait_until([&] { return home_.count_in_log(text) == times; }, limit);
}

bool ProgramSession::wait_for_page() { return wait_for_log("page loaded", pages_before_ + 1); }

WebDriverSession& ProgramSession::page() {
  // Throws, as a reference has to be returned and there is none to give.
  if (!page_) throw std::logic_error("the program has no WebDriver session");
  return *page_;
}

void ProgramSession::attach() {
  page_.reset();
  auto attached = WebDriverSession::attach(port_);
  ASSERT_TRUE(attached) << attached.error() << "\n" << report();
  page_ = std::move(*attached);
}

void ProgramSession::detach() { page_.reset(); }

json ProgramSession::invoke(std::string_view command, const json& args) {
  // Reported as a failed answer, where `page()` would throw.
  if (!page_) return json{{"failed", "the program has no WebDriver session"}};
  // WebDriver adds its callback as the last argument, hence `done` after the two passed here. JSON
  // drops undefined members, so undefined becomes null to keep the "ok" or "failed" key.
  auto answer = page_->execute_async(
      "const [command, args, done] = arguments;"
      "window.__ZAVO_IPC__.invoke(command, args).then((v) => done({ok: v === undefined ? null : v}),"
      " (e) => done({failed: e instanceof Error ? String(e) : e === undefined ? null : e}));",
      json::array({command, args}));
  return answer ? *answer : json{{"failed", answer.error()}};
}

json ProgramSession::js(std::string_view script, const json& args) {
  auto value = page().execute(script, args);
  return value ? *value : json{{"failed", value.error()}};
}

std::string ProgramSession::page_text() { return page().body_text(); }

std::optional<std::string> ProgramSession::find(const std::string& xpath) {
  auto found = page().find_xpath(xpath);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<std::string> ProgramSession::button(const std::string& label) {
  // The label stands between single quotes in the XPath, so it must not contain one.
  return find("//button[normalize-space(.)='" + label + "']");
}

bool ProgramSession::wait_for_button(const std::string& label) {
  return wait_on_page([&] { return button(label).has_value(); });
}

bool ProgramSession::click(const std::string& xpath) {
  // The element is looked up again in each poll, because the page may have replaced it; a failure
  // at any step means another try.
  return wait_on_page([&] {
    auto found = find(xpath);
    if (!found) return false;
    auto on = page().enabled(*found);
    return on && *on && page().click(*found).has_value();
  });
}

void ProgramSession::screenshot(const std::string& name) {
  auto saved = page().save_screenshot(fs::path(ZAVO_TEST_RESULTS) / name);
  ASSERT_TRUE(saved) << saved.error();
}

}  // namespace zavo::test
