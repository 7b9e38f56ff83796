/*
 * Compares the generated table with the built page folder on disk, then tries the functions on
 * damaged entries and awkward paths. The folder is the reference for names, sizes and bytes, so
 * the table must come from the same build. The content type test looks at the names in the table
 * only, without unpacking them.
 */
#include "apps/desktop/host/shell/page_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/platform/content_type.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::shell {
namespace {

namespace fs = std::filesystem;

TEST(PageFiles, EveryBuiltFileIsInTheTableAndComesBackUnchanged) {
  const fs::path dist = ZAVO_WEB_DIST;
  ASSERT_TRUE(fs::is_regular_file(dist / "index.html"));
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // The leading slash and forward slashes give the form of the table's keys: `assets/a.js` below
    // `dist` becomes "/assets/a.js".
    const std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    built.insert(key);
    const PageFile* f = find_page_file(page_files(), key);
    ASSERT_NE(f, nullptr) << key;
    const std::string plain = test::read_file(e.path());
    EXPECT_EQ(f->plain_size, plain.size()) << key;
    auto back = decompress_page_file(*f);
    ASSERT_TRUE(back) << key;
    EXPECT_EQ(*back, plain) << key;
  }
  std::set<std::string> table;
  for (const auto& f : page_files()) table.insert(std::string(f.key));
  // Set equality also catches a table entry that has no file in the folder, which the loop above
  // cannot notice.
  EXPECT_EQ(table, built);
  // `find_page_file` searches by halves, so in an unsorted table it could miss a key that is
  // there.
  EXPECT_TRUE(std::is_sorted(page_files().begin(), page_files().end(),
                             [](const PageFile& a, const PageFile& b) { return a.key < b.key; }));
}

TEST(PageFiles, TheEntryAndItsScriptAndStylesHaveTheirContentTypes) {
  EXPECT_EQ(platform::content_type_for_path("/index.html"), "text/html; charset=utf-8");
  // The flags fail the test when the table has no script or stylesheet, where the loop would
  // otherwise check nothing and pass.
  bool script = false, style = false;
  for (const auto& f : page_files()) {
    if (f.key.starts_with("/assets/") && f.key.ends_with(".js")) {
      script = true;
      EXPECT_EQ(platform::content_type_for_path(f.key), "text/javascript; charset=utf-8");
    }
    if (f.key.ends_with(".css")) {
      style = true;
      EXPECT_EQ(platform::content_type_for_path(f.key), "text/css; charset=utf-8");
    }
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
}

TEST(PageFiles, ADamagedStoredStreamIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  PageFile f{"/x.js", junk, 10};
  EXPECT_FALSE(decompress_page_file(f));
  const PageFile* real = find_page_file(page_files(), "/index.html");
  ASSERT_NE(real, nullptr);
  // The stream is intact but the promised size is one byte too large, so decoding succeeds and the
  // length comparison alone rejects it.
  PageFile wrong_size{real->key, real->stored, real->plain_size + 1};
  EXPECT_FALSE(decompress_page_file(wrong_size));
  EXPECT_EQ(find_page_file(page_files(), "/no-such-file.js"), nullptr);
}

TEST(PageFiles, RequestPathsBecomeTableKeys) {
  // "/assets/%2e%2e/secret" decodes to "/assets/../secret" and is refused like the plain form,
  // while "/assets/a%20b.css#x" loses its fragment before "%20" becomes a space.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-AB.js?v=1", "/assets/index-AB.js"},
      {"/assets/a%20b.css#x", "/assets/a b.css"},
      {"/assets/../secret", std::nullopt},
      {"/assets/%2e%2e/secret", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(page_key_for_path(path), key) << path;
}

}  // namespace
}  // namespace zavo::shell
