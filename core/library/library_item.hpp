// The records of the library index "library.json" and their JSON forms.
//
// `LibraryItem` is one clip, long recording or imported video; `UploadRecord`
// one upload of it; `IndexFile` the whole file. `serialize_index_file` writes
// the exact text the file holds (pretty, two-space indentation, keys in the
// records' order, "thumbnail" always present, "remoteId" only when there is
// one, no final line break); `parse_index_file` reads it back with the
// program's strict JSON reader: a byte-order mark is skipped, unknown keys are
// skipped, a repeated key, a missing required field, a wrong type or trailing
// text fails the whole file with the reader's message and its position.
//
// Pure functions of their input; any thread. Failures leave nothing behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace zavo {

// The kind of a library item. The order is the order in which the library
// goes through its kind folders.
enum class ItemKind : std::uint8_t { Clip, Recording, Import };

inline constexpr std::array<ItemKind, 3> kItemKinds = {ItemKind::Clip, ItemKind::Recording, ItemKind::Import};

// "clip", "recording", "import".
std::string_view item_kind_name(ItemKind kind);
// "clips", "recordings", "imports": the kind's folder under the library root.
std::string_view item_kind_folder(ItemKind kind);

struct UploadRecord {
  std::string target;                    // the upload target's id
  std::string url;                       // the link; identifies the record
  std::string uploaded_at;               // to_rfc3339 of when it finished
  std::optional<std::string> remote_id;  // the receiving server's id, if given

  bool operator==(const UploadRecord&) const = default;
};

struct LibraryItem {
  std::string id;
  ItemKind kind = ItemKind::Clip;
  std::string title;
  std::filesystem::path path;
  std::string created_at;
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
  std::optional<std::filesystem::path> thumbnail;
  std::vector<UploadRecord> uploads;

  bool operator==(const LibraryItem&) const = default;
};

struct IndexFile {
  std::uint32_t version = 1;
  std::vector<LibraryItem> items;
};

// The JSON object of an item (keys in the file's order; also what the page
// receives). A path that is not valid UTF-8 fails with Invalid
// "Invalid JSON: path contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> library_item_json(const LibraryItem& item);
Result<nlohmann::ordered_json> upload_record_json(const UploadRecord& record);

// The bytes of "library.json" for these items ("version" 1).
Result<std::string> serialize_index_file(const std::vector<LibraryItem>& items);

// Reads the bytes of an index file. The error is the reader's text: its
// message followed by " at line L column C".
std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes);

}  // namespace zavo
