// The clip server's account requests: sign-in of this device and
// registration (signed, no Bearer key), the public games list, the account
// status, the devices, the theme, the Discord settings, the Zavo ID and the
// clip views; with the value rules they share and the records the page
// receives (`to_json` writes their keys in the page's order).
//
// Values of an answer are taken by JSON pointer; a member of the wrong JSON
// type counts as absent and nothing is converted: a count is a whole-number
// token from 0 to 2^64 − 1 (not 2.0, -3 or "7").
//
// Every request goes through the bounded client of http.hpp (its time limits
// and answer cap); the status check's health request has a client of its own
// whose whole-request limit is `kHealthLimit`. The account operations take a
// ready client (`client_for_target`): their own argument check runs after it.
// A 404 has each operation's own rule, checked before `check_response`.
//
// Threads: every operation blocks the calling thread (a blocking-pool
// worker) for its requests and keeps no state; overlapping calls are
// independent. `account_status` logs its request failures as warnings under
// "zavo_lib::commands"; nothing else here logs, and nothing is stored.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json_read.hpp"
#include "core/base/time.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/http.hpp"
#include "core/upload/server_target.hpp"

namespace zavo::upload {

// The one image host the page's content-security policy admits.
inline constexpr std::string_view kDiscordAvatarPrefix = "https://cdn.discordapp.com/";
inline constexpr std::chrono::milliseconds kHealthLimit{8000};

// 1 to 16 bytes, each "a" to "z".
bool is_theme_name(std::string_view text);
// Exactly "any", "member_servers" or "private" (byte for byte): our constant.
std::optional<std::string_view> parse_discord_visibility(std::string_view text);
// At least the 27 bytes of `kDiscordAvatarPrefix`, beginning with them.
bool is_discord_avatar_url(std::string_view text);

// The value at `pointer` ("/data/clip_count") when every step is an object member.
const nlohmann::json* json_at(const nlohmann::json& doc, std::string_view pointer);
// A non-negative whole-number token.
std::optional<std::uint64_t> json_count(const nlohmann::json* value);

struct DiscordAccount {
  std::string id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;  // only on the Discord image host
  nlohmann::ordered_json to_json() const;
};

struct ServerStatus {
  bool online = false;
  bool has_key = false;
  bool key_rejected = false;
  std::optional<std::string> username;
  std::optional<std::uint64_t> clip_count;
  std::optional<std::uint64_t> storage_bytes;
  std::optional<std::string> zavo_id;
  std::optional<DiscordAccount> discord;
  std::optional<std::string> discord_visibility;
  std::optional<std::string> theme;
  std::optional<std::string> device_problem;
  nlohmann::ordered_json to_json() const;
};

// The details of a "/v1/me" answer; Invalid "The server's answer did not
// name the account." (and `status` unchanged) without a string "/data/username".
Result<void> fill_account_details(ServerStatus& status, const nlohmann::json& answer);

struct DeviceInfo {
  std::string id;
  std::string public_key;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> last_ip;
  bool current = false;
  nlohmann::ordered_json to_json() const;
};

struct DeviceList {
  std::string this_device;  // the public key in base64url, as "x-zavo-device" carries it
  std::optional<std::vector<DeviceInfo>> devices;  // none: the server has no device list
  nlohmann::ordered_json to_json() const;
};

// The elements of "data" that are objects with a string "id" and "public_key".
std::vector<DeviceInfo> devices_from_answer(const nlohmann::json& answer);
// {id: views} from "data"; a later element replaces an earlier one of its id.
nlohmann::ordered_json clip_views_from_answer(const nlohmann::json& answer);

struct Game {
  std::string slug;
  std::string title;
};
struct Games {
  std::vector<Game> data;
};
// "struct Games" / "struct Game", each member required and given once.
json::Read<Games> read_games(std::string_view body);
nlohmann::ordered_json games_to_json(const Games& games);

// The key from the data folder or the keyring, for the commands that sign.
using DeviceKeyOrNone = std::function<std::shared_ptr<const DeviceKey>()>;

// POST "/v1/auth/device" with {"zavo_id"} (trimmed), signed, no Bearer key;
// the device key is had first. 404: Invalid "This Zavo server cannot add
// devices with a Zavo ID yet.". The reply is the top-level string "api_key"
// as received; else Invalid "The server's response did not contain a Zavo key.".
Result<std::string> device_sign_in(std::string_view base_url, std::string_view zavo_id,
                                   const DeviceKeySource& device_key, const Clock& clock = real_clock(),
                                   HttpLimits limits = {});
// POST "/v1/auth/register" with {"email", "username"} (trimmed); a 404 is
// judged by `check_response` like any other status.
Result<std::string> register_account(std::string_view base_url, std::string_view username, std::string_view email,
                                     const DeviceKeySource& device_key, const Clock& clock = real_clock(),
                                     HttpLimits limits = {});
// GET "/v1/games": no key, no signature.
Result<Games> fetch_games(std::string_view base_url, HttpLimits limits = {});

struct StatusOptions {
  HttpLimits health = [] {
    HttpLimits l;
    l.total = kHealthLimit;
    l.connect = std::min(l.connect, kHealthLimit);
    return l;
  }();
  HttpLimits account;  // the account client's own limits
  const Clock* clock = &real_clock();
};

// Health first (online: 2xx or 503); with a key and online, GET "/v1/me" by
// a client of the id "status" signed by `device_key` when it gives one. What
// goes wrong with "/v1/me" is a field or a warning; the call fails only for
// a bad base address or an account client that cannot be built.
Result<ServerStatus> account_status(const ServerTarget& target, const std::optional<std::string>& key,
                                    const DeviceKeyOrNone& device_key, const StatusOptions& options = {});

// The device key (its failure ends the call), then GET "/v1/me/devices";
// 404: `devices` none.
Result<DeviceList> list_devices(const ClipServerClient& client, const DeviceKeySource& device_key);
// `device_id` non-empty, hex digits and "-" only (else Invalid "Unknown
// device."), sent unchanged in DELETE "/v1/me/devices/{}".
Result<void> remove_device(const ClipServerClient& client, std::string_view device_id);
// PATCH "/v1/me" {"theme"}: the server's confirmed theme name.
Result<std::string> set_theme(const ClipServerClient& client, std::string_view theme);
// PATCH "/v1/me" {"discord_visibility"}: the server's confirmed value.
Result<std::string> set_discord_visibility(const ClipServerClient& client, std::string_view visibility);
// DELETE "/v1/me/discord"; a 404 counts as done.
Result<void> unlink_discord(const ClipServerClient& client);
// POST "/v1/me/zavo-id" without a body: the new Zavo ID (may be empty).
Result<std::string> new_zavo_id(const ClipServerClient& client);
// GET "/v1/me/clip-views"; 404: an empty object.
Result<nlohmann::ordered_json> clip_views(const ClipServerClient& client);

}  // namespace zavo::upload
