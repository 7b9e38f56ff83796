// make_private_folder: a folder that only our own user may list or enter.
//
// The folder is made with any missing parents; the folder itself is then
// exactly 0700, whether it was made now (the umask may take bits away, never
// add them) or was there already with a wider mode. Parents keep the usual
// mode. Nothing is changed in the process's umask.
//
// Threads: any thread; no shared state.
//
// Failure: Io naming the folder ("{folder}: {system text}"); something that
// is not a folder at the path gives ENOTDIR's text. A failure may leave
// parents made.
#pragma once

#include <filesystem>

#include "core/base/error.hpp"

namespace zavo {

Result<void> make_private_folder(const std::filesystem::path& folder);

}  // namespace zavo
