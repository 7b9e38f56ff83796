// Trash: moving one file to the desktop's trash, behind an interface so that
// the commands can be tested with a stand-in.
//
// `desktop_trash` is the freedesktop Trash through GIO's `g_file_trash`: the
// file goes to "$XDG_DATA_HOME/Trash/files" (or the trash folder of its own
// file system) with a ".trashinfo" record beside it in "info". Where GIO
// refuses (no trash folder can be made, a file system without one) the file
// stays where it is: there is no fallback to a permanent delete.
//
// Threads: any thread; each call is one blocking move.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::platform {

inline constexpr std::string_view kTrashFailureText = "Could not move the file to the trash: {}";

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file (a link itself, not its target) to the trash. Failure: Io
  // "Could not move the file to the trash: {}" with the facility's own text;
  // the file is then where it was.
  virtual Result<void> move_to_trash(const std::filesystem::path& file) = 0;
};

// The Io error of a refused move, with the facility's text in the placeholder.
CoreError trash_failure(std::string_view reason);

// The freedesktop Trash through GIO.
std::shared_ptr<Trash> desktop_trash();

}  // namespace zavo::platform
