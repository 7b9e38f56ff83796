#include "core/platform/desktop_handoff.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/process.hpp"
#include "core/base/percent.hpp"

extern char** environ;

namespace zavo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// In the grandchild: default signals, /dev/null as standard streams, exec.
// Only async-signal-safe calls from here on.
[[noreturn]] void exec_program(const char* path, char* const* argv, int null_fd, int report_fd) {
  reset_signals_for_exec();
  // Descriptors that a library opened without close-on-exec do not pass on
  // to the program either (the report pipe stays open until the exec).
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target)
    if (::dup2(null_fd, target) < 0) err = errno;
  if (err == 0) {
    ::execve(path, argv, environ);
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork.
  const std::string path = TRY(resolve_program(program));
  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(CoreError::from_errno(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(null_fd);
    return fail(CoreError::from_errno(err));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return fail(CoreError::from_errno(err));
  }
  if (middle == 0) {
    // The middle process: a new session, the program's parent for a moment.
    ::close(report[0]);
    int err = 0;
    if (::setsid() < 0) err = errno;
    if (err == 0) {
      const pid_t program_pid = ::fork();
      if (program_pid == 0) exec_program(path.c_str(), argv.data(), null_fd, report[1]);
      if (program_pid < 0) err = errno;
    }
    if (err != 0) {
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
    }
    ::_exit(err == 0 ? 0 : 127);
  }
  ::close(report[1]);
  ::close(null_fd);
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  // End of file once the program has started (the pipe closes on exec) or
  // the error number of the step that failed.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) return fail(CoreError::from_errno(child_error ? child_error : EIO));
  return {};
}

std::string file_uri(const fs::path& path) { return "file://" + percent_encode(path.string(), kUnreservedMarksAndSlash); }

namespace {

// ShowItems on a connection of its own to the session bus (the address read
// now, so a changed DBUS_SESSION_BUS_ADDRESS counts). False when the bus, the
// name or the call is not there in time.
bool show_items(const fs::path& file, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const std::string uri = file_uri(file);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(limit.count()), nullptr, &error);
  g_clear_error(&error);
  const bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

Result<RevealRoute> reveal_in_file_manager(const fs::path& file, std::chrono::milliseconds limit) {
  if (show_items(file, limit)) return RevealRoute::FileManager;
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  TRY(launch_detached("xdg-open", {folder.string()}));
  return RevealRoute::XdgOpen;
}

}  // namespace zavo::platform
