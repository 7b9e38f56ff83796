// Things that can stand where the program expects one of its JSON files and
// are not a file it wrote: a FIFO (opening it for reading waits for a writer),
// a link to /dev/zero (endless), a folder, and a sparse file of 300 MiB. For
// tests only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zavo::test {

enum class NotAFile { fifo, dev_zero, folder, huge };

struct NotAFileKind {
  NotAFile kind;
  const char* name;
};
// Every kind, for tables of cases.
const std::vector<NotAFileKind>& not_a_file_kinds();

// Puts the thing at `path` (its parent folder must exist).
void make_not_a_file(const std::filesystem::path& path, NotAFile kind);

}  // namespace zavo::test
