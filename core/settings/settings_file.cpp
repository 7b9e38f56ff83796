#include "core/settings/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"

namespace zavo {

FileRead read_whole_file(const std::filesystem::path& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      out.missing = true;
      return out;
    }
    out.reason = IoError::from_errno(err).text();
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      out.reason = IoError::from_errno(err).text();
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.bytes = std::move(bytes);
  return out;
}

namespace detail {

std::string recover_damaged(const std::filesystem::path& folder, std::string_view file_name, std::string_view reason,
                            const std::function<bool(std::string_view bytes)>& try_copy) {
  const std::filesystem::path file = folder / std::string(file_name);
  const std::string damaged_name = std::string(file_name) + ".damaged";
  std::string note;
  if (::rename(file.c_str(), (folder / damaged_name).c_str()) == 0)
    note = fmt::format(" The damaged file was kept as {}.", damaged_name);

  const FileRead copy = read_whole_file(folder / (std::string(file_name) + ".bak"));
  if (copy.bytes && try_copy(*copy.bytes)) {
    (void)write_atomic(file, *copy.bytes);
    return fmt::format("{} could not be read ({}); restored the last saved copy.{}", file_name, reason, note);
  }
  return fmt::format("{} could not be read ({}); using defaults.{}", file_name, reason, note);
}

}  // namespace detail

Loaded<Settings> load_settings(const std::filesystem::path& folder) {
  Loaded<Settings> loaded = load_json_with_recovery<Settings>(
      folder, "settings.json",
      [](std::string_view bytes) -> std::expected<Settings, std::string> {
        auto settings = settings_from_json(bytes);
        if (!settings) return std::unexpected(settings.error().text());
        return std::move(*settings);
      },
      [] { return Settings::defaults(); });
  loaded.record.normalize();
  return loaded;
}

Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings) {
  Settings copy = settings;
  copy.normalize();
  const std::string text = TRY(settings_to_pretty_json(copy));
  TRY(write_atomic(folder / "settings.json", text));
  (void)write_atomic(folder / "settings.json.bak", text);
  return {};
}

}  // namespace zavo
