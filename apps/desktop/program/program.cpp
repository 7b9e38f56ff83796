#include "apps/desktop/program/program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/program/desktop_parts.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/program/run_loop.hpp"
#include "apps/desktop/program/setup.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/program/program_facilities.hpp"
#include "apps/desktop/work/events/event_pump.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/shell/app_icon.hpp"
#include "apps/desktop/host/shell/context.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "apps/desktop/host/shell/glib_error.hpp"
#include "apps/desktop/host/gtk/gtk_shell.hpp"
#include "apps/desktop/host/shell/render_policy.hpp"
#include "apps/desktop/host/shell/single_instance.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"
#include "apps/desktop/host/shell/updater.hpp"
#include "core/base/log.hpp"
#include "core/base/time.hpp"
#include "core/platform/credential_store.hpp"
#include "core/platform/system.hpp"

// Last: Xlib's macros (Status, None, …) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zavo::app {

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

gboolean on_terminate(gpointer data) {
  request_exit(*static_cast<App*>(data), 0);
  return G_SOURCE_CONTINUE;
}

// The library's changes that wait for their batch write go to the disk now:
// the process may end without the library being destroyed.
void flush_library(App& app) {
  const std::shared_ptr<AppState> state = app.state;
  if (!state || !state->engine || !state->engine->library()) return;
  const std::shared_ptr<Library> library = state->engine->library()->library();
  if (!library) return;
  if (Result<void> flushed = library->flush(); !flushed)
    log::warn("zavo_lib", "the library's last changes could not be written: {}", flushed.error().fmt());
}

// A lost X connection: GDK's own handler would end the process on the spot.
// The global handler hands over to each connection's own exit handler (the
// capture's and the hotkeys' keep going); GDK's connection's takes the final
// exit's duties at once (placement saved, a capture stopped) and ends the
// process with status 1: with its display gone GTK cannot go on, nor be torn
// down, so the main loop is not returned to.
App* g_lost_display_app = nullptr;
const WorkParts* g_lost_display_work = nullptr;
int on_x_io_error(::Display*) { return 0; }
void on_display_lost(::Display*, void*) {
  log::warn("zavo_lib", "the connection to the X display was lost; Zavo ends");
  if (g_lost_display_app) {
    handle_run_event(*g_lost_display_app, FinalExit{g_lost_display_work->verbs});
    flush_library(*g_lost_display_app);
  }
  std::fflush(nullptr);
  ::_exit(1);
}

// How long the page's running work may take to end once it has been told to
// stop; past it the program ends without it.
constexpr std::chrono::seconds kWorkStopLimit{5};

// The end of the program once the main loop has ended (a quit, a signal or a
// lost display): no page call is taken any more and no second start is
// handed over, the window leaves the screen, the page's long work is told to
// stop (an export's or a trim's FFmpeg is ended, an upload aborted, a copy
// given up, each removing its partial file) and is waited for within
// `kWorkStopLimit`; the actions finish (a save or a recording being filed is
// never cut short), the placement is saved and a capture stopped (filing a
// running long recording), the pump hands on every event the engine sent,
// and only then do the parts go, the shell last. Work still running past the
// limit ends with the process once the capture is stopped. Nothing here
// waits for the main loop. The single-instance guard outlives all of it.
void final_exit(App& app, WorkParts& work, GtkShell& shell, std::optional<commands::CommandLayer>& command_layer,
                SingleInstance& instance, int code) {
  g_lost_display_app = nullptr;  // from here the final exit runs here
  shell.stop_page_calls();
  instance.refuse_handovers();
  log::info("zavo_lib", "Zavo is ending: a second start or a command is no longer taken");
  shell.hide_for_exit();
  app.stop_work.request_stop();
  // Every start of capture is called off, from now on too: one that waits
  // for the desktop's screen sharing ends now, and one that has not got
  // there yet (an action, a page command) ends at its next step.
  if (app.state && app.state->engine) app.state->engine->end_starts();
  // Queued commands are cancelled, running ones end at their stop points; a
  // start of capture among them ends before the capture is stopped below.
  const bool work_ended = command_layer->finish_until(std::chrono::steady_clock::now() + kWorkStopLimit);
  if (work.actions) work.actions->join_all();
  handle_run_event(app, FinalExit{work.verbs});
  flush_library(app);
  if (!work_ended) {
    log::warn("zavo_lib", "work of the page still ran {} s after the quit; Zavo ends without it",
              kWorkStopLimit.count());
    std::fflush(nullptr);
    ::_exit(code);
  }
  command_layer.reset();
  if (work.event_pump) work.event_pump->drain();
  work.event_pump.reset();
  release_desktop_parts(app, work);  // joins the action threads while the shell still stands
  work.verbs.reset();
  app.state.reset();  // the engine goes with its last holder
}

// Where GL runs only in software, the page is painted on the CPU (a value the
// user set stands). True when it runs only in software.
bool paint_on_the_cpu_without_a_gpu() {
  const char* always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  const bool software_gl = !gpu_rendering_available(
      "/dev/dri", always_software ? std::optional<std::string_view>(always_software) : std::nullopt);
  if (software_gl) setenv(kCpuPaintingVariable, "1", 0);
  return software_gl;
}

// One instance per user session: the guard of this one, or the status to end
// with (0: a second start handed its arguments over to the running program).
std::variant<std::unique_ptr<SingleInstance>, int> become_the_instance(const AppContext& context,
                                                                      const std::vector<std::string>& args) {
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
  return std::move(std::get<std::unique_ptr<SingleInstance>>(*guard));
}

// A start that carries a command for the running program ("--save-clip", …:
// the desktop's own keyboard shortcuts run these) hands it over and ends:
// status 0 once the running program has taken it (not yet carried it out);
// "Zavo is not running." and status 1 at once when no program takes it, also
// when the one there is ending. Such a start never becomes the instance.
// None: the start carries no command.
std::optional<int> hand_over_command(const AppContext& context, const std::vector<std::string>& args) {
  if (desktop::command_slots(args).empty()) return std::nullopt;
  auto folder = SingleInstance::runtime_folder(context.identity.identifier);
  if (!folder) {
    std::fprintf(stderr, "zavo: %s\n", folder.error().fmt().c_str());
    return 1;
  }
  auto delivered = SingleInstance::deliver(*folder, context.identity.identifier, args);
  if (!delivered) {
    std::fprintf(stderr, "zavo: %s\n", delivered.error().fmt().c_str());
    return 1;
  }
  if (*delivered == SingleInstance::Delivery::NotRunning) {
    std::fprintf(stderr, "Zavo is not running.\n");
    return 1;
  }
  return 0;
}

// The program's own icon, written where the window, the tray and the
// notifications find it; none (and a warning) when it cannot be written.
std::optional<AppIcon> write_app_icon(const Folders& folders) {
  auto installed = install_app_icon(folders.local / "icons");
  if (installed) return *installed;
  log::warn("zavo_lib", "the program's icon could not be written: {}", installed.error().fmt());
  return std::nullopt;
}

// The shell's events handed to the program: the window's, the page's load and
// end, and the automation's window.
void connect_shell(App& app, GtkShell& shell) {
  shell.set_window_event_handler([&app](WindowEvent e) {
    if (e == WindowEvent::Destroyed) {
      request_exit(app, std::nullopt);  // refused while the program lives on in the tray
      return false;
    }
    return handle_window_event(app, e);
  });
  shell.set_load_finished_handler([] { log::info("zavo_lib::window", "page loaded"); });
  shell.set_page_end_handler([&app](PageEnd end) { handle_page_end(app, end); });
  shell.set_automation_window_opener([&app] { show_main_window(app); });
}

// A second start's hand-over, read off the main loop and its arguments posted
// there; served once setup is posted, so that a start (or a command) handed
// over meanwhile comes after it.
void serve_second_starts(App& app, GtkShell& shell, SingleInstance& instance) {
  instance.serve([&shell, &app](std::vector<std::string> handed) {
    shell.post([&app, handed = std::move(handed)] { on_second_instance(app, handed, {}); });
  });
}

// SIGTERM, SIGINT and SIGHUP (the session ends: logout) end the main loop;
// they stay caught until `release`, so that a second one cannot cut the final
// exit short.
struct CaughtSignals {
  guint term = 0, intr = 0, hup = 0;
  explicit CaughtSignals(App& app)
      : term(g_unix_signal_add(SIGTERM, on_terminate, &app)),
        intr(g_unix_signal_add(SIGINT, on_terminate, &app)),
        hup(g_unix_signal_add(SIGHUP, on_terminate, &app)) {}
  void release() const {
    g_source_remove(term);
    g_source_remove(intr);
    g_source_remove(hup);
  }
};

// GIO's shared session-bus connection (the tray's, the notifications', the
// keyring's) ends the process with SIGTERM when the bus closes, which would
// read here as the user's quit: capture stopped, the buffer gone. The bus
// going (a crashed or restarted session bus) costs the tray and the
// notifications, never the capture. Asked without waiting, so that a slow bus
// holds up no start.
void keep_on_without_the_session_bus() {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
          log::info("zavo_lib", "no session bus: {}", take_error_message(error));
          return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError* why, gpointer) {
                           log::warn("zavo_lib", "the session bus closed ({}); Zavo goes on without its tray icon "
                                     "and desktop notifications",
                                     why ? why->message : "closed");
                         }),
                         nullptr);
        // The process keeps this reference: the connection is GIO's one for
        // the session bus for as long as the process lives.
      },
      nullptr);
}

// A lost X connection takes the final exit's duties at once (on_display_lost).
void catch_display_loss(App& app, const WorkParts& work) {
  if (GdkDisplay* gdk = gdk_display_get_default(); gdk && GDK_IS_X11_DISPLAY(gdk)) {
    g_lost_display_app = &app;
    g_lost_display_work = &work;
    XSetIOErrorHandler(on_x_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(gdk), on_display_lost, nullptr);
  }
}

}  // namespace

int run(int argc, char** argv) {
  (void)platform::raise_open_file_limit();  // first, before any thread starts
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<char*> original_argv(argv, argv + argc + 1);  // gtk_init takes out its own options
  // The window works with X11 (on Wayland through XWayland).
  setenv("GDK_BACKEND", "x11", 0);
  const bool software_gl = paint_on_the_cpu_without_a_gpu();

  AppContext context;
  if (!build_context(context)) {
    std::fprintf(stderr, "zavo: could not build the application context\n");
    return 1;
  }
  if (auto status = hand_over_command(context, args)) return *status;
  auto became = become_the_instance(context, args);
  if (const int* status = std::get_if<int>(&became)) return *status;
  auto instance = std::move(std::get<std::unique_ptr<SingleInstance>>(became));

  // Logging: standard output and "logs/Zavo.log" in the local folder.
  const Folders folders = user_folders();
  log::configure({true, folders.local / "logs" / (context.identity.product_name + ".log"), 40000});
  if (software_gl)
    log::info("zavo_lib", "OpenGL runs in software only here (no GPU render node): the page is painted on the CPU");

  // The window's WM_CLASS is "io.zavo.app" in both its parts (instance and
  // class), the StartupWMClass of the installed menu entry, so that docks and
  // task lists put the window under that entry and its icon.
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "Zavo cannot start: the X11 display \"%s\" could not be opened. Start Zavo from a desktop "
                 "session, or set DISPLAY to a running X server.\n",
                 display ? display : "");
    return 1;
  }
  // After GTK's start, which sets the class from the program name with a capital.
  gdk_set_program_class(context.identity.identifier.c_str());

  CommandRegistry commands;
  auto updater = std::make_shared<Updater>(context.updater, context.identity.version);
  // "--automation": started by a WebDriver, which drives the page.
  const bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  const std::optional<AppIcon> icon = write_app_icon(folders);
  auto made = GtkShell::create(context, commands, updater,
                               {folders.local, false, automation, icon ? icon->file : std::filesystem::path()});
  if (!made) {
    std::fprintf(stderr, "error while building Zavo: %s\n", made.error().fmt().c_str());
    return 1;
  }
  GtkShell& shell = **made;
  const RealClock clock;
  std::optional<WindowConfig> entry;
  if (const WindowConfig* w = context.window("main")) entry = *w;
  App app{shell, entry, clock, args, nullptr, {}, {}, {}, {}, {}, {}, {}, {}};
  WorkParts work;  // goes before `app`, which its parts hold
  if (icon) app.icon_folder = icon->folder;
  app.credentials = platform::secret_service_store();

  // The page's commands; task commands run on the layer's pool, which the
  // final exit joins before anything they use goes.
  std::optional<commands::CommandLayer> command_layer;
  command_layer.emplace(commands, app, commands::program_command_facilities(app, work));
  connect_shell(app, shell);
  const CaughtSignals signals(app);
  catch_display_loss(app, work);
  keep_on_without_the_session_bus();

  // The setup hook runs once the loop has started; its error ends the program.
  int setup_failed = 0;
  shell.post([&] {
    if (auto ok = setup(app, work, folders); !ok) {
      std::fprintf(stderr, "zavo: start-up failed: %s\n", ok.error().fmt().c_str());
      log::error("zavo_lib", "start-up failed: {}", ok.error().fmt());
      setup_failed = 1;
      shell.quit(1);
    }
  });
  serve_second_starts(app, shell, *instance);

  const int code = shell.run();
  final_exit(app, work, shell, command_layer, *instance, code);
  const bool restart = shell.restart_requested();
  instance.reset();  // no hand-over is posted from here on
  made->reset();
  signals.release();
  if (restart && !setup_failed) {
    execv("/proc/self/exe", original_argv.data());
    std::perror("zavo: restart failed");
    return 1;
  }
  return code;
}

}  // namespace zavo::app
