// The library and the media probe with the real FFmpeg and ffprobe, on files
// that FFmpeg makes from lavfi sources.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/ffmpeg/media_probe.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed ids for the tests that add the same id twice or build the expected thumbnail path from it.
// They are views, so calls that take a string copy them into one first.
constexpr std::string_view kIdA = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";
constexpr std::string_view kIdB = "01JNMD0000AAAABBBBCCCCDDDD";

// Absolute paths, so PATH plays no part. The helpers below run this FFmpeg directly, which lets a
// test give the library another one and still make its clips.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// Returns nothing because ASSERT_TRUE may be used only in a void function. A failure there leaves
// this helper alone; the calling test is marked failed but runs on.
void ffmpeg(std::vector<std::string> args) {
  ChildCommand command;
  command.program = kFfmpeg.string();
  // "-y" overwrites an existing output without asking, so a run does not stop at a prompt. The
  // shared options come before the caller's, whose last argument is the output path.
  command.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  const auto out = command_output(command, 120s);
  ASSERT_TRUE(out) << out.error().fmt();
}

// A 2-second 640x360 clip with a sine tone.
void make_clip(const fs::path& path, bool sound = true) {
  // FFmpeg does not create the folders of its output file.
  fs::create_directories(path.parent_path());
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=2"};
  // The second input has to follow the first and come before the output options. Without it the
  // file gets no audio stream at all, which is what the has_audio checks rely on, and not a silent
  // track.
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"});
  // At 30 frames a second for 2 s this is 60 frames. "-shortest" ends the file with the shorter
  // stream, and the path goes last because the options before it apply to it.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest", path.string()});
  ffmpeg(args);
}

// One second of AAC with no video stream: a file that ffprobe can read but the library has to
// refuse.
void make_sound_only(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", path.string()});
}

// A library on a temporary folder with the real tools and a fake clock: times in titles and
// "created_at" are exact, and a batched write that has to wait does so until a test moves the
// clock.
class LibraryFfmpegTest : public ::testing::Test {
 protected:
  LibraryFfmpegTest() {
    // With the zone fixed to UTC, a time formatted as local time reads the same on every machine.
    // The title checks below expect 22:13:20, the same hour as in the UTC "created_at". tzset
    // makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    library = std::make_shared<Library>(root, clock);
    LibraryTools tools;
    tools.ffmpeg = kFfmpeg;
    tools.ffprobe = kFfprobe;
    library->set_tools(tools);
  }

  // The order of these members matters: root is built from dir, and the constructor body uses root
  // and clock. They are destroyed in reverse, so the fixture lets go of the library before the
  // folder.
  test::TempDir dir;
  fs::path root = dir / "Zavo";
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<Library> library;
};

TEST(MediaProbeFfmpeg, ReadsALavfiMadeFile) {
  test::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  make_clip(clip);
  const auto info = probe_media(kFfprobe, clip);
  ASSERT_TRUE(info) << info.error().fmt();
  EXPECT_EQ(info->width, 640u);
  EXPECT_EQ(info->height, 360u);
  EXPECT_TRUE(info->has_audio);
  // A range and not exactly 2 s, because audio is coded in whole frames and the container's length
  // can differ a little from the source's.
  EXPECT_GT(info->duration_seconds, 1.9);
  EXPECT_LT(info->duration_seconds, 2.2);

  // A second container, and no audio stream: has_audio must come from the streams found and not
  // from the file's type.
  const fs::path silent = dir / "silent.mkv";
  make_clip(silent, false);
  const auto quiet = probe_media(kFfprobe, silent);
  ASSERT_TRUE(quiet) << quiet.error().fmt();
  EXPECT_FALSE(quiet->has_audio);
  EXPECT_EQ(quiet->width, 640u);
}

TEST(MediaProbeFfmpeg, RefusesSoundOnlyAndBrokenFiles) {
  test::TempDir dir;
  const fs::path song = dir / "song.m4a";
  make_sound_only(song);
  const auto info = probe_media(kFfprobe, song);
  ASSERT_FALSE(info);
  // The whole error is compared, kind and message. ffprobe reads this file without trouble, so the
  // refusal is about the input and is not an Ffmpeg error.
  EXPECT_EQ(info.error(), CoreError::invalid(song.string() + " has no video stream."));

  const fs::path junk = dir / "junk.mp4";
  test::write_file(junk, "this is not a video");
  const auto broken = probe_media(kFfprobe, junk);
  ASSERT_FALSE(broken);
  // Here ffprobe starts but cannot read the text as media, which gives the Ffmpeg kind. A program
  // that cannot be started gives Io below, with the same junk file.
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Ffmpeg);

  const auto absent = probe_media(dir / "no-such-ffprobe", junk);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), CoreError::Kind::Io);
}

TEST_F(LibraryFfmpegTest, AddFilesAClipWithItsFactsAndThumbnailThenPublishesOnce) {
  const std::string id = new_ulid();
  // The id is chosen before the video exists, so the file's path, the item and the thumbnail can
  // share it. The clip has to be on disk before add, which probes it.
  const auto path = library->new_item_path(ItemKind::Clip, id, "mp4");
  ASSERT_TRUE(path);
  make_clip(*path);

  int calls = 0;
  // Empty until the callback has run, so the check for true below also fails when nothing was
  // published.
  std::optional<bool> lock_was_free;
  library->set_change_callback(std::make_shared<ChangeCallback>([&](const std::optional<LibraryChange>&) {
    ++calls;
    // Another thread must get through the state lock while the callback runs.
    auto other = std::async(std::launch::async, [&] { return library->get(id); });
    // A future from std::async waits for its thread when it is destroyed. If the lock were held,
    // leaving the callback would hang the test, so it ends the process instead.
    if (other.wait_for(60s) == std::future_status::ready) {
      lock_was_free = other.get().has_value();
    } else {
      lock_was_free = false;
      std::abort();  // the lock is held: the waiting thread can never finish
    }
  }));

  const auto added = library->add(ItemKind::Clip, id, *path);
  ASSERT_TRUE(added) << added.error().fmt();
  EXPECT_EQ(calls, 1);
  // True needs both that get was not blocked and that it found the id, so the item is already in
  // the library when its change is published.
  EXPECT_EQ(lock_was_free, true);

  const LibraryItem& item = *added;
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.kind, ItemKind::Clip);
  // No title was passed, so it is made from the kind and the clock's time.
  EXPECT_EQ(item.title, "Clip 2023-11-14 22:13:20");
  EXPECT_EQ(item.path, *path);
  EXPECT_EQ(item.created_at, "2023-11-14T22:13:20Z");
  EXPECT_GT(item.duration_seconds, 1.9);
  EXPECT_LT(item.duration_seconds, 2.2);
  EXPECT_EQ(item.size_bytes, fs::file_size(*path));
  EXPECT_EQ(item.width, 640u);
  EXPECT_EQ(item.height, 360u);
  EXPECT_TRUE(item.has_audio);
  EXPECT_TRUE(item.uploads.empty());

  // A 480-wide JPEG named by the id.
  ASSERT_EQ(item.thumbnail, root / "thumbs" / (id + ".jpg"));
  const std::string jpeg = test::read_file(*item.thumbnail);
  ASSERT_GE(jpeg.size(), 3u);
  // These three bytes open a JPEG file.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  const auto picture = probe_media(kFfprobe, *item.thumbnail);
  ASSERT_TRUE(picture) << picture.error().fmt();
  EXPECT_EQ(picture->width, 480u);
  // The aspect ratio is kept: 360 * 480 / 640 = 270.
  EXPECT_EQ(picture->height, 270u);

  // Saved, with its copy.
  const auto index = parse_index_file(test::read_file(root / "library.json"));
  ASSERT_TRUE(index) << index.error();
  // Comparing whole items shows that the record returned by add and the one read back from disk
  // agree in the fields that equality covers.
  EXPECT_EQ(index->items, std::vector<LibraryItem>{item});
  EXPECT_EQ(test::read_file(root / "library.json.bak"), test::read_file(root / "library.json"));
}

TEST_F(LibraryFfmpegTest, AddReplacesAnItemWithTheSameIdAndAppendsIt) {
  const fs::path first = root / "clips" / "first.mp4";
  const fs::path second = root / "imports" / "second.mp4";
  const fs::path other = root / "clips" / "other.mp4";
  ASSERT_TRUE(library->open());  // loaded before the files exist: the scan adopts none of them
  make_clip(first);
  make_clip(second, false);
  make_clip(other);
  ASSERT_TRUE(library->add(ItemKind::Clip, std::string(kIdA), first, "First"));
  ASSERT_TRUE(library->add(ItemKind::Clip, std::string(kIdB), other, "Other"));
  // The same id again, from another folder, with another kind and without sound, so a leftover of
  // the old record would show.
  const auto again = library->add(ItemKind::Import, std::string(kIdA), second, "Second");
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_FALSE(again->has_audio);

  auto lock = library->open();
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->items().size(), 2u);
  // The items were A, B. Adding A again takes the old one out and puts the new one at the end,
  // which leaves B, A.
  EXPECT_EQ(lock->items()[0].id, kIdB);
  EXPECT_EQ(lock->items()[1].title, "Second");
  EXPECT_EQ(lock->items()[1].kind, ItemKind::Import);
}

TEST_F(LibraryFfmpegTest, AddKeepsTheItemWhenTheThumbnailFails) {
  LibraryTools tools = library->tools();
  // /bin/false exits with an error and writes nothing, so the thumbnail step fails while ffprobe
  // still measures the clip.
  tools.ffmpeg = "/bin/false";
  library->set_tools(tools);
  const fs::path clip = root / "clips" / "a.mp4";
  make_clip(clip);
  const auto added = library->add(ItemKind::Recording, std::string(kIdA), clip);
  ASSERT_TRUE(added) << added.error().fmt();
  EXPECT_FALSE(added->thumbnail);
  EXPECT_EQ(added->title, "Recording 2023-11-14 22:13:20");
  // The absent thumbnail is written as an explicit null, not left out of the index.
  EXPECT_NE(test::read_file(root / "library.json").find("\"thumbnail\": null"), std::string::npos);
}

TEST_F(LibraryFfmpegTest, AddRefusesASoundFileAndChangesNothing) {
  int calls = 0;
  library->set_change_callback(std::make_shared<ChangeCallback>([&](const std::optional<LibraryChange>&) { ++calls; }));
  const fs::path song = root / "imports" / "song.m4a";
  make_sound_only(song);
  const auto added = library->add(ItemKind::Import, std::string(kIdA), song, "Song");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), CoreError::invalid(song.string() + " has no video stream."));
  // A refused file stays where it was; add does not delete its caller's video.
  EXPECT_TRUE(fs::exists(song));
  EXPECT_EQ(calls, 0);
  // Nothing has been saved in this folder before, so an index here could have come only from the
  // refused add.
  EXPECT_FALSE(fs::exists(root / "library.json"));
  EXPECT_FALSE(fs::exists(root / "thumbs" / (std::string(kIdA) + ".jpg")));
}

TEST_F(LibraryFfmpegTest, ThumbnailIsRewrittenAndFfmpegFailuresAreReported) {
  const fs::path clip = root / "clips" / "a.mp4";
  make_clip(clip);
  LibraryItem item;
  item.id = std::string(kIdA);
  item.path = clip;
  item.duration_seconds = 0.0;  // taken at the start
  const auto first = library->make_thumbnail(item);
  ASSERT_TRUE(first) << first.error().fmt();
  // Overwriting the picture with text shows that the second call really makes it again; one that
  // returned the file it found would leave "old" there.
  test::write_file(*first, "old");
  const auto second = library->make_thumbnail(item);
  ASSERT_TRUE(second);
  EXPECT_EQ(test::read_file(*second).substr(0, 2), "\xFF\xD8");

  item.path = root / "clips" / "missing.mp4";
  const auto failed = library->make_thumbnail(item);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Ffmpeg);
  // The message names the input, so the reader can tell which video failed.
  EXPECT_NE(failed.error().fmt().find("missing.mp4"), std::string::npos) << failed.error().fmt();
}

// A remake that fails leaves the good thumbnail as it was and nothing else
// in "thumbs"; so does one where FFmpeg ends well but makes no picture (an
// index whose length is far past the video's end seeks beyond it), which is
// no thumbnail made.
TEST_F(LibraryFfmpegTest, ARemakeThatMakesNoPictureFailsAndKeepsTheGoodThumbnail) {
  const fs::path clip = root / "clips" / "a.mp4";
  make_clip(clip);
  LibraryItem item;
  item.id = std::string(kIdA);
  item.path = clip;
  // The clip's real length, so the first thumbnail is taken inside the video. The second case
  // below claims 200 s for the same 2 s clip.
  item.duration_seconds = 2.0;
  const auto made = library->make_thumbnail(item);
  ASSERT_TRUE(made) << made.error().fmt();
  const std::string good = test::read_file(*made);
  ASSERT_EQ(good.substr(0, 2), "\xFF\xD8");

  struct Case {
    const char* name;
    fs::path video;
    double duration_seconds;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"FFmpeg fails", root / "clips" / "missing.mp4", 2.0, "missing.mp4"},
      {"FFmpeg makes no picture", clip, 200.0, "FFmpeg finished without writing the thumbnail."},
  };
  for (const Case& c : cases) {
    LibraryItem remake = item;
    remake.path = c.video;
    remake.duration_seconds = c.duration_seconds;
    const auto again = library->make_thumbnail(remake);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().kind(), CoreError::Kind::Ffmpeg) << c.name;
    EXPECT_NE(again.error().fmt().find(c.error_part), std::string::npos) << c.name << ": " << again.error().fmt();
    // Compared inside EXPECT_TRUE so that a failure prints the message and not two JPEGs' worth of
    // bytes.
    EXPECT_TRUE(test::read_file(*made) == good) << c.name << ": the good thumbnail was changed";
    std::vector<fs::path> in_thumbs;
    for (const auto& entry : fs::directory_iterator(root / "thumbs")) in_thumbs.push_back(entry.path());
    // An exact list of one entry: a temporary file left by the failed run would make it longer.
    EXPECT_EQ(in_thumbs, std::vector<fs::path>{*made}) << c.name;
  }
}

TEST_F(LibraryFfmpegTest, AFailedAddLeavesTheItemsAsTheyWereWithTheReplacedItemBack) {
  const fs::path first = root / "clips" / "first.mp4";
  const fs::path second = root / "clips" / "second.mp4";
  ASSERT_TRUE(library->open());
  make_clip(first);
  // Silent, unlike the first clip, so a record of this file left under kIdA would differ from the
  // kept one in more than title and path.
  make_clip(second, false);
  const auto kept = library->add(ItemKind::Clip, std::string(kIdA), first, "First");
  ASSERT_TRUE(kept) << kept.error().fmt();
  const std::string index = test::read_file(root / "library.json");
  int calls = 0;
  library->set_change_callback(std::make_shared<ChangeCallback>([&](const std::optional<LibraryChange>&) { ++calls; }));
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directories(root / "library.json.tmp");

  // Two ways back: kIdA replaces an item, which must return, while kIdB is new and must simply go.
  // The items are compared once after both, so the first failure must not upset the second add.
  for (const std::string_view id : {kIdA, kIdB}) {
    const auto added = library->add(ItemKind::Clip, std::string(id), second, "Second");
    ASSERT_FALSE(added) << id;
    EXPECT_EQ(added.error().kind(), CoreError::Kind::Io);
  }
  auto lock = library->open();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->items(), std::vector<LibraryItem>{*kept});
  lock->unlock();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(test::read_file(root / "library.json"), index);
  EXPECT_TRUE(fs::exists(second));
  // The kept item's thumbnail stays; the one made for the other id goes.
  ASSERT_TRUE(kept->thumbnail);
  // Both failed adds came after the probe of a good video. A cleanup that removed the thumbnail by
  // id alone would delete the kept item's picture in the kIdA round.
  EXPECT_TRUE(fs::exists(*kept->thumbnail));
  EXPECT_FALSE(fs::exists(root / "thumbs" / (std::string(kIdB) + ".jpg")));
}

// Files added together in batches (an import of many files) are written
// once per batch, and each add answers and publishes only once its item is in
// "library.json".
TEST_F(LibraryFfmpegTest, BatchedAddsAreWrittenOncePerBatchAndAnswerOnlyWhenOnDisk) {
  constexpr int kFiles = 6;
  // Loaded while the folder is still empty, so the copies made below are not adopted by the scan
  // and come in through add alone.
  ASSERT_TRUE(library->open());
  // Encoded once, outside the library, and copied for each item, which is much quicker than six
  // encodings.
  make_clip(dir / "source.mp4");
  std::vector<fs::path> paths;
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(root / "imports" / fmt::format("{}.mp4", i));
    fs::create_directories(paths.back().parent_path());
    fs::copy_file(dir / "source.mp4", paths.back());
    ids.push_back(new_ulid());
  }
  // The adds run on several threads, so the callback may be entered from more than one of them
  // while it fills the two lists.
  std::mutex seen_mutex;
  std::vector<std::string> published_not_on_disk;
  std::vector<std::string> published;
  library->set_change_callback(std::make_shared<ChangeCallback>([&](const std::optional<LibraryChange>& change) {
    // The file is read inside the callback, at the moment of publishing. Reading it later would
    // not show whether the write came before or after.
    auto parsed = parse_index_file(test::read_file(root / "library.json"));
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(change && parsed);
    for (const std::string& id : change->changed) {
      published.push_back(id);
      if (std::none_of(parsed->items.begin(), parsed->items.end(), [&](const LibraryItem& i) { return i.id == id; }))
        published_not_on_disk.push_back(id);
    }
  }));
  // Captures by reference and is called from several threads; they only read ids and paths, which
  // stay unchanged until every future has been collected.
  const auto add = [&](int i) {
    return library->add(ItemKind::Import, ids[i], paths[i], fmt::format("Import {}", i), std::nullopt,
                        Library::IndexWrite::Batched);
  };

  // Nothing written for a while: the first is written at once.
  const std::uint64_t before = library->index_writes();
  const auto first = add(0);
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(library->index_writes(), before + 1);

  // The rest come within the interval: they wait for one write together.
  std::vector<std::future<Result<LibraryItem>>> rest;
  for (int i = 1; i < kFiles; ++i) rest.push_back(std::async(std::launch::async, add, i));
  // A limit in real time, since the fake clock stands still while the probes and thumbnails run.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto lock = library->open();
    ASSERT_TRUE(lock);
    // Items join the list in memory before their write, so a full list here means that the five
    // adds have filed theirs and are waiting. The lock is released before each sleep so that they
    // can get in.
    if (lock->items().size() == static_cast<std::size_t>(kFiles)) break;
    lock->unlock();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the adds did not all come in";
    std::this_thread::sleep_for(10ms);
  }
  // The clock has not moved since the first write, so the interval cannot have passed and none of
  // the five may have its answer yet.
  for (auto& f : rest) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "answered before its write";
  EXPECT_EQ(library->index_writes(), before + 1);

  clock->advance(kIndexWriteInterval);
  for (auto& f : rest) {
    const auto added = f.get();
    EXPECT_TRUE(added) << added.error().fmt();
  }
  // Five adds, one write: before + 1 came from the first add, before + 2 from the rest together.
  EXPECT_EQ(library->index_writes(), before + 2);
  std::lock_guard lock(seen_mutex);
  EXPECT_TRUE(published_not_on_disk.empty());
  // The threads finish in no fixed order, so both lists are sorted. Their equality then also shows
  // that no id was published twice, as a duplicate would make the list longer.
  std::ranges::sort(published);
  std::ranges::sort(ids);
  EXPECT_EQ(published, ids);
}

// A batched add whose write fails is taken out again, as a failed save.
TEST_F(LibraryFfmpegTest, ABatchedAddWhoseWriteFailsLeavesTheItemsAsTheyWere) {
  ASSERT_TRUE(library->open());
  const fs::path clip = root / "imports" / "clip.mp4";
  make_clip(clip);
  int calls = 0;
  library->set_change_callback(std::make_shared<ChangeCallback>([&](const std::optional<LibraryChange>&) { ++calls; }));
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directories(root / "library.json.tmp");
  const auto added = library->add(ItemKind::Import, std::string(kIdA), clip, "Clip", std::nullopt,
                                  Library::IndexWrite::Batched);
  // The clock is not moved here: like the first add of the test above, this one is written at
  // once, so its failure comes back straight away.
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), CoreError::Kind::Io);
  auto lock = library->open();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->items().empty());
  lock->unlock();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(root / "thumbs" / (std::string(kIdA) + ".jpg")));
}

TEST_F(LibraryFfmpegTest, AnIndexedIdThatIsAPathWritesNothingOutsideTheLibrary) {
  const fs::path clip = root / "clips" / "a.mp4";
  make_clip(clip);
  LibraryItem crafted;
  // From "thumbs" this leads up two folders: root/thumbs/../../x.jpg is dir/x.jpg, the first of
  // the two paths checked at the end.
  crafted.id = "../../x";
  crafted.title = "crafted";
  crafted.path = clip;
  crafted.created_at = "2025-03-05T14:07:09Z";
  // Put straight into the index file, so that the id reaches the library through a load and not
  // through add.
  test::write_file(root / "library.json", serialize_index_file({crafted}).value());

  // Left out at load; the video itself is adopted under an id of its own.
  auto lock = library->open();
  ASSERT_TRUE(lock) << lock.error().fmt();
  ASSERT_EQ(lock->items().size(), 1u);
  EXPECT_TRUE(is_ulid(lock->items()[0].id));
  // get takes the library's lock itself, so this one is released first.
  lock->unlock();
  EXPECT_FALSE(library->get("../../x"));

  // Neither a thumbnail nor a filing of that id runs FFmpeg on a path outside "thumbs".
  EXPECT_FALSE(library->make_thumbnail(crafted));
  EXPECT_FALSE(library->add(ItemKind::Clip, crafted.id, clip));
  EXPECT_FALSE(fs::exists(dir / "x.jpg"));
  EXPECT_FALSE(fs::exists(root / "x.jpg"));
  // Besides the two named paths, the parent folder is searched for entries other than the library,
  // which would catch a file under another name. front() is evaluated only when the check fails,
  // and then the list has an entry.
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != root) outside.push_back(entry.path().filename().string());
  EXPECT_TRUE(outside.empty()) << outside.front();
}

TEST_F(LibraryFfmpegTest, FolderScanProbesFoundVideos) {
  make_clip(root / "recordings" / "Long session.mkv");
  test::write_file(root / "clips" / "broken.mp4", "not a video");
  auto lock = library->open();
  ASSERT_TRUE(lock) << lock.error().fmt();
  ASSERT_EQ(lock->items().size(), 2u);
  // The clip in "clips" comes before the one in "recordings". A file that cannot be probed is
  // still listed, titled by its name, with its length and size in pixels left at zero.
  const LibraryItem& broken = lock->items()[0];
  EXPECT_EQ(broken.title, "broken");
  EXPECT_EQ(broken.duration_seconds, 0.0);
  EXPECT_EQ(broken.width, 0u);
  const LibraryItem& found = lock->items()[1];
  // The kind follows from the folder the file was found in, the title from its name without the
  // extension.
  EXPECT_EQ(found.kind, ItemKind::Recording);
  EXPECT_EQ(found.title, "Long session");
  EXPECT_EQ(found.width, 640u);
  EXPECT_EQ(found.height, 360u);
  EXPECT_TRUE(found.has_audio);
  EXPECT_GT(found.duration_seconds, 1.9);
  EXPECT_FALSE(found.thumbnail);  // the scan makes no thumbnails
}

// The first load probes the videos it found several at a time: each ffprobe
// waits until a second one has started (and gives up after 60 s, leaving its
// video unmeasured); every video still gets its own facts, in the order the
// scan met them.
TEST_F(LibraryFfmpegTest, FolderScanProbesSeveralVideosAtOnce) {
  // hardware_concurrency may also return 0 when the number is not known; the test is skipped then
  // too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: one probe at a time";
  const fs::path gate = dir / "together";
  fs::create_directories(gate);
  // Each run leaves a file named by its process id and counts those; the script's own name does
  // not match "^started". 6000 turns of 0.01 s make the 60 s limit. exec then hands over to the
  // real ffprobe with the same arguments. Probes run one by one would leave the first waiting
  // until it gave up, and its width would be 0.
  test::write_file(gate / "ffprobe", fmt::format(R"sh(#!/bin/sh
touch "{0}/started.$$"
n=0
while [ "$(ls "{0}" | grep -c '^started')" -lt 2 ]; do
  n=$((n+1)); [ $n -gt 6000 ] && exit 1; sleep 0.01
done
exec '{1}' "$@"
)sh",
                                                 gate.string(), kFfprobe.string()));
  fs::permissions(gate / "ffprobe", fs::perms::owner_all);
  LibraryTools tools = library->tools();
  tools.ffprobe = gate / "ffprobe";
  library->set_tools(tools);
  make_clip(root / "imports" / "with sound.mp4");
  make_clip(root / "imports" / "silent.mkv", false);
  auto lock = library->open();
  ASSERT_TRUE(lock) << lock.error().fmt();
  ASSERT_EQ(lock->items().size(), 2u);
  for (const LibraryItem& item : lock->items()) {
    EXPECT_EQ(item.width, 640u) << item.title;
    // Each result has to land on its own item: swapped results would give the silent video sound.
    EXPECT_EQ(item.has_audio, item.title == "with sound") << item.title;
  }
}

// A thumbnail run cut short (killed as a quit, a crash or the time limit
// kill it, after FFmpeg has begun its file) leaves "thumbs/{id}.jpg" as it
// was: none stays none, also for the next load, and a good one stays whole.
// While the run is under way a load leaves its file alone.
TEST_F(LibraryFfmpegTest, AThumbnailCutShortLeavesTheThumbnailAsItWas) {
  const fs::path clip = root / "clips" / "a.mp4";
  make_clip(clip);
  const fs::path thumb = root / "thumbs" / (std::string(kIdA) + ".jpg");
  for (const bool had_one : {false, true}) {
    SCOPED_TRACE(had_one ? "a good thumbnail before" : "no thumbnail before");
    LibraryItem item;
    item.id = std::string(kIdA);
    item.title = "Match";
    item.path = clip;
    item.created_at = "2025-03-05T14:07:09Z";
    item.size_bytes = fs::file_size(clip);
    item.duration_seconds = 2.0;
    // Each round starts without a thumbnail; remove does not fail when there is none.
    fs::remove(thumb);
    std::string good;
    if (had_one) {
      // The round before left the library with the stalling FFmpeg, so the real one is set again
      // before the good picture is made.
      library->set_tools({.ffmpeg = kFfmpeg, .ffprobe = kFfprobe});
      const auto made = library->make_thumbnail(item);
      ASSERT_TRUE(made) << made.error().fmt();
      good = test::read_file(thumb);
      ASSERT_EQ(good.substr(0, 2), "\xFF\xD8");
      item.thumbnail = thumb;
    }
    ASSERT_TRUE(Library::save(root, {item}));

    // A folder for each round, so the second does not take the first one's stall file for its own.
    const fs::path stand_in = dir / (had_one ? "remake" : "first") / "ffmpeg";
    // Runs are picked by the thumbnail's scale filter: 480 wide, with an even height that keeps
    // the aspect ratio.
    test::write_pass_through_ffmpeg(stand_in, {.stall_when = "scale=480:-2", .stall_how = test::StallHow::BegunThenHangs});
    library->set_tools({.ffmpeg = stand_in, .ffprobe = kFfprobe});
    std::future<Result<fs::path>> making =
        std::async(std::launch::async, [&] { return library->make_thumbnail(item); });
    const fs::path stalled = test::fake_ffmpeg_stalled_file(stand_in);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(stalled); }, 60s, 10ms)) << "the thumbnail never began";
    // The begun file is there, and a load meanwhile keeps it.
    const auto begun = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(root / "thumbs"))
        if (entry.path() != thumb) names.push_back(entry.path().filename().string());
      return names;
    };
    const std::vector<std::string> while_running = begun();
    // Leaving the root and coming back makes the next open load the folder again while the run is
    // still stalled.
    library->set_root(dir / "elsewhere");
    library->set_root(root);
    // Kept in a variable and checked after the kill. An ASSERT that returned here would destroy
    // the future, which waits for a thread whose FFmpeg is still hanging.
    const bool loaded = library->open().has_value();
    const std::vector<std::string> after_load = begun();

    ::kill(std::stoi(test::read_file(stalled)), SIGKILL);
    ASSERT_EQ(making.wait_for(60s), std::future_status::ready);
    const Result<fs::path> made = making.get();
    EXPECT_EQ(while_running.size(), 1u);
    for (const std::string& name : while_running) EXPECT_TRUE(is_unfinished_thumbnail_name(name)) << name;
    EXPECT_TRUE(loaded);
    EXPECT_EQ(after_load, while_running);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), CoreError::Kind::Ffmpeg);
    // The failed run has removed its own unfinished file, so nothing is left for a later load to
    // clear up.
    EXPECT_TRUE(begun().empty());
    if (had_one) {
      EXPECT_TRUE(test::read_file(thumb) == good) << "the good thumbnail was changed";
    } else {
      EXPECT_FALSE(fs::exists(thumb));
    }

    // The next start finds the thumbnail as it was.
    Library next(root, clock);
    // A second library object has nothing in memory from the first, so what it lists comes from
    // the index and the files on disk.
    auto lock = next.open();
    ASSERT_TRUE(lock) << lock.error().fmt();
    ASSERT_EQ(lock->items().size(), 1u);
    EXPECT_EQ(lock->items()[0].thumbnail, had_one ? std::optional<fs::path>(thumb) : std::nullopt);
  }
}

}  // namespace
