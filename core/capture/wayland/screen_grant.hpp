// The screen-share grant: what the desktop's screen-cast portal last allowed
// this machine's Zavo to record, kept in "screen-share.json" in the local
// data folder (it belongs to this machine, and the configuration folder is
// one users sync): the portal's restore token and the ids of the displays it
// granted. With the token the portal starts again without its dialog.
//
// { "restore_token": "…", "displays": ["x11:…", …] }
//
// Written atomically, for the user alone (0600). The reader takes a missing,
// unreadable or malformed file as no grant. Any thread; callers keep two
// writes of one file apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::wayland {

inline constexpr std::string_view kGrantFileName = "screen-share.json";

struct ScreenGrant {
  std::string restore_token;
  std::vector<std::string> displays;
  bool operator==(const ScreenGrant&) const = default;
};

// The grant in `file`; none when there is no usable one (an empty token
// counts as none).
std::optional<ScreenGrant> read_grant(const std::filesystem::path& file);

// Replaces `file` with `grant`, or removes it when the portal's last answer
// carried no token (the old token is used up then). Io errors.
Result<void> store_grant(const std::filesystem::path& file, const std::optional<ScreenGrant>& grant);

// The token a start of the displays `chosen` hands the portal: the grant's,
// when every chosen display is among the granted ones; else none, so that
// the dialog can add a screen.
std::optional<std::string> token_for(const std::optional<ScreenGrant>& grant, const std::vector<std::string>& chosen);

}  // namespace zavo::wayland
