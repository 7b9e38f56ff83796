// FakeShell: a Shell that records what it is asked, for headless tests.
//
// Window operations change a simulated window and are logged by name in
// `calls`; emitted events and notifications are kept in order; posted jobs
// wait in a queue until `run_posted` runs them; dialogs answer with
// `dialog_answer`; the asset scope is a real AssetScope. Thread-safe for the
// operations that Shell allows from any thread; everything else from the
// test's thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "apps/desktop/host/shell/shell.hpp"
#include "core/platform/asset_scope.hpp"

namespace zavo::shell {

class FakeShell : public Shell {
 public:
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;  // keys in the order the page receives them
  };

  // --- what the test reads and sets
  std::vector<std::string> calls;
  std::vector<Emitted> emitted() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<DialogOptions> dialogs;  // options of every dialog asked for
  DialogResult dialog_answer;
  WindowState state;
  Point position{10, 20};
  Size size{1180, 820};
  bool exists = false;
  std::optional<int> quit_code;
  bool restarted = false;
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  // The clipboard: the offers it took, in order; the next `clipboard_busy`
  // offers answer Busy (another program holds it) and are not taken; with
  // `clipboard_error` every offer fails with that text.
  std::vector<ClipboardOffer> clipboard() const;
  int clipboard_busy = 0;
  std::optional<std::string> clipboard_error;

  // Runs the posted jobs in order, also those posted while running; returns how many ran.
  int run_posted();

  // --- MainLoop
  void post(std::function<void()> job) override;
  void quit(int code) override;
  void restart() override;
  // --- WindowControl
  bool window_exists() const override { return exists; }
  Result<void> create_window() override;
  Result<void> destroy_window() override;
  Result<void> show_window() override;
  Result<void> hide_window() override;
  Result<void> focus_window() override;
  Result<void> minimize_window() override;
  Result<void> unminimize_window() override;
  Result<void> maximize_window() override;
  Result<void> unmaximize_window() override;
  Result<void> toggle_maximize_window() override;
  Result<void> center_window() override;
  Result<void> close_window() override;
  Result<void> start_dragging() override;
  Result<WindowState> window_state() const override;
  Result<Point> window_position() const override;
  Result<Size> window_size() const override;
  Result<void> set_window_position(Point physical) override;
  Result<void> set_window_size(Size physical) override;
  Result<void> set_window_min_size(Size logical) override;
  std::vector<MonitorInfo> monitors() const override { return monitor_list; }
  void set_window_event_handler(std::function<bool(WindowEvent)> handler) override { handler_ = std::move(handler); }
  // --- PageChannel
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> reload_page() override { return op("reload_page"); }
  void set_page_end_handler(std::function<void(PageEnd)> handler) override { page_end_ = std::move(handler); }
  // --- Notifications
  Result<void> notify(std::string_view title, std::string_view body) override;
  // --- Dialogs
  void open_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) override;
  void save_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) override;
  // --- AssetAccess
  Result<void> allow_asset_dir(const std::filesystem::path& folder) override;
  Result<void> allow_library_dir(const std::filesystem::path& folder) override;
  std::string asset_url(const std::filesystem::path& file) const override;
  // --- Clipboard
  Result<ClipboardAnswer> set_clipboard(const ClipboardOffer& offer) override;

  std::vector<MonitorInfo> monitor_list;
  // Raises a window event as the window would; returns the handler's answer.
  bool raise(WindowEvent e) { return handler_ ? handler_(e) : false; }
  // Ends the window's page as its web process's end would.
  void end_page(PageEnd end) {
    if (page_end_) page_end_(end);
  }

 private:
  Result<void> op(const char* name);
  std::function<bool(WindowEvent)> handler_;
  std::function<void(PageEnd)> page_end_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<ClipboardOffer> clipboard_;
};

}  // namespace zavo::shell
