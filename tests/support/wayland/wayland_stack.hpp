// The headless Wayland desktop of the wayland test tier, and what a test does
// with it. For tests only.
//
// The stack (tests/support/wayland/wayland_stack.sh) is a compositor headless
// with virtual monitors and XWayland, PipeWire, WirePlumber,
// xdg-permission-store, xdg-desktop-portal-gnome and xdg-desktop-portal on a
// private session bus. It comes in two forms (`WaylandForm`): mutter 43
// alone, or gnome-shell 43, whose portal dialog also lists single windows
// (through org.gnome.Shell.Introspect, see shell_introspect.hpp). scripts/test
// starts one stack of each form with one 1920 × 1080 monitor for the whole
// run, side by side, and names the files of their environments in
// ZAVO_TEST_WAYLAND_ENV (mutter) and ZAVO_TEST_WAYLAND_SHELL_ENV
// (gnome-shell); no other variable of the stacks reaches the tests, so the
// other tiers never see them. Each test of the tier is run once per form:
// ctest gives the run on gnome-shell ZAVO_TEST_WAYLAND_FORM=gnome-shell
// (and the name suffix "@gnome-shell"), and `shared` and `start_private`
// then give that form. A test whose suite name ends in "OnGnomeShell" runs on
// that form only, one ending in "OnMutter" on mutter only
// (cmake/ZavoTests.cmake).
//
//   auto stack = WaylandStack::shared();            // the run's stack of the test's form
//   if (!stack) GTEST_SKIP() << stack.error().fmt(); // absent: skip with the reason
//   auto two = WaylandStack::start_private({"1920x1080", "1280x1024"});  // a stack of one's own
//
// `WaylandStack` gives the stack's environment for a child (`client_env`) or
// for this process (`export_to_this_process`, before any thread or X
// connection), its monitors, and the PIDs of its programs.
//
// Grants: `seed_screen_cast_grant` writes what the portal dialog's "Remember
// this selection" stores (permission store table "screencast", a fresh UUID as
// id, app "" → ["yes"], GNOME's restore data naming the chosen monitors) and
// answers the UUID, which a client passes as `restore_token` with persist_mode
// 2 to start with no dialog; `seed_window_grant` writes the same for one
// window. `screen_cast_grants` lists the table's ids.
// `write_screen_share_file` writes the program's "screen-share.json" in a local
// data folder: {"restore_token": "…", "displays": ["x11:…", …]}, mode 0600.
//
// PipeWire: `pipewire_nodes` lists the graph's nodes (pw-dump), among them a
// screen-cast stream's (its id is the portal's node id, `screen_cast_node`);
// `destroy_pipewire_node` destroys one (pw-cli destroy), as when a desktop
// ends the stream. `WaylandStack::kill_program("portal")` ends
// xdg-desktop-portal (SIGKILL, waited for until its bus name goes); do that
// on a private stack, since the run's stack does not bring it back.
// `PortalBackends` renews GNOME's portal backend.
//
// Beside this header:
//   remote_desktop.hpp  `RemoteDesktop`: mutter's RemoteDesktop session with a
//                       linked screen cast of one monitor; the pointer
//                       (`move_pointer`, `click`), keys (`key`, `press_keys`,
//                       evdev codes; `wait_for_keys_to_reach` first, since a
//                       key sent before the keyboard's focus has reached the
//                       client is lost), and the portal's dialog:
//                       `wait_for_dialog`, `press_share`, `press_cancel`,
//                       `wait_for_no_dialog`, each following what the screen
//                       shows.
//   screen_probe.hpp    `ScreenProbe`: the newest picture of a stream (mutter's
//                       own, or the portal's through OpenPipeWireRemote's
//                       descriptor); `wait_for(condition)`, `wait_for_box(rgb)`,
//                       the stream's states (a destroyed node takes a consumer
//                       from "streaming" back to "paused"); with
//                       `ProbeOptions`, every buffer's crop and cursor
//                       metadata and every format (`frames`, `formats`).
//   screen_content.hpp  `WaylandClientWindow` (foot of one colour, full screen
//                       or a placed window), `ColourWindow` (the tests' own
//                       Wayland client: one colour, app id, title, resized,
//                       repainted, maximized and closed on command) and
//                       `X11Window` (an override-redirect window of one
//                       colour on XWayland).
//   shell_introspect.hpp `ShellIntrospect` (gnome-shell form): the windows the
//                       shell lists, and the portal's dialog mapped.
//   portal_client.hpp   `PortalClient`: a test's own client of the
//                       screen-cast portal (sources, cursor mode, restore
//                       token, Start, OpenPipeWireRemote, Session::Closed).
//   wayland_bus.hpp     `WaylandBus`: a connection to the stack's bus with
//                       blocking calls and collected signals, for a test's own
//                       portal client.
//
// A whole-program test: start the program (or zavo-headless) with
// `client_env()` added to its environment (and GDK_BACKEND as the program
// sets it), seed a grant and write screen-share.json into the program's
// local data folder ($XDG_DATA_HOME/io.zavo.app) for an unattended start, or
// leave both out and press the dialog with `RemoteDesktop::press_share`
// while the start waits. Put content on screen and wait for it with a probe
// before the capture starts; the screen cast sends pictures only when the
// screen changes. The displays are XWayland's RandR monitors, "x11:XWAYLAND0"
// and on ("monitors()[i].display_id").
//
// The gnome-shell form starts with the Overview left, animations and
// notification banners off, and draws GNOME's top bar over the top 32 pixels
// of the first monitor (a full-screen window covers it). It knows the app id
// "zavo-test-client" of `ColourWindow` (screen_content.hpp) by a desktop
// entry of its own, so the shell and the portal's window grants name that
// program's windows "zavo-test-client.desktop".
//
// What this desktop does, as measured here: the first Start of a session
// with no grant shows GNOME's dialog; with "Remember this selection" (on by
// default) Start answers a restore token, and a session that passes it back
// starts with no dialog; the store then holds one grant for it (a restored
// start replaces the token's entry, it does not add one). Cancel answers
// Start with response 1. Closing the session or the request of a Start
// whose dialog shows ends GNOME's portal backend (it aborts), and no
// dialog comes until the backend is back; killing the backend while its
// dialog shows answers that Start with response 2 at once. Destroying a stream's node does not close the
// portal session. The stream is BGRx in shared memory. Its size cannot be
// changed here: a virtual monitor has one mode, and a new scale
// (DisplayConfig.ApplyMonitorsConfig, in the physical layout mode that
// mutter will not leave) keeps the stream at the monitor's size. The portal
// takes a restore token's grant out of the store at SelectSources and
// writes it again (under the same token) once Start has succeeded; a Start
// that fails or never answers leaves the store without it. Of the window
// source: the dialog lists windows on gnome-shell only; with mutter alone a
// window grant's Start never answers and shows no dialog. What a window's
// stream carries is recorded in window_stream_wayland_test.cpp.
//
// Every call here is made from one thread at a time; D-Bus calls are blocking
// calls on a connection of the call's own, each bounded by `kCallLimit`.
// Failures are errors with the reason (the stack's logs are in
// `logs_folder()`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"

namespace zavo::test {

class TempDir;

// The two forms of the stack: its compositor.
enum class WaylandForm { Mutter, GnomeShell };
// "mutter", "gnome-shell": the compositor's program, as `pid_of` and
// `log_tail` name it.
std::string_view form_name(WaylandForm form);

class WaylandStack {
 public:
  // The variables scripts/test sets to the stacks' environment files.
  static constexpr const char* kEnvVariable = "ZAVO_TEST_WAYLAND_ENV";
  static constexpr const char* kShellEnvVariable = "ZAVO_TEST_WAYLAND_SHELL_ENV";
  // The form a test runs on ("mutter" when unset), which ctest sets.
  static constexpr const char* kFormVariable = "ZAVO_TEST_WAYLAND_FORM";
  // Bound of one D-Bus call and of each wait for a program of the stack.
  static constexpr std::chrono::milliseconds kCallLimit{30000};

  // One virtual monitor: its place on the desktop (mutter lays them out left
  // to right from (0, 0) in the order given), mutter's connector ("Meta-0",
  // …) and the program's display id for it (XWayland's RandR monitor,
  // "x11:XWAYLAND0", …).
  struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string connector;
    std::string display_id;
  };

  // The form this test runs on (ZAVO_TEST_WAYLAND_FORM); Invalid when the
  // variable names no form.
  static Result<WaylandForm> test_form();

  // The stack of the test's form that scripts/test started. Unsupported
  // (with the reason, for GTEST_SKIP) when its variable is unset; Invalid
  // when its file cannot be read, lacks a variable or is of the other form.
  static Result<std::unique_ptr<WaylandStack>> shared();
  // Starts a stack of this object's own, of the test's form (or of `form`),
  // one virtual monitor per "WxH", and waits until every program is up. It
  // is stopped (every program, by PID) when the object goes, and also when
  // the test process ends. Unsupported when the script's programs are
  // missing; Device (with the logs) when the stack fails to come up.
  static Result<std::unique_ptr<WaylandStack>> start_private(const std::vector<std::string>& monitors);
  static Result<std::unique_ptr<WaylandStack>> start_private(const std::vector<std::string>& monitors,
                                                             WaylandForm form);

  ~WaylandStack();
  WaylandStack(const WaylandStack&) = delete;
  WaylandStack& operator=(const WaylandStack&) = delete;

  // A variable of the stack's environment ("" when it has none).
  std::string get(std::string_view name) const;
  // What a client of the desktop needs: XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY and XAUTHORITY
  // (XWayland), XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  // Sets `client_env` in this process (setenv: call it before other threads
  // or an X connection start).
  void export_to_this_process() const;

  const std::vector<Monitor>& monitors() const { return monitors_; }
  WaylandForm form() const { return form_; }
  // The compositor's program: "mutter" or "gnome-shell".
  std::string compositor() const { return std::string(form_name(form_)); }
  std::filesystem::path logs_folder() const { return get("ZAVO_WAYLAND_LOGS"); }
  // The PID of one of the stack's programs: "bus", "pipewire", "wireplumber",
  // the compositor (`compositor()`), "permission-store", "portal-gnome",
  // "portal", and on gnome-shell "system-bus"; none if unknown.
  std::optional<pid_t> pid_of(std::string_view program) const;
  // The last `lines` lines of a program's log (names as for `pid_of`), for a
  // failure's message.
  std::string log_tail(std::string_view program, int lines = 30) const;
  // Whether `name` has an owner on the stack's bus.
  Result<bool> bus_name_owned(const std::string& name) const;
  // SIGKILL to one of the stack's programs (names as for `pid_of`), and a
  // wait until it has ended and the bus has let go of its name.
  Result<void> kill_program(std::string_view program) const;

 private:
  WaylandStack() = default;
  Result<void> load(const std::filesystem::path& env_file);

  std::map<std::string, std::string, std::less<>> env_;
  WaylandForm form_ = WaylandForm::Mutter;
  std::vector<Monitor> monitors_;
  std::unique_ptr<TempDir> dir_;         // a private stack's folder
  std::optional<ChildProcess> script_;  // a private stack's script
};

// Writes a screen-cast grant for `monitors` (indices into the stack's
// monitors) into the permission store; answers its id, a fresh UUID.
Result<std::string> seed_screen_cast_grant(const WaylandStack& stack, const std::vector<int>& monitors = {0});
// Writes a screen-cast grant of one window, as the dialog's "Remember this
// selection" stores a chosen window: its app as the shell names it
// ("foot.desktop", "zavo-test-client.desktop") and its title. On the
// gnome-shell form a session that passes the token starts with the window
// of that app id and title, with no dialog.
Result<std::string> seed_window_grant(const WaylandStack& stack, const std::string& app_id, const std::string& title);
// The ids in the permission store's "screencast" table (none when the table
// has never been written).
Result<std::vector<std::string>> screen_cast_grants(const WaylandStack& stack);
// The objects of `kind` ("session", "request") the portal holds now: their
// paths, ".../{kind}/{sender}/{token}".
Result<std::vector<std::string>> portal_objects(const WaylandStack& stack, const std::string& kind);
// GNOME's portal backend of a stack, renewed: Debian 12's ends when a
// session is closed while its dialog shows, and may be about to end when one
// was closed as its dialog came. Made while the stack's own backend runs,
// it takes that one's environment (as the stack's script gave it, for either
// form). `renew` kills the backend that runs (the stack's own at first, then
// the last one started here) unless it has ended, waits until its bus name
// is free, starts another with that environment and waits until it owns the
// name. The last one started goes with the object. One thread.
class PortalBackends {
 public:
  explicit PortalBackends(const WaylandStack& stack);
  Result<void> renew();

 private:
  const WaylandStack& stack_;
  std::vector<std::pair<std::string, std::string>> env_;  // empty: the stack's own was not found
  std::optional<ChildProcess> current_;
};
// A node of the stack's PipeWire graph.
struct PipeWireNode {
  std::uint32_t id = 0;
  std::string name;         // node.name
  std::string media_class;  // media.class ("Video/Source" for a screen cast)
};
Result<std::vector<PipeWireNode>> pipewire_nodes(const WaylandStack& stack);
// The node of a screen-cast stream of the portal: the compositor's video
// source ("Stream/Output/Video" named as `compositor()`) that a consumer
// reads; none when no screen is shared.
Result<std::optional<std::uint32_t>> screen_cast_node(const WaylandStack& stack);
Result<void> destroy_pipewire_node(const WaylandStack& stack, std::uint32_t id);

// Writes `local_data_folder`/screen-share.json (the folder made if missing).
Result<void> write_screen_share_file(const std::filesystem::path& local_data_folder, const std::string& restore_token,
                                     const std::vector<std::string>& displays);

}  // namespace zavo::test
