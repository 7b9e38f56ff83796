#include "tests/support/processes.hpp"

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zavo::test {

namespace fs = std::filesystem;

std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env;
    try {
      env = read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    std::string::size_type at = 0;
    while (at < env.size()) {
      const auto end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, entry) == 0) {
        out.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

std::optional<char> process_state(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool process_ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z';
}

}  // namespace zavo::test
