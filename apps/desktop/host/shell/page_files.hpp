// The table of page files built into the program.
//
// The table is generated at build time from the built page (every file of its
// output folder, Brotli-compressed) and is a static, immutable value: any
// thread may read it. `serve_page_file` decompresses one file on each call and
// owns nothing beyond its returned value.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::shell {

struct PageFile {
  std::string_view key;                 // "/index.html", "/assets/index-…js"
  std::span<const unsigned char> stored;  // Brotli stream
  std::size_t plain_size;               // bytes after decompression
};

// The generated table, sorted by key.
std::span<const PageFile> page_files();

// The entry with this key, or none.
const PageFile* find_page_file(std::span<const PageFile> table, std::string_view key);

// The file's plain bytes. Fails with InvalidData when the stored stream is damaged.
Result<std::string> decompress_page_file(const PageFile& file);

// A request path ("/", "/index.html?x", "/assets/a.js#f") turned into its table
// key: query and fragment dropped, "%XX" decoded, "/" meaning "/index.html".
// None for a path that does not begin with "/" or that names a parent folder.
std::optional<std::string> page_key_for_path(std::string_view path);

}  // namespace zavo::shell
