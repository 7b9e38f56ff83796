/*
 * Assembles a whole ZIP archive in one string. Each entry's local header, name and payload go
 * straight to the output, while its central directory record collects in a second string that is
 * appended after the last entry, followed by the end record. Header fields come from the entry as
 * given, so they may deliberately disagree with the payload.
 */
#include "tests/support/zip_writer.hpp"

#include <stdexcept>

#include <zlib.h>

namespace zavo::test {

namespace {

// Low byte first, and bits above 16 are dropped. put32 builds on this, so 0x04034b50 comes out as
// 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, the form ZIP method
  // 8 expects.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case lets a single Z_FINISH call reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::string stored = e.method == 8 ? deflate_raw(e.data) : e.data;
    // The length stays the same, so only the content stops matching; with method 8 the change
    // lands in the compressed stream.
    if (e.flip_byte && !stored.empty()) stored[stored.size() / 2] ^= 0x20;
    const std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flag = e.encrypted ? 1 : 0;
    // Must be read before the local header is appended, since the central record points back to
    // that header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flag);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;

    put32(central, 0x02014b50);
    // Host 3 in the high byte makes readers take the upper half of the external attributes as a
    // Unix mode.
    put16(central, (3u << 8) | 20);  // made on Unix
    put16(central, 20);
    put16(central, flag);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, usize);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then in total; both are 16-bit, so 65536 entries would be written as 0.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace zavo::test
