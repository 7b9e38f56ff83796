/*
 * Maps a request path to a table key, finds the key's entry and unpacks its Brotli bytes. The
 * functions share no state and pass on only their results. Each reports failure in its own way: no
 * key, a null pointer or an error.
 */
#include "apps/desktop/host/shell/page_files.hpp"

#include "core/base/percent.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zavo::shell {

const PageFile* find_page_file(std::span<const PageFile> table, std::string_view key) {
  // The binary search needs ascending keys. A missing key lands on a neighbour or the end, hence
  // both tests below.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const PageFile& f, std::string_view k) { return f.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> decompress_page_file(const PageFile& file) {
  std::string out(file.plain_size, '\0');
  size_t size = out.size();
  // A zero-length buffer still needs a valid pointer for the decoder.
  uint8_t empty = 0;
  auto* dst = out.empty() ? &empty : reinterpret_cast<uint8_t*>(out.data());
  // `size` goes in as the capacity and comes back as the bytes written, so a stream shorter than
  // `plain_size` decodes successfully and only the second test catches it.
  if (BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.plain_size)
    return fail(CoreError::io(IoError::make(IoKind::InvalidData, "the page file " + std::string(file.key) + " is damaged")));
  return out;
}

namespace {


}  // namespace

std::optional<std::string> page_key_for_path(std::string_view path) {
  const auto end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Decoding follows the cut, so an encoded "%3F" stays in the name, and precedes the segment
  // check, so "%2e%2e" is caught as "..".
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  std::string key = std::move(*decoded);
  // Parent-folder segments have no place in a table key.
  size_t start = 0;
  while (start <= key.size()) {
    auto next = key.find('/', start);
    if (next == std::string::npos) next = key.size();
    if (key.compare(start, next - start, "..") == 0) return std::nullopt;
    start = next + 1;
  }
  if (key == "/") key = "/index.html";
  return key;
}

}  // namespace zavo::shell
