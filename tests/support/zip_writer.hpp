// A ZIP archive written byte by byte for the installer's tests: any name
// bytes (NUL, backslashes, drive letters), external attributes, a method
// number, the encryption flag, a declared size other than the data's and a
// byte flipped after the checksum was taken. Stored and deflate data are real;
// other methods and encrypted entries keep the given bytes as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavo::test {

struct ZipEntry {
  std::string name;  // raw bytes
  std::string data;
  std::uint16_t method = 0;      // 0 stored, 8 deflate, anything else written as is
  std::uint32_t external = 0;    // external attributes (Unix mode in the upper 16 bits)
  bool encrypted = false;        // general-purpose flag bit 0
  std::optional<std::uint32_t> declared_size;  // the uncompressed size the headers state
  bool flip_byte = false;        // the first data byte changed after the CRC-32 was taken
};

std::string zip_archive(const std::vector<ZipEntry>& entries);

// Unix modes for `external`.
inline constexpr std::uint32_t kZipRegularFile = 0100755u << 16;
inline constexpr std::uint32_t kZipSymlink = 0120777u << 16;

}  // namespace zavo::test
