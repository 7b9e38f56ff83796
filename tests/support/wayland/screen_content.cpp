/*
 * Puts windows of one known colour on the headless desktop and keeps each tied to an object, so
 * that a test can look for the colour in a picture of the screen. The two Wayland kinds run as
 * child processes given the stack's environment, while the X11 kind is drawn by this process over
 * its own display connection. The colour window is driven by a line protocol: a command goes down
 * the child's stdin, then one answer line is read from its stdout before the next command, and
 * sizes in the answers update the object. The foot window takes no commands after its start.
 */
#include "tests/support/wayland/screen_content.hpp"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <X11/Xlib.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

// The MIT-MAGIC-COOKIE-1 of an Xauthority file: records of a 2-byte family,
// then address, display number, name and data, each a 2-byte big-endian
// length and its bytes.
std::optional<std::string> magic_cookie(const std::string& file) {
  // Walks the records and gives the data of the first cookie with the wanted name, whatever its
  // address or display number.
  const std::string bytes = read_file(file);
  std::size_t at = 0;
  auto field = [&](std::string& out) {
    if (at + 2 > bytes.size()) return false;
    // The casts to unsigned char stop bytes from 0x80 up from turning negative. Bytes 00 12 give
    // 18, the length of "MIT-MAGIC-COOKIE-1", so that field takes 20 bytes in all.
    const std::size_t n = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (at + n > bytes.size()) return false;
    out = bytes.substr(at, n);
    at += n;
    return true;
  };
  while (at + 2 <= bytes.size()) {
    at += 2;  // family
    std::string address, number, name, data;
    // The calls must run in this order, as each moves `at` past its field. A record cut short ends
    // the search with no cookie.
    if (!field(address) || !field(number) || !field(name) || !field(data)) return std::nullopt;
    if (name == "MIT-MAGIC-COOKIE-1") return data;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<WaylandClientWindow>> WaylandClientWindow::show(const WaylandStack& stack, std::uint32_t rgb,
                                                                       int width, int height) {
  // The mask keeps it to six digits: 0xff00ff00 gives "00ff00".
  const std::string colour = fmt::format("{:06x}", rgb & 0xffffff);
  ChildCommand command{.program = "foot",
                       .args = {"-c", "/dev/null", "-o", "colors.background=" + colour, "-o",
                                "cursor.color=" + colour + " " + colour, "-o", "colors.alpha=1.0"},
                       .env = {}};
  // A Wayland client alone: the X11 display is left out.
  for (auto& [name, value] : stack.client_env()) {
    if (name != "DISPLAY" && name != "XAUTHORITY") command.env.emplace_back(name, value);
  }
  // A size counts only when both sides are positive; 640 × 0 also goes full screen.
  if (width > 0 && height > 0) {
    command.args.push_back(fmt::format("--window-size-pixels={}x{}", width, height));
  } else {
    command.args.push_back("--fullscreen");
  }
  // A command that prints nothing and stays.
  command.args.insert(command.args.end(), {"sleep", "infinity"});
  // Nothing after the spawn waits for a picture, so a test waits for the colour itself.
  ChildProcess foot = TRY(ChildProcess::spawn(command));
  return std::unique_ptr<WaylandClientWindow>(new WaylandClientWindow(std::move(foot)));
}

ColourWindow::ColourWindow(ChildProcess child)
    : child_(std::move(child)), in_(child_.take_stdin()), out_(child_.take_stdout()) {}

Result<std::unique_ptr<ColourWindow>> ColourWindow::show(const WaylandStack& stack, const Options& options) {
  ChildCommand command{.program = ZAVO_TEST_COLOUR_WINDOW_PROGRAM,
                       .args = {options.app_id, std::to_string(options.width), std::to_string(options.height),
                                fmt::format("{:06x}", options.rgb & 0xffffff)}};
  // The title comes last among the arguments, so leaving it out shifts none of the others.
  if (!options.title.empty()) command.args.push_back(options.title);
  for (auto& [name, value] : stack.client_env()) {
    if (name != "DISPLAY" && name != "XAUTHORITY") command.env.emplace_back(name, value);
  }
  ChildProcess child = TRY(ChildProcess::spawn(
      command, ChildStdio{.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Inherit}));
  auto window = std::unique_ptr<ColourWindow>(new ColourWindow(std::move(child)));
  // The child speaks first: its start is answered like a command, with the size it drew. Reading
  // that here keeps the next answer in step with the first command.
  TRY(window->take_size(TRY(window->answer("its start"))));
  return window;
}

// Gives the text after "ok" of the next line, empty for a bare "ok"; any other line is a failure.
// Bytes past the newline stay in `pending_` for the next call: "ok 640 480\nok" gives "640 480"
// and leaves "ok".
Result<std::string> ColourWindow::answer(const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + WaylandStack::kCallLimit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line == "ok") return std::string();
      if (line.starts_with("ok ")) return line.substr(3);
      return fail(CoreError::invalid(fmt::format("the colour window answered \"{}\" to {}", line, what)));
    }
    // The time left is worked out anew each round, so an answer arriving in pieces cannot stretch
    // the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(CoreError::device(fmt::format("the colour window did not answer {}", what)));
    pollfd fd{.fd = out_.fd(), .events = POLLIN, .revents = 0};
    // A timeout and an interrupted poll both go back to the top, where the deadline decides.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const std::size_t n = TRY(out_.read_some(buffer));
    // Reading 0 bytes is the end of the pipe: the child has closed its stdout.
    if (n == 0) return fail(CoreError::invalid(fmt::format("the colour window ended at {}", what)));
    pending_.append(buffer, n);
  }
}

// `command` must hold no newline, since that is what ends a command.
Result<std::string> ColourWindow::send(const std::string& command) {
  TRY(in_.write_all(command + "\n"));
  return answer(fmt::format("\"{}\"", command));
}

Result<void> ColourWindow::take_size(const std::string& answer) {
  if (std::sscanf(answer.c_str(), "%d %d", &width_, &height_) != 2) {
    return fail(CoreError::invalid("the colour window answered no size: " + answer));
  }
  return {};
}

Result<void> ColourWindow::resize(int width, int height) {
  return take_size(TRY(send(fmt::format("size {} {}", width, height))));
}

Result<void> ColourWindow::paint(std::uint32_t rgb) {
  return take_size(TRY(send(fmt::format("colour {:06x}", rgb & 0xffffff))));
}

Result<void> ColourWindow::set_title(const std::string& title) {
  TRY(send("title " + title));
  return {};
}

Result<void> ColourWindow::maximize() { return take_size(TRY(send("maximize"))); }
Result<void> ColourWindow::unmaximize() { return take_size(TRY(send("unmaximize"))); }

Result<void> ColourWindow::close() {
  TRY(send("close"));
  // "ok" comes before the process has ended, so its end is waited for separately, with a limit of
  // its own.
  auto ended = TRY(child_.wait_for(WaylandStack::kCallLimit));
  if (!ended) return fail(CoreError::device("the colour window did not end after its close"));
  return {};
}

Result<std::unique_ptr<X11Window>> X11Window::show(const WaylandStack& stack, int x, int y, unsigned width,
                                                   unsigned height, std::uint32_t rgb) {
  auto cookie = magic_cookie(stack.get("XAUTHORITY"));
  if (!cookie) return fail(CoreError::invalid("XWayland's cookie file holds no MIT-MAGIC-COOKIE-1"));
  // Xlib takes a non-const name, hence the array; the length leaves out the closing NUL.
  static char kName[] = "MIT-MAGIC-COOKIE-1";
  // This setting belongs to the whole process, so it is made just before the connection opens and
  // undone right after, on failure too.
  XSetAuthorization(kName, sizeof(kName) - 1, cookie->data(), static_cast<int>(cookie->size()));
  // Made before the display is opened, so that each later failing return closes the connection
  // through the destructor.
  auto window = std::unique_ptr<X11Window>(new X11Window());
  window->dpy_ = XOpenDisplay(stack.get("DISPLAY").c_str());
  XSetAuthorization(nullptr, 0, nullptr, 0);  // later connections read XAUTHORITY again
  if (window->dpy_ == nullptr) return fail(CoreError::device("cannot open XWayland's display " + stack.get("DISPLAY")));
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;  // the default visual is 24-bit TrueColor
  // Keeps the window manager from placing or resizing the window, so `x`, `y` and the size hold as
  // given.
  attrs.override_redirect = True;
  ::Window root = DefaultRootWindow(window->dpy_);
  window->window_ = XCreateWindow(window->dpy_, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
  XSelectInput(window->dpy_, window->window_, StructureNotifyMask);
  XMapRaised(window->dpy_, window->window_);
  XSync(window->dpy_, False);
  const auto deadline = std::chrono::steady_clock::now() + WaylandStack::kCallLimit;
  while (true) {
    XWindowAttributes seen{};
    // Viewable means that the window and its ancestors are mapped. Asking the server each time
    // needs no event loop.
    if (XGetWindowAttributes(window->dpy_, window->window_, &seen) && seen.map_state == IsViewable) break;
    if (std::chrono::steady_clock::now() > deadline) return fail(CoreError::device("the X11 window was not mapped"));
    std::this_thread::sleep_for(20ms);
  }
  // Fills the window with its background again now that it is viewable; the XSync after it returns
  // once the server has handled that.
  XClearWindow(window->dpy_, window->window_);
  XSync(window->dpy_, False);
  return window;
}

X11Window::~X11Window() {
  // Null when the display could not be opened. Closing the connection also makes the server
  // destroy the window.
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

}  // namespace zavo::test
