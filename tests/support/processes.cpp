/*
 * Finds processes by walking the numbered folders of /proc and reading their environ, stat and exe
 * entries. program_with narrows the result of processes_with by executable, and process_ended
 * builds on process_state. Processes come and go during a walk, so the searches skip entries they
 * cannot read.
 */
#include "tests/support/processes.hpp"

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zavo::test {

namespace fs = std::filesystem;

std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders have names of digits only; this also keeps stoi below from meeting other
    // text.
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
      // Entries are separated by NUL and compared whole, so "A=1" does not match "A=12".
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

std::optional<pid_t> program_with(const fs::path& program, const std::string& entry) {
  // The exe link holds a resolved path, so a symlink in the program's path has to be resolved
  // before the two can be equal.
  const fs::path binary = fs::weakly_canonical(program);
  for (const pid_t pid : processes_with(entry)) {
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == binary) return pid;
  }
  return std::nullopt;
}

std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string number = e.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(e.path() / "stat");
    } catch (...) {
      continue;  // gone meanwhile
    }
    // "pid (comm) state ppid …": the name in brackets may hold spaces.
    const auto close = stat.rfind(')');
    // The parent's number starts four characters after the bracket: in "7 (a b) S 3 1", close is 6
    // and strtol reads from 10.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) != parent) continue;
    std::error_code link;
    // The name in stat is cut to 15 characters, too short for "WebKitWebProcess" with its 16, so
    // the exe link is compared.
    if (fs::read_symlink(e.path() / "exe", link).filename() == name) out.push_back(static_cast<pid_t>(std::stoi(number)));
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
