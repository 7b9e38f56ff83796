// The desktop as auto-capture sees it on this system: Steam for Linux's files
// below $HOME, /proc, and the X server of the capture backend.
#include <unistd.h>

#include "core/capture/steam.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "core/engine/auto_capture.hpp"

namespace zavo {

namespace {

// Answers the watcher's questions from three sources: free functions for Steam and the process
// table, the capture backend, and direct X queries. Each X query opens its own connection for that
// one call, so calls share no connection. The backend is used without a null check and must be
// set.
class SystemDesktop final : public AutoCaptureDesktop {
 public:
  SystemDesktop(std::shared_ptr<CaptureBackend> backend, std::string display_name)
      : backend_(std::move(backend)), display_name_(std::move(display_name)) {}

  // The zavo:: qualifier is required: the unqualified name would find this member and recurse
  // without end.
  std::optional<std::filesystem::path> steam_path() const override { return zavo::steam_path(); }
  std::optional<std::uint32_t> running_steam_app() const override { return zavo::running_steam_app(); }
  x11::ProcessTable process_table() const override { return x11::process_table(); }
  std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(getpid()); }
  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) const override {
    return backend_->process_image_path(pid);
  }
  std::optional<WindowHandle> foreground_window() const override {
    std::optional<x11::XConnection> connection = open();
    if (!connection) return std::nullopt;
    return x11::WindowSystem(connection->get()).active_window();
  }
  std::optional<std::uint32_t> window_process(WindowHandle window) const override {
    return backend_->window_process(window);
  }
  bool exclusive_fullscreen(WindowHandle window) const override {
    std::optional<x11::XConnection> connection = open();
    return connection && x11::WindowSystem(connection->get()).exclusive_fullscreen(window);
  }
  bool is_fullscreen(WindowHandle window) const override {
    std::optional<ScreenRect> rect;
    // The connection's scope ends with this block, before the backend is asked for the displays.
    if (std::optional<x11::XConnection> connection = open()) {
      rect = x11::WindowSystem(connection->get()).window_rect(window);
    }
    if (!rect) return false;
    Result<std::vector<Display>> displays = backend_->displays();
    // A failed display query counts as not full screen.
    return displays && covers_display(*rect, *displays);
  }
  bool is_window(WindowHandle window) const override {
    std::optional<x11::XConnection> connection = open();
    return connection && x11::WindowSystem(connection->get()).is_window(window);
  }
  std::optional<FoundWindow> find_game_window(const TriggerSource& source) const override {
    return backend_->find_game_window(source);
  }
  Result<std::vector<Display>> displays() const override { return backend_->displays(); }

 private:
  // Gives the caller a connection of its own, or none when the display has no name or can't be
  // opened; callers turn none into "no window" or false.
  std::optional<x11::XConnection> open() const {
    if (display_name_.empty()) return std::nullopt;
    auto connection = x11::XConnection::open(display_name_);
    if (!connection) return std::nullopt;
    // Moved out of the result, so ownership passes to the caller instead of a copy being made.
    return std::move(*connection);
  }

  // Shared ownership keeps the backend alive for as long as a watcher thread still uses this
  // desktop.
  std::shared_ptr<CaptureBackend> backend_;
  std::string display_name_;
};

}  // namespace

std::shared_ptr<AutoCaptureDesktop> system_auto_capture_desktop(std::shared_ptr<CaptureBackend> backend,
                                                                std::string display_name) {
  return std::make_shared<SystemDesktop>(std::move(backend), std::move(display_name));
}

}  // namespace zavo
