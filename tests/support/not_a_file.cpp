/*
 * Puts an unusual thing at a path chosen by a test and pairs each kind with a label for case
 * tables. The std::filesystem calls throw on failure; the results of mkfifo, open and ftruncate
 * are checked and turned into a runtime_error.
 */
#include "tests/support/not_a_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zavo::test {

const std::vector<NotAFileKind>& not_a_file_kinds() {
  static const std::vector<NotAFileKind> kinds = {
      {NotAFile::fifo, "a FIFO"},
      {NotAFile::dev_zero, "a link to /dev/zero"},
      {NotAFile::folder, "a folder"},
      {NotAFile::huge, "a 300 MiB file"},
  };
  return kinds;
}

void make_not_a_file(const std::filesystem::path& path, NotAFile kind) {
  switch (kind) {
    case NotAFile::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case NotAFile::dev_zero:
      std::filesystem::create_symlink("/dev/zero", path);
      return;
    case NotAFile::folder:
      std::filesystem::create_directory(path);
      return;
    case NotAFile::huge: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // 300 << 20 is 314,572,800 bytes; ftruncate sets that length without writing data.
      if (fd < 0 || ::ftruncate(fd, off_t{300} << 20) != 0) throw std::runtime_error("sparse file " + path.string());
      ::close(fd);
      return;
    }
  }
}

}  // namespace zavo::test
