/*
 * Installs two programs from an archive in two passes. The first walks the whole directory and
 * only notes, in one Wanted slot per file, where the entry lies and how large it says it is. The
 * second jumps back to those positions and lets copy_entry stream each entry into a part file.
 * PartFiles holds the part paths until the renames succeed, so an early return from the second
 * pass needs no clean-up of its own.
 */
#include "core/installer/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unzip.h>

#include "core/base/unicode.hpp"
#include "core/base/unique_fd.hpp"
#include "core/installer/part_files.hpp"

namespace zavo::installer {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kCopyBlock = 1 << 20;

// The reader's own descriptions of its error numbers.
std::string reader_text(int code) {
  switch (code) {
    case UNZ_ERRNO: return "Read error";
    case UNZ_EOF: return "Unexpected end of data";
    case UNZ_PARAMERROR: return "Invalid parameter";
    case UNZ_BADZIPFILE: return "Invalid local file header";
    case UNZ_INTERNALERROR: return "Internal error";
    case UNZ_CRCERROR: return "Invalid checksum";
    case Z_DATA_ERROR: return "Invalid deflate data";
    case Z_MEM_ERROR: return "Out of memory";
    case Z_BUF_ERROR: return "Truncated deflate data";
    case Z_STREAM_ERROR: return "Invalid deflate stream";
    default: return fmt::format("ZIP reader error {}", code);
  }
}

struct ZipCloser {
  void operator()(void* z) const { unzClose(z); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The loop runs one step past the last character so that the final piece is cut too:
// "dir/./bin//ffmpeg" gives dir, bin, ffmpeg. The pieces point into `name`, which must outlive
// them; ".." is kept for unsafe_name to find.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_sep(name[i])) {
      std::string_view piece = name.substr(start, i - start);
      if (!piece.empty() && piece != ".") out.push_back(piece);
      start = i + 1;
    }
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The name as the user reads it: invalid UTF-8 replaced, a NUL written "\0".
std::string shown_name(std::string_view name) {
  std::string lossy = utf8_decode_lossy(name);
  std::string out;
  for (char c : lossy) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

bool unsafe_name(std::string_view name) {
  // Checked on the raw name, since components() drops the empty piece before a leading separator.
  if (!name.empty() && is_sep(name.front())) return true;
  if (name.find(':') != std::string_view::npos) return true;
  if (name.find('\0') != std::string_view::npos) return true;
  // Whole components only: "a/../b" is refused, "a..b" is not.
  for (auto piece : components(name))
    if (piece == "..") return true;
  return false;
}

bool is_symlink(std::uint64_t external_attributes) {
  if (external_attributes == 0) return false;
  // The high 16 bits carry the Unix mode. A link's 0xA1FF keeps both type bits under the mask; a
  // regular file's 0x81ED leaves 0x8000 and is no link.
  const std::uint32_t mode = static_cast<std::uint32_t>(external_attributes >> 16) & 0xFFFF;
  return mode != 0 && (mode & 0xA000) == 0xA000;
}

// What the first pass keeps for the second: an empty `pos` means not found yet, and a filled one
// exposes a duplicate.
struct Wanted {
  std::optional<unz64_file_pos> pos;
  std::uint64_t declared = 0;
};

CoreError io_errno(int code) { return CoreError::from_errno(code); }

Result<void> write_all(int fd, const char* data, std::size_t size) {
  // One write may take only part of the block, so the loop goes on from where it stopped; a signal
  // before any byte was written just repeats the call.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno(errno));
    }
    if (n == 0) return fail(CoreError::io(IoError::make(IoKind::Other, "failed to write whole buffer")));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the current entry (open for reading) to `fd`.
Result<void> copy_entry(unzFile zip, int fd, std::uint64_t declared, std::string_view wanted,
                        const std::atomic<bool>& cancel, const CopyObserver& observer) {
  std::vector<char> buffer(kCopyBlock);
  std::uint64_t copied = 0;
  for (;;) {
    // The observer comes before the flag is read, so a cancel it sets stops this very block.
    if (observer) observer(wanted);
    if (cancel.load()) return fail(CoreError::cancelled());
    const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) return fail(CoreError::io(IoError::make(IoKind::InvalidData, reader_text(n))));
    if (n == 0) break;
    // `copied` never exceeds `declared`, so the subtraction cannot wrap. With 100 declared and 60
    // copied, a block of 41 is refused before a byte of it is written.
    if (static_cast<std::uint64_t>(n) > declared - copied)
      return fail(CoreError::io(IoError::make(IoKind::InvalidData, "The entry holds more data than it declares")));
    copied += static_cast<std::uint64_t>(n);
    if (auto ok = write_all(fd, buffer.data(), static_cast<std::size_t>(n)); !ok) return ok;
  }
  return {};
}

}  // namespace

CoreError archive_damaged(std::string_view description) {
  return CoreError::invalid(fmt::format("The FFmpeg archive is damaged: {}", description));
}

Result<void> extract_ffmpeg(const fs::path& archive, const fs::path& bin, const std::atomic<bool>& cancel,
                            const CopyObserver& observer) {
  {
    // Opened once just for errno: unzOpen64 gives only a null handle, and a missing file must read
    // as an I/O error, not as a damaged archive.
    UniqueFd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) return fail(io_errno(errno));
  }
  ZipHandle zip(unzOpen64(archive.c_str()));
  if (!zip) return fail(archive_damaged("No ZIP central directory found"));
  unzFile z = zip.get();

  // First pass: names, headers and the one entry of each wanted file.
  Wanted wanted[2];
  std::vector<char> name_buffer(65536 + 1);
  for (int step = unzGoToFirstFile(z); step != UNZ_END_OF_LIST_OF_FILE; step = unzGoToNextFile(z)) {
    if (step != UNZ_OK) return fail(archive_damaged(reader_text(step)));
    unz_file_info64 info{};
    if (int rc = unzGetCurrentFileInfo64(z, &info, name_buffer.data(), static_cast<uLong>(name_buffer.size()),
                                         nullptr, 0, nullptr, 0);
        rc != UNZ_OK)
      return fail(archive_damaged(reader_text(rc)));
    // Built from the stored length, not up to the first NUL, so that unsafe_name can see a NUL
    // inside.
    const std::string_view name(name_buffer.data(), std::min<std::size_t>(info.size_filename, name_buffer.size() - 1));

    // Opening in raw mode makes the reader compare the local header with the directory, with
    // nothing inflated.
    if (int rc = unzOpenCurrentFile3(z, nullptr, nullptr, 1, nullptr); rc != UNZ_OK)
      return fail(archive_damaged(reader_text(rc)));
    unzCloseCurrentFile(z);

    // Stands before the skips below, so a folder or link with such a name is refused too.
    if (unsafe_name(name))
      return fail(CoreError::invalid(fmt::format("Refusing FFmpeg archive: unsafe entry name {}.", shown_name(name))));
    if (!name.empty() && is_sep(name.back())) continue;  // a folder
    if (is_symlink(info.external_fa)) continue;
    const auto parts = components(name);
    if (parts.size() < 2 || !equals_ascii_nocase(parts[parts.size() - 2], "bin")) continue;
    for (std::size_t w = 0; w < std::size(kWantedFiles); ++w) {
      if (!equals_ascii_nocase(parts.back(), kWantedFiles[w])) continue;
      if (wanted[w].pos)
        return fail(CoreError::invalid(
            fmt::format("Refusing FFmpeg archive: more than one {}.", shown_name(parts.back()))));
      if (info.uncompressed_size > kMaxEntryBytes)
        return fail(CoreError::invalid(fmt::format("Refusing FFmpeg archive: {} is too large.", shown_name(name))));
      unz64_file_pos pos{};
      if (int rc = unzGetFilePos64(z, &pos); rc != UNZ_OK) return fail(archive_damaged(reader_text(rc)));
      wanted[w].pos = pos;
      wanted[w].declared = info.uncompressed_size;
    }
  }

  // Second pass: each wanted file to its part file.
  PartFiles guard;
  std::vector<std::pair<fs::path, fs::path>> finished;
  for (std::size_t w = 0; w < std::size(kWantedFiles); ++w) {
    const std::string_view file = kWantedFiles[w];
    // The absence of ffprobe shows only here, after ffmpeg has been copied; the guard then deletes
    // ffmpeg.part.
    if (!wanted[w].pos) return fail(CoreError::invalid(fmt::format("The FFmpeg archive has no bin/{}.", file)));
    const fs::path part = bin / fmt::format("{}.part", file);
    // Registered before the file is created, so that no failure after the open can leave it
    // behind.
    guard.add(part);

    unz64_file_pos pos = *wanted[w].pos;
    if (int rc = unzGoToFilePos64(z, &pos); rc != UNZ_OK) return fail(archive_damaged(reader_text(rc)));
    unz_file_info64 info{};
    if (int rc = unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0); rc != UNZ_OK)
      return fail(archive_damaged(reader_text(rc)));
    if (info.flag & 1) return fail(archive_damaged("Password required to decrypt file"));
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
      return fail(archive_damaged("Compression method not supported"));
    if (int rc = unzOpenCurrentFile(z); rc != UNZ_OK) return fail(archive_damaged(reader_text(rc)));

    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (fd.fd < 0) {
      // Saved first, because closing the entry may change errno.
      const int e = errno;
      unzCloseCurrentFile(z);
      return fail(io_errno(e));
    }
    // The mode given to open is cut by the umask and ignored for a part file that already exists;
    // this sets it outright.
    if (::fchmod(fd.fd, 0755) != 0) {
      const int e = errno;
      unzCloseCurrentFile(z);
      return fail(io_errno(e));
    }
    if (auto ok = copy_entry(z, fd.fd, wanted[w].declared, file, cancel, observer); !ok) {
      unzCloseCurrentFile(z);
      return ok;
    }
    // The reader compares the checksum when a fully read entry is closed, so this result decides
    // whether the data was good.
    if (int rc = unzCloseCurrentFile(z); rc != UNZ_OK)
      return fail(CoreError::io(IoError::make(IoKind::InvalidData, reader_text(rc))));
    if (::fsync(fd.fd) != 0) return fail(io_errno(errno));
    if (::close(fd.release()) != 0) return fail(io_errno(errno));
    finished.emplace_back(part, bin / std::string(file));
  }

  // Both copies are complete by now, and a failure up to here leaves the old programs as they
  // were.
  if (cancel.load()) return fail(CoreError::cancelled());
  for (const auto& [part, final_path] : finished) {
    std::error_code ec;
    fs::rename(part, final_path, ec);
    if (ec) return fail(CoreError::from_error_code(ec));
  }
  guard.disarm();
  return {};
}

}  // namespace zavo::installer
