/*
 * Registers the page's clip-server account commands as tasks on a blocking pool, turning each
 * call's arguments into an upload-layer request and its result into a reply. Commands that act on
 * a saved target go through one shared wrapper, which reads the arguments, then the settings, then
 * builds a client, and stops at the first failure. Sign-in, registration and the games list work
 * from a `baseUrl` argument instead and need no target. The credential-backed handlers share one
 * immutable account object, which holds a reference to the app, so the app must outlive the
 * registered commands.
 */
#include "apps/desktop/work/commands/zavo_account.hpp"

#include "apps/desktop/work/commands/commands.hpp"
#include "core/upload/device_key.hpp"
#include "core/upload/secrets.hpp"
#include "core/upload/server_target.hpp"

namespace zavo::commands {

namespace {

using shell::Reply;

// Shared by the handlers as a pointer to const, so calls on different pool workers read it without
// changing it.
struct Account {
  app::App& app;
  AccountFacilities facilities;

  // Returns a source, not a key: the store is read only when the source is called. The lambda
  // holds its own share of the store, so the source stays usable even after this object is gone.
  upload::DeviceKeySource device_key() const {
    if (facilities.device_key) return facilities.device_key;
    auto store = facilities.credentials;
    return [store] { return upload::device_key(*store); };
  }
  // The given sources win in order: `sign_in_key`, then `device_key`, then the store. With only
  // `device_key` given, sign-in uses that one and `device_key_for_sign_in` is never reached.
  upload::DeviceKeySource sign_in_key() const {
    if (facilities.sign_in_key) return facilities.sign_in_key;
    if (facilities.device_key) return facilities.device_key;
    auto store = facilities.credentials;
    return [store] { return upload::device_key_for_sign_in(*store); };
  }
  std::expected<Settings, std::string> settings(std::string_view command) const {
    if (facilities.settings) return facilities.settings();
    // The local copy keeps the state alive while its engine is being read, even if the app drops
    // its own pointer meanwhile.
    std::shared_ptr<app::AppState> s = app.state;
    if (!s || !s->engine) return std::unexpected(state_missing_text(command));
    return s->engine->settings();
  }
};

Reply text_reply(const Result<std::string>& text) {
  if (!text) return command_error(text.error());
  return Reply::resolve(*text);
}

// An account command: `targetId` and the command's own arguments read first,
// then the client, then the body with its own argument check.
using AccountBody = std::function<Reply(const upload::ClipServerClient&, const Args&)>;

void add_account(shell::CommandRegistry& registry, BlockingPool& pool, const std::shared_ptr<const Account>& account,
                 std::string name, std::vector<std::string> text_args, AccountBody body) {
  add_task(registry, pool, std::move(name),
           [account, text_args = std::move(text_args), body = std::move(body)](const Args& a) -> Reply {
             auto id = a.required<std::string>("targetId");
             if (!id) return Reply::reject(id.error());
             // This only checks that the arguments can be read; the values are dropped and the
             // body reads them again. For example, `zavo_set_theme` without `theme` is rejected
             // here, before the settings or the keyring are touched.
             for (const auto& key : text_args)
               if (auto v = a.required<std::string>(key); !v) return Reply::reject(v.error());
             auto settings = account->settings(a.command());
             if (!settings) return Reply::reject(settings.error());
             auto client = upload::client_for_target(*settings, *id, *account->facilities.credentials,
                                                     account->device_key(), *account->facilities.status.clock,
                                                     account->facilities.limits);
             if (!client) return command_error(client.error());
             return body(*client, a);
           });
}

// The empty fallback is not reached for keys listed in the command's `text_args`. A key missing
// from that list would silently become an empty string, so list every key a body reads.
std::string text_arg(const Args& a, std::string_view key) { return a.required<std::string>(key).value_or(""); }

}  // namespace

void register_account_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                               AccountFacilities facilities) {
  // Copied out first because `facilities` is moved into the account further down.
  const upload::HttpLimits limits = facilities.limits;
  add_task(registry, pool, "hushreels_games", [limits](const Args& a) -> Reply {
    auto base = a.required<std::string>("baseUrl");
    if (!base) return Reply::reject(base.error());
    auto games = upload::fetch_games(*base, limits);
    if (!games) return command_error(games.error());
    return Reply::resolve(upload::games_to_json(*games));
  });
  // The code below dereferences the store without checking it, so nothing that uses it may be
  // registered above this line.
  if (!facilities.credentials) return;
  auto account = std::make_shared<const Account>(Account{app, std::move(facilities)});
  // A plain pointer that the handlers dereference on every call, so the clock must outlive the
  // registered commands.
  const Clock* clock = account->facilities.status.clock;

  // Arguments are checked in order, so a call lacking both reports `baseUrl`.
  add_task(registry, pool, "zavo_device_sign_in", [account, limits, clock](const Args& a) -> Reply {
    auto base = a.required<std::string>("baseUrl");
    if (!base) return Reply::reject(base.error());
    auto zavo_id = a.required<std::string>("zavoId");
    if (!zavo_id) return Reply::reject(zavo_id.error());
    return text_reply(upload::device_sign_in(*base, *zavo_id, account->sign_in_key(), *clock, limits));
  });
  add_task(registry, pool, "hushreels_register", [account, limits, clock](const Args& a) -> Reply {
    auto base = a.required<std::string>("baseUrl");
    if (!base) return Reply::reject(base.error());
    auto username = a.required<std::string>("username");
    if (!username) return Reply::reject(username.error());
    auto email = a.required<std::string>("email");
    if (!email) return Reply::reject(email.error());
    return text_reply(upload::register_account(*base, *username, *email, account->sign_in_key(), *clock, limits));
  });
  add_task(registry, pool, "zavo_status", [account](const Args& a) -> Reply {
    auto id = a.required<std::string>("targetId");
    if (!id) return Reply::reject(id.error());
    auto settings = account->settings(a.command());
    if (!settings) return Reply::reject(settings.error());
    auto target = upload::find_server_target(*settings, *id);
    if (!target) return command_error(target.error());
    auto key = upload::read_secret(*account->facilities.credentials, *id);
    if (!key) return command_error(key.error());
    // The callback below captures this local by reference, so it is valid only until this handler
    // returns.
    const upload::DeviceKeySource source = account->device_key();
    auto status = upload::account_status(*target, *key, [&source] { return upload::device_key_or_log(source()); },
                                         account->facilities.status);
    if (!status) return command_error(status.error());
    return Reply::resolve(status->to_json());
  });

  // Captures the account because listing needs the device key source as well as the client.
  add_account(registry, pool, account, "zavo_devices", {},
              [account](const upload::ClipServerClient& client, const Args&) -> Reply {
                auto list = upload::list_devices(client, account->device_key());
                if (!list) return command_error(list.error());
                return Reply::resolve(list->to_json());
              });
  // `deviceId` is named twice, in the list to check and in the body; the two must stay the same.
  add_account(registry, pool, account, "zavo_remove_device", {"deviceId"},
              [](const upload::ClipServerClient& client, const Args& a) -> Reply {
                return reply_null(upload::remove_device(client, text_arg(a, "deviceId")));
              });
  add_account(registry, pool, account, "zavo_set_theme", {"theme"},
              [](const upload::ClipServerClient& client, const Args& a) -> Reply {
                return text_reply(upload::set_theme(client, text_arg(a, "theme")));
              });
  add_account(registry, pool, account, "zavo_set_discord_visibility", {"visibility"},
              [](const upload::ClipServerClient& client, const Args& a) -> Reply {
                return text_reply(upload::set_discord_visibility(client, text_arg(a, "visibility")));
              });
  add_account(registry, pool, account, "zavo_unlink_discord", {},
              [](const upload::ClipServerClient& client, const Args&) -> Reply {
                return reply_null(upload::unlink_discord(client));
              });
  add_account(registry, pool, account, "zavo_new_id", {},
              [](const upload::ClipServerClient& client, const Args&) -> Reply {
                return text_reply(upload::new_zavo_id(client));
              });
  add_account(registry, pool, account, "zavo_clip_views", {},
              [](const upload::ClipServerClient& client, const Args&) -> Reply {
                return reply(upload::clip_views(client));
              });
}

}  // namespace zavo::commands
