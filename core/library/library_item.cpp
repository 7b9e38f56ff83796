/*
 * Turns library items into JSON by two separate routes and reads the index back. One route builds
 * nlohmann values for a single item or upload; the other appends the whole index to one string.
 * Both spell out the same keys, order and null rules, so a change to a record has to be made in
 * both, and in the reader. Reading starts at `parse_index_file` and goes down through the
 * `read_json` overloads, from the index to its items and on to their kinds and uploads.
 */
#include "core/library/library_item.hpp"

#include <cmath>

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"
#include "core/base/unicode.hpp"

namespace zavo {

namespace {

// Both tables are indexed by the numeric value of `ItemKind`, so their order must be that of the
// enum: `Import` is 2 and gives "import" and "imports". Reading uses the names table the other way
// round, from text to index.
constexpr std::array<std::string_view, 3> kKindNames = {"clip", "recording", "import"};
constexpr std::array<std::string_view, 3> kKindFolders = {"clips", "recordings", "imports"};

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Both made straight into the JSON value: one copy of the text.
Result<nlohmann::ordered_json> path_text(const std::filesystem::path& path) {
  // The bytes are checked as the file system holds them, with no conversion. Invalid ones fail
  // instead of being replaced, since a path with replaced bytes would name a different file.
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail(CoreError::from_json(kInvalidPath));
  return nlohmann::ordered_json(text);
}

// Texts other than paths are UTF-8 throughout the program; a stray invalid
// byte is replaced rather than written into the file.
nlohmann::ordered_json text_value(const std::string& text) {
  return is_valid_utf8(text) ? nlohmann::ordered_json(text) : nlohmann::ordered_json(utf8_decode_lossy(text));
}

}  // namespace

// The kind must be one of the three enumerators, as its value is used as an index unchecked. The
// view points at constant data and stays valid for the program's life.
std::string_view item_kind_name(ItemKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view item_kind_folder(ItemKind kind) { return kKindFolders[static_cast<std::size_t>(kind)]; }

namespace {

// The members of a record are appended in their order: each key is new, so
// none is looked for first (a listing writes tens of thousands of items).
using Members = nlohmann::ordered_json::object_t::Container;

// Appends without a lookup, so a key put twice would stand twice in the object.
void put(Members& members, const char* key, nlohmann::ordered_json value) {
  members.emplace_back(key, std::move(value));
}

}  // namespace

Result<nlohmann::ordered_json> upload_record_json(const UploadRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A reference to the object's own storage: what is appended to `members` is already in `out`.
  Members& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(4);
  put(members, "target", text_value(record.target));
  put(members, "url", text_value(record.url));
  put(members, "uploadedAt", text_value(record.uploaded_at));
  if (record.remote_id) put(members, "remoteId", text_value(*record.remote_id));
  return out;
}

Result<nlohmann::ordered_json> library_item_json(const LibraryItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  Members& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  // Only saves reallocations; a wrong count would not change the result.
  members.reserve(12);  // its keys, below
  put(members, "id", text_value(item.id));
  put(members, "kind", std::string(item_kind_name(item.kind)));
  put(members, "title", text_value(item.title));
  put(members, "path", TRY(path_text(item.path)));
  put(members, "createdAt", text_value(item.created_at));
  put(members, "durationSeconds", item.duration_seconds);
  put(members, "sizeBytes", item.size_bytes);
  put(members, "width", item.width);
  put(members, "height", item.height);
  put(members, "hasAudio", item.has_audio);
  if (item.thumbnail) {
    put(members, "thumbnail", TRY(path_text(*item.thumbnail)));
  } else {
    put(members, "thumbnail", nullptr);
  }
  // Made as an array from the start, so that an item without uploads gets [] and not null.
  nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
  if (!item.uploads.empty()) {
    auto& list = uploads.get_ref<nlohmann::ordered_json::array_t&>();
    list.reserve(item.uploads.size());
    for (const UploadRecord& record : item.uploads) list.push_back(TRY(upload_record_json(record)));
  }
  put(members, "uploads", std::move(uploads));
  return out;
}

namespace {

// The index written straight as text, in the layout of `json::to_pretty` of
// the items' JSON objects (one text, no value tree per item: a library of
// tens of thousands of items is written at every change).
struct IndexText {
  // The text so far. Its last character also serves as state, because `key` reads it to decide on
  // the comma.
  std::string out;

  void line(int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  }
  // A member's key, after a comma unless it is its record's first.
  void key(int level, std::string_view name) {
    // After "{" the key "version" gets no comma; after its value 1, the key "items" does. A string
    // value ending in a brace does not mislead this test, since its closing quote comes last.
    // `out` must not be empty here.
    if (out.back() != '{') out += ',';
    line(level);
    json::append_quoted(out, name);
    out += ": ";
  }
  void text(int level, std::string_view name, const std::string& value) {
    key(level, name);
    // The same replacement as in `text_value`, so that both routes give the same text.
    if (is_valid_utf8(value)) {
      json::append_quoted(out, value);
    } else {
      json::append_quoted(out, utf8_decode_lossy(value));
    }
  }
  Result<void> path(int level, std::string_view name, const std::filesystem::path& value) {
    key(level, name);
    // The key is already in `out` when this fails, so the caller has to drop the whole text.
    if (!is_valid_utf8(value.native())) return fail(CoreError::from_json(kInvalidPath));
    json::append_quoted(out, value.native());
    return {};
  }
  void number(int level, std::string_view name, std::uint64_t value) {
    key(level, name);
    out += std::to_string(value);
  }

  // The caller has already placed the line at level 2. The item's keys stand at level 3, its
  // uploads' braces at 4 and their keys at 5.
  Result<void> item(const LibraryItem& item) {
    out += '{';
    text(3, "id", item.id);
    key(3, "kind");
    json::append_quoted(out, item_kind_name(item.kind));
    text(3, "title", item.title);
    TRY(path(3, "path", item.path));
    text(3, "createdAt", item.created_at);
    key(3, "durationSeconds");
    // JSON has no form for infinity or NaN; nlohmann's own output also writes null for them.
    out += std::isfinite(item.duration_seconds) ? json::format_float(item.duration_seconds) : "null";
    number(3, "sizeBytes", item.size_bytes);
    number(3, "width", item.width);
    number(3, "height", item.height);
    key(3, "hasAudio");
    out += item.has_audio ? "true" : "false";
    if (item.thumbnail) {
      TRY(path(3, "thumbnail", *item.thumbnail));
    } else {
      key(3, "thumbnail");
      out += "null";
    }
    key(3, "uploads");
    // Without this case an empty list would be broken over two lines, unlike the pretty layout.
    if (item.uploads.empty()) {
      out += "[]";
    } else {
      out += '[';
      for (std::size_t i = 0; i < item.uploads.size(); ++i) {
        // Commas between array elements are set here, as `key` handles only those between members.
        if (i > 0) out += ',';
        line(4);
        upload(item.uploads[i]);
      }
      line(3);
      out += ']';
    }
    line(2);
    out += '}';
    return {};
  }

  void upload(const UploadRecord& record) {
    out += '{';
    text(5, "target", record.target);
    text(5, "url", record.url);
    text(5, "uploadedAt", record.uploaded_at);
    // `key` puts the comma before a member, so leaving out this last one leaves no stray comma
    // behind.
    if (record.remote_id) {
        text(5, "remoteId", *record.remote_id);
    }
    line(4);
    out += '}';
  }
};

}  // namespace

Result<std::string> serialize_index_file(const std::vector<LibraryItem>& items) {
  IndexText text;
  // An estimate per item, so 1000 items reserve 600064 bytes; longer text still fits by growing.
  text.out.reserve(items.size() * 600 + 64);
  // Must come before the first `key`, which looks at the last character.
  text.out += "{";
  text.key(1, "version");
  text.out += "1";
  text.key(1, "items");
  // With no items the text has four lines: the brace, "version": 1, "items": [] and the closing
  // brace.
  if (items.empty()) {
    text.out += "[]";
  } else {
    text.out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text.out += ',';
      text.line(2);
      TRY(text.item(items[i]));
    }
    text.line(1);
    text.out += ']';
  }
  text.line(0);
  text.out += '}';
  // A member of a local is not moved implicitly; without `std::move` the whole text would be
  // copied.
  return std::move(text.out);
}

// ---- reading --------------------------------------------------------------

json::Read<void> read_json(json::Value v, ItemKind& out) {
  const auto index = json::read_variant(v, kKindNames);
  if (!index) return std::unexpected(index.error());
  // The cast holds because the index found lies within the names table, which follows the enum's
  // order.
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

// "thumbnail" and "uploads" may be missing, though the writers always put them. Making a new key
// required would reject every index file written before it existed.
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
  // `*read` is an lvalue, so the move spares a copy of all the items.
  return std::move(*read);
}

}  // namespace zavo
