/*
 * Goes through the list in order; one failed removal doesn't stop the rest.
 */
#include "core/installer/part_files.hpp"

#include <system_error>

namespace zavo::installer {

PartFiles::~PartFiles() {
  for (const auto& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace zavo::installer
