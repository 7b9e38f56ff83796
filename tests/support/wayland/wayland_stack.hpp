// The headless Wayland desktop of the wayland test tier, and what a test does
// with it. For tests only.
//
// The stack (tests/support/wayland/wayland_stack.sh) is mutter 43 headless with
// virtual monitors and XWayland, PipeWire, WirePlumber, xdg-permission-store,
// xdg-desktop-portal-gnome and xdg-desktop-portal on a private session bus.
// scripts/test starts one with one 1920 × 1080 monitor for the whole run and
// names the file of its environment in ZAVO_TEST_WAYLAND_ENV; no other
// variable of the stack reaches the tests, so the other tiers never see it.
//
//   auto stack = WaylandStack::shared();            // the run's stack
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
// 2 to start with no dialog. `screen_cast_grants` lists the table's ids.
// `write_screen_share_file` writes the program's "screen-share.json" in a local
// data folder: {"restore_token": "…", "displays": ["x11:…", …]}, mode 0600.
//
// PipeWire: `pipewire_nodes` lists the graph's nodes (pw-dump), among them a
// screen-cast stream's (its id is the portal's node id);
// `destroy_pipewire_node` destroys one (pw-cli destroy), as when a desktop
// ends the stream. `WaylandStack::kill_program("portal")` ends
// xdg-desktop-portal (SIGKILL, waited for until its bus name goes); do that
// on a private stack, since the run's stack does not bring it back.
//
// Beside this header: remote_desktop.hpp (the pointer and keys through
// mutter's RemoteDesktop, and the presses of the portal's dialog),
// screen_probe.hpp (the screen's newest picture, to wait for what is shown),
// wayland_bus.hpp (a connection to the stack's bus, for a portal client).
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

class WaylandStack {
 public:
  // The variable scripts/test sets to the stack's environment file.
  static constexpr const char* kEnvVariable = "ZAVO_TEST_WAYLAND_ENV";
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

  // The stack scripts/test started. Unsupported (with the reason, for
  // GTEST_SKIP) when ZAVO_TEST_WAYLAND_ENV is unset; Invalid when its file
  // cannot be read or lacks a variable.
  static Result<std::unique_ptr<WaylandStack>> shared();
  // Starts a stack of this object's own, one virtual monitor per "WxH", and
  // waits until every program is up. It is stopped (every program, by PID)
  // when the object goes, and also when the test process ends. Unsupported
  // when the script's programs are missing; Device (with the logs) when the
  // stack fails to come up.
  static Result<std::unique_ptr<WaylandStack>> start_private(const std::vector<std::string>& monitors);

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
  std::filesystem::path logs_folder() const { return get("ZAVO_WAYLAND_LOGS"); }
  // The PID of one of the stack's programs: "bus", "pipewire", "wireplumber",
  // "mutter", "permission-store", "portal-gnome", "portal"; none if unknown.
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
  std::vector<Monitor> monitors_;
  std::unique_ptr<TempDir> dir_;         // a private stack's folder
  std::optional<ChildProcess> script_;  // a private stack's script
};

// Writes a screen-cast grant for `monitors` (indices into the stack's
// monitors) into the permission store; answers its id, a fresh UUID.
Result<std::string> seed_screen_cast_grant(const WaylandStack& stack, const std::vector<int>& monitors = {0});
// The ids in the permission store's "screencast" table (none when the table
// has never been written).
Result<std::vector<std::string>> screen_cast_grants(const WaylandStack& stack);
// A node of the stack's PipeWire graph.
struct PipeWireNode {
  std::uint32_t id = 0;
  std::string name;         // node.name
  std::string media_class;  // media.class ("Video/Source" for a screen cast)
};
Result<std::vector<PipeWireNode>> pipewire_nodes(const WaylandStack& stack);
Result<void> destroy_pipewire_node(const WaylandStack& stack, std::uint32_t id);

// Writes `local_data_folder`/screen-share.json (the folder made if missing).
Result<void> write_screen_share_file(const std::filesystem::path& local_data_folder, const std::string& restore_token,
                                     const std::vector<std::string>& displays);

}  // namespace zavo::test
