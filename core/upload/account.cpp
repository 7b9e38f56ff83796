/*
 * Talks to a clip server about accounts: sign-in and registration, server status, devices,
 * settings and view counts. Requests that use an existing key go through a ClipServerClient and
 * come back unchecked, so that each caller can give a 404 its own meaning before the shared status
 * check and JSON parsing. Sign-in, registration and the games list have no such client and build
 * their requests directly. Values taken from answers are looked up by path and checked for type,
 * and an unusable optional value is dropped rather than failing the whole answer.
 */
#include "core/upload/account.hpp"

#include <fmt/format.h>

#include "core/base/byte_text.hpp"
#include "core/base/log.hpp"
#include "core/base/unicode.hpp"

namespace zavo::upload {

namespace {

constexpr std::string_view kCommands = "zavo_lib::commands";

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A value of another type counts as missing: for {"data": {"username": 5}}, "/data/username" gives
// nullopt, just as an absent key does.
std::optional<std::string> text_at(const nlohmann::json& doc, std::string_view pointer) {
  const nlohmann::json* v = json_at(doc, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A member of an object of string type.
std::optional<std::string> member_text(const nlohmann::json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The status is checked before the body is parsed, so an error status is reported as such and not
// as a JSON problem. Callers that treat 404 specially must do so before calling this, since the
// response is consumed here.
Result<nlohmann::json> answer_json(HttpResponse response) {
  const HttpResponse ok = TRY(check_response(std::move(response)));
  auto doc = read_json(ok);
  if (!doc) return fail(http_error(doc.error()));
  return std::move(*doc);
}

// Returns the response whatever its status; a failure here means that the request could not be
// built or sent. Callers still have to pass the response on to `answer_json` or `check_response`.
Result<HttpResponse> send_account(const ClipServerClient& client, std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::json>& body = std::nullopt) {
  const HttpRequest request = TRY(client.request(method, path, body));
  return client.send(request);
}

// Sign-in and registration: the device key first, the endpoint, the signed
// POST without a Bearer key, then the key at the top level of the answer.
Result<std::string> key_request(std::string_view base_url, std::string_view path, const nlohmann::ordered_json& body,
                                std::optional<std::string_view> text_for_404, const DeviceKeySource& device_key,
                                const Clock& clock, HttpLimits limits) {
  // Without a device key the call ends here, before anything is sent. The shared pointer also
  // keeps the key alive until the signing below.
  const std::shared_ptr<const DeviceKey> key = TRY(device_key());
  const std::string address = TRY(server_endpoint(base_url, path));
  auto url = parse_url(address);
  if (!url) return fail(CoreError::invalid("The Zavo server address is not a valid URL."));
  std::string bytes;
  // dump() throws when a string is not valid UTF-8, which text typed by a user may be; the
  // exception becomes an ordinary error result.
  try {
    bytes = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(CoreError::from_json(e.what()));
  }
  const HttpClient http = TRY(http_client(limits));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = std::move(bytes);
  request.set_header("Content-Type", "application/json");
  // Signing comes after method, URL, body and header are set, so that the signature is made from
  // the finished request. Changes to the request belong above this line.
  sign_request(request, key.get(), clock);
  auto answer = http.send(request);
  if (!answer) return fail(http_error(answer.error()));
  // Has to precede `answer_json`, which would turn the 404 into a general status error. With
  // nullopt, as registration passes, a 404 takes that general path.
  if (text_for_404 && answer->status == 404) return fail(CoreError::invalid(std::string(*text_for_404)));
  const nlohmann::json doc = TRY(answer_json(std::move(*answer)));
  // A text with a NUL in it is no key: the key store would keep what stands before it.
  if (doc.is_object())
    if (auto api_key = member_text(doc, "api_key"); api_key && api_key->find('\0') == std::string::npos)
      return std::move(*api_key);
  return fail(CoreError::invalid("The server's response did not contain a Zavo key."));
}

}  // namespace

// Accepts 1 to 16 ASCII letters from a to z: "dark" passes, while "Dark", "dark2" and the empty
// text do not. Used both on names to be sent and on names received.
bool is_theme_name(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Hands back the matching entry of the static table, not the argument, so the view stays valid
// after `text` is gone. The comparison is exact, including case.
std::optional<std::string_view> parse_discord_visibility(std::string_view text) {
  static constexpr std::string_view kValues[] = {"any", "member_servers", "private"};
  for (std::string_view v : kValues)
    if (text == v) return v;
  return std::nullopt;
}

// Compares the beginning of the text and nothing after it; `fill_account_details` uses it to
// decide whether an avatar address is kept.
bool is_discord_avatar_url(std::string_view text) { return text.starts_with(kDiscordAvatarPrefix); }

// Walks objects by name and returns null as soon as a step is missing or is not an object. An
// empty pointer gives `doc` itself. Unlike a full JSON Pointer it does not step into arrays or
// decode "~0" and "~1". The result points into `doc` and must not outlive it.
const nlohmann::json* json_at(const nlohmann::json& doc, std::string_view pointer) {
  const nlohmann::json* at = &doc;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view name = pointer.substr(0, end);
    // For "/data/discord/id" the first round takes "data" and leaves "/discord/id", the second
    // takes "discord" and leaves "/id", and the third takes "id" and leaves an empty pointer,
    // which ends the loop.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Takes null so that the result of `json_at` can be passed straight in. 42 gives 42, while -1,
// 42.0 and "42" give nullopt.
std::optional<std::uint64_t> json_count(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Unsigned numbers have been handled above, so the value fits int64 here; the sign test must
  // come before the cast, which would turn -1 into a huge count.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

nlohmann::ordered_json DiscordAccount::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["username"] = text_or_null(username);
  j["displayName"] = text_or_null(display_name);
  j["avatarUrl"] = text_or_null(avatar_url);
  return j;
}

// Unknown values are written as null instead of being left out, so every key is present in each
// state. An unknown count is thereby distinct from a count of 0.
nlohmann::ordered_json ServerStatus::to_json() const {
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["online"] = online;
  j["hasKey"] = has_key;
  j["keyRejected"] = key_rejected;
  j["username"] = text_or_null(username);
  j["clipCount"] = count(clip_count);
  j["storageBytes"] = count(storage_bytes);
  j["zavoId"] = text_or_null(zavo_id);
  j["discord"] = discord ? discord->to_json() : nlohmann::ordered_json(nullptr);
  j["discordVisibility"] = text_or_null(discord_visibility);
  j["theme"] = text_or_null(theme);
  j["deviceProblem"] = text_or_null(device_problem);
  return j;
}

// The username is the one required value and is tested first, so a failure leaves `status`
// unchanged. Everything after it is optional and cannot make the call fail.
Result<void> fill_account_details(ServerStatus& status, const nlohmann::json& answer) {
  auto username = text_at(answer, "/data/username");
  if (!username) return fail(CoreError::invalid("The server's answer did not name the account."));
  status.username = std::move(username);
  status.clip_count = json_count(json_at(answer, "/data/clip_count"));
  status.storage_bytes = json_count(json_at(answer, "/data/storage_bytes"));
  status.zavo_id = text_at(answer, "/data/zavo_id");
  // The Discord id decides whether there is a linked account at all; without it, any other Discord
  // fields are ignored.
  if (auto id = text_at(answer, "/data/discord/id")) {
    DiscordAccount discord;
    discord.id = std::move(*id);
    discord.username = text_at(answer, "/data/discord/username");
    discord.display_name = text_at(answer, "/data/discord/display_name");
    auto avatar = text_at(answer, "/data/discord/avatar_url");
    // An address without the expected prefix is dropped while the rest of the Discord account is
    // kept.
    if (avatar && is_discord_avatar_url(*avatar)) discord.avatar_url = std::move(avatar);
    status.discord = std::move(discord);
  }
  if (auto visibility = text_at(answer, "/data/discord_visibility"))
    if (auto canonical = parse_discord_visibility(*visibility)) status.discord_visibility = std::string(*canonical);
  // A name that fails the test leaves `theme` as it was, the same as a missing one.
  if (auto theme = text_at(answer, "/data/theme"); theme && is_theme_name(*theme)) status.theme = std::move(theme);
  return {};
}

nlohmann::ordered_json DeviceInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["publicKey"] = public_key;
  j["createdAt"] = text_or_null(created_at);
  j["lastSeenAt"] = text_or_null(last_seen_at);
  j["lastIp"] = text_or_null(last_ip);
  j["current"] = current;
  return j;
}

// "devices" is null when the list is unset, as after a 404 in `list_devices`, and an empty array
// when the server answered with no usable entries.
nlohmann::ordered_json DeviceList::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["thisDevice"] = this_device;
  if (devices) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : *devices) list.push_back(d.to_json());
    j["devices"] = std::move(list);
  } else {
    j["devices"] = nullptr;
  }
  return j;
}

// An answer without an array at "/data" gives an empty list, not an error. Elements that are not
// objects, or that lack a text `id` or `public_key`, are skipped one by one, so a bad entry does
// not cost the others.
std::vector<DeviceInfo> devices_from_answer(const nlohmann::json& answer) {
  std::vector<DeviceInfo> out;
  const nlohmann::json* data = json_at(answer, "/data");
  if (!data || !data->is_array()) return out;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = member_text(element, "id");
    auto public_key = member_text(element, "public_key");
    if (!id || !public_key) continue;
    DeviceInfo d;
    d.id = std::move(*id);
    d.public_key = std::move(*public_key);
    d.created_at = member_text(element, "created_at");
    d.last_seen_at = member_text(element, "last_seen_at");
    d.last_ip = member_text(element, "last_ip");
    auto current = element.find("current");
    // The type test guards get<bool>(), which throws on other types; a missing or non-boolean
    // value counts as false.
    d.current = current != element.end() && current->is_boolean() && current->get<bool>();
    out.push_back(std::move(d));
  }
  return out;
}

// Builds an object from clip id to view count, such as {"a1": 7}. Entries without a text id are
// skipped, and if an id occurs twice the later count replaces the earlier one.
nlohmann::ordered_json clip_views_from_answer(const nlohmann::json& answer) {
  nlohmann::ordered_json views = nlohmann::ordered_json::object();
  const nlohmann::json* data = json_at(answer, "/data");
  if (!data || !data->is_array()) return views;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = member_text(element, "id");
    if (!id) continue;
    auto count = element.find("views_count");
    // A missing, negative or non-integer count becomes 0, so a clip that has an id still appears
    // in the result.
    views[*id] = json_count(count == element.end() ? nullptr : &*count).value_or(0);
  }
  return views;
}

json::Read<void> read_json(json::Value v, Game& game) {
  return json::read_record(v, {"struct Game",
                               {{"slug", json::into(game.slug), json::required},
                                {"title", json::into(game.title), json::required}}});
}

json::Read<void> read_json(json::Value v, Games& games) {
  return json::read_record(v, {"struct Games", {{"data", json::into(games.data), json::required}}});
}

json::Read<Games> read_games(std::string_view body) { return json::read_text<Games>(body); }

// Writes a bare array, without the "data" wrapper that `read_games` expects, so the output cannot
// be fed back into it.
nlohmann::ordered_json games_to_json(const Games& games) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : games.data) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["slug"] = g.slug;
    j["title"] = g.title;
    list.push_back(std::move(j));
  }
  return list;
}

// Trims the Zavo ID and leaves the rest to `key_request`. A 404 is reported as a server that lacks
// this kind of sign-in. On success the result is the new API key, which the caller has to store.
Result<std::string> device_sign_in(std::string_view base_url, std::string_view zavo_id,
                                   const DeviceKeySource& device_key, const Clock& clock, HttpLimits limits) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["zavo_id"] = trim_unicode(zavo_id);
  return key_request(base_url, "/v1/auth/device", body, "This Zavo server cannot add devices with a Zavo ID yet.",
                     device_key, clock, limits);
}

Result<std::string> register_account(std::string_view base_url, std::string_view username, std::string_view email,
                                     const DeviceKeySource& device_key, const Clock& clock, HttpLimits limits) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = trim_unicode(email);
  body["username"] = trim_unicode(username);
  // No 404 text is given, so a missing route is reported like other error statuses.
  return key_request(base_url, "/v1/auth/register", body, std::nullopt, device_key, clock, limits);
}

// Needs neither an account key nor a device key, so it works before sign-in.
Result<Games> fetch_games(std::string_view base_url, HttpLimits limits) {
  const HttpClient http = TRY(http_client(limits));
  const std::string address = TRY(server_endpoint(base_url, "/v1/games"));
  auto url = parse_url(address);
  if (!url) return fail(http_error(HttpFailure{"The Zavo server address is not a valid URL."}));
  HttpRequest request;
  request.url = std::move(*url);
  auto answer = http.send(request);
  if (!answer) return fail(http_error(answer.error()));
  const HttpResponse ok = TRY(check_response(std::move(*answer)));
  // A body that was cut short must be refused before parsing; otherwise the user would see a
  // misleading syntax error instead of the size message.
  if (ok.cut) return fail(http_error(HttpFailure{std::string(kTooLargeText)}));
  auto games = read_games(ok.body);
  if (!games) return fail(http_error(HttpFailure{fmt::format("error decoding response body: {}", games.error().text())}));
  return std::move(*games);
}

// Works in two steps: a health request without a key, then "/v1/me" with it. Failures to set up a
// client or to form the health address are returned as errors, whereas a server that does not
// answer or an account request that fails still yields a status, with the reason in its fields or
// in the log.
Result<ServerStatus> account_status(const ServerTarget& target, const std::optional<std::string>& key,
                                    const DeviceKeyOrNone& device_key, const StatusOptions& options) {
  const HttpClient health_client = TRY(http_client(options.health));
  const std::string health = TRY(server_endpoint(target.base_url, "/v1/health"));
  ServerStatus status;
  if (auto url = parse_url(health)) {
    HttpRequest request;
    request.url = std::move(*url);
    auto answer = health_client.send(request);
    // A 503 counts as online because the server did answer. A 500, a 404 or a failed send counts
    // as offline.
    status.online = answer && ((answer->status >= 200 && answer->status <= 299) || answer->status == 503);
  }
  status.has_key = key.has_value();
  // Offline or without a key there is nothing to ask about the account, so the account fields stay
  // unset.
  if (!key || !status.online) return status;

  ClipServerClient client = TRY(ClipServerClient::create("status", target.label, target.base_url, *key,
                                                         *options.clock, options.account));
  // An empty callable is allowed and leaves the client without a device key. Attaching has to
  // happen before the request to "/v1/me" below.
  if (device_key) client.attach_device_key(device_key());

  // The lambda gives TRY its own scope, so a failure lands in `outcome` instead of leaving
  // `account_status`. There are three results: a document, an empty optional for 404, or an error.
  auto outcome = [&]() -> Result<std::optional<nlohmann::json>> {
    HttpResponse answer = TRY(send_account(client, "GET", "/v1/me"));
    if (answer.status == 404) return std::optional<nlohmann::json>();
    nlohmann::json doc = TRY(answer_json(std::move(answer)));
    return std::optional<nlohmann::json>(std::move(doc));
  }();
  // On a 404 the status carries just `online` and `has_key`, with no problem reported.
  if (outcome && !*outcome) return status;
  // Merges a failed request and an answer without a username into one error, so the sorting below
  // handles both.
  Result<void> filled = outcome ? fill_account_details(status, **outcome) : Result<void>(fail(outcome.error()));
  if (filled) return status;
  const CoreError& error = filled.error();
  // A 401 marks the key as rejected and a device error is passed on as text. Other errors, such as
  // a 500 or a timeout, say nothing about the key, so they are logged and the flags stay as they
  // are.
  if (error.kind() == CoreError::Kind::Api && error.status() == 401)
    status.key_rejected = true;
  else if (error.kind() == CoreError::Kind::Device)
    status.device_problem = error.fmt();
  else
    log::warn(kCommands, "zavo account check failed: {}", error.fmt());
  return status;
}

// The device key is required here, unlike in `account_status`, because the result names this
// device by its public key.
Result<DeviceList> list_devices(const ClipServerClient& client, const DeviceKeySource& device_key) {
  const std::shared_ptr<const DeviceKey> key = TRY(device_key());
  DeviceList list;
  list.this_device = base64url_encode(key->public_key());
  HttpResponse answer = TRY(send_account(client, "GET", "/v1/me/devices"));
  // `devices` stays unset, which tells a server without this route apart from one that returned an
  // empty list.
  if (answer.status == 404) return list;
  list.devices = devices_from_answer(TRY(answer_json(std::move(answer))));
  return list;
}

Result<void> remove_device(const ClipServerClient& client, std::string_view device_id) {
  // The id becomes part of the request path, so just hex digits and dashes are let through.
  // "3f2a-01" passes; an id with '/', '?', '%' or '.' is refused before anything is sent.
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  };
  if (device_id.empty() || !std::all_of(device_id.begin(), device_id.end(), allowed))
    return fail(CoreError::invalid("Unknown device."));
  // The inner TRY covers sending and the outer one the status. A 404 is not singled out here and
  // is reported as an error.
  TRY(check_response(TRY(send_account(client, "DELETE", fmt::format("/v1/me/devices/{}", device_id)))));
  return {};
}

// Returns the theme the server confirms, not the one requested, so callers should go on with the
// result. The name is tested before sending and again in the answer.
Result<std::string> set_theme(const ClipServerClient& client, std::string_view theme) {
  if (!is_theme_name(theme)) return fail(CoreError::invalid("Unknown theme."));
  HttpResponse answer = TRY(send_account(client, "PATCH", "/v1/me", nlohmann::json{{"theme", theme}}));
  if (answer.status == 404) return fail(CoreError::invalid("This Zavo server does not have themes yet."));
  const nlohmann::json doc = TRY(answer_json(std::move(answer)));
  auto confirmed = text_at(doc, "/data/theme");
  if (!confirmed || !is_theme_name(*confirmed)) return fail(CoreError::invalid("The server did not confirm the theme."));
  return std::move(*confirmed);
}

Result<std::string> set_discord_visibility(const ClipServerClient& client, std::string_view visibility) {
  const auto value = parse_discord_visibility(visibility);
  if (!value) return fail(CoreError::invalid("Unknown Discord visibility."));
  // Sends the table's own text in `*value`; the braces build an object with one member, such as
  // {"discord_visibility": "private"}.
  HttpResponse answer = TRY(send_account(client, "PATCH", "/v1/me", nlohmann::json{{"discord_visibility", *value}}));
  if (answer.status == 404) return fail(CoreError::invalid("This Zavo server does not have this setting yet."));
  const nlohmann::json doc = TRY(answer_json(std::move(answer)));
  const auto confirmed = text_at(doc, "/data/discord_visibility");
  // The confirmed value is matched against the same table, so a missing or unknown answer fails
  // even though the server may already have applied the change.
  const auto canonical = confirmed ? parse_discord_visibility(*confirmed) : std::nullopt;
  if (!canonical) return fail(CoreError::invalid("The server did not confirm the setting."));
  return std::string(*canonical);
}

Result<void> unlink_discord(const ClipServerClient& client) {
  HttpResponse answer = TRY(send_account(client, "DELETE", "/v1/me/discord"));
  // A 404 counts as success, so callers cannot tell it from an unlink that took place.
  if (answer.status == 404) return {};
  TRY(check_response(std::move(answer)));
  return {};
}

// Sends a POST without a body, and an answer lacking a text at "/data/zavo_id" is an error. The id
// is returned as received, with no check of its form.
Result<std::string> new_zavo_id(const ClipServerClient& client) {
  HttpResponse answer = TRY(send_account(client, "POST", "/v1/me/zavo-id"));
  if (answer.status == 404) return fail(CoreError::invalid("This Zavo server does not have Zavo IDs yet."));
  const nlohmann::json doc = TRY(answer_json(std::move(answer)));
  auto id = text_at(doc, "/data/zavo_id");
  if (!id) return fail(CoreError::invalid("The server did not return a Zavo ID."));
  return std::move(*id);
}

Result<nlohmann::ordered_json> clip_views(const ClipServerClient& client) {
  HttpResponse answer = TRY(send_account(client, "GET", "/v1/me/clip-views"));
  // A server without view counts gives an empty object, the same as an account with no clips, so
  // callers need no special case.
  if (answer.status == 404) return nlohmann::ordered_json::object();
  return clip_views_from_answer(TRY(answer_json(std::move(answer))));
}

}  // namespace zavo::upload
