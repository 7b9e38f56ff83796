/*
 * Keeps the screen-share grant as a small JSON file and decides when its token may be used again.
 * `read_grant` turns whatever it cannot use into no grant, `store_grant` writes or removes the
 * file, and `token_for` compares a choice of displays with the granted ones.
 */
#include "core/capture/wayland/screen_grant.hpp"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/regular_file.hpp"

namespace zavo::wayland {

std::optional<ScreenGrant> read_grant(const std::filesystem::path& file) {
  const RegularFileRead read = read_regular_file(file, 64 * 1024);
  if (!read.ok()) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // down.
  const nlohmann::json value = nlohmann::json::parse(read.bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto token = value.find("restore_token");
  // The type is tested before `get_ref`, which throws on a value that is not a string.
  if (token == value.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return std::nullopt;
  ScreenGrant grant{.restore_token = token->get<std::string>(), .displays = {}};
  if (const auto displays = value.find("displays"); displays != value.end() && displays->is_array()) {
    for (const nlohmann::json& id : *displays)
      if (id.is_string()) grant.displays.push_back(id.get<std::string>());
  }
  return grant;
}

Result<void> store_grant(const std::filesystem::path& file, const std::optional<ScreenGrant>& grant) {
  if (!grant) {
    // A file already missing is the state wanted, so ENOENT counts as success.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(CoreError::from_errno(errno));
    return {};
  }
  nlohmann::ordered_json value;
  value["restore_token"] = grant->restore_token;
  value["displays"] = grant->displays;
  return write_atomic(file, value.dump(2) + "\n", 0600);
}

// One display outside the grant withholds the token; the order of `chosen` does not matter, and an
// empty `chosen` gets the token.
std::optional<std::string> token_for(const std::optional<ScreenGrant>& grant, const std::vector<std::string>& chosen) {
  if (!grant) return std::nullopt;
  for (const std::string& id : chosen)
    if (std::find(grant->displays.begin(), grant->displays.end(), id) == grant->displays.end()) return std::nullopt;
  return grant->restore_token;
}

}  // namespace zavo::wayland
