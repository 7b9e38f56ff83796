/*
 * Registers a pool command that cuts a time range of a library item into a new item and answers
 * with that item as JSON. The handler checks that the engine is up, reads its arguments and passes
 * them to the body, which looks up the source, fills a `TrimRequest` and hands it to the clip
 * library. A failure at any step ends the command with an error reply.
 */
#include "apps/desktop/work/commands/library_trim.hpp"

#include <fmt/format.h>

#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/engine/engine.hpp"
#include "core/library/trim.hpp"

namespace zavo::commands {

using shell::Reply;

Result<LibraryItem> library_trim_body(app::App& app, ClipLibrary& library, const std::string& id, double start,
                                      double end, bool precise) {
  const app::UiJob job(app);
  std::shared_ptr<Library> real = library.library();
  // The on-disk library is needed to look up the item, so a `ClipLibrary` without one ends here,
  // before any trim starts.
  if (!real) return fail(CoreError::unsupported("library_trim needs the clip library on disk."));
  const LibraryItem source = TRY(real->get(id));
  TrimRequest request;
  request.source = source.path;
  request.known_duration = source.duration_seconds;
  request.title = fmt::format("{} (trim)", source.title);
  request.start = start;
  request.end = end;
  request.precise = precise;
  request.video = TrimVideo{TrimVideo::StreamIndex{}};
  // Ties the trim to the app's stop source, so a stop requested there reaches work already
  // running.
  request.stop = app.stop_work.get_token();
  return library.trim(request);
}

void register_library_trim(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app) {
  // The handler keeps this raw pointer, so `app` must outlive every call made through the
  // registry.
  app::App* a = &app;
  add_task(registry, pool, "library_trim", [a](const Args& args) -> Reply {
    // This copy shares ownership, so the state lives until the reply is built even if `a->state`
    // is replaced during the trim.
    std::shared_ptr<app::AppState> state = a->state;
    if (!state || !state->engine) return Reply::reject(state_missing_text(args.command()));
    auto id = args.required<std::string>("id");
    if (!id) return Reply::reject(id.error());
    // Reading stops at the first bad argument: a call lacking both `start` and `end` is told only
    // about `start`.
    auto start = args.required<double>("start");
    if (!start) return Reply::reject(start.error());
    auto end = args.required<double>("end");
    if (!end) return Reply::reject(end.error());
    auto precise = args.required<bool>("precise");
    if (!precise) return Reply::reject(precise.error());
    const std::shared_ptr<Engine> engine = state->engine;
    Result<LibraryItem> item = library_trim_body(*a, *engine->library(), *id, *start, *end, *precise);
    if (!item) return command_error(item.error());
    auto json = page::library_item_json(*item);
    if (!json) return Reply::reject(json.error());
    return Reply::resolve(std::move(*json));
  });
}

}  // namespace zavo::commands
