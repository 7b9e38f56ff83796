// The `zavo` program, for now: one instance per user session; opens the
// window "main" with the page; a second start shows the first one's window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "apps/desktop/shell/context.hpp"
#include "apps/desktop/shell/dispatcher.hpp"
#include "apps/desktop/shell/gtk/gtk_shell.hpp"
#include "apps/desktop/shell/single_instance.hpp"
#include "apps/desktop/shell/updater.hpp"

namespace {

using namespace zavo::shell;

// The context is built on a thread of its own with an 8 MiB stack.
bool build_context(AppContext& out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    *static_cast<AppContext*>(p) = build_app_context();
    return nullptr;
  };
  const bool ok = pthread_create(&thread, &attr, body, &out) == 0 && pthread_join(thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

std::filesystem::path data_folder(const std::string& identifier) {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::filesystem::path(d) / identifier;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share" / identifier;
  return std::filesystem::path(".") / identifier;
}

void show_main_window(GtkShell& shell) {
  if (!shell.window_exists()) {
    if (auto made = shell.create_window(); !made) {
      std::fprintf(stderr, "zavo: could not create the window: %s\n", made.error().fmt().c_str());
      return;
    }
    (void)shell.center_window();
  }
  (void)shell.show_window();
  (void)shell.unminimize_window();
  (void)shell.focus_window();
}

gboolean on_second_start(gint, GIOCondition, gpointer data) {
  auto* pair = static_cast<std::pair<SingleInstance*, GtkShell*>*>(data);
  if (pair->first->take_handover()) show_main_window(*pair->second);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<char*> original_argv(argv, argv + argc + 1);  // gtk_init takes out its own options
  // The window works with X11 (on Wayland through XWayland).
  setenv("GDK_BACKEND", "x11", 0);

  AppContext context;
  if (!build_context(context)) {
    std::fprintf(stderr, "zavo: could not build the application context\n");
    return 1;
  }

  auto folder = SingleInstance::runtime_folder(context.identity.identifier);
  if (!folder) {
    std::fprintf(stderr, "zavo: %s\n", folder.error().fmt().c_str());
    return 1;
  }
  auto guard = SingleInstance::acquire(*folder, context.identity.identifier, args);
  if (!guard) {
    std::fprintf(stderr, "zavo: %s\n", guard.error().fmt().c_str());
    return 1;
  }
  if (std::holds_alternative<SingleInstance::HandedOver>(*guard)) return 0;
  auto instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*guard));

  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "zavo: cannot open the display\n");
    return 1;
  }

  CommandRegistry commands;
  auto updater = std::make_shared<Updater>(context.updater, context.identity.version);
  auto shell = GtkShell::create(context, commands, updater, {data_folder(context.identity.identifier), false});
  if (!shell) {
    std::fprintf(stderr, "error while building Zavo: %s\n", shell.error().fmt().c_str());
    return 1;
  }
  GtkShell& s = **shell;
  s.set_window_event_handler([&s](WindowEvent e) {
    if (e == WindowEvent::Destroyed) s.quit(0);
    return false;
  });
  std::pair<SingleInstance*, GtkShell*> handover{instance.get(), &s};
  const guint watch = g_unix_fd_add(instance->listen_fd(), G_IO_IN, on_second_start, &handover);

  show_main_window(s);
  const int code = s.run();
  g_source_remove(watch);
  const bool restart = s.restart_requested();
  shell->reset();
  instance.reset();
  if (restart) {
    execv("/proc/self/exe", original_argv.data());
    std::perror("zavo: restart failed");
    return 1;
  }
  return code;
}
