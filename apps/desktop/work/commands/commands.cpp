/*
 * Binds the page's command names to functions that read the arguments, call the engine or the
 * application state, and turn the outcome into a reply. A table gives for each name its function
 * and the place where it runs; registration walks the table, then passes the same registry and
 * pool to the other command groups. The functions share one context, which the handlers keep alive
 * by reference counting. The application and the pool are held by plain reference, so both must
 * outlive the use of the handlers.
 */
#include "apps/desktop/work/commands/commands.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/hotkeys/portal_hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/work/commands/app_settings_change.hpp"
#include "apps/desktop/state/page_folders.hpp"
#include "apps/desktop/work/commands/buffer_commands.hpp"
#include "apps/desktop/work/commands/library_export.hpp"
#include "apps/desktop/work/commands/source_commands.hpp"
#include "apps/desktop/work/commands/library_trim.hpp"
#include "apps/desktop/page/page_events.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/base/log.hpp"
#include "core/upload/server_target.hpp"
#include "core/capture/steam.hpp"
#include "core/platform/system.hpp"
#include "core/settings/settings.hpp"

namespace zavo::commands {

namespace {

using shell::Reply;
constexpr std::string_view kCommands = "zavo_lib::commands";

Reply status_reply(const Result<EngineStatus>& status) {
  if (!status) return command_error(status.error());
  return Reply::resolve(page::engine_status_json(*status));
}

Reply item_reply(const Result<LibraryItem>& item) {
  if (!item) return command_error(item.error());
  // Writing the item as JSON can fail too; that error is passed on as it is, without going through
  // command_error.
  auto json = page::library_item_json(*item);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

Reply settings_reply(const Settings& settings) {
  auto json = settings_to_value(settings);
  // Rejects with the bare error text, where a failed engine call would give a CommandError object.
  if (!json) return Reply::reject(json.error().text());
  return Reply::resolve(std::move(*json));
}

Reply app_settings_json_reply(const AppSettings& settings) {
  // app_settings_reply gives JSON text. Parsing it into an ordered value keeps the members in the
  // order of that text.
  return Reply::resolve(nlohmann::ordered_json::parse(app_settings_reply(settings)));
}

json::Read<Settings> read_settings(const nlohmann::json& v) { return settings_from_value(v); }
json::Read<AppSettings> read_app_settings(const nlohmann::json& v) { return app_settings_from_value(v); }

// One instance serves all the commands of the table, on the main loop and on pool threads at the
// same time. It has no lock of its own, so a body that changed a member here would race with the
// others.
struct Context {
  app::App& app;
  CommandFacilities facilities;

  // AppState, or the shell's text when setup has not registered it.
  std::expected<std::shared_ptr<app::AppState>, std::string> state(std::string_view command) const {
    // The shared pointer is copied, so the state stays alive for as long as the calling command
    // holds the result.
    std::shared_ptr<app::AppState> s = app.state;
    if (!s) return std::unexpected(state_missing_text(command));
    return s;
  }
  std::expected<std::shared_ptr<Engine>, std::string> engine(std::string_view command) const {
    auto s = state(command);
    if (!s) return std::unexpected(s.error());
    // A state without an engine is reported with the same text as a missing state, so the page
    // cannot tell the two apart.
    if (!(*s)->engine) return std::unexpected(state_missing_text(command));
    return (*s)->engine;
  }
  // The user's verbs on the engine, as the program holds them.
  std::expected<std::shared_ptr<desktop::EngineVerbs>, std::string> verbs(std::string_view command) const {
    // The state is not used further; it only has to be present before the provider is asked. A
    // provider that is not set and one that returns null end in the same rejection.
    auto s = state(command);
    if (!s) return std::unexpected(s.error());
    std::shared_ptr<desktop::EngineVerbs> v = facilities.verbs ? facilities.verbs() : nullptr;
    if (!v) return std::unexpected(state_missing_text(command));
    return v;
  }
  // False also when the program has no launch-at-login object.
  bool launch_at_login_enabled() const { return app.launch_at_login && app.launch_at_login->enabled(); }
};

// The state is fetched only to reject the command before setup is done; the change itself goes
// through the application object. The reply is built from the record held here, not from a new
// read of the stored settings.
Reply update_app_settings(Context& ctx, const Args& args) {
  auto state = ctx.state(args.command());
  if (!state) return Reply::reject(state.error());
  auto received = args.required<AppSettings>("settings", read_app_settings);
  if (!received) return Reply::reject(received.error());
  if (auto ok = app::change_app_settings(ctx.app, *received); !ok) return command_error(ok.error());
  return app_settings_json_reply(*received);
}

Reply get_status(Context& c, const Args& a) {
  auto engine = c.engine(a.command());
  if (!engine) return Reply::reject(engine.error());
  return status_reply((*engine)->status());
}

Reply get_settings(Context& c, const Args& a) {
  auto engine = c.engine(a.command());
  if (!engine) return Reply::reject(engine.error());
  return settings_reply((*engine)->settings());
}

Reply update_settings(Context& c, const Args& a) {
  auto engine = c.engine(a.command());
  if (!engine) return Reply::reject(engine.error());
  auto record = a.required<Settings>("settings", read_settings);
  if (!record) return Reply::reject(record.error());
  // Copied now because the record is moved into the engine on the next line and its path could not
  // be relied on afterwards.
  const std::filesystem::path library = record->library_dir;
  if (auto ok = (*engine)->update_settings(std::move(*record)); !ok) return command_error(ok.error());
  // Done only once the engine has accepted the settings, so a refused record does not open its
  // folder to the page. The reply then reads the settings back from the engine instead of echoing
  // the request.
  app::allow_library_dir(c.app, library);
  return settings_reply((*engine)->settings());
}

Reply get_app_settings(Context& c, const Args& a) {
  auto state = c.state(a.command());
  if (!state) return Reply::reject(state.error());
  AppSettings copy;
  {
    // The lock covers only the copy. Asking for the launch entry and building the JSON happen
    // after it is released, so other users of the settings do not wait for them.
    std::lock_guard lock((*state)->app_settings_mutex);
    copy = (*state)->app_settings;
  }
  copy.launch_at_login = c.launch_at_login_enabled();  // the system's entry, not the record
  return app_settings_json_reply(copy);
}

Reply check_hotkey(Context& c, const Args& a) {
  auto state = c.state(a.command());
  if (!state) return Reply::reject(state.error());
  auto accelerator = a.required<std::string>("accelerator");
  if (!accelerator) return Reply::reject(accelerator.error());
  auto action = a.required<std::string>("action");
  if (!action) return Reply::reject(action.error());
  // The check works on a copy of the hotkeys, so the settings mutex is not held while the bindings
  // are asked. Both arguments are read before this, and a bad request never takes the lock.
  Hotkeys current;
  {
    std::lock_guard lock((*state)->app_settings_mutex);
    current = (*state)->app_settings.hotkeys;
  }
  std::shared_ptr<desktop::HotkeyBindings> hotkeys = c.app.hotkeys;
  if (!hotkeys) return command_error(CoreError::unsupported("Global hotkeys are not available."));
  auto check = hotkeys->check_hotkey(*accelerator, *action, current);
  if (!check) return command_error(check.error());
  return Reply::resolve(page::hotkey_check_json(*check));
}

Reply take_pending_ui_action(Context& c, const Args& a) {
  auto state = c.state(a.command());
  if (!state) return Reply::reject(state.error());
  std::optional<std::string> action = app::take_pending_ui_action(**state);
  // The new page cannot know of the uploads begun before it loaded: each is
  // told to it as under way, and its end follows.
  c.facilities.upload.running->announce([&c](const upload::UploadProgress& progress) {
    (void)page::send_auto_upload_progress(c.app.shell, progress, page::AutoUploadSending{});
  });
  log::info(kCommands, "pending UI action taken: {}", action ? fmt::format("\"{}\"", *action) : std::string("none"));
  // Null tells the page that no action was pending.
  return Reply::resolve(action ? nlohmann::ordered_json(*action) : nlohmann::ordered_json(nullptr));
}

Reply auto_capture_support(Context& c, const Args& a) {
  // Only the presence of a path matters here. A provider in the facilities replaces the real
  // search entirely, even when it finds nothing.
  const bool installed = c.facilities.steam_path ? c.facilities.steam_path().has_value() : steam_path().has_value();
  // The engine's reading of the session, taken when it was built.
  auto engine = c.engine(a.command());
  // A missing engine does not reject this command: the session is then read from the platform
  // directly, and the remaining questions are still answered.
  const bool wayland = engine ? (*engine)->wayland_session() : platform::wayland_session();
  // Whether the desktop's screen-cast portal offers the screens (asked of
  // the session bus, which the backend does only on a Wayland desktop).
  const bool screen_cast = wayland && engine && (*engine)->capture_backend()->shares_screens();
  // Asked on the pool, with a short limit: a portal that is not running yet
  // may be started by the question.
  const bool shortcuts = wayland && (c.facilities.global_shortcuts
                                         ? c.facilities.global_shortcuts()
                                         : desktop::has_global_shortcuts_portal(std::chrono::milliseconds(1500)));
  // What the desktop's dialog was told to remember: it shares those screens
  // without asking.
  const std::vector<std::string> remembered =
      screen_cast ? (*engine)->capture_backend()->remembered_screens() : std::vector<std::string>{};
  return Reply::resolve(page::auto_capture_support_json(installed, wayland, screen_cast, shortcuts, remembered));
}

// The hotkeys set but not in force, with their reasons.
Reply hotkeys_not_in_force(Context& c, const Args&) {
  // Without bindings the answer is an empty set, not an error, unlike check_hotkey, which rejects
  // with Unsupported.
  std::shared_ptr<desktop::HotkeyBindings> hotkeys = c.app.hotkeys;
  return Reply::resolve(page::hotkeys_not_in_force_json(hotkeys ? hotkeys->not_in_force() : desktop::IdleBindings{}));
}

// The command lines for a desktop's own keyboard shortcuts.
Reply hotkey_commands(Context& c, const Args&) {
  auto program = c.facilities.program ? c.facilities.program() : desktop::running_executable();
  if (!program) return command_error(program.error());
  return Reply::resolve(page::hotkey_commands_json(desktop::program_word(*program)));
}

Reply cancel_ffmpeg_install(Context& c, const Args& a) {
  auto state = c.state(a.command());
  if (!state) return Reply::reject(state.error());
  // Held across the test and the store, so the ending install cannot empty the slot in between.
  // Setting the flag only asks the install to stop: the reply does not wait for it, and it is null
  // as well when no install is running.
  std::lock_guard lock((*state)->ffmpeg_install_mutex);
  if ((*state)->ffmpeg_install) (*state)->ffmpeg_install->store(true);
  return Reply::resolve(nullptr);
}

// The FFmpeg in use: the engine's cached answer, or a search anew.
Reply tools_answer(Context& c, const Args& a, bool refresh) {
  auto engine = c.engine(a.command());
  if (!engine) return Reply::reject(engine.error());
  // Both commands share this path and differ only in whether the engine is told to look again
  // before it answers.
  const Tools tools = refresh ? (*engine)->refresh_tools() : (*engine)->tools();
  auto json = page::tools_json(tools);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}
Reply get_tools(Context& c, const Args& a) { return tools_answer(c, a, false); }
Reply refresh_tools(Context& c, const Args& a) { return tools_answer(c, a, true); }

// The capture and recording verbs: their status, or the item they filed.
template <class Answer>
Reply verb_reply(Context& c, const Args& a, Result<Answer> (desktop::EngineVerbs::*verb)()) {
  auto verbs = c.verbs(a.command());
  if (!verbs) return Reply::reject(verbs.error());
  if constexpr (std::is_same_v<Answer, EngineStatus>)
    return status_reply(((**verbs).*verb)());
  else
    return item_reply(((**verbs).*verb)());
}
Reply start_capture(Context& c, const Args& a) { return verb_reply(c, a, &desktop::EngineVerbs::start_capture); }
Reply stop_capture(Context& c, const Args& a) { return verb_reply(c, a, &desktop::EngineVerbs::stop_capture); }
Reply start_recording(Context& c, const Args& a) { return verb_reply(c, a, &desktop::EngineVerbs::start_recording); }
Reply stop_recording(Context& c, const Args& a) { return verb_reply(c, a, &desktop::EngineVerbs::stop_recording); }

Reply save_clip(Context& c, const Args& a) {
  auto verbs = c.verbs(a.command());
  if (!verbs) return Reply::reject(verbs.error());
  auto seconds = a.optional<std::uint32_t>("seconds");
  if (!seconds) return Reply::reject(seconds.error());
  auto displays = a.optional<std::vector<std::string>>("displays");
  if (!displays) return Reply::reject(displays.error());
  // Missing and null arguments are treated alike: `seconds` is passed on as none and `displays` as
  // an empty list. A request of {"seconds": 30} therefore calls save_clip with 30 and no displays.
  return item_reply((*verbs)->save_clip(*seconds, displays->value_or(std::vector<std::string>{})));
}

// One install at a time: the slot holds the running install's cancel flag.
// The slot is emptied, and then the UiJob ended, on every way out of the
// body, a throw included; a task that never ran has taken nothing.
Reply install_ffmpeg(Context& ctx, const Args& args) {
  // This check and the two lookups after it come before the slot is taken, so their early returns
  // have nothing to release.
  if (!ctx.facilities.install_ffmpeg) return command_error(CoreError::unsupported(std::string(kNoFfmpegInstallText)));
  auto state = ctx.state(args.command());
  if (!state) return Reply::reject(state.error());
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  app::AppState& s = **state;
  // Owned by the slot and by this body together. The flag passed to the installer therefore stays
  // valid whatever happens to the slot, while cancel_ffmpeg_install reaches the same flag through
  // the slot.
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(s.ffmpeg_install_mutex);
    // Test and assignment share one lock, so of two installs started on different workers only one
    // can find the slot empty. The other is refused at once and does not queue behind it.
    if (s.ffmpeg_install) return command_error(CoreError::invalid("FFmpeg is already being installed."));
    flag = std::make_shared<std::atomic<bool>>(false);
    s.ffmpeg_install = flag;
  }
  app::UiJob job(ctx.app);
  // Locals are destroyed in reverse order of declaration. Standing after `job`, this guard runs
  // before the job ends, and standing after `state`, it still has a living AppState to lock. Keep
  // it below both.
  struct FreeSlot {
    app::AppState& s;
    ~FreeSlot() {
      std::lock_guard lock(s.ffmpeg_install_mutex);
      s.ffmpeg_install.reset();
    }
  } free_slot{s};

  app::App* app = &ctx.app;
  auto installed =
      ctx.facilities.install_ffmpeg((*engine)->data_dir(), *flag, [app](const installer::InstallProgress& p) {
        (void)page::send_install_progress(app->shell, p);
      });
  if (!installed) return command_error(installed.error());
  // The tools are looked up anew, because the cached answer may date from before the install.
  auto json = page::tools_json((*engine)->refresh_tools());
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

// Where a command runs: on the main loop; on the pool; or on the pool as work
// the end of the program waits for however long it takes (a stop files a
// running recording, the saves write clips).
enum class Runs : std::uint8_t { Direct, Task, Finishing };

// The body is a plain function pointer and the name a view of a literal, which lets the table be a
// compile-time constant. The context is bound later, during registration.
struct Entry {
  std::string_view name;
  Runs runs;
  Reply (*body)(Context&, const Args&);
};

// A Direct entry holds up the main loop until it returns, so work that may wait belongs on the
// pool. Cancelling an install is Direct for a reason of order: as a pool job it could sit in the
// queue behind the very install it should stop. Changing a Finishing entry to Task would let the
// end of the program give up on it at the deadline.
constexpr Entry kStatusCommands[] = {
    {"get_status", Runs::Direct, get_status},
    {"get_settings", Runs::Direct, get_settings},
    {"update_settings", Runs::Task, update_settings},
    {"get_app_settings", Runs::Direct, get_app_settings},
    {"update_app_settings", Runs::Direct, update_app_settings},
    {"check_hotkey", Runs::Direct, check_hotkey},
    {"take_pending_ui_action", Runs::Direct, take_pending_ui_action},
    {"auto_capture_support", Runs::Task, auto_capture_support},
    {"hotkey_commands", Runs::Direct, hotkey_commands},
    {"hotkeys_not_in_force", Runs::Direct, hotkeys_not_in_force},
    {"cancel_ffmpeg_install", Runs::Direct, cancel_ffmpeg_install},
    {"get_tools", Runs::Task, get_tools},
    {"refresh_tools", Runs::Task, refresh_tools},
    {"install_ffmpeg", Runs::Task, install_ffmpeg},
    {"start_capture", Runs::Task, start_capture},
    {"stop_capture", Runs::Finishing, stop_capture},
    {"start_recording", Runs::Task, start_recording},
    {"stop_recording", Runs::Finishing, stop_recording},
    {"save_clip", Runs::Finishing, save_clip},
};

// `library_rename` renames the copies uploaded to clip servers through the
// upload facilities, unless a test gave its own.
LibraryFacilities library_facilities(const CommandFacilities& facilities, BlockingPool& pool) {
  LibraryFacilities library = facilities.library;
  // The two callbacks are filled in as a pair: if either was supplied, both are left as given.
  // Without upload credentials neither is set.
  if (library.find_server_target || library.rename_server_copy || !facilities.upload.credentials) return library;
  // Finds the server among the engine's current settings on each call, so a target edited after
  // registration is seen. TRY returns the lookup's error to the caller; on success the result
  // carries the requested id with the server's label and address.
  library.find_server_target = [](Engine& engine, std::string_view id) -> Result<TargetConfig::Zavo> {
    upload::ServerTarget server = TRY(upload::find_server_target(engine.settings(), id));
    return TargetConfig::Zavo{std::string(id), server.label, server.base_url};
  };
  // The upload facilities are copied into the callback, so it does not depend on the `facilities`
  // argument after this function returns. The pool is captured by reference and has to outlive it.
  // The second parameter is unnamed because it is not needed here.
  library.rename_server_copy = [&pool, upload = facilities.upload](TargetConfig::Zavo target, std::string,
                                                                   std::string remote_id, std::string title) {
    rename_server_copy_later(pool, target, std::move(remote_id), std::move(title), upload);
  };
  return library;
}

}  // namespace

std::string state_missing_text(std::string_view command) {
  return fmt::format("state not ready: command `{}` needs the field `state` (the application state), which is not "
                     "registered yet",
                     command);
}

void register_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                       CommandFacilities facilities) {
  // The context lives as long as the registered handlers (the registry's life).
  auto ctx = std::make_shared<Context>(Context{app, std::move(facilities)});
  for (const Entry& entry : kStatusCommands) {
    // Captures the shared context and a copy of the function pointer. The stored handler thus
    // refers neither to the loop variable nor to this function's locals.
    Body body = [ctx, run = entry.body](const Args& a) { return run(*ctx, a); };
    if (entry.runs == Runs::Direct)
      add_direct(registry, std::string(entry.name), std::move(body));
    else
      add_task(registry, pool, std::string(entry.name), std::move(body), entry.runs == Runs::Finishing);
  }
  register_library_export(registry, pool, app);
  register_source_commands(registry, pool, app);
  // Passes the completed copy of the library facilities; the ones kept in the context stay
  // unchanged.
  register_library_commands(registry, pool, app, library_facilities(ctx->facilities, pool));
  register_library_trim(registry, pool, app);
  register_buffer_commands(registry, pool, app);
  register_secret_commands(registry, pool, ctx->facilities.secrets);
  register_upload_command(registry, pool, app, ctx->facilities.upload);
  register_account_commands(registry, pool, app, ctx->facilities.account);
}

// The handlers registered here keep a reference to `pool_`, so the registry must not deliver a
// task command once this layer has been destroyed.
CommandLayer::CommandLayer(shell::CommandRegistry& registry, app::App& app, CommandFacilities facilities) {
  register_commands(registry, pool_, app, std::move(facilities));
}

}  // namespace zavo::commands
