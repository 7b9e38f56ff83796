// GtkShell::Impl: the state the GTK shell's files share, and the steps each
// file contributes to it.
//
// The files by job: gtk_shell.cpp (making the shell, the main loop, the asset
// folders, the clipboard), gtk_window.cpp (the window "main": building it,
// its operations and its events), gtk_page.cpp (the web view: navigation,
// loads, the end of its web process), gtk_page_channel.cpp (the page's
// requests and the events sent to it), gtk_app_scheme.cpp (the "app" scheme
// serving the embedded page files), gtk_drag_drop.cpp (files dropped on the
// window), gtk_automation.cpp (a WebDriver driving the page), gtk_notifier.cpp
// (notifications) and gtk_dialogs.cpp (the native file dialogs).
//
// Threads: the GTK main thread, except `queue` (any thread may post), `scope`
// and `assets` (the asset server's own thread reads the scope) and `notifier`
// (`show` from any thread). The shell's window and page are gone once the
// destructor ends: the owner's handlers are dropped first and hear nothing of it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/gtk/gtk_notifier.hpp"
#include "apps/desktop/host/gtk/gtk_shell.hpp"
#include "apps/desktop/host/shell/bridge.hpp"
#include "apps/desktop/host/shell/drag_tracker.hpp"
#include "apps/desktop/host/shell/main_loop_queue.hpp"
#include "core/platform/asset_scope.hpp"
#include "core/platform/asset_server.hpp"

namespace zavo::shell {

inline CoreError no_window() { return CoreError::invalid("The window \"main\" does not exist."); }

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  const AppContext* context = nullptr;
  CommandDispatcher* commands = nullptr;
  Options options;
  std::shared_ptr<MainLoopQueue> queue = std::make_shared<MainLoopQueue>();
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  std::unique_ptr<platform::AssetServer> assets;
  std::string policy;

  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool restart = false;
  bool page_calls_stopped = false;
  std::unique_ptr<Notifier> notifier;
  int refused = 0;
  std::function<bool(WindowEvent)> event_handler;
  std::function<void()> load_finished;
  std::function<void(PageEnd)> page_end;
  std::function<void()> automation_open;
  Size last_size;
  bool last_maximized = false;
  bool sent_resize = false;
  // The window has no frame of its own: a thin band along its edges takes
  // resize drags before the page. While the pointer is over it, the shape the
  // page had chosen is kept here (a reference) to be given back.
  bool on_edge = false;
  GdkCursor* page_cursor = nullptr;

  // Drag and drop of files.
  DragTracker drag{[this](nlohmann::json payload) { (void)self->emit("shell://drag-drop", payload); }};
  unsigned leave_source = 0;

  std::unique_ptr<Bridge> bridge;  // last: goes first

  ~Impl();

  const WindowConfig& entry() const { return *context->window("main"); }

  // --- the window (gtk_window.cpp)
  // Builds the window "main" with its page from the entry, hidden, and starts
  // loading the page.
  Result<void> build_window();
  // Tells the window event handler; its answer (true: keep the window open).
  bool raise(WindowEvent e);
  // Destroys the window after the event that asked for it has been handled.
  void post_destroy();
  // Sends "shell://window-resized" when the size or the maximized state changed.
  void report_size();

  // --- the web view (gtk_page.cpp)
  // Makes `view` on the page channel with its settings and its handlers of
  // navigation, loads and the end of its web process.
  void build_view(const WindowConfig& w);
  std::string page_url() const;

  // --- the page channel (gtk_page_channel.cpp)
  // A new content manager holding the bridge's script and the message handler
  // through which the page's requests reach `bridge`; the caller owns it.
  WebKitUserContentManager* new_page_channel();
  // Answers one request of the page.
  void message(JSCValue* value, WebKitScriptMessageReply* raw_reply);

  // --- the "app" scheme (gtk_app_scheme.cpp)
  // Registers the scheme on `web_context`, secure and CORS-enabled.
  void register_app_scheme();
  // Answers one request for a page file, with the content-security policy.
  void serve(WebKitURISchemeRequest* request);

  // --- files dragged onto the window (gtk_drag_drop.cpp)
  // Connects the view's drag signals: drags of files go to `drag`, others to
  // the web view.
  void connect_drag_drop();

  // --- WebDriver automation (gtk_automation.cpp)
  // Lets a WebDriver session drive the window's page.
  void allow_automation();
};

}  // namespace zavo::shell
