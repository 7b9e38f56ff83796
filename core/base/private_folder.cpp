/*
 * Makes a folder in steps, each of which can fail: parents, the folder itself, a check of what is
 * there, then its mode. Only a failed chmod is returned as text inside a success, which the
 * logging variant turns into a warning.
 */
#include "core/base/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace zavo {

namespace {

std::string folder_text(const std::filesystem::path& folder, int code) {
  return fmt::format("{}: {}", folder.string(), IoError::from_errno(code).text());
}

}  // namespace

Result<std::optional<std::string>> make_private_folder_unlogged(const std::filesystem::path& folder) {
  const auto failed = [&](int code) {
    return fail(CoreError::io(IoError::make(IoError::from_errno(code).kind, folder_text(folder, code))));
  };
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  // EEXIST also comes back for a plain file at this path, so the stat below decides whether it is
  // a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is narrowed as well, not just
  // 0755.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return folder_text(folder, errno);
  return std::nullopt;
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  const std::optional<std::string> mode_failure = TRY(make_private_folder_unlogged(folder));
  if (mode_failure)
    log::warn("zavo_lib", "could not make the folder private (only this user may open it), so it is used as it is: {}",
              *mode_failure);
  return {};
}

}  // namespace zavo
