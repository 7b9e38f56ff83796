// The library's batched index writes, the changes it publishes, a first
// load's progress and a library folder copied or moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to 20 s of real time for `done`.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LibraryBatchTest : public ::testing::Test {
 protected:
  LibraryBatchTest() { make_library(root); }

  void make_library(const fs::path& at) {
    library = std::make_shared<Library>(at, clock);
    library->set_change_callback(std::make_shared<ChangeCallback>(
        [this](const std::optional<LibraryChange>& change) { changes.push_back(change); }));
    library->set_progress_callback(
        std::make_shared<ProgressCallback>([this](const AdoptionProgress& p) { progress.push_back(p); }));
  }

  // An item of `at` with its video (and a thumbnail when asked) on disk.
  LibraryItem item(const fs::path& at, std::string title, bool thumbnail = true) {
    LibraryItem it;
    it.id = new_ulid();
    it.title = std::move(title);
    it.path = at / "clips" / (it.id + ".mp4");
    it.created_at = "2025-03-05T14:07:09Z";
    it.duration_seconds = 4.5;
    test::write_file(it.path, "video");
    it.size_bytes = 5;
    if (thumbnail) {
      it.thumbnail = at / "thumbs" / (it.id + ".jpg");
      test::write_file(*it.thumbnail, "jpeg");
    }
    return it;
  }

  std::vector<LibraryItem> items() {
    auto lock = library->open();
    EXPECT_TRUE(lock) << lock.error().fmt();
    return lock ? lock->items() : std::vector<LibraryItem>{};
  }

  // What "library.json" holds now.
  std::vector<LibraryItem> on_disk(const fs::path& at) {
    auto parsed = parse_index_file(test::read_file(at / "library.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? parsed->items : std::vector<LibraryItem>{};
  }

  // Gives the items a thumbnail each, one change at a time, each left to
  // the batch writer (as the thumbnail command does).
  void thumbnail_each(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      auto lock = library->open();
      ASSERT_TRUE(lock);
      for (LibraryItem& it : lock->items())
        if (it.id == id) it.thumbnail = lock->root() / "thumbs" / (id + ".jpg");
      lock->save_soon();
    }
  }

  test::TempDir dir;
  fs::path root = dir / "Zavo";
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<Library> library;
  std::vector<std::optional<LibraryChange>> changes;
  std::vector<AdoptionProgress> progress;
};

TEST_F(LibraryBatchTest, ChangesThatComeTogetherAreWrittenOnceAtMostOncePerInterval) {
  std::vector<LibraryItem> filed;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    filed.push_back(item(root, "clip " + std::to_string(i), false));
    ids.push_back(filed.back().id);
  }
  ASSERT_TRUE(Library::save(root, filed));
  ASSERT_EQ(items().size(), 40u);
  const std::uint64_t before = library->index_writes();

  thumbnail_each({ids.begin(), ids.begin() + 30});
  EXPECT_FALSE(library->write_if_due());
  clock->advance(999ms);
  EXPECT_FALSE(library->write_if_due());
  EXPECT_EQ(library->index_writes(), before);
  for (const LibraryItem& it : on_disk(root)) EXPECT_FALSE(it.thumbnail) << it.title;

  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return library->index_writes() == before + 1; }));
  const std::vector<LibraryItem> written = on_disk(root);
  ASSERT_EQ(written.size(), 40u);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].thumbnail.has_value(), i < 30) << i;
  EXPECT_EQ(test::read_file(root / "library.json"), test::read_file(root / "library.json.bak"));

  // The next batch is written a whole interval after its first change.
  clock->advance(600ms);
  thumbnail_each({ids.begin() + 30, ids.begin() + 35});
  clock->advance(300ms);
  thumbnail_each({ids.begin() + 35, ids.end()});
  clock->advance(699ms);
  EXPECT_FALSE(library->write_if_due());
  EXPECT_EQ(library->index_writes(), before + 1);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return library->index_writes() == before + 2; }));
  for (const LibraryItem& it : on_disk(root)) EXPECT_TRUE(it.thumbnail) << it.title;
}

TEST_F(LibraryBatchTest, AChangeWrittenAtOnceTakesTheBatchWithIt) {
  const LibraryItem a = item(root, "a", false);
  const LibraryItem b = item(root, "b", false);
  ASSERT_TRUE(Library::save(root, {a, b}));
  ASSERT_EQ(items().size(), 2u);
  const std::uint64_t before = library->index_writes();
  thumbnail_each({a.id});
  ASSERT_TRUE(library->add_upload(b.id, UploadRecord{"srv", "https://x/1", "", std::nullopt}));
  EXPECT_EQ(library->index_writes(), before + 1);
  const std::vector<LibraryItem> written = on_disk(root);
  EXPECT_TRUE(written[0].thumbnail);
  EXPECT_EQ(written[1].uploads.size(), 1u);
  clock->advance(5s);
  EXPECT_FALSE(library->write_if_due());  // nothing waits any more
}

// What waits for the batch writer reaches the disk at a flush, a change of
// root and when the library goes, without the clock moving.
TEST_F(LibraryBatchTest, WaitingChangesAreWrittenByAFlushARootChangeAndTheEnd) {
  enum class How { Flush, NewRoot, End };
  for (const How how : {How::Flush, How::NewRoot, How::End}) {
    SCOPED_TRACE(static_cast<int>(how));
    const fs::path at = dir / ("lib" + std::to_string(static_cast<int>(how)));
    make_library(at);
    const LibraryItem a = item(at, "a", false);
    ASSERT_TRUE(Library::save(at, {a}));
    ASSERT_EQ(items().size(), 1u);
    thumbnail_each({a.id});
    if (how == How::Flush) EXPECT_TRUE(library->flush());
    if (how == How::NewRoot) library->set_root(dir / "other");
    if (how == How::End) library.reset();
    const std::vector<LibraryItem> written = on_disk(at);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].thumbnail, at / "thumbs" / (a.id + ".jpg"));
  }
}

// A crash before the batch was written: the next load finds the thumbnail
// under the item's id and takes it.
TEST_F(LibraryBatchTest, AThumbnailWhoseIndexWriteWasLostIsFoundAgainAtLoad) {
  const LibraryItem a = item(root, "a", false);
  const LibraryItem b = item(root, "b", false);
  ASSERT_TRUE(Library::save(root, {a, b}));
  test::write_file(root / "thumbs" / (b.id + ".jpg"), "jpeg");
  const std::vector<LibraryItem> loaded = items();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded[0].thumbnail);
  EXPECT_EQ(loaded[1].thumbnail, root / "thumbs" / (b.id + ".jpg"));
  EXPECT_EQ(on_disk(root)[1].thumbnail, loaded[1].thumbnail);
}

TEST_F(LibraryBatchTest, ChangesArePublishedWithTheIdsTheyTouched) {
  const LibraryItem a = item(root, "a");
  ASSERT_TRUE(Library::save(root, {a}));
  ASSERT_TRUE(library->add_upload(a.id, UploadRecord{"srv", "https://x/1", "", std::nullopt}));
  ASSERT_TRUE(library->remove_upload(a.id, "https://x/1"));
  library->notify_changed(LibraryChange{{}, {a.id}});
  library->notify_changed(std::nullopt);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (LibraryChange{{a.id}, {}}));
  EXPECT_EQ(changes[1], (LibraryChange{{a.id}, {}}));
  EXPECT_EQ(changes[2], (LibraryChange{{}, {a.id}}));
  EXPECT_EQ(changes[3], std::nullopt);
}

TEST_F(LibraryBatchTest, AFirstLoadTellsItsProgressInAddingFoundVideos) {
  const int found = 250;
  for (int i = 0; i < found; ++i) test::write_file(root / "imports" / ("video " + std::to_string(i) + ".mp4"), "v");
  const LibraryItem listed = item(root, "listed");
  ASSERT_TRUE(Library::save(root, {listed}));
  ASSERT_EQ(items().size(), static_cast<std::size_t>(found) + 1);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), (AdoptionProgress{found, 0}));
  EXPECT_EQ(progress.back(), (AdoptionProgress{found, found}));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].found, static_cast<std::size_t>(found));
    EXPECT_GT(progress[i].added, progress[i - 1].added);
  }
  EXPECT_LE(progress.size(), 102u);  // a hundredth at a time at most, and the ends

  progress.clear();
  library->set_root(dir / "empty");
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(progress.empty());  // nothing found, nothing told
}

// A library folder copied elsewhere (its old files still there) or moved
// (they are gone): each clip is listed once, with its title, uploads and
// thumbnail, its paths rewritten into the folder it is in now.
TEST_F(LibraryBatchTest, ACopiedOrMovedLibraryFolderListsEachClipOnceWithItsRecords) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "copied");
    const fs::path old_root = dir / (moved ? "old-moved" : "old-copied");
    const fs::path new_root = dir / (moved ? "new-moved" : "new-copied");
    // The old library as the program kept it.
    {
      make_library(old_root);
      ASSERT_TRUE(items().empty());
      std::vector<LibraryItem> kept;
      for (int i = 0; i < 3; ++i) kept.push_back(item(old_root, "My match " + std::to_string(i)));
      kept[1].title = "My match 1 (trim)";
      kept[1].duration_seconds = 2.25;
      kept[2].uploads.push_back({"srv", "https://clips.example/c/1", "2025-03-05T14:08:00Z", "r1"});
      {
        auto lock = library->open();
        ASSERT_TRUE(lock);
        lock->items() = kept;
        ASSERT_TRUE(lock->save());
      }
      library.reset();
    }
    const std::vector<LibraryItem> before = on_disk(old_root);
    if (moved) {
      fs::rename(old_root, new_root);
    } else {
      fs::copy(old_root, new_root, fs::copy_options::recursive);
    }
    make_library(new_root);
    const std::vector<LibraryItem> now = items();
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].id, before[i].id);
      EXPECT_EQ(now[i].title, before[i].title);
      EXPECT_EQ(now[i].duration_seconds, before[i].duration_seconds);
      EXPECT_EQ(now[i].uploads, before[i].uploads);
      EXPECT_EQ(now[i].path, new_root / "clips" / before[i].path.filename());
      EXPECT_EQ(now[i].thumbnail, new_root / "thumbs" / before[i].thumbnail->filename());
    }
    const std::vector<LibraryItem> written = on_disk(new_root);
    ASSERT_EQ(written.size(), before.size());
    EXPECT_EQ(written[0].path, now[0].path);
    EXPECT_TRUE(progress.empty());  // nothing was adopted
  }
}

// A file of this folder that an item here names already is not taken by an
// item from elsewhere; that one keeps its old file while it is there.
TEST_F(LibraryBatchTest, AnItemFromElsewhereNeverTakesAFileAnItemHereNames) {
  const fs::path other = dir / "other";
  LibraryItem here = item(root, "here");
  LibraryItem away = item(other, "away");
  away.path = other / "clips" / here.path.filename();
  test::write_file(away.path, "video");
  ASSERT_TRUE(Library::save(root, {away, here}));
  const std::vector<LibraryItem> now = items();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].path, away.path);
  EXPECT_EQ(now[1].path, here.path);
}

// An index copied into a folder whose clip of the same name is another
// video (another size) does not hand that file the old item's title, length
// and uploads: the file is adopted as a video of its own, and the old item
// keeps its old file while that is there, else it goes.
TEST_F(LibraryBatchTest, ACopiedIndexBesideAnotherFileOfTheSameNameDoesNotTakeIt) {
  for (const bool old_kept : {true, false}) {
    SCOPED_TRACE(old_kept ? "the old folder kept" : "the old folder gone");
    const fs::path old_root = dir / (old_kept ? "old-kept" : "old-gone");
    const fs::path new_root = dir / (old_kept ? "new-kept" : "new-gone");
    LibraryItem old = item(old_root, "Finals");
    old.path = old_root / "clips" / "gameplay.mp4";
    test::write_file(old.path, "video");
    old.thumbnail.reset();
    old.uploads.push_back({"srv", "https://clips.example/c/1", "2025-03-05T14:08:00Z", "r1"});
    ASSERT_TRUE(Library::save(old_root, {old}));
    fs::create_directories(new_root / "clips");
    fs::copy_file(old_root / "library.json", new_root / "library.json");
    test::write_file(new_root / "clips" / "gameplay.mp4", "another video of its own");
    if (!old_kept) fs::remove_all(old_root);

    make_library(new_root);
    const std::vector<LibraryItem> now = items();
    const auto here = std::find_if(now.begin(), now.end(), [&](const LibraryItem& it) {
      return it.path == new_root / "clips" / "gameplay.mp4";
    });
    ASSERT_NE(here, now.end());
    EXPECT_NE(here->id, old.id);
    EXPECT_EQ(here->title, "gameplay");
    EXPECT_TRUE(here->uploads.empty());
    EXPECT_EQ(here->size_bytes, 24u);
    if (old_kept) {
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(now[0].id, old.id);
      EXPECT_EQ(now[0].path, old.path);
    } else {
      EXPECT_EQ(now.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zavo
