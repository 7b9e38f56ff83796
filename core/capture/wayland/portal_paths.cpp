/*
 * Builds portal object paths and random tokens; both path functions insert the token unchanged, so
 * it must already be a valid path element, as next_token's result is.
 */
#include "core/capture/wayland/portal_paths.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/base/ulid.hpp"

namespace zavo::wayland {

std::string sender_part(std::string_view unique_name) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_part(unique_name), token);
}

std::string session_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", sender_part(unique_name), token);
}

std::string next_token() {
  std::array<std::uint8_t, 16> random{};
  fill_system_random(random);
  std::string token = "zavo_";
  // Each byte gives two digits, zero padded (0x0a gives "0a"), so the length is fixed at 5 + 32.
  for (std::uint8_t byte : random) token += fmt::format("{:02x}", byte);
  return token;
}

}  // namespace zavo::wayland
