/*
 * Starts a headless Wayland desktop or attaches to a running one, and lets tests inspect and
 * disturb it. A stack is described by a file of NAME=VALUE lines: `shared` reads the file of a
 * running stack, `start_private` runs the script and reads the file that it names, and both go
 * through `load`, which fills `env_`, `form_` and `monitors_`. Later lookups such as `client_env`
 * and `pid_of` answer from `env_`. The free functions reach the stack from outside, over its bus
 * or with PipeWire's tools, and PortalBackends replaces one of its running programs.
 */
#include "tests/support/wayland/wayland_stack.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/wayland_bus.hpp"

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

// The client's part of the stack's environment.
constexpr const char* kClientVariables[] = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                                            "DISPLAY",         "XAUTHORITY",               "XDG_SESSION_TYPE",
                                            "XDG_CURRENT_DESKTOP"};

// The bus name each program of the stack owns, which goes with it.
constexpr std::pair<std::string_view, const char*> kBusNames[] = {
    {"mutter", "org.gnome.Mutter.ScreenCast"},
    {"gnome-shell", "org.gnome.Mutter.ScreenCast"},
    {"permission-store", "org.freedesktop.impl.portal.PermissionStore"},
    {"portal-gnome", "org.freedesktop.impl.portal.desktop.gnome"},
    {"portal", "org.freedesktop.portal.Desktop"},
};

std::filesystem::path stack_script() { return std::filesystem::path(ZAVO_SOURCE_ROOT) / "tests/support/wayland/wayland_stack.sh"; }

// "1920x1080" -> (1920, 1080).
std::optional<std::pair<int, int>> parse_size(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  int w = 0, h = 0;
  auto [p1, e1] = std::from_chars(text.data(), text.data() + x, w);
  auto [p2, e2] = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
  // Both numbers must fill their side of the 'x' completely: "1920x" fails for want of a second
  // number, and "1920x1080@60" fails because parsing stops at the '@'.
  if (e1 != std::errc() || e2 != std::errc() || p1 != text.data() + x || p2 != text.data() + text.size()) {
    return std::nullopt;
  }
  return std::pair{w, h};
}

// Compares against `form_name`, so the spelling of a form is kept in one place for both
// directions.
std::optional<WaylandForm> parse_form(std::string_view name) {
  for (WaylandForm form : {WaylandForm::Mutter, WaylandForm::GnomeShell})
    if (name == form_name(form)) return form;
  return std::nullopt;
}

}  // namespace

// The name is more than a label: `start_private` also looks it up as the compositor's program.
std::string_view form_name(WaylandForm form) { return form == WaylandForm::GnomeShell ? "gnome-shell" : "mutter"; }

// Unset and empty both choose mutter. An unknown name is an error, so a misspelt form does not
// quietly run the tests on the default one.
Result<WaylandForm> WaylandStack::test_form() {
  const char* name = std::getenv(kFormVariable);
  if (name == nullptr || *name == '\0') return WaylandForm::Mutter;
  auto form = parse_form(name);
  if (!form) return fail(CoreError::invalid(fmt::format("{}={} names no form of the Wayland stack", kFormVariable, name)));
  return *form;
}

// Attaches without owning: `script_` stays empty, so the destructor leaves the shared stack
// running for the other tests. An unset variable is Unsupported, while a file that cannot be
// loaded or is of the other form is an error of another kind.
Result<std::unique_ptr<WaylandStack>> WaylandStack::shared() {
  const WaylandForm form = TRY(test_form());
  const char* variable = form == WaylandForm::GnomeShell ? kShellEnvVariable : kEnvVariable;
  const char* file = std::getenv(variable);
  if (file == nullptr || *file == '\0') {
    return fail(CoreError::unsupported(fmt::format(
        "needs the headless Wayland stack of {} ({} is unset; scripts/test starts it)", form_name(form), variable)));
  }
  auto stack = std::unique_ptr<WaylandStack>(new WaylandStack());
  TRY(stack->load(file));
  if (stack->form() != form) {
    return fail(CoreError::invalid(fmt::format("{} names a stack of {}, not of {}", variable,
                                               form_name(stack->form()), form_name(form))));
  }
  return stack;
}

Result<std::unique_ptr<WaylandStack>> WaylandStack::start_private(const std::vector<std::string>& monitors) {
  return start_private(monitors, TRY(test_form()));
}

Result<std::unique_ptr<WaylandStack>> WaylandStack::start_private(const std::vector<std::string>& monitors,
                                                                  WaylandForm form) {
  const std::string compositor(form_name(form));
  // Looks for the programs before anything is started, so a machine without them gets Unsupported
  // instead of a stack that fails halfway.
  for (const char* program :
       {compositor.c_str(), "pipewire", "wireplumber", "dbus-daemon", "setpriv", "xdpyinfo", "pw-cli", "gdbus"}) {
    if (!resolve_program(program)) {
      return fail(CoreError::unsupported(fmt::format("{} is missing (scripts/setup installs the Wayland stack)", program)));
    }
  }
  auto stack = std::unique_ptr<WaylandStack>(new WaylandStack());
  stack->dir_ = std::make_unique<TempDir>();
  ChildCommand command{.program = stack_script().string(), .args = {}};
  // The script's arguments are the optional flag, then the folder for the stack, then one argument
  // a monitor, so the flag has to be added first.
  if (form == WaylandForm::GnomeShell) command.args.emplace_back("--gnome-shell");
  command.args.push_back((stack->dir_->path() / "stack").string());
  command.args.insert(command.args.end(), monitors.begin(), monitors.end());
  ChildProcess script = TRY(ChildProcess::spawn(command, ChildStdio{.out = ChildStream::Pipe, .err = ChildStream::Pipe}));
  ChildPipe out = script.take_stdout();
  ChildPipe err = script.take_stderr();

  // The script prints "ready FILE" once all is up; on a failure it prints the
  // logs on its error output and ends.
  std::string said, errors;
  // A single deadline bounds the whole start. Each round computes what is left of it, so output
  // that trickles in does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + 4 * kCallLimit;
  while (said.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      script.kill();
      (void)script.wait();
      return fail(CoreError::device("the Wayland stack did not come up in time:\n" + errors));
    }
    // Both pipes are read as they fill: if the error output were left alone, a script with much to
    // log could block on a full pipe and never print its ready line.
    pollfd fds[2] = {{.fd = out.fd(), .events = POLLIN, .revents = 0}, {.fd = err.fd(), .events = POLLIN, .revents = 0}};
    // Once the error pipe is closed, a count of 1 leaves it out of the poll. A failed poll, for
    // instance one interrupted by a signal, just goes round again with the time that is left.
    if (::poll(fds, err.is_open() ? 2 : 1, static_cast<int>(left.count())) < 0) continue;
    char buffer[4096];
    if (err.is_open() && (fds[1].revents & (POLLIN | POLLHUP))) {
      auto n = err.read_some(buffer);
      // The end of the error output is no failure by itself; the end of the standard output before
      // a full line is.
      if (!n || *n == 0) {
        err.close();
      } else {
        errors.append(buffer, *n);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      auto n = out.read_some(buffer);
      if (!n || *n == 0) {
        // Ended: read what it still said on its error output.
        while (err.is_open()) {
          auto m = err.read_some(buffer);
          if (!m || *m == 0) break;
          errors.append(buffer, *m);
        }
        (void)script.wait();
        return fail(CoreError::device("the Wayland stack failed to start:\n" + errors));
      }
      said.append(buffer, *n);
    }
  }
  // Keeps the first line without its newline. "ready /a/env" passes the check below, and
  // `substr(6)` skips the six characters of "ready " to leave "/a/env".
  said.erase(said.find('\n'));
  if (!said.starts_with("ready ")) {
    return fail(CoreError::device("the Wayland stack's script said: " + said));
  }
  // The stack takes the script before `load` runs, so if the file turns out unusable, the stack's
  // destructor stops the programs already started.
  stack->script_.emplace(std::move(script));
  TRY(stack->load(said.substr(6)));
  return stack;
}

WaylandStack::~WaylandStack() {
  // Empty for a stack from `shared`, which is not this object's to stop.
  if (!script_) return;
  // The script stops its programs in order on SIGTERM; its process group is
  // killed if it does not end in time.
  ::kill(script_->pid(), SIGTERM);
  auto ended = script_->wait_for(20s);
  if (!ended || !*ended) script_->kill();
  script_.reset();
}

// Fills the object step by step and may leave it half filled on an error; both callers then drop
// the stack.
Result<void> WaylandStack::load(const std::filesystem::path& env_file) {
  std::ifstream in(env_file);
  if (!in) return fail(CoreError::invalid(fmt::format("cannot read the Wayland stack's environment {}", env_file.string())));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', since a value may hold more of them, as a bus address like
    // "unix:path=/run/bus" does. Lines without a name or without '=' are skipped, and a repeated
    // name keeps its last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* name : kClientVariables) {
    // `get` answers an absent name with an empty string, so a variable that is missing and one
    // that is empty are refused alike.
    if (get(name).empty()) {
      return fail(CoreError::invalid(fmt::format("the Wayland stack's environment {} has no {}", env_file.string(), name)));
    }
  }
  auto form = parse_form(get("ZAVO_WAYLAND_FORM"));
  if (!form) {
    return fail(CoreError::invalid(fmt::format("the Wayland stack's environment {} names no form ({})", env_file.string(),
                                               get("ZAVO_WAYLAND_FORM"))));
  }
  form_ = *form;
  // "1920x1080,1280x1024": left to right from (0, 0), as mutter lays out
  // its virtual monitors (and XWayland's RandR shows them).
  std::string sizes = get("ZAVO_WAYLAND_MONITORS");
  int x = 0;
  std::size_t start = 0;
  // For "1920x1080,1280x1024" the first piece is characters 0 to 8 and gives Meta-0 at x = 0;
  // `start` becomes 10, and the second piece gives Meta-1 at x = 1920. `start` is then 20, past
  // the size of 19, and the loop ends. Because of the `<=`, a trailing comma yields one more,
  // empty piece, which is refused as unreadable. An empty list skips the loop and is caught after
  // it.
  while (start <= sizes.size() && !sizes.empty()) {
    auto end = sizes.find(',', start);
    if (end == std::string::npos) end = sizes.size();
    auto size = parse_size(std::string_view(sizes).substr(start, end - start));
    if (!size) return fail(CoreError::invalid("the Wayland stack's monitors are unreadable: " + sizes));
    const int index = static_cast<int>(monitors_.size());
    monitors_.push_back(Monitor{.x = x,
                                .y = 0,
                                .width = size->first,
                                .height = size->second,
                                .connector = fmt::format("Meta-{}", index),
                                .display_id = fmt::format("x11:XWAYLAND{}", index)});
    x += size->first;
    start = end + 1;
  }
  if (monitors_.empty()) return fail(CoreError::invalid("the Wayland stack names no monitor"));
  return {};
}

std::string WaylandStack::get(std::string_view name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> WaylandStack::client_env() const {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kClientVariables) env.emplace_back(name, get(name));
  return env;
}

// Overwrites values that are already set. As setenv may race with getenv in other threads, call
// this before threads that read the environment are started.
void WaylandStack::export_to_this_process() const {
  for (const auto& [name, value] : client_env()) ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<pid_t> WaylandStack::pid_of(std::string_view program) const {
  std::string key = "ZAVO_WAYLAND_";
  // Builds the variable's name from the program's: "portal-gnome" becomes
  // ZAVO_WAYLAND_PORTAL_GNOME_PID.
  for (char c : program) key += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  key += "_PID";
  const std::string value = get(key);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // The whole value must be a number, so an absent variable gives nothing. Zero and negative
  // numbers are refused because kill() takes them for process groups, not for one process.
  if (ec != std::errc() || p != value.data() + value.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string WaylandStack::log_tail(std::string_view program, int lines) const {
  const std::string text = read_file(logs_folder() / (std::string(program) + ".log"));
  std::size_t at = text.size();
  for (int n = 0; n <= lines && at > 0; ++n) {
    const auto nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) {
      at = 0;
      break;
    }
    if (n < lines) at = nl;
  }
  return fmt::format("----- {}.log\n{}", program, text.substr(at == 0 ? 0 : at + 1));
}

Result<bool> WaylandStack::bus_name_owned(const std::string& name) const {
  // Connects anew for each question, so the answer does not depend on a connection kept from
  // before some program was killed.
  WaylandBus bus = TRY(WaylandBus::connect(*this));
  Variant reply = TRY(bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                g_variant_new("(s)", name.c_str()), "(b)"));
  // The "b" format writes a gboolean, which is an int, so a C++ bool must not be passed in its
  // place.
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

// Returns only when the program has ended and its bus name, if it is in `kBusNames`, has no owner.
// A caller can then start a replacement without meeting the old owner. Both waits share one
// deadline.
Result<void> WaylandStack::kill_program(std::string_view program) const {
  auto pid = pid_of(program);
  if (!pid) return fail(CoreError::invalid(fmt::format("the Wayland stack names no {}", program)));
  if (::kill(*pid, SIGKILL) != 0) return fail(CoreError::from_errno(errno));
  // Not our child (the script's): watch /proc until it is gone or a zombie,
  // then the bus until it has let go of the program's name.
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
  auto ended = [&] {
    std::ifstream stat(fmt::format("/proc/{}/stat", *pid));
    std::string text;
    // An unreadable stat file means that the process is gone.
    if (!stat || !std::getline(stat, text)) return true;
    // The program's name stands in parentheses and may itself hold spaces or ')', so the state is
    // found from the last ')'. In "12 (a) b) Z 1" that is the one after "b", and the state letter
    // Z is two characters on.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
  };
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(CoreError::device(fmt::format("{} (PID {}) did not end", program, *pid)));
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto name = std::find_if(std::begin(kBusNames), std::end(kBusNames),
                                 [&](const auto& entry) { return program == entry.first; });
  if (name == std::end(kBusNames)) return {};
  while (TRY(bus_name_owned(name->second))) {
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(CoreError::device(fmt::format("{} ended, but its name {} stayed on the bus", program, name->second)));
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Copies the environment of the running backend, so build this object while the stack's own
// backend is still alive: /proc shows nothing of it afterwards. If the stack names no such
// program, `env_` stays empty and `renew` fails.
PortalBackends::PortalBackends(const WaylandStack& stack) : stack_(stack) {
  const std::optional<pid_t> own = stack_.pid_of("portal-gnome");
  if (!own) return;
  const std::string environ = read_file(fmt::format("/proc/{}/environ", *own));
  for (std::size_t at = 0; at < environ.size();) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    // Entries end in a NUL. For "A=1", NUL, "B=2", NUL, the entries start at 0 and 4, and `at`
    // then reaches the size of 8, so the last NUL makes no empty entry.
    const std::string entry = environ.substr(at, end - at);
    if (const auto eq = entry.find('='); eq != std::string::npos)
      env_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
}

// Ends the present backend, waits until its name is free, starts a new one and waits until that
// one owns the name. The first call replaces the script's backend, later calls the one this object
// started.
Result<void> PortalBackends::renew() {
  const char* const name = "org.freedesktop.impl.portal.desktop.gnome";
  if (env_.empty()) return fail(CoreError::invalid("the environment of the stack's portal backend was not read"));
  // A backend started here is a child of this process and has to be waited for. The script's own
  // is not, so it goes through `kill_program`, unless it has already ended.
  if (current_) {
    current_->kill();
    TRY(current_->wait());
    current_.reset();
  } else if (const std::optional<pid_t> own = stack_.pid_of("portal-gnome"); own && !process_ended(*own)) {
    TRY(stack_.kill_program("portal-gnome"));
  }
  const auto deadline = std::chrono::steady_clock::now() + WaylandStack::kCallLimit;
  // The name must be free before the spawn; otherwise the wait below could see the old owner and
  // report the new backend ready too early. The deadline covers both waits.
  while (TRY(stack_.bus_name_owned(name))) {
    if (std::chrono::steady_clock::now() > deadline)
      return fail(CoreError::device(fmt::format("the ended portal backend kept {}", name)));
    std::this_thread::sleep_for(20ms);
  }
  // Over this process's own environment: what the script cleared is empty.
  ChildCommand command{.program = "/usr/libexec/xdg-desktop-portal-gnome", .args = {}, .env = env_};
  // Adds an empty value only where the backend's environment had none, so a value that it did have
  // is kept.
  for (const char* cleared : {"DISPLAY", "XAUTHORITY"})
    if (std::none_of(env_.begin(), env_.end(), [&](const auto& e) { return e.first == cleared; }))
      command.env.emplace_back(cleared, "");
  current_ = TRY(ChildProcess::spawn(command));
  while (!TRY(stack_.bus_name_owned(name))) {
    // A backend that ends before it takes the name is reported at once instead of after the full
    // time limit.
    if (TRY(current_->try_wait())) return fail(CoreError::device("GNOME's portal backend ended as it started"));
    if (std::chrono::steady_clock::now() > deadline)
      return fail(CoreError::device(fmt::format("GNOME's portal backend did not take {}", name)));
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

Result<std::vector<PipeWireNode>> pipewire_nodes(const WaylandStack& stack) {
  ChildCommand command{.program = "pw-dump", .args = {}, .env = stack.client_env()};
  auto output = TRY(command_output(command, WaylandStack::kCallLimit));
  // With exceptions turned off, unreadable output parses to a discarded value. That is no array,
  // so it meets the same error as valid JSON of another shape.
  auto json = nlohmann::json::parse(output.stdout_bytes, nullptr, false);
  if (!json.is_array()) return fail(CoreError::invalid("pw-dump printed no list"));
  std::vector<PipeWireNode> nodes;
  for (const auto& object : json) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    PipeWireNode node{.id = object.value("id", 0u)};
    // A node without properties is still listed, with an empty name and media class.
    if (auto props = object.find("info"); props != object.end() && props->contains("props")) {
      const auto& p = (*props)["props"];
      node.name = p.value("node.name", "");
      node.media_class = p.value("media.class", "");
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Gives the first video output node that carries the compositor's name. An empty optional means
// that no such node exists now, which is a success and not an error.
Result<std::optional<std::uint32_t>> screen_cast_node(const WaylandStack& stack) {
  for (const PipeWireNode& n : TRY(pipewire_nodes(stack)))
    if (n.media_class == "Stream/Output/Video" && n.name == stack.compositor()) return std::optional(n.id);
  return std::optional<std::uint32_t>();
}

Result<void> destroy_pipewire_node(const WaylandStack& stack, std::uint32_t id) {
  ChildCommand command{.program = "pw-cli", .args = {"destroy", std::to_string(id)}, .env = stack.client_env()};
  TRY(command_output(command, WaylandStack::kCallLimit));
  return {};
}

namespace {

constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";

// The kernel makes a new UUID for each read. A failed read gives an empty string, which
// `seed_grant` catches by its length.
std::string fresh_uuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string uuid;
  std::getline(in, uuid);
  return uuid;
}

// Writes GNOME's restore data under a fresh UUID: ('GNOME', version 1,
// <(created, last used, streams)>) with `streams` of type a(uuv), one
// (stream id, source type, <what it matches>) a stream.
Result<std::string> seed_grant(const WaylandStack& stack, GVariantBuilder* streams) {
  // Consumes `streams` on every path: the early returns clear it, and building the data ends it. A
  // caller must not touch its builder afterwards.
  const std::string token = fresh_uuid();
  // A UUID in text form is 32 hex digits and 4 hyphens; getline has already taken off the newline.
  if (token.size() != 36) {
    g_variant_builder_clear(streams);
    return fail(CoreError::invalid("no UUID from /proc/sys/kernel/random/uuid"));
  }
  auto bus = WaylandBus::connect(stack);
  if (!bus) {
    g_variant_builder_clear(streams);
    return fail(bus.error());
  }
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  GVariant* data = g_variant_new("(suv)", "GNOME", 1u,
                                 g_variant_new("(xxa(uuv))", static_cast<gint64>(now_us), static_cast<gint64>(now_us),
                                               streams));
  GVariantBuilder apps;
  g_variant_builder_init(&apps, G_VARIANT_TYPE("a{sas}"));
  // The "^as" format reads up to a null pointer, so the array needs the one at its end.
  const char* yes[] = {"yes", nullptr};
  g_variant_builder_add(&apps, "{s^as}", "", yes);
  // TRUE lets the store create the table if it is not there yet. The token is the entry's id in
  // "screencast", so `screen_cast_grants` lists it from then on.
  TRY(bus->call(kStoreName, kStorePath, kStoreName, "Set",
                g_variant_new("(sbsa{sas}v)", "screencast", TRUE, token.c_str(), &apps, data), "()"));
  return token;
}

}  // namespace

Result<std::string> seed_screen_cast_grant(const WaylandStack& stack, const std::vector<int>& monitors) {
  // Checked before the builder is set up, so this early return has nothing to clear.
  for (int m : monitors) {
    if (m < 0 || m >= static_cast<int>(stack.monitors().size())) {
      return fail(CoreError::invalid(fmt::format("the stack has no monitor {}", m)));
    }
  }
  // Source type 1 = monitor; mutter's virtual monitors match as
  // vendor:product:serial.
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(uuv)"));
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // The stream id is the place in the list, while the serial comes from the monitor's number in
    // two hex digits: {10, 0} gives stream 0 with 0x0a and stream 1 with 0x00.
    const std::string match = fmt::format("MetaVendor:MetaVirtualMonitor:0x{:02x}", monitors[i]);
    g_variant_builder_add(&streams, "(uuv)", static_cast<guint32>(i), 1u, g_variant_new_string(match.c_str()));
  }
  return seed_grant(stack, &streams);
}

Result<std::string> seed_window_grant(const WaylandStack& stack, const std::string& app_id, const std::string& title) {
  // Source type 2 = window, matched by the shell's app id and the title.
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(uuv)"));
  g_variant_builder_add(&streams, "(uuv)", 0u, 2u, g_variant_new("(ss)", app_id.c_str(), title.c_str()));
  // `seed_grant` ends or clears the builder, so there is nothing left to release here.
  return seed_grant(stack, &streams);
}

Result<std::vector<std::string>> screen_cast_grants(const WaylandStack& stack) {
  WaylandBus bus = TRY(WaylandBus::connect(stack));
  // Not wrapped in TRY, because one kind of error, the missing table, has to become an empty list.
  auto reply = bus.call(kStoreName, kStorePath, kStoreName, "List", g_variant_new("(s)", "screencast"), "(as)");
  if (!reply) {
    // A table that was never written is "not found" to the store.
    if (reply.error().fmt().find("NotFound") != std::string::npos) return std::vector<std::string>{};
    return fail(reply.error());
  }
  std::vector<std::string> ids;
  GVariantIter* iter = nullptr;
  const gchar* id = nullptr;
  // "(as)" allocates the iterator, which is freed below. "&s" lends strings that belong to the
  // reply, so they are copied into `ids` while the reply lives.
  g_variant_get(reply->get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &id)) ids.emplace_back(id);
  g_variant_iter_free(iter);
  return ids;
}

// Walks two levels below the folder of `kind`: first the senders, then each sender's tokens. A bus
// that cannot be reached is an error, but an Introspect call that fails counts as no children, so
// an empty list does not prove that the portal is running.
Result<std::vector<std::string>> portal_objects(const WaylandStack& stack, const std::string& kind) {
  WaylandBus bus = TRY(WaylandBus::connect(stack));
  // The children of an object path, as the portal introspects it (none for
  // a path that holds nothing).
  auto children = [&](const std::string& path) {
    std::vector<std::string> names;
    auto xml = bus.call("org.freedesktop.portal.Desktop", path.c_str(), "org.freedesktop.DBus.Introspectable",
                        "Introspect", nullptr, "(s)");
    if (!xml) return names;
    const gchar* text = nullptr;
    // `text` points into the reply, so `xml` has to live until the parse is done.
    g_variant_get(xml->get(), "(&s)", &text);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
    if (info == nullptr) return names;
    // The XML names children relative to their parent, so the full paths are joined below.
    for (GDBusNodeInfo** n = info->nodes; n != nullptr && *n != nullptr; ++n) names.emplace_back((*n)->path);
    g_dbus_node_info_unref(info);
    return names;
  };
  const std::string top = "/org/freedesktop/portal/desktop/" + kind;
  std::vector<std::string> paths;
  for (const std::string& sender : children(top))
    for (const std::string& token : children(top + "/" + sender)) paths.push_back(top + "/" + sender + "/" + token);
  return paths;
}

Result<void> write_screen_share_file(const std::filesystem::path& local_data_folder, const std::string& restore_token,
                                     const std::vector<std::string>& displays) {
  // The ordered kind keeps the keys in the order they are set here.
  nlohmann::ordered_json json;
  json["restore_token"] = restore_token;
  json["displays"] = displays;
  const auto path = local_data_folder / "screen-share.json";
  TRY(write_atomic(path, json.dump(2) + "\n"));
  std::error_code ec;
  // Replaces the whole mode with read and write for the owner alone. It comes after the write
  // because the file has to exist by then.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(CoreError::io(IoError::from_errno(ec.value())));
  return {};
}

}  // namespace zavo::test
