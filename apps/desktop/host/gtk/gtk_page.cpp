// The web view of the window's page: its settings, navigation kept to the
// page's own origin, loads, the end of its web process, and the page's
// operations for tests and diagnostics.
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

// Returning TRUE tells WebKit that the decision has been made here; each path therefore calls use
// or ignore first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A response belongs to a load that was already let through as a navigation, so it is accepted
  // without another look at its address.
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
  // The closing slash is part of the comparison, so a host name that merely starts like the page's
  // own is refused, as is a request without a URI.
  if (uri && std::string_view(uri).substr(0, origin.size()) == origin) {
    webkit_policy_decision_use(decision);
  } else {
    ++impl->refused;
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null tells WebKit that no view is made for the new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  ++static_cast<Impl*>(data)->refused;
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // WebKit also reports this event after a load that failed, so the handler learns that loading is
  // over, not that it succeeded.
  if (event == WEBKIT_LOAD_FINISHED && impl->load_finished) impl->load_finished();
}

// The web process behind the page ended while its view lives: the view
// stands with its last picture and answers nothing until a load starts a
// new process. The window's own destruction clears `view` before its
// children go, and the program's end stops page calls first, so neither
// reaches the handler.
void on_web_process_terminated(WebKitWebView* ended, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (ended != impl->view || impl->page_calls_stopped || !impl->page_end) return;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return impl->page_end(PageEnd::ExceededMemory);
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return impl->page_end(PageEnd::TerminatedByApi);
    // Any reason not named above is passed on as a crash, so the handler always gets one of the
    // three values.
    default: return impl->page_end(PageEnd::Crashed);
  }
}

// Carries the callback through GLib's untyped data pointer; run_javascript allocates it and
// on_script_done frees it.
struct ScriptRun {
  std::function<void(Result<nlohmann::json>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Owned from the first line on, so that the early return for a failed script frees it as well.
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "the script failed";
    g_clear_error(&error);
    return run->done(fail(CoreError::invalid(message)));
  }
  // JSON has no undefined, so a script that returns nothing gives null, as does a value that has
  // no JSON text. With exceptions turned off, parse marks bad text as a discarded value instead of
  // throwing through GLib's C code.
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

void GtkShell::Impl::build_view(const WindowConfig& w) {
  // The channel comes first because the content manager, the web context and the automation flag
  // can be set on a web view only while it is constructed.
  WebKitUserContentManager* content = new_page_channel();
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content, "is-controlled-by-automation", gboolean(options.automation),
                                      nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Lets the page's scripts start playback without a click or key press before it.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // GDK takes colour parts from 0 to 1, so a part of 51 becomes 0.2; the alpha of 1.0 makes the
  // background opaque.
  const GdkRGBA background{w.background_color.r / 255.0, w.background_color.g / 255.0,
                           w.background_color.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

// The entry's url is appended after a slash, so it is relative to the origin: "index.html" gives
// the origin followed by "/index.html".
std::string GtkShell::Impl::page_url() const { return std::string(kPageOrigin) + "/" + entry().url; }

Result<void> GtkShell::reload_page() {
  if (!impl_->view) return fail(no_window());
  // Loads the window's entry URL afresh, whatever address the view is at, which also starts a new
  // web process when the old one has ended.
  webkit_web_view_load_uri(impl_->view, impl_->page_url().c_str());
  return {};
}

void GtkShell::set_page_end_handler(std::function<void(PageEnd)> handler) { impl_->page_end = std::move(handler); }

// The text is run as the body of an async function, so it needs a `return` to yield a value and
// may use await. Without a window `done` is called before this returns, otherwise later from the
// main loop, so callers must be ready for both.
void GtkShell::run_javascript(const std::string& body, std::function<void(Result<nlohmann::json>)> done) {
  if (!impl_->view) return done(fail(no_window()));
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, new ScriptRun{std::move(done)});
}

void GtkShell::set_load_finished_handler(std::function<void()> handler) { impl_->load_finished = std::move(handler); }

// Counts refused navigations and new-window requests together, and is not reset by a reload.
int GtkShell::refused_navigations() const { return impl_->refused; }

WebKitWebView* GtkShell::web_view() const { return impl_->view; }

}  // namespace zavo::shell
