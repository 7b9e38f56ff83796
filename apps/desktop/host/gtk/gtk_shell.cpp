// The GTK shell made and run: the web context, the asset server, the main
// loop and its jobs, the page's folders and the clipboard; the other jobs of
// the shell are in the files gtk_shell_impl.hpp names.
#include "apps/desktop/host/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "apps/desktop/host/gtk/gtk_clipboard.hpp"
#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"
#include "apps/desktop/host/shell/glib_error.hpp"
#include "core/base/log.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

GtkShell::Impl::~Impl() {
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
  impl->notifier = std::make_unique<Notifier>(context.identity.product_name, impl->options.icon_file.string(),
                                              context.identity.identifier);
  if (!impl->options.icon_file.empty()) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(impl->options.icon_file.c_str(), &error)) {
      log::warn("zavo_lib::shell", "the window has no icon: {}", take_error_message(error));
    }
  }

  const fs::path web_data = impl->options.data_folder / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(),
      nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl->register_app_scheme();
  if (impl->options.automation) impl->allow_automation();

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

}  // namespace zavo::shell
