#include "tests/support/wayland/screen_content.hpp"

#include <chrono>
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
  const std::string bytes = read_file(file);
  std::size_t at = 0;
  auto field = [&](std::string& out) {
    if (at + 2 > bytes.size()) return false;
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
    if (!field(address) || !field(number) || !field(name) || !field(data)) return std::nullopt;
    if (name == "MIT-MAGIC-COOKIE-1") return data;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<WaylandClientWindow>> WaylandClientWindow::show(const WaylandStack& stack, std::uint32_t rgb,
                                                                       int width, int height) {
  const std::string colour = fmt::format("{:06x}", rgb & 0xffffff);
  ChildCommand command{.program = "foot",
                       .args = {"-c", "/dev/null", "-o", "colors.background=" + colour, "-o",
                                "cursor.color=" + colour + " " + colour, "-o", "colors.alpha=1.0"},
                       .env = {}};
  // A Wayland client alone: the X11 display is left out.
  for (auto& [name, value] : stack.client_env()) {
    if (name != "DISPLAY" && name != "XAUTHORITY") command.env.emplace_back(name, value);
  }
  if (width > 0 && height > 0) {
    command.args.push_back(fmt::format("--window-size-pixels={}x{}", width, height));
  } else {
    command.args.push_back("--fullscreen");
  }
  // A command that prints nothing and stays.
  command.args.insert(command.args.end(), {"sleep", "infinity"});
  ChildProcess foot = TRY(ChildProcess::spawn(command));
  return std::unique_ptr<WaylandClientWindow>(new WaylandClientWindow(std::move(foot)));
}

Result<std::unique_ptr<X11Window>> X11Window::show(const WaylandStack& stack, int x, int y, unsigned width,
                                                   unsigned height, std::uint32_t rgb) {
  auto cookie = magic_cookie(stack.get("XAUTHORITY"));
  if (!cookie) return fail(CoreError::invalid("XWayland's cookie file holds no MIT-MAGIC-COOKIE-1"));
  static char kName[] = "MIT-MAGIC-COOKIE-1";
  XSetAuthorization(kName, sizeof(kName) - 1, cookie->data(), static_cast<int>(cookie->size()));
  auto window = std::unique_ptr<X11Window>(new X11Window());
  window->dpy_ = XOpenDisplay(stack.get("DISPLAY").c_str());
  XSetAuthorization(nullptr, 0, nullptr, 0);  // later connections read XAUTHORITY again
  if (window->dpy_ == nullptr) return fail(CoreError::device("cannot open XWayland's display " + stack.get("DISPLAY")));
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;  // the default visual is 24-bit TrueColor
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
    if (XGetWindowAttributes(window->dpy_, window->window_, &seen) && seen.map_state == IsViewable) break;
    if (std::chrono::steady_clock::now() > deadline) return fail(CoreError::device("the X11 window was not mapped"));
    std::this_thread::sleep_for(20ms);
  }
  XClearWindow(window->dpy_, window->window_);
  XSync(window->dpy_, False);
  return window;
}

X11Window::~X11Window() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

}  // namespace zavo::test
