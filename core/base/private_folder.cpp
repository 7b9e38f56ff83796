#include "core/base/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zavo {

Result<void> make_private_folder(const std::filesystem::path& folder) {
  const auto failed = [&](int code) {
    IoError error = IoError::from_errno(code);
    return fail(CoreError::io(IoError::make(error.kind, fmt::format("{}: {}", folder.string(), error.text()))));
  };
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return failed(errno);
  return {};
}

}  // namespace zavo
