// The command `library_trim`: a time range of a library item cut into a new
// clip titled "{title} (trim)"; the source item and its file stay as they
// were. The arguments (`id`, `start`, `end`, `precise`, all required) are read
// on the worker before the body runs; the body holds a `UiJob` from its first
// step to its last, on every path.
#pragma once

#include <string>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/library/clip_library.hpp"

namespace zavo::commands {

// The body: `Library::get`, then `Library::trim` of its file with none of the
// Vuvido options.
Result<LibraryItem> library_trim_body(app::App& app, ClipLibrary& library, const std::string& id, double start,
                                      double end, bool precise);

void register_library_trim(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app);

}  // namespace zavo::commands
