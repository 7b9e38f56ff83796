// make_private_folder: a folder that only our own user may list or enter.
//
// The folder is made with any missing parents; its mode is then narrowed to
// exactly 0700, whether it was made now (the umask may take bits away, never
// add them) or was there already with a wider mode. Parents keep the usual
// mode. Nothing is changed in the process's umask.
//
// Narrowing the mode is best effort: a folder that is there but whose mode
// cannot be set (a read-only drive, a bind mount, another user's folder) is
// used as it is. `make_private_folder` then logs a warning that names the
// folder; `make_private_folder_unlogged`, for the log file's own folder,
// hands the system's text back instead. Writes into such a folder fail or
// succeed as the system decides, and report as they always do.
//
// Threads: any thread; no shared state.
//
// Failure: Io naming the folder ("{folder}: {system text}") when the folder
// cannot be made or cannot be read; something that is not a folder at the
// path gives ENOTDIR's text. A failure may leave parents made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace zavo {

Result<void> make_private_folder(const std::filesystem::path& folder);

// As above; a mode that could not be set comes back as its text ("{folder}: {system text}").
Result<std::optional<std::string>> make_private_folder_unlogged(const std::filesystem::path& folder);

}  // namespace zavo
