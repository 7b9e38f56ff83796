/*
 * Runs private X servers for tests and draws plain windows on them. Both servers start alike: the
 * child writes its chosen display number to a stdout pipe, and start reads it under one deadline
 * before it builds the object, so an existing object has a display that clients can open. Both end
 * through the shared stop function. DummyXServer also owns the folder with its configuration and
 * log, and changes its monitors by running xrandr; ColouredWindow is an ordinary client with its
 * own connection.
 */
#include "tests/support/x_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include <X11/Xlib.h>

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

// A full path, so the file that unavailable_reason looks for is the very one that start runs.
constexpr const char* kXorg = "/usr/lib/xorg/Xorg";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
constexpr int kStartLimitMs = 30000;  // generous: a loaded machine starts Xorg slowly

// No input devices, no console switching; one dummy screen that RandR may
// widen (the dummy driver offers outputs DUMMY0 … DUMMY15).
constexpr const char* kConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
  Option "AllowEmptyInput" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 131072
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
  EndSubSection
EndSection
)";

// The error lines of the server's log, for a failure text.
std::string log_errors(const std::filesystem::path& log) {
  std::istringstream in(read_file(log));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("(EE)") != std::string::npos) out += line + "\n";
  }
  return out.empty() ? "no errors in its log" : out;
}

void stop(ChildProcess& server) {
  // A child that has already ended gets no signal, as its pid may by then belong to another
  // process.
  if (server.exit_status()) return;
  ::kill(server.pid(), SIGTERM);  // lets Xorg remove its socket and lock file
  auto ended = server.wait_for(10s);
  // A failed wait and a server still running after 10 s are treated alike: SIGKILL, then a wait
  // that reaps it.
  if (!ended || !*ended) {
    server.kill();
    (void)server.wait();
  }
}

}  // namespace

std::optional<std::string> DummyXServer::unavailable_reason() {
  if (::geteuid() != 0) return "Xorg with the dummy driver needs root";
  if (!std::filesystem::exists(kXorg)) return fmt::format("{} is missing (package xserver-xorg-core)", kXorg);
  if (!std::filesystem::exists(kDummyDriver)) {
    return fmt::format("{} is missing (package xserver-xorg-video-dummy)", kDummyDriver);
  }
  return std::nullopt;
}

Result<std::unique_ptr<DummyXServer>> DummyXServer::start() {
  if (auto why = unavailable_reason()) return fail(CoreError::unsupported(*why));
  // Handed to the object at the end, so the files last as long as the server. On a failure the
  // folder goes with this function, after log_errors has read the log.
  auto dir = std::make_unique<TempDir>();
  const auto config = dir->path() / "xorg.conf";
  const auto config_dir = dir->path() / "xorg.conf.d";  // keeps the system's snippets out
  const auto log = dir->path() / "Xorg.log";
  write_file(config, kConfig);
  write_file(config_dir / "00-none.conf", "");

  // -displayfd 1 sends the display number to stdout, hence the pipe below. -noreset matters
  // because each xrandr run connects and leaves: without it the server would reset when its last
  // client goes.
  ChildCommand command{
      .program = kXorg,
      .args = {"-noreset", "-nolisten", "tcp", "-sharevts", "-novtswitch", "-config", config.string(), "-configdir",
               config_dir.string(), "-logfile", log.string(), "-displayfd", "1"},
  };
  ChildProcess server = TRY(ChildProcess::spawn(command, ChildStdio{.out = ChildStream::Pipe}));
  ChildPipe out = server.take_stdout();

  // The server writes its display number and a line feed once it listens.
  std::string number;
  // One limit for the whole start, not for each read: if 12 s have passed, the next poll may wait
  // at most 18 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  // The number can arrive in pieces, so only the line feed shows that it is complete: "1" followed
  // by "2\n" is display :12, not :1.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = out.fd(), .events = POLLIN, .revents = 0};
    // The time left is tested first because poll takes a negative timeout as "wait for ever". A
    // poll result of 0 is a timeout and a negative one an error; both end the start.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop(server);
      return fail(CoreError::device(fmt::format("Xorg did not start within {} s:\n{}", kStartLimitMs / 1000,
                                                log_errors(log))));
    }
    char buffer[64];
    auto got = out.read_some(buffer);
    // Zero bytes mean the pipe was closed before a full line came.
    if (!got || *got == 0) {
      stop(server);
      return fail(CoreError::device(fmt::format("Xorg ended before it listened:\n{}", log_errors(log))));
    }
    number.append(buffer, *got);
  }
  number.erase(number.find('\n'));
  // Plain new, since make_unique cannot reach the private constructor.
  return std::unique_ptr<DummyXServer>(new DummyXServer(std::move(dir), std::move(server), ":" + number));
}

DummyXServer::DummyXServer(std::unique_ptr<TempDir> dir, ChildProcess server, std::string display_name)
    : dir_(std::move(dir)), server_(std::move(server)), display_name_(std::move(display_name)) {}

DummyXServer::~DummyXServer() {
  // Runs before the members are destroyed, so the server has ended before dir_ goes.
  if (server_) stop(*server_);
}

Result<std::string> DummyXServer::xrandr(const std::vector<std::string>& args) const {
  // The display is passed as an argument, so $DISPLAY has no say in which server is changed.
  ChildCommand command{.program = "xrandr", .args = {"-display", display_name_}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto output = TRY(command_output(command, 60s));
  return output.stdout_bytes;
}

Result<void> DummyXServer::arrange_two_monitors() const {
  TRY(xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"}));
  // No output reaches beyond x = 1920, so xrandr would not widen the screen by itself: 1920 + 1280
  // = 3200.
  TRY(xrandr({"--fb", "3200x1080"}));
  // The geometry is pixels/millimetres for width and height, then the position: 1280 pixels over
  // 338 mm is about 96 dpi. "none" stands for the missing output.
  TRY(xrandr({"--setmonitor", "SECOND", "1280/338x1024/270+1920+0", "none"}));
  return {};
}

Result<void> DummyXServer::arrange_two_outputs() const {
  TRY(xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"}));
  // An output accepts only modes on its own list, so this has to come before the mode is set. No
  // --fb is needed afterwards, as xrandr fits the screen to the outputs.
  TRY(xrandr({"--addmode", "DUMMY1", "1280x1024"}));
  TRY(xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"}));
  return {};
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(unsigned width, unsigned height) {
  // "-s 0" turns the screen saver off, so a long idle test does not find the screen blanked. A
  // size of 800 by 600 is passed as "800x600x24".
  ChildCommand command{
      .program = "Xvfb",
      .args = {"-displayfd", "1", "-noreset", "-s", "0", "-nolisten", "tcp", "-screen", "0",
               fmt::format("{}x{}x24", width, height)},
  };
  ChildProcess server = TRY(ChildProcess::spawn(command, ChildStdio{.out = ChildStream::Pipe, .err = ChildStream::Null}));
  ChildPipe out = server.take_stdout();
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  // The same reading loop as for Xorg, but the failure texts carry no details: stderr is discarded
  // and no log is kept.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = out.fd(), .events = POLLIN, .revents = 0};
    char buffer[64];
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop(server);
      return fail(CoreError::device("Xvfb did not start in time"));
    }
    auto got = out.read_some(buffer);
    if (!got || *got == 0) {
      stop(server);
      return fail(CoreError::device("Xvfb ended before it listened"));
    }
    number.append(buffer, *got);
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(server), ":" + number));
}

XvfbServer::~XvfbServer() {
  if (!server_) return;
  // A paused server would leave SIGTERM pending and use up the 10 s in stop before being killed.
  // SIGCONT does nothing to one that is running.
  resume();
  stop(*server_);
}

// Connections stay open while the server is stopped, but a client that waits for a reply, as in
// XSync, blocks until resume.
void XvfbServer::pause() { ::kill(server_->pid(), SIGSTOP); }

void XvfbServer::resume() { ::kill(server_->pid(), SIGCONT); }

ColouredWindow::ColouredWindow(const std::string& display_name, int x, int y, unsigned w, unsigned h,
                               unsigned long rgb) {
  dpy_ = XOpenDisplay(display_name.c_str());
  // The constructor reports no error; callers ask ok() before they use the window.
  if (dpy_ == nullptr) return;
  // The server fills the window with its background pixel itself, so this client needs no event
  // loop to repaint it.
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;  // the default visual is 24-bit TrueColor
  attrs.override_redirect = True;
  ::Window root = DefaultRootWindow(dpy_);
  window_ = XCreateWindow(dpy_, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &attrs);
  XMapRaised(dpy_, window_);
  // Waits until the server has handled the map request, so the window is mapped when the
  // constructor returns.
  XSync(dpy_, False);
}

ColouredWindow::~ColouredWindow() {
  // Closing the connection also destroys the window created on it.
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

void ColouredWindow::park_pointer(int x, int y) {
  // With the root as destination and no source window, x and y are absolute screen coordinates.
  // Needs an open connection.
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
  XSync(dpy_, False);
}

}  // namespace zavo::test
