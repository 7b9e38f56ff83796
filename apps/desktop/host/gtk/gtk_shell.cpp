#include "apps/desktop/host/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/desktop/host/gtk/bridge_script.hpp"
#include "apps/desktop/host/shell/bridge.hpp"
#include "apps/desktop/host/shell/drag_tracker.hpp"
#include "apps/desktop/host/gtk/gtk_clipboard.hpp"
#include "apps/desktop/host/shell/main_loop_queue.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
#include "core/platform/asset_scope.hpp"
#include "core/platform/asset_server.hpp"
#include "core/platform/content_type.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

namespace {

CoreError no_window() { return CoreError::invalid("The window \"main\" does not exist."); }

// Owns a WebKitScriptMessageReply; the reply must be given on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;  // the message's own context: the answer is made in it
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    // A responder dropped on another thread gives the reply back on the main loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      release(reply, context);
    } else {
      auto* both = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* owned = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p);
            release(owned->first, owned->second);
            delete owned;
            return G_SOURCE_REMOVE;
          },
          both);
    }
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const Reply& r) {
    // The value's keys stay in their writer's order.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = r.ok;
    envelope[r.ok ? "value" : "error"] = r.value;
    const std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Shows desktop notifications on a thread of its own: showing one is a
// D-Bus call that waits for the notification service, which must not hold
// up the main loop. A failure is a warn record. The destructor shows what is
// queued and joins the thread.
class Notifier {
 public:
  Notifier(std::string app_name, std::string icon) : app_name_(std::move(app_name)), icon_(std::move(icon)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Notifier() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  void show(std::string title, std::string body) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(title), std::move(body));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    name_this_thread("zavo-notify");
    bool ready = false;
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!ready) ready = notify_init(app_name_.c_str());
      if (!ready) {
        log::warn("zavo_lib", "notification failed: {}", "the notification service cannot be reached");
        continue;
      }
      NotifyNotification* n = notify_notification_new(next.first.c_str(), next.second.c_str(),
                                                     icon_.empty() ? nullptr : icon_.c_str());
      notify_notification_set_app_name(n, app_name_.c_str());
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        log::warn("zavo_lib", "notification failed: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
      }
      g_object_unref(n);
    }
    if (ready) notify_uninit();
  }

  std::string app_name_;
  std::string icon_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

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

  // Drag and drop of files.
  DragTracker drag{[this](nlohmann::json payload) { (void)self->emit("shell://drag-drop", payload); }};
  unsigned leave_source = 0;

  std::unique_ptr<Bridge> bridge;  // last: goes first

  ~Impl() {
    // The owner's handlers are not told about the shell's own teardown.
    event_handler = nullptr;
    load_finished = nullptr;
    page_end = nullptr;
    bridge.reset();
    queue->close();
    if (leave_source) g_source_remove(leave_source);
    if (window) gtk_widget_destroy(window);
    if (web_context) g_object_unref(web_context);
    if (loop) g_main_loop_unref(loop);
    notifier.reset();
  }

  const WindowConfig& entry() const { return *context->window("main"); }

  // --- page files
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u = uri ? uri : "";
    const std::string origin = std::string(kPageOrigin) + "/";
    const PageFile* file = nullptr;
    if (u.substr(0, origin.size()) == origin) {
      if (auto key = page_key_for_path(u.substr(origin.size() - 1))) file = find_page_file(context->page_files, *key);
    }
    std::string body;
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    if (!file) {
      status = 404;
      body = "Not Found\n";
    } else if (auto plain = decompress_page_file(*file); !plain) {
      status = 500;
      body = plain.error().fmt();
    } else {
      body = std::move(*plain);
      type = std::string(platform::content_type_for_path(file->key));
    }
    const gsize size = body.size();
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Error");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- the IPC channel
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    static_cast<Impl*>(data)->message(value, reply);
    return TRUE;
  }

  void message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto reply = std::make_shared<PendingReply>(raw_reply, value);
    std::weak_ptr<MainLoopQueue> weak = queue;
    Responder respond = [reply, weak](Reply r) mutable {
      // Hand the answer to the main loop; the reply object goes with it.
      if (auto q = weak.lock()) {
        auto owned = std::move(reply);
        q->post([owned, r = std::move(r)] { owned->answer(r); });
      }
    };
    // Only the page of our own origin may talk to the program.
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const std::string origin = std::string(kPageOrigin) + "/";
    if (!page || std::string_view(page).substr(0, origin.size()) != origin)
      return respond(Reply::reject("not allowed: the page is not Zavo's own page"));
    if (page_calls_stopped) return respond(Reply::reject("Zavo is ending."));
    // A request is [command, the arguments' JSON text].
    auto element = [value](unsigned index) -> std::optional<std::string> {
      JSCValue* item = jsc_value_object_get_property_at_index(value, index);
      std::optional<std::string> out;
      if (item && jsc_value_is_string(item)) {
        char* text = jsc_value_to_string(item);
        out = text ? std::string(text) : std::string();
        g_free(text);
      }
      if (item) g_object_unref(item);
      return out;
    };
    if (!jsc_value_is_array(value)) return respond(Reply::reject("invalid IPC message"));
    const std::optional<std::string> cmd = element(0);
    const std::optional<std::string> text = element(1);
    if (!cmd || !text) return respond(Reply::reject("invalid IPC message"));
    auto args = page_args_from_text(*cmd, *text);
    if (!args) return respond(Reply::reject(args.error()));
    bridge->invoke(*cmd, *args, std::move(respond));
  }

  // --- navigation
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      ++impl->refused;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string origin = std::string(kPageOrigin) + "/";
    if (uri && std::string_view(uri).substr(0, origin.size()) == origin) {
      webkit_policy_decision_use(decision);
    } else {
      ++impl->refused;
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    ++static_cast<Impl*>(data)->refused;
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && impl->load_finished) impl->load_finished();
  }

  // The web process behind the page ended while its view lives: the view
  // stands with its last picture and answers nothing until a load starts a
  // new process. The window's own destruction clears `view` before its
  // children go, and the program's end stops page calls first, so neither
  // reaches the handler.
  static void on_web_process_terminated(WebKitWebView* ended, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (ended != impl->view || impl->page_calls_stopped || !impl->page_end) return;
    switch (reason) {
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return impl->page_end(PageEnd::ExceededMemory);
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return impl->page_end(PageEnd::TerminatedByApi);
      default: return impl->page_end(PageEnd::Crashed);
    }
  }

  std::string page_url() const { return std::string(kPageOrigin) + "/" + entry().url; }

  // --- window events
  bool raise(WindowEvent e) { return event_handler ? event_handler(e) : false; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->raise(WindowEvent::CloseRequested)) return TRUE;  // kept open
    impl->post_destroy();
    return TRUE;
  }

  void post_destroy() {
    // Destroyed after the event that asked for it has been handled.
    queue->post([this] {
      if (window) gtk_widget_destroy(window);
    });
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
    impl->sent_resize = false;
    impl->raise(WindowEvent::Destroyed);
  }

  void report_size() {
    if (!window || !view) return;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window);
    const Size size{w * scale, h * scale};
    const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window));
    if (sent_resize && size == last_size && maximized == last_maximized) return;
    sent_resize = true;
    last_size = size;
    last_maximized = maximized;
    nlohmann::json payload = {{"maximized", maximized}, {"width", size.width}, {"height", size.height}};
    (void)self->emit("shell://window-resized", payload);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->raise(WindowEvent::Moved);
    impl->raise(WindowEvent::Resized);
    impl->report_size();
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) {
      impl->raise(WindowEvent::Resized);
      impl->report_size();
    }
    if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED)
      impl->raise(e->new_window_state & GDK_WINDOW_STATE_FOCUSED ? WindowEvent::Focused : WindowEvent::Unfocused);
    return FALSE;
  }

  // --- drag and drop of files
  static bool offers_files(GdkDragContext* context) {
    for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
      const bool uris = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uris) return true;
    }
    return false;
  }

  static void ask_for_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!offers_files(context)) return FALSE;  // the web view handles other drags
    if (impl->drag.motion(x, y)) ask_for_paths(widget, context, time);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean leave_later(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->leave_source = 0;
    impl->drag.leave_settled();
    return G_SOURCE_REMOVE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->drag.active()) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // A leave comes right before each drop: settle it once the drop had its say.
    if (impl->drag.leave() && !impl->leave_source) impl->leave_source = g_idle_add(leave_later, impl);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!offers_files(context)) return FALSE;
    impl->drag.drop(x, y);
    ask_for_paths(widget, context, time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!offers_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    const bool dropped = impl->drag.active();
    impl->drag.paths(std::move(paths));
    if (dropped && !impl->drag.active()) gtk_drag_finish(context, TRUE, FALSE, time);
  }

  // --- WebDriver automation: the session's one browsing context is the
  // window's page.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context->identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->view && impl->automation_open) impl->automation_open();
    if (!impl->view) log::warn("zavo_lib::shell", "automation asked for the page, but the window cannot be opened");
    return impl->view;
  }

  Result<void> build_window() {
    const WindowConfig& w = entry();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
    gtk_window_set_accept_focus(GTK_WINDOW(window), w.focus);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* allow[] = {"app://localhost/*", nullptr};
    const std::string script = ipc_user_script(assets->base_url());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-with-reply-received::zavo", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "is-controlled-by-automation", gboolean(options.automation),
                                        nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, options.development);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    const GdkRGBA background{w.background_color.r / 255.0, w.background_color.g / 255.0,
                             w.background_color.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (w.drag_drop_enabled) {
      g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
      g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
      g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_url().c_str());
    return {};
  }
};

Result<std::unique_ptr<GtkShell>> GtkShell::create(const AppContext& context, CommandDispatcher& commands,
                                                   std::shared_ptr<Updater> updater, Options options) {
  if (!context.window("main")) return fail(CoreError::invalid("The context has no window \"main\"."));
  auto impl = std::make_unique<Impl>();
  impl->context = &context;
  impl->commands = &commands;
  impl->options = std::move(options);
  impl->assets = TRY(platform::AssetServer::start(impl->scope));
  impl->policy = content_security_policy(impl->assets->port(), impl->options.development);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->notifier = std::make_unique<Notifier>(context.identity.product_name, impl->options.icon_file.string());
  if (!impl->options.icon_file.empty()) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(impl->options.icon_file.c_str(), &error)) {
      log::warn("zavo_lib::shell", "the window has no icon: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }

  const fs::path web_data = impl->options.data_folder / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(),
      nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(impl->web_context, "app", &Impl::on_app_request, impl.get(), nullptr);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl.get());
    log::warn("zavo_lib::shell", "started for automation: a WebDriver may drive the page");
  }

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  shell->impl_->self = shell.get();
  shell->impl_->bridge = std::make_unique<Bridge>(*shell, context, commands, std::move(updater),
                                                  shell->impl_->options.data_folder / "updates");
  return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

int GtkShell::run() {
  g_main_loop_run(impl_->loop);
  // What we put on the clipboard goes to a clipboard manager, if one runs,
  // before the program takes it away by ending (gtk_main would do this).
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  return impl_->exit_code;
}

bool GtkShell::restart_requested() const { return impl_->restart; }

void GtkShell::stop_page_calls() { impl_->page_calls_stopped = true; }

void GtkShell::hide_for_exit() {
  if (impl_->window) gtk_widget_hide(impl_->window);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void GtkShell::post(std::function<void()> job) { impl_->queue->post(std::move(job)); }

void GtkShell::quit(int code) {
  impl_->exit_code = code;
  g_main_loop_quit(impl_->loop);
}

void GtkShell::restart() {
  impl_->restart = true;
  quit(0);
}

bool GtkShell::window_exists() const { return impl_->window != nullptr; }

Result<void> GtkShell::create_window() {
  if (impl_->window) return fail(CoreError::invalid("The window \"main\" exists already."));
  return impl_->build_window();
}

#define ZAVO_NEED_WINDOW() \
  if (!impl_->window) return fail(no_window())

Result<void> GtkShell::destroy_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_destroy(impl_->window);
  return {};
}
Result<void> GtkShell::show_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_show(impl_->window);
  return {};
}
Result<void> GtkShell::hide_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_hide(impl_->window);
  return {};
}
Result<void> GtkShell::focus_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_present(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::minimize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::unminimize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::maximize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_maximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::unmaximize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::toggle_maximize_window() {
  ZAVO_NEED_WINDOW();
  if (gtk_window_is_maximized(GTK_WINDOW(impl_->window)))
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  else
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::center_window() {
  ZAVO_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail(CoreError::invalid("No display is known."));
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  gtk_window_move(GTK_WINDOW(impl_->window), area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
  return {};
}
Result<void> GtkShell::close_window() {
  ZAVO_NEED_WINDOW();
  if (!impl_->raise(WindowEvent::CloseRequested)) impl_->post_destroy();
  return {};
}
Result<void> GtkShell::start_dragging() {
  ZAVO_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail(CoreError::invalid("No pointer is known."));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
  return {};
}
Result<WindowState> GtkShell::window_state() const {
  ZAVO_NEED_WINDOW();
  WindowState s;
  s.visible = gtk_widget_get_visible(impl_->window);
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = gtk_window_is_maximized(GTK_WINDOW(impl_->window));
  s.focused = gtk_window_is_active(GTK_WINDOW(impl_->window));
  return s;
}
Result<Point> GtkShell::window_position() const {
  ZAVO_NEED_WINDOW();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Point{x * scale, y * scale};
}
Result<Size> GtkShell::window_size() const {
  ZAVO_NEED_WINDOW();
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Size{w * scale, h * scale};
}
Result<void> GtkShell::set_window_position(Point p) {
  ZAVO_NEED_WINDOW();
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  gtk_window_move(GTK_WINDOW(impl_->window), p.x / scale, p.y / scale);
  return {};
}
Result<void> GtkShell::set_window_size(Size s) {
  ZAVO_NEED_WINDOW();
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, s.width / scale), std::max(1, s.height / scale));
  return {};
}
Result<void> GtkShell::set_window_min_size(Size logical) {
  ZAVO_NEED_WINDOW();
  GdkGeometry hints{};
  hints.min_width = logical.width;
  hints.min_height = logical.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  return {};
}
std::vector<MonitorInfo> GtkShell::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int scale = gdk_monitor_get_scale_factor(m);
    out.push_back(MonitorInfo{{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}, double(scale)});
  }
  return out;
}
void GtkShell::set_window_event_handler(std::function<bool(WindowEvent)> handler) {
  impl_->event_handler = std::move(handler);
}

Result<void> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = TRY(deliver_script(event, payload));
  Impl* impl = impl_.get();
  if (!impl->queue->post([impl, script = std::move(script)] {
        if (impl->view)
          webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
      }))
    return fail(CoreError::invalid("The shell has stopped."));
  return {};
}

Result<void> GtkShell::reload_page() {
  if (!impl_->view) return fail(no_window());
  webkit_web_view_load_uri(impl_->view, impl_->page_url().c_str());
  return {};
}

void GtkShell::set_page_end_handler(std::function<void(PageEnd)> handler) { impl_->page_end = std::move(handler); }

Result<void> GtkShell::notify(std::string_view title, std::string_view body) {
  if (!impl_->notifier) return fail(CoreError::invalid("The shell has stopped."));
  impl_->notifier->show(std::string(title), std::string(body));
  return {};
}

namespace {

struct DialogRun {
  GtkFileChooserNative* chooser;
  std::function<void(DialogResult)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  DialogResult chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      chosen.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  auto done = std::move(run->done);
  g_object_unref(run->chooser);
  delete run;
  done(std::move(chosen));
}

void run_dialog(GtkWidget* parent, GtkFileChooserAction action, const DialogOptions& o,
                std::function<void(DialogResult)> done) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action,
      save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, !save && o.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.default_path) {
    std::error_code ec;
    const fs::path& p = *o.default_path;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else if (fs::exists(p, ec)) {
      gtk_file_chooser_set_filename(fc, p.c_str());
    } else if (p.has_parent_path()) {
      gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    }
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      const std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gchar* upper = g_ascii_strup(pattern.c_str(), -1);
      gtk_file_filter_add_pattern(filter, upper);
      g_free(upper);
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  auto* run = new DialogRun{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkShell::open_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  run_dialog(impl_->window,
             options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
             std::move(done));
}

void GtkShell::save_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  run_dialog(impl_->window, GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(done));
}

Result<void> GtkShell::allow_asset_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the allow below
  return impl_->scope->allow(folder);
}

Result<void> GtkShell::allow_library_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the allow below
  return impl_->scope->allow(folder, "library");
}

std::string GtkShell::asset_url(const fs::path& file) const { return impl_->assets->url_for(file); }

Result<ClipboardAnswer> GtkShell::set_clipboard(const ClipboardOffer& offer) { return gtk_set_clipboard(offer); }

std::uint16_t GtkShell::asset_port() const { return impl_->assets->port(); }

namespace {

struct ScriptRun {
  std::function<void(Result<nlohmann::json>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "the script failed";
    g_clear_error(&error);
    return run->done(fail(CoreError::invalid(message)));
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) out = nlohmann::json::parse(json, nullptr, false);
    g_free(json);
  }
  g_object_unref(value);
  run->done(std::move(out));
}

}  // namespace

void GtkShell::run_javascript(const std::string& body, std::function<void(Result<nlohmann::json>)> done) {
  if (!impl_->view) return done(fail(no_window()));
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, new ScriptRun{std::move(done)});
}

void GtkShell::set_automation_window_opener(std::function<void()> open) {
  impl_->automation_open = std::move(open);
}

void GtkShell::set_load_finished_handler(std::function<void()> handler) { impl_->load_finished = std::move(handler); }

int GtkShell::refused_navigations() const { return impl_->refused; }

WebKitWebView* GtkShell::web_view() const { return impl_->view; }

}  // namespace zavo::shell
