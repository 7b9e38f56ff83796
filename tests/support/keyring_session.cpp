/*
 * Starts a private dbus-daemon, reads its address from its standard output and exports it to this
 * process, then optionally starts a keyring daemon on that bus and polls until the Secret Service
 * has an owner. The steps depend on each other in that order. Any failure drops the half-built
 * session, whose destructor ends what was already started.
 */
#include "tests/support/keyring_session.hpp"

#include "tests/support/private_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zavo::test {

namespace {

std::atomic<bool> g_started{false};

// Asks the bus itself, so the name's owner is not called. A failed call counts as no owner, and
// the polling loop simply tries again.
bool has_owner(GDBusConnection* c, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::unique_ptr<KeyringSession> KeyringSession::start(std::string* why, bool with_keyring) {
  auto failed = [&](std::string text) -> std::unique_ptr<KeyringSession> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  // Claimed in one atomic step, so two threads cannot both pass. The flag is not cleared again:
  // after a failed start a second try is refused too.
  if (g_started.exchange(true)) return failed("libsecret keeps its first session bus: one keyring session per process");
  auto s = std::unique_ptr<KeyringSession>(new KeyringSession());
  const auto dir = s->dir_.path();
  write_file(dir / "bus.conf", private_bus_config((dir / "bus").string()));
  auto bus = ChildProcess::spawn(
      {"dbus-daemon", {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile", "--print-address=1"}, {}, {}},
      {ChildStream::Null, ChildStream::Pipe, ChildStream::Null});
  if (!bus) return failed("dbus-daemon could not be started: " + bus.error().fmt());
  s->bus_.emplace(std::move(*bus));
  {
    ChildPipe out = s->bus_->take_stdout();
    std::string line;
    char buf[256];
    // The address may come in pieces, so reading goes on until a full line is there. An end of the
    // stream before that means the daemon has gone.
    while (line.find('\n') == std::string::npos) {
      auto n = out.read_some(buf);
      if (!n || *n == 0) return failed("dbus-daemon ended before it listened");
      line.append(buf, *n);
    }
    s->address_ = line.substr(0, line.find('\n'));
  }
  // Before the first libsecret call of this process.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->address_.c_str(), 1);
  if (!with_keyring) return s;

  const auto home = dir / "home";
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto keyring = ChildProcess::spawn(
      {"gnome-keyring-daemon",
       {"--foreground", "--unlock", "--components=secrets"},
       {},
       {{"DBUS_SESSION_BUS_ADDRESS", s->address_},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", runtime.string()}}},
      {ChildStream::Pipe, ChildStream::Null, ChildStream::Null});
  if (!keyring) return failed("gnome-keyring-daemon could not be started: " + keyring.error().fmt());
  s->keyring_.emplace(std::move(*keyring));
  {
    ChildPipe in = s->keyring_->take_stdin();
    if (!in.write_all("zavo-test-password")) return failed("the keyring's password could not be written");
  }  // closed: the daemon reads the password to its end

  // A connection of its own, used just for the polling and closed after it, not GLib's shared
  // session bus connection.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      s->address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return failed("could not connect to the private bus");
  bool up = false;
  // 400 rounds with 25 ms between them wait about 10 s, plus the time the calls take.
  for (int i = 0; i < 400 && !up; ++i) {
    up = has_owner(c, "org.freedesktop.secrets");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (!up) return failed("the Secret Service did not appear on the private bus");
  return s;
}

// The keyring daemon is a client of the bus, so it goes first.
KeyringSession::~KeyringSession() {
  keyring_.reset();
  bus_.reset();
}

}  // namespace zavo::test
