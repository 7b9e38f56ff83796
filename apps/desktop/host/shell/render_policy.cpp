#include "apps/desktop/host/shell/render_policy.hpp"

#include <unistd.h>

#include <string>

#include "core/base/ascii.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

bool gpu_rendering_available(const fs::path& dri, std::optional<std::string_view> always_software) {
  // Mesa reads the variable as a boolean: "1", "true", "yes" (any letter case) ask for software.
  if (always_software) {
    const std::string value = ascii_lower(*always_software);
    if (value == "1" || value == "true" || value == "yes") return false;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dri, ec)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace zavo::shell
