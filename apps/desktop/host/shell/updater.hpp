// The self-updater: asks the update endpoint whether a newer version is
// offered and verifies a downloaded package against the build's minisign
// public key (Ed25519 through libsodium). Installing is not done on Linux.
//
// The endpoint answers 204 (or 200 with a version that is not newer) for "no
// update", else 200 with JSON {version, notes, pub_date, url, signature}, where
// `signature` is the minisign signature file (its text, or that text as
// standard Base64). Calls block (network): run them off the main loop. One
// Updater may be used by one thread at a time. A failed download leaves no
// file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/shell/context.hpp"
#include "core/base/error.hpp"

namespace zavo::shell {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;  // as the endpoint gave it, or empty
  std::string body;  // the release notes, or empty
  std::string url;
  std::string signature;  // the minisign signature file's text

  // The page's view: {version, currentVersion, date, body}.
  nlohmann::json to_page_json() const;
};

class Updater {
 public:
  Updater(UpdaterConfig config, std::string current_version);

  // The offered update, or none. Fails with Invalid when the build names no
  // endpoint, Network when the host cannot be reached, Http for another status.
  Result<std::optional<UpdateInfo>> check();

  // Downloads the package into `folder` and verifies its signature; returns
  // the verified file. Refuses an unsigned or wrongly signed package (Invalid)
  // and removes the download.
  Result<std::filesystem::path> download_and_verify(const UpdateInfo& update, const std::filesystem::path& folder);

 private:
  UpdaterConfig config_;
  std::string current_version_;
};

// Verifies `file` against a minisign signature file's text and a minisign
// public-key file as standard Base64. Both the pre-hashed ("ED") and the
// legacy ("Ed") signature forms are accepted. Fails with Invalid naming what
// did not verify.
Result<void> verify_minisign(const std::filesystem::path& file, std::string_view signature_text,
                             std::string_view pubkey_base64);

// True when `candidate` is a newer dotted version than `current` ("0.3.10" >
// "0.3.9"; a pre-release suffix sorts before its release).
bool version_is_newer(std::string_view candidate, std::string_view current);

}  // namespace zavo::shell
