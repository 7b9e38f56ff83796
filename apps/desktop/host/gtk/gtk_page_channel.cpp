// The page's channel to the program: the bridge's script and the script
// message handler through which the page's requests reach the Bridge, whose
// answers go back as the messages' replies on the main loop; and the events
// the shell sends to the page.
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

#include "apps/desktop/host/gtk/bridge_script.hpp"
#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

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

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Impl*>(data)->message(value, reply);
  return TRUE;
}

}  // namespace

WebKitUserContentManager* GtkShell::Impl::new_page_channel() {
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
  return content;
}

void GtkShell::Impl::message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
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

}  // namespace zavo::shell
