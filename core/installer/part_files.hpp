// PartFiles: a guard that owns a list of files written under a part name.
// When it goes it deletes every listed file and ignores every error (a file
// that is already gone is no error); `disarm` empties the list first, so
// nothing is deleted. One thread at a time.
#pragma once

#include <filesystem>
#include <vector>

namespace zavo::installer {

class PartFiles {
 public:
  PartFiles() = default;
  explicit PartFiles(std::filesystem::path path) { add(std::move(path)); }
  ~PartFiles();
  PartFiles(const PartFiles&) = delete;
  PartFiles& operator=(const PartFiles&) = delete;

  // Listed before the file is created, so that no failure can leave it.
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  void disarm() { paths_.clear(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace zavo::installer
