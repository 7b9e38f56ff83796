/*
 * Runs one upload as a pool task: it reads the arguments, resolves target, item and secret, builds
 * an uploader, sends the file while emitting progress, then records the link. Each step returns
 * early on failure, so nothing is sent until all lookups have succeeded. Registration shares one
 * constant set of services among all runs of the command.
 */
#include "apps/desktop/commands/upload_command.hpp"

#include "apps/desktop/app/main_window.hpp"
#include "apps/desktop/commands/commands.hpp"
#include "core/engine/engine.hpp"
#include "core/base/log.hpp"
#include "core/upload/device_key.hpp"
#include "core/upload/secrets.hpp"

namespace zavo::commands {

namespace {

using shell::Reply;

json::Read<upload::UploadMeta> read_meta(const nlohmann::json& v) { return upload::upload_meta_from_value(v); }

Reply run_upload(app::App& app, const UploadServices& s, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto target_id = args.required<std::string>("targetId");
  if (!target_id) return Reply::reject(target_id.error());
  auto meta = args.required<upload::UploadMeta>("meta", read_meta);
  if (!meta) return Reply::reject(meta.error());
  // A local share of the state, and of the engine below, keeps both alive for the whole upload
  // even if the app lets go of its own.
  std::shared_ptr<app::AppState> state = app.state;
  if (!state || !state->engine) return Reply::reject(state_missing_text(args.command()));
  const std::shared_ptr<Engine> engine = state->engine;
  app::UiJob job(app);

  // `target` points into this copy, so the copy must live until the last use of `target`; later
  // settings changes do not affect a running upload.
  const Settings settings = engine->settings();
  const TargetConfig* target = nullptr;
  for (const auto& t : settings.targets)
    if (t.id() == *target_id) {
      target = &t;
      break;
    }
  if (!target) return command_error(CoreError::invalid("That upload target no longer exists."));
  auto item = engine->library()->get(*id);
  if (!item) return command_error(item.error());
  // Two layers: the outer result fails when the store cannot be read, and the inner optional is
  // empty when no secret is stored for the target. Each gets its own error, and `**secret` below
  // relies on both checks.
  auto secret = upload::read_secret(*s.credentials, *target_id);
  if (!secret) return command_error(secret.error());
  if (!*secret) return command_error(CoreError::invalid(upload::missing_secret_text(*target)));

  // Stays null for every target kind but `Zavo`, so the key is not even looked up for the others.
  std::shared_ptr<const upload::DeviceKey> device_key;
  if (std::holds_alternative<TargetConfig::Zavo>(target->value))
    device_key = upload::device_key_or_log(s.device_key ? s.device_key() : upload::device_key(*s.credentials));
  const Clock& clock = s.clock ? *s.clock : real_clock();
  auto uploader = upload::make_uploader(*target, **secret, std::move(device_key), clock, s.limits);
  if (!uploader) return command_error(uploader.error());

  // Shared with the upload callback, which holds its own reference. The emit result is dropped, so
  // a failed progress event does not stop the transfer.
  auto progress = std::make_shared<upload::UploadProgressState>(
      *id, *target_id, [&app](const nlohmann::ordered_json& payload) {
        (void)app.shell.emit(upload::kUploadProgressEvent, payload);
      });
  auto outcome = (*uploader)->upload(*item, *meta, [progress](std::uint64_t sent, std::uint64_t total) {
    progress->report(sent, total);
  });
  if (!outcome) return command_error(outcome.error());

  UploadRecord record{*target_id, outcome->url, {}, outcome->remote_id};
  if (auto added = engine->library()->add_upload(*id, std::move(record)); !added)
    log::warn("zavo_lib::commands", "could not record the upload of {}: {}", *id, added.error().fmt());
  return Reply::resolve(upload_outcome_json(*outcome));
}

}  // namespace

nlohmann::ordered_json upload_outcome_json(const upload::UploadOutcome& outcome) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = outcome.url;
  j["remoteId"] = outcome.remote_id;
  j["processing"] = outcome.processing;
  return j;
}

// Without a credential store the command is not registered at all. The task keeps a bare pointer
// to the app, which must outlive the registry's use of it.
void register_upload_command(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                             UploadServices services) {
  if (!services.credentials) return;
  auto s = std::make_shared<const UploadServices>(std::move(services));
  app::App* a = &app;
  add_task(registry, pool, "upload", [a, s](const Args& args) { return run_upload(*a, *s, args); });
}

}  // namespace zavo::commands
