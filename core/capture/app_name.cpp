/*
 * Picks a program's display name, preferring its description and falling back to its file name.
 */
#include "core/capture/app_name.hpp"

#include "core/audio/app_sessions.hpp"

namespace zavo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  auto tail = name.substr(name.size() - 4);
  constexpr std::string_view exe = ".exe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != exe[i]) return false;
  }
  return true;
}

}  // namespace

std::string app_name_from_file(std::string_view exe) {
  // The size check keeps a bare ".exe" whole. Only one suffix goes: "a.exe.exe" gives "a.exe".
  if (exe.size() > 4 && ends_with_exe(exe)) return std::string(exe.substr(0, exe.size() - 4));
  return std::string(exe);
}

std::string app_name(std::uint32_t pid, std::string_view exe) {
  if (auto description = audio::app_description(pid)) {
    // One character that is not white space is enough; the description is then returned untrimmed.
    for (char c : *description)
      if (!is_space(c)) return *description;
  }
  return app_name_from_file(exe);
}

}  // namespace zavo
