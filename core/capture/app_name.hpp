// The name a person knows a program by, for the window and program lists and
// for the auto-capture trigger's name.
//
// Pure apart from reading the program's description; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavo {

// The description of the process's program file when it has one that is more
// than white space (never on Linux: an ELF file holds none); else the file
// name without a final ".exe" (any ASCII case) when something precedes it;
// else the whole file name.
std::string app_name(std::uint32_t pid, std::string_view exe);

// The file-name part of that rule alone.
std::string app_name_from_file(std::string_view exe);

}  // namespace zavo
