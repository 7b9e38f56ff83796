// WebDriver automation: with the option on, a WebDriver session (started by
// WebKitWebDriver) drives the window's page as the session's one browsing
// context; a session that asks for the page while the window does not exist
// has the owner's opener open it.
#include <webkit2/webkit2.h>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"
#include "core/base/log.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->view && impl->automation_open) impl->automation_open();
  if (!impl->view) log::warn("zavo_lib::shell", "automation asked for the page, but the window cannot be opened");
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context->identity.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
}

}  // namespace

void GtkShell::Impl::allow_automation() {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  log::warn("zavo_lib::shell", "started for automation: a WebDriver may drive the page");
}

void GtkShell::set_automation_window_opener(std::function<void()> open) {
  impl_->automation_open = std::move(open);
}

}  // namespace zavo::shell
