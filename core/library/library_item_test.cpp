/*
 * Checks the text form of the library index in both directions: serialize_index_file turns items
 * into text and parse_index_file turns text into items, with the golden files empty.json and
 * items.json as the fixed point between them. golden_items holds in code what items.json holds as
 * text, so writing and reading are pinned to the same bytes. item_with and file_with build
 * one-line inputs whose exact length matters, because the refusal cases compare the line and
 * column in the message. The last test compares the writer with a JSON tree built through
 * library_item_json. The tests share no changing state and can run in any order.
 */
#include "core/library/library_item.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/base/json_write.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zavo;

namespace {

// Builds the path from the ZAVO_SOURCE_DIR macro, so the build has to define it as a string that
// names the source tree.
std::filesystem::path testdata(const std::string& name) {
  return std::filesystem::path(ZAVO_SOURCE_DIR) / "core/library/testdata" / name;
}

// The two items of testdata/items.json.
std::vector<LibraryItem> golden_items() {
  LibraryItem clip;
  clip.id = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";
  clip.kind = ItemKind::Clip;
  clip.title = "Clip 2025-03-05 15:07:09";
  clip.path = "/home/me/Videos/Zavo/clips/01JNMC8Q2ZK7V9R4T6W8Y0A1B3.mp4";
  // The title above reads 15:07:09 and this stamp 14:07:09Z: titles use local time, here an hour
  // ahead, and stamps use UTC. Both are plain text to the writer, which does not compare them.
  clip.created_at = "2025-03-05T14:07:09Z";
  clip.duration_seconds = 30.0;
  clip.size_bytes = 18874368;
  clip.width = 1920;
  clip.height = 1080;
  clip.has_audio = true;
  clip.uploads = {
      {"s3-main", "https://clips.example.test/a.mp4", "2025-03-05T14:10:00Z", std::nullopt},
      {"zavo", "https://zavo.example.test/c/xyz", "2025-03-06T08:00:01Z", "xyz"},
  };

  // Size, width, height, audio and uploads are left unset, so items.json has to hold LibraryItem's
  // default values for them.
  LibraryItem import;
  import.id = "01JNMD0000AAAABBBBCCCCDDDD";
  import.kind = ItemKind::Import;
  import.title = "My \"Best\" Match\ttab";
  import.path = "C:\\Users\\me\\Videos\\Zavo\\imports\\x.mp4";  // backslashes are plain characters here
  import.created_at = "2025-03-07T00:00:00Z";
  import.duration_seconds = 12.345;
  import.thumbnail = "/home/me/Videos/Zavo/thumbs/01JNMD0000AAAABBBBCCCCDDDD.jpg";
  return {clip, import};
}

// A minimal valid item with `extra` spliced in before its closing brace.
std::string item_with(const std::string& extra, const std::string& kind = "\"clip\"",
                      const std::string& duration = "1.5") {
  // `kind` and `duration` are pasted in as raw JSON: a string must bring its own quotes, and null
  // or 12 can be passed as well. A non-empty `extra` must start with a comma. One character more
  // or less in this text shifts the columns that the refusal cases expect.
  return R"({"id":"A","kind":)" + kind + R"(,"title":"t","path":"/p","createdAt":"c","durationSeconds":)" + duration +
         R"(,"sizeBytes":1,"width":2,"height":3,"hasAudio":false)" + extra + "}";
}

// The part before the item is 22 characters long, so the item's first character stands in column
// 23. An empty `item` gives an empty list.
std::string file_with(const std::string& item) { return R"({"version":1,"items":[)" + item + "]}"; }

TEST(IndexFile, EmptyLibraryIsWrittenOnFourLinesWithoutFinalLineBreak) {
  const auto text = serialize_index_file({});
  // An ASSERT and not an EXPECT, since *text below must not be read when the result holds an
  // error.
  ASSERT_TRUE(text) << text.error().fmt();
  EXPECT_EQ(*text, test::read_file(testdata("empty.json")));
  // The literal repeats what the golden file holds, so a change made to the writer and to
  // empty.json together still fails here.
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"items\": []\n}");
}

TEST(IndexFile, ItemsAreWrittenByteForByte) {
  // Null thumbnail, an upload with and one without remote id, escaped quotes,
  // tabs and backslashes, a whole-number duration written 30.0.
  const auto text = serialize_index_file(golden_items());
  ASSERT_TRUE(text) << text.error().fmt();
  EXPECT_EQ(*text, test::read_file(testdata("items.json")));
}

// Reads the file that ItemsAreWrittenByteForByte compares its output with; together the two tests
// show that a save followed by a load loses nothing of these items.
TEST(IndexFile, GoldenTextReadsBackToTheSameItems) {
  const auto index = parse_index_file(test::read_file(testdata("items.json")));
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->version, 1u);
  EXPECT_EQ(index->items, golden_items());
  // The doubled backslashes of the JSON text come back as single ones, and the path keeps them
  // without conversion to slashes.
  EXPECT_EQ(index->items[1].path.native(), "C:\\Users\\me\\Videos\\Zavo\\imports\\x.mp4");
}

// JSON text has to be UTF-8, so one bad path fails the whole call and the other items are not
// written either. The rule covers the optional thumbnail as well as the path.
TEST(IndexFile, PathThatIsNotUtf8CannotBeWritten) {
  auto items = golden_items();
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8.
  items[0].path = std::filesystem::path(std::string("/clips/\xff\xfe.mp4"));
  const auto text = serialize_index_file(items);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(text.error().fmt(), "Invalid JSON: path contains invalid UTF-8 characters");

  items = golden_items();
  // 0xC3 opens a two-byte sequence, but the dot after it is no continuation byte.
  items[1].thumbnail = std::filesystem::path(std::string("/thumbs/\xc3.jpg"));
  ASSERT_FALSE(serialize_index_file(items));
}

TEST(IndexFile, NonFiniteDurationIsWrittenAsNull) {
  auto items = golden_items();
  // Keeps just the clip, so the duration found in the text below is the one changed here.
  items.resize(1);
  items[0].duration_seconds = std::numeric_limits<double>::infinity();
  const auto text = serialize_index_file(items);
  ASSERT_TRUE(text);
  // JSON has no infinity. The comma is part of the search so that the match covers the whole value
  // and not just its beginning.
  EXPECT_NE(text->find("\"durationSeconds\": null,"), std::string::npos);
}

TEST(IndexFile, ReaderAcceptsEveryPermittedForm) {
  struct Case {
    std::string name;
    std::string text;
    // How many items the text must give. The loop checks this count; values are checked for the
    // integer duration further down.
    std::size_t items;
  };
  // A record may also be written as an array of its values in field order: the file as version and
  // items, an item as twelve values, an upload as target, url and time with the remote id left
  // off. The order of the fields is thus part of the format. The version may be any u32, up to
  // 4294967295 (2^32 - 1), and the time texts are not checked, so even an empty one is accepted.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + file_with(""), 0},
      {"white space around values", " \r\n\t{ \"version\" : 1 ,\n \"items\" : [ ] }\n\t ", 0},
      {"other version", R"({"version":7,"items":[]})", 0},
      {"largest version", R"({"version":4294967295,"items":[]})", 0},
      {"keys in any order", R"({"items":[],"version":1})", 0},
      {"unknown keys skipped", R"({"version":1,"extra":{"a":[1,2,{"b":null}]},"items":[)" +
                                   item_with(R"(,"rating":5,"tags":["x"])") + "]}",
       1},
      {"no uploads", file_with(item_with("")), 1},
      {"thumbnail missing or null", file_with(item_with(R"(,"thumbnail":null)")), 1},
      {"integer duration", file_with(item_with("", "\"clip\"", "12")), 1},
      {"recording", file_with(item_with("", "\"recording\"")), 1},
      {"upload without remote id", file_with(item_with(R"(,"uploads":[{"target":"t","url":"u","uploadedAt":"x"}])")), 1},
      {"upload with null remote id",
       file_with(item_with(R"(,"uploads":[{"target":"t","url":"u","uploadedAt":"x","remoteId":null}])")), 1},
      {"whole file as an array", R"([1,[]])", 0},
      {"item as an array", R"({"version":1,"items":[["A","clip","t","/p","c",1.0,1,2,3,true,null,[]]]})", 1},
      {"upload as an array", file_with(item_with(R"(,"uploads":[["t","u","x"]])")), 1},
      {"any text in the times", file_with(item_with(R"(,"uploads":[{"target":"t","url":"u","uploadedAt":""}])")), 1},
  };
  // A refused text ends the test at once, because index->items could not be read; a wrong count is
  // reported and the next case still runs.
  for (const auto& c : cases) {
    const auto index = parse_index_file(c.text);
    ASSERT_TRUE(index) << c.name << ": " << index.error();
    EXPECT_EQ(index->items.size(), c.items) << c.name;
  }

  const auto integer = parse_index_file(file_with(item_with("", "\"clip\"", "12")));
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->items[0].duration_seconds, 12.0);
  // Written back as a float.
  const auto text = serialize_index_file(integer->items);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"durationSeconds\": 12.0,"), std::string::npos);
  // An unknown key is gone after the next save.
  const auto extra = parse_index_file(file_with(item_with(R"(,"rating":5)")));
  ASSERT_TRUE(extra);
  EXPECT_EQ(serialize_index_file(extra->items)->find("rating"), std::string::npos);
}

// The error is a plain string compared whole, so the wording of the message is pinned along with
// the position.
TEST(IndexFile, ReaderRefusesTheWholeFileWithMessageAndPosition) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no version", R"({"items":[]})", "missing field `version` at line 1 column 12"},
      {"no items", R"({"version":1})", "missing field `items` at line 1 column 13"},
      {"trailing text", R"({"version":1,"items":[]}x)", "trailing characters at line 1 column 25"},
      {"second value", R"({"version":1,"items":[]} {})", "trailing characters at line 1 column 26"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"cut off", "{\n  \"version\": 1,\n  \"items\": [", "EOF while parsing a list at line 3 column 12"},
      {"not JSON", "garbage", "expected value at line 1 column 1"},
      {"top value a string", R"("x")", "invalid type: string \"x\", expected struct IndexFile at line 1 column 3"},
      {"negative version", R"({"version":-1,"items":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"version too large", R"({"version":4294967296,"items":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"duplicate key", R"({"version":1,"version":1,"items":[]})", "duplicate field `version` at line 1 column 22"},
      {"item not a record", R"({"version":1,"items":[5]})",
       "invalid type: integer `5`, expected struct LibraryItem at line 1 column 23"},
      {"capital kind", file_with(item_with("", "\"Clip\"")),
       "unknown variant `Clip`, expected one of `clip`, `recording`, `import` at line 1 column 45"},
      {"other kind", file_with(item_with("", "\"video\"")),
       "unknown variant `video`, expected one of `clip`, `recording`, `import` at line 1 column 46"},
      {"null duration", file_with(item_with("", "\"clip\"", "null")),
       "invalid type: null, expected f64 at line 1 column 108"},
      {"duration as text", file_with(item_with("", "\"clip\"", "\"1\"")),
       "invalid type: string \"1\", expected f64 at line 1 column 107"},
      {"null uploads", file_with(item_with(R"(,"uploads":null)")),
       "invalid type: null, expected a sequence at line 1 column 174"},
      {"missing title", R"({"version":1,"items":[{"id":"A","kind":"clip"}]})",
       "missing field `title` at line 1 column 46"},
      {"duplicate id", file_with(item_with(R"(,"id":"B")")), "duplicate field `id` at line 1 column 164"},
      {"negative size", file_with(R"({"id":"A","kind":"clip","title":"t","path":"/p","createdAt":"c","durationSeconds":1,"sizeBytes":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 120"},
      {"fractional width", file_with(R"({"id":"A","kind":"clip","title":"t","path":"/p","createdAt":"c","durationSeconds":1,"sizeBytes":1,"width":1.5})"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 131"},
      {"width too large", file_with(R"({"id":"A","kind":"clip","title":"t","path":"/p","createdAt":"c","durationSeconds":1,"sizeBytes":1,"width":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 138"},
      {"upload without url", file_with(item_with(R"(,"uploads":[{"target":"t","uploadedAt":"x"}])")),
       "missing field `url` at line 1 column 202"},
      {"upload not a record", file_with(item_with(R"(,"uploads":["u"])")),
       "invalid type: string \"u\", expected struct UploadRecord at line 1 column 174"},
      {"item array too short", R"({"version":1,"items":[["A","clip"]]})",
       "invalid length 2, expected struct LibraryItem with 12 elements at line 1 column 34"},
      {"on a later line", "{\n  \"version\": 1,\n  \"items\": [\n    " + item_with("", "\"clip\"", "null") + "\n  ]\n}",
       "invalid type: null, expected f64 at line 4 column 90"},
  };
  for (const auto& c : cases) {
    const auto index = parse_index_file(c.text);
    ASSERT_FALSE(index) << c.name;
    EXPECT_EQ(index.error(), c.error) << c.name;
  }
}

TEST(IndexFile, KindsHaveTheirNamesAndFolders) {
  // Checked first because the loop indexes `expected` by position in kItemKinds: a fourth kind
  // would read past the three pairs. The order clip, recording, import is pinned too.
  ASSERT_EQ(kItemKinds.size(), 3u);
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"clip", "clips"}, {"recording", "recordings"}, {"import", "imports"}};
  for (std::size_t i = 0; i < kItemKinds.size(); ++i) {
    EXPECT_EQ(item_kind_name(kItemKinds[i]), expected[i].first);
    EXPECT_EQ(item_kind_folder(kItemKinds[i]), expected[i].second);
  }
}

}  // namespace

// The index is written as text straight from the items; it is the pretty
// form of the items' JSON objects, whatever the items hold.
TEST(IndexFile, TheIndexTextIsThePrettyFormOfTheItemsObjects) {
  // Sets three texts and leaves the rest at the defaults, so the comparison covers those as well.
  LibraryItem bare;
  bare.id = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";
  bare.path = "/v/clips/a.mp4";
  bare.created_at = "2025-03-05T14:07:09Z";
  LibraryItem full = bare;
  full.kind = ItemKind::Import;
  // Mixes characters that need escaping, a control character, a two-byte letter and the byte 0xFF,
  // which is not UTF-8. Unlike a path, a title with such a byte does not make the call fail.
  full.title = "Quote \" back\\slash \t tab \x01 ctl é \xff bad";
  full.duration_seconds = 12.0;
  // 2^64 - 1 here and 2^32 - 1 for the width are the largest values of their types; a detour
  // through a signed or floating type would change them.
  full.size_bytes = 18446744073709551615ull;
  full.width = 4294967295u;
  full.height = 1;
  full.has_audio = true;
  full.thumbnail = "/v/thumbs/01JNMC8Q2ZK7V9R4T6W8Y0A1B3.jpg";
  full.uploads = {{"srv", "https://x/1", "2025-03-05T14:08:00Z", "r1"}, {"s3", "https://y/2", "2025", std::nullopt}};
  LibraryItem odd = bare;
  odd.duration_seconds = std::numeric_limits<double>::quiet_NaN();
  // A lone 0xC3 is an unfinished two-byte sequence, this time at the very end of the text.
  odd.created_at = "\xc3";
  const std::vector<std::vector<LibraryItem>> cases = {{}, {bare}, {full}, {bare, full, odd}};
  for (const auto& items : cases) {
    // ordered_json keeps keys in the order they were added. The plain nlohmann::json sorts them
    // and would put "items" before "version".
    nlohmann::ordered_json tree = nlohmann::ordered_json::object();
    tree["version"] = 1u;
    tree["items"] = nlohmann::ordered_json::array();
    for (const LibraryItem& item : items) tree["items"].push_back(library_item_json(item).value());
    EXPECT_EQ(serialize_index_file(items).value(), json::to_pretty(tree)) << items.size();
  }
}
