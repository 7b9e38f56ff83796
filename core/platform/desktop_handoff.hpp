// Handing things over to the desktop: starting a program that outlives us
// (the browser, the file manager) and showing a file in the file manager.
//
// `launch_detached` runs a program with exactly the given arguments (no shell
// reads them) in a session of its own (setsid), without a parent-death
// signal, with standard input and output on /dev/null and default signal
// handling. It is started through a short-lived middle process that is
// reaped at once, so the program is never our child and never left a zombie.
// A program that cannot be found or started gives Io with the system's error
// and nothing runs.
//
// `reveal_in_file_manager` asks the session bus's
// org.freedesktop.FileManager1 for ShowItems(["file://…"], "") and waits at
// most 5 s for its answer; when no service owns the name, the call fails or
// the time runs out, it runs `xdg-open` on the file's folder instead.
//
// Threads: any thread; both calls block for at most their limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::platform {

inline constexpr std::chrono::milliseconds kFileManagerCallLimit{5000};

Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args);

// The "file://" URI of an absolute path, percent-encoded as RFC 3986 asks
// (unreserved characters and "/" stay; every other byte is "%XX").
std::string file_uri(const std::filesystem::path& path);

// How the file was shown.
enum class RevealRoute { FileManager, XdgOpen };

Result<RevealRoute> reveal_in_file_manager(const std::filesystem::path& file,
                                           std::chrono::milliseconds limit = kFileManagerCallLimit);

}  // namespace zavo::platform
