// GtkShell: the Shell on GTK 3 and WebKitGTK 4.1.
//
// Owns the window "main" (built on demand from the context's entry, hidden),
// its web view and web context, the "app" scheme that serves the embedded
// page files with the content-security policy, the page's IPC channel (a
// script message handler with replies behind the injected window.__ZAVO_IPC__),
// the asset scope and its HTTP server on 127.0.0.1, native file drops,
// notifications and dialogs. Navigation away from the page and new windows are
// refused. When the page's web process ends while the window stays, the page
// end handler is told; the page comes back only through `reload_page`.
//
// Threads: made and used on the GTK main thread after gtk_init; the Shell
// operations that may be called from any thread are marked so in shell.hpp.
// Command answers that come from other threads are posted to the main loop
// before they reach the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/shell/context.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "apps/desktop/host/shell/shell.hpp"
#include "apps/desktop/host/shell/updater.hpp"
#include "core/base/error.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace zavo::shell {

class GtkShell : public Shell {
 public:
  struct Options {
    std::filesystem::path data_folder;  // web view storage and downloaded updates
    bool development = false;           // the development form of the policy
    // Lets a WebDriver (WebKitWebDriver, which starts the program with
    // "--automation" and names its inspector address in
    // WEBKIT_INSPECTOR_SERVER) drive the window's page. Off unless asked for.
    bool automation = false;
    // The program's icon (app_icon.hpp) for the window and the
    // notifications; empty: none.
    std::filesystem::path icon_file;
  };

  // Starts the asset server and prepares the web context. gtk_init must have
  // succeeded. `context` and `commands` must outlive the shell.
  static Result<std::unique_ptr<GtkShell>> create(const AppContext& context, CommandDispatcher& commands,
                                                  std::shared_ptr<Updater> updater, Options options);
  ~GtkShell() override;

  // Runs the main loop until `quit`; returns the exit code.
  int run();
  // True when `restart` ended the loop: the caller starts the program again
  // after everything is released.
  bool restart_requested() const;
  // The program is ending: every page request from now on is refused with
  // "Zavo is ending." and reaches no command.
  void stop_page_calls();
  // For the end of the program, once the main loop has ended: takes the
  // main window off the screen at once (the X server is told before this
  // returns), so that no window stands frozen while the program finishes.
  void hide_for_exit();

  // --- MainLoop
  void post(std::function<void()> job) override;
  void quit(int code) override;
  void restart() override;
  // --- WindowControl
  bool window_exists() const override;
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
  std::vector<MonitorInfo> monitors() const override;
  void set_window_event_handler(std::function<bool(WindowEvent)> handler) override;
  // --- PageChannel
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> reload_page() override;
  void set_page_end_handler(std::function<void(PageEnd)> handler) override;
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

  // --- for tests and diagnostics (main loop)
  std::uint16_t asset_port() const;
  // Runs `body` as the body of an async JavaScript function in the page and
  // hands over its (awaited) result as JSON, or the exception's text.
  void run_javascript(const std::string& body, std::function<void(Result<nlohmann::json>)> done);
  // Called whenever the page has finished loading.
  void set_load_finished_handler(std::function<void()> handler);
  // With automation on: called when a WebDriver session asks for the page
  // while the window does not exist; it is expected to open the window.
  void set_automation_window_opener(std::function<void()> open);
  // How many navigations and new windows were refused so far.
  int refused_navigations() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::shell
