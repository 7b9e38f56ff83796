// SmallTmpfs: a tmpfs of a few hundred kilobytes mounted on a fresh folder,
// for tests of a full disk; unmounted (and its folder removed) when dropped.
// Mounting needs root; `mount` says why it cannot be had, so a test can skip
// before it drives anything. For tests only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zavo::test {

class SmallTmpfs {
 public:
  // A tmpfs of `bytes` (rounded up to whole pages) on the new folder `at`.
  static std::expected<std::unique_ptr<SmallTmpfs>, std::string> mount(const std::filesystem::path& at,
                                                                       std::uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Takes up every free page with the file "filler" in it, so that the next
  // write of a new file's first byte fails with ENOSPC.
  void fill() const;

 private:
  explicit SmallTmpfs(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace zavo::test
