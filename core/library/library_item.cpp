#include "core/library/library_item.hpp"

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"
#include "core/base/unicode.hpp"

namespace zavo {

namespace {

constexpr std::array<std::string_view, 3> kKindNames = {"clip", "recording", "import"};
constexpr std::array<std::string_view, 3> kKindFolders = {"clips", "recordings", "imports"};

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail(CoreError::from_json(kInvalidPath));
  return text;
}

// Texts other than paths are UTF-8 throughout the program; a stray invalid
// byte is replaced rather than written into the file.
std::string text_value(const std::string& text) { return is_valid_utf8(text) ? text : utf8_decode_lossy(text); }

}  // namespace

std::string_view item_kind_name(ItemKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view item_kind_folder(ItemKind kind) { return kKindFolders[static_cast<std::size_t>(kind)]; }

Result<nlohmann::ordered_json> upload_record_json(const UploadRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target"] = text_value(record.target);
  out["url"] = text_value(record.url);
  out["uploadedAt"] = text_value(record.uploaded_at);
  if (record.remote_id) out["remoteId"] = text_value(*record.remote_id);
  return out;
}

Result<nlohmann::ordered_json> library_item_json(const LibraryItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(12);  // its keys, below
  out["id"] = text_value(item.id);
  out["kind"] = std::string(item_kind_name(item.kind));
  out["title"] = text_value(item.title);
  out["path"] = TRY(path_text(item.path));
  out["createdAt"] = text_value(item.created_at);
  out["durationSeconds"] = item.duration_seconds;
  out["sizeBytes"] = item.size_bytes;
  out["width"] = item.width;
  out["height"] = item.height;
  out["hasAudio"] = item.has_audio;
  if (item.thumbnail) {
    out["thumbnail"] = TRY(path_text(*item.thumbnail));
  } else {
    out["thumbnail"] = nullptr;
  }
  nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
  for (const UploadRecord& record : item.uploads) uploads.push_back(TRY(upload_record_json(record)));
  out["uploads"] = std::move(uploads);
  return out;
}

Result<std::string> serialize_index_file(const std::vector<LibraryItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = 1u;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const LibraryItem& item : items) list.push_back(TRY(library_item_json(item)));
  out["items"] = std::move(list);
  return json::to_pretty(out);
}

// ---- reading --------------------------------------------------------------

json::Read<void> read_json(json::Value v, ItemKind& out) {
  const auto index = json::read_variant(v, kKindNames);
  if (!index) return std::unexpected(index.error());
  out = static_cast<ItemKind>(*index);
  return {};
}

json::Read<void> read_json(json::Value v, UploadRecord& out) {
  using json::into;
  using json::required;
  return json::read_record(v, {"struct UploadRecord",
                               {
                                   {"target", into(out.target), required},
                                   {"url", into(out.url), required},
                                   {"uploadedAt", into(out.uploaded_at), required},
                                   {"remoteId", into(out.remote_id)},
                               }});
}

json::Read<void> read_json(json::Value v, LibraryItem& out) {
  using json::into;
  using json::required;
  return json::read_record(v, {"struct LibraryItem",
                               {
                                   {"id", into(out.id), required},
                                   {"kind", into(out.kind), required},
                                   {"title", into(out.title), required},
                                   {"path", into(out.path), required},
                                   {"createdAt", into(out.created_at), required},
                                   {"durationSeconds", into(out.duration_seconds), required},
                                   {"sizeBytes", into(out.size_bytes), required},
                                   {"width", into(out.width), required},
                                   {"height", into(out.height), required},
                                   {"hasAudio", into(out.has_audio), required},
                                   {"thumbnail", into(out.thumbnail)},
                                   {"uploads", into(out.uploads)},
                               }});
}

json::Read<void> read_json(json::Value v, IndexFile& out) {
  using json::into;
  using json::required;
  return json::read_record(v, {"struct IndexFile",
                               {
                                   {"version", into(out.version), required},
                                   {"items", into(out.items), required},
                               }});
}

std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes) {
  auto read = json::read_text<IndexFile>(json::strip_bom(bytes));
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace zavo
