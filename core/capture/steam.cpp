#include "core/capture/steam.hpp"

#include <cstdlib>
#include <system_error>

namespace zavo {

std::optional<std::filesystem::path> steam_path_in(const std::filesystem::path& home) {
  if (home.empty()) return std::nullopt;
  std::filesystem::path folder = home / ".steam" / "steam";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || ec) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> steam_path() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return steam_path_in(home);
}

}  // namespace zavo
