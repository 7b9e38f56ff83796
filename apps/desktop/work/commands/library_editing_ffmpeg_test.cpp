// library_import and library_thumbnail through the command registry, with a
// real library and real FFmpeg.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <chrono>
#include <thread>

#include "apps/desktop/work/commands/library_fixture_test.hpp"
#include "core/base/process.hpp"
#include "tests/support/program_home.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Reply;
using test::read_file;
using test::write_file;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

void make_video(const fs::path& path, std::vector<std::string> format = {}) {
  fs::create_directories(path.parent_path());
  ChildCommand command;
  command.program = kFfmpeg.string();
  command.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p"};
  command.args.insert(command.args.end(), format.begin(), format.end());
  command.args.push_back(path.string());
  auto out = command_output(command, 300s);
  ASSERT_TRUE(out) << out.error().fmt();
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

class LibraryEditing : public ::testing::Test, public test_support::LibraryCommandsFixture<shell::FakeShell> {
 protected:
  LibraryEditing() : LibraryCommandsFixture(fake) { use_tools(kFfmpeg, kFfprobe); }
  void use_tools(std::optional<fs::path> ffmpeg, std::optional<fs::path> ffprobe) {
    LibraryTools tools;
    tools.ffmpeg = std::move(ffmpeg);
    tools.ffprobe = std::move(ffprobe);
    tools.encoders = {"libx264"};
    library->set_tools(tools);
  }
  shell::FakeShell fake;
  fs::path sources = dir / "sources";
};

TEST_F(LibraryEditing, ImportCopiesAVideoIntoImportsUnderANewIdWithItsNameAsTitle) {
  std::vector<std::string> ids;
  start({.new_item_id = [&] {
    ids.push_back(new_ulid());
    return ids.back();
  }});
  make_video(sources / "Final Boss.MKV", {"-f", "matroska"});
  make_video(sources / "noext", {"-f", "mp4"});
  make_video(sources / "  .mp4");
  struct Case {
    std::string name;
    std::string extension;
    std::optional<std::string> title;  // none: the default "Import {}"
  };
  for (const Case& c : std::vector<Case>{{"Final Boss.MKV", "mkv", "Final Boss"},
                                         {"noext", "mp4", "noext"},
                                         {"  .mp4", "mp4", std::nullopt}}) {
    Reply r = call("library_import", {{"path", (sources / c.name).string()}});
    ASSERT_TRUE(r.ok) << c.name << " " << r.value.dump();
    const fs::path expected = root / "imports" / (ids.back() + "." + c.extension);
    EXPECT_EQ(r.value["id"], ids.back());
    EXPECT_EQ(r.value["kind"], "import");
    EXPECT_EQ(r.value["path"], expected.string());
    if (c.title)
      EXPECT_EQ(r.value["title"], *c.title);
    else
      EXPECT_EQ(r.value["title"].get<std::string>().rfind("Import ", 0), 0u) << r.value["title"];
    EXPECT_EQ(read_file(expected), read_file(sources / c.name));
    EXPECT_TRUE(fs::exists(sources / c.name));
    EXPECT_NEAR(r.value["durationSeconds"].get<double>(), 2.0, 0.2);
  }
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

TEST_F(LibraryEditing, ASourceThatChangesWhileItIsImportedIsNotImportedAndTheTextSaysWhy) {
  start();
  struct Case {
    std::string name;
    std::string change;  // done to the source ($src) once ffprobe has read it
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"shorter", "truncate -s 1000 \"$src\"", kImportShrankText},
      {"removed", "rm \"$src\"", kImportRemovedText},
  };
  for (const Case& c : cases) {
    const fs::path source = sources / (c.name + ".mp4");
    make_video(source);
    // ffprobe that changes the source after its first answer (the import's look at it).
    const fs::path probe = dir / ("ffprobe-" + c.name);
    write_file(probe, fmt::format("#!/bin/sh\nif [ ! -e \"$0.done\" ]; then\n  touch \"$0.done\"\n"
                                  "  for a in \"$@\"; do src=\"$a\"; done\n  '{}' \"$@\"; rc=$?\n  {}\n  exit $rc\nfi\n"
                                  "exec '{}' \"$@\"\n",
                                  kFfprobe.string(), c.change, kFfprobe.string()));
    fs::permissions(probe, fs::perms::owner_all);
    use_tools(kFfmpeg, probe);
    Reply r = call("library_import", {{"path", source.string()}});
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "io"},
                                               {"message", fmt::format(fmt::runtime(c.text), source.string())}}))
        << c.name;
    EXPECT_TRUE(files_in(root / "imports").empty()) << c.name;
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(changes(), 0u);
}

TEST_F(LibraryEditing, ImportRefusesWhatIsNoVideoBeforeAnythingIsCopied) {
  start();
  fs::create_directories(sources / "a folder.mp4");
  write_file(sources / "notes.mp4", "these are notes, not a video");
  const nlohmann::ordered_json choose = {{"code", "invalid"}, {"message", "Choose a video file to import."}};
  for (const fs::path& p : {sources / "a folder.mp4", sources / "missing.mp4"})
    EXPECT_EQ(call("library_import", {{"path", p.string()}}).value, choose) << p;
  EXPECT_FALSE(fs::exists(root / "imports"));

  Reply r = call("library_import", {{"path", (sources / "notes.mp4").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.value["code"], "invalid") << r.value.dump();  // ffprobe's own failure
  EXPECT_TRUE(files_in(root / "imports").empty());

  use_tools(kFfmpeg, std::nullopt);
  make_video(sources / "clip.mp4");
  r = call("library_import", {{"path", (sources / "clip.mp4").string()}});
  EXPECT_EQ(r.value["code"], "ffmpegMissing");
  EXPECT_TRUE(files_in(root / "imports").empty());
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

TEST_F(LibraryEditing, AFailedImportCopyLeavesNothingForTheNextFolderScan) {
  const std::string id = new_ulid();
  start({.new_item_id = [id] { return id; }});
  make_video(sources / "clip.mp4");
  fs::create_directories(root / "imports");
  // The copy is written under its final name with ".tmp" appended.
  const fs::path destination = root / "imports" / (id + ".mp4.tmp");
  fs::create_symlink("/dev/full", destination);
  Reply r = call("library_import", {{"path", (sources / "clip.mp4").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "io"}, {"message", CoreError::from_errno(ENOSPC).fmt()}}));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination, ec))) << "the copy's file is still there";
  EXPECT_TRUE(files_in(root / "imports").empty());
  EXPECT_TRUE(fs::exists(sources / "clip.mp4"));
  // A fresh load of the library finds nothing to adopt.
  library->set_root(dir / "elsewhere");
  library->set_root(root);
  EXPECT_TRUE(listed().empty());
}

// An import that a quit reaches mid-copy answers Cancelled and leaves neither
// its ".tmp" nor an item.
TEST_F(LibraryEditing, AQuitDuringAnImportLeavesNothingBehind) {
  start();
  // Larger than one chunk of the copy; sparse, so nothing of it is on the disk.
  make_video(sources / "clip.mp4");
  const fs::path big = sources / "big.mp4";
  fs::copy_file(sources / "clip.mp4", big);
  fs::resize_file(big, 64ull << 20);
  app.stop_work.request_stop();
  Reply r = call("library_import", {{"path", big.string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "cancelled"}, {"message", CoreError::cancelled().fmt()}}));
  EXPECT_TRUE(files_in(root / "imports").empty());
  EXPECT_TRUE(listed().empty());
}

TEST_F(LibraryEditing, AnImportWhoseIndexWriteFailsLeavesNeitherItsCopyNorItsThumbnail) {
  const std::string id = new_ulid();
  start({.new_item_id = [id] { return id; }});
  make_video(sources / "clip.mp4");
  EXPECT_TRUE(listed().empty());
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directories(root / "library.json.tmp");
  Reply r = call("library_import", {{"path", (sources / "clip.mp4").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io") << r.value.dump();
  EXPECT_TRUE(files_in(root / "imports").empty());
  EXPECT_TRUE(files_in(root / "thumbs").empty()) << "the failed item's thumbnail is still there";
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(changes(), 0u);
}

// Files imported together go into the index in one write, not one each; each
// answer comes once its item is in "library.json", and the library's changes
// name the imported items.
TEST_F(LibraryEditing, FilesImportedTogetherAreWrittenToTheIndexOnce) {
  constexpr int kFiles = 8;
  start();
  make_video(sources / "clip.mp4");
  EXPECT_TRUE(listed().empty());
  // The library's own probes of the copies wait until every copy is probed,
  // so that the files reach the index together however loaded the machine.
  const fs::path gate = dir / "together";
  fs::create_directories(gate);
  write_file(gate / "ffprobe", fmt::format(R"sh(#!/bin/sh
out=$('{1}' "$@"); rc=$?
case "$*" in *"/imports/"*)
  touch "{0}/probed.$$"
  n=0
  while [ "$(ls "{0}" | grep -c '^probed')" -lt {2} ]; do
    n=$((n+1)); [ $n -gt 12000 ] && exit 1; sleep 0.01
  done;;
esac
printf '%s\n' "$out"
exit $rc
)sh",
                                           gate.string(), kFfprobe.string(), kFiles));
  fs::permissions(gate / "ffprobe", fs::perms::owner_all);
  use_tools(std::nullopt, gate / "ffprobe");  // no thumbnails: nothing else spreads them out
  std::vector<std::future<Reply>> answers;
  for (int i = 0; i < kFiles; ++i) {
    fs::copy_file(sources / "clip.mp4", sources / fmt::format("video {}.mp4", i));
    answers.push_back(dispatch("library_import", {{"path", (sources / fmt::format("video {}.mp4", i)).string()}}));
  }
  const std::uint64_t before = library->index_writes();
  std::set<std::string> ids;
  for (auto& answer : answers) {
    Reply r = answer.get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::string id = r.value["id"];
    ids.insert(id);
    const auto index = parse_index_file(read_file(root / "library.json"));
    ASSERT_TRUE(index);
    EXPECT_TRUE(std::ranges::any_of(index->items, [&](const LibraryItem& item) { return item.id == id; }))
        << "answered before it was written";
  }
  // The first at once (nothing was written for a while) and the rest together.
  EXPECT_LE(library->index_writes() - before, 2u);
  EXPECT_EQ(listed().size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> named;
  for (const EngineEvent& event : sink->events()) {
    const auto* changed = std::get_if<LibraryChangedEvent>(&event);
    if (changed && changed->change) named.insert(changed->change->changed.begin(), changed->change->changed.end());
  }
  EXPECT_EQ(named, ids);
}

// Links planted at the index's temporary names (a link in the library folder
// to a file elsewhere) are removed, not followed: the files they name keep
// their content and the import's item is in the index and its copy.
TEST_F(LibraryEditing, AnImportWritesTheIndexBesideLinksPlantedAtItsTemporaryNames) {
  start();
  make_video(sources / "clip.mp4");
  fs::create_directories(root);
  write_file(dir / "notes.txt", "the user's notes");
  write_file(dir / "other.txt", "another file");
  fs::create_symlink(dir / "notes.txt", root / "library.json.tmp");
  fs::create_symlink(dir / "other.txt", root / "library.json.bak.tmp");
  Reply r = call("library_import", {{"path", (sources / "clip.mp4").string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(read_file(dir / "notes.txt"), "the user's notes");
  EXPECT_EQ(read_file(dir / "other.txt"), "another file");
  for (const char* name : {"library.json", "library.json.bak"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / name))) << name;
    const auto index = parse_index_file(read_file(root / name));
    ASSERT_TRUE(index) << name;
    ASSERT_EQ(index->items.size(), 1u) << name;
    EXPECT_EQ(index->items[0].id, r.value["id"]) << name;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / (std::string(name) + ".tmp"), ec))) << name;
  }
}

TEST_F(LibraryEditing, AThumbnailIsMadeAgainAtTheSamePath) {
  start();
  const std::string id = new_ulid();
  make_video(root / "clips" / (id + ".mp4"));
  auto item = library->add(ItemKind::Clip, id, root / "clips" / (id + ".mp4"), "clip");
  ASSERT_TRUE(item) << item.error().fmt();
  ASSERT_TRUE(item->thumbnail);
  fs::remove(*item->thumbnail);
  const std::size_t before = changes();
  Reply r = call("library_thumbnail", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["thumbnail"], item->thumbnail->string());
  EXPECT_GT(fs::file_size(*item->thumbnail), 0u);
  EXPECT_EQ(changes(), before + 1);

  use_tools(std::nullopt, kFfprobe);
  EXPECT_EQ(call("library_thumbnail", {{"id", id}}).value["code"], "ffmpegMissing");
}

// Thumbnails asked for together are made together: each FFmpeg waits until
// a second one has started (and gives up after 60 s, failing its request).
// Each answer names its thumbnail at once; the index takes them in a batch,
// and the page is told each item.
TEST_F(LibraryEditing, SeveralThumbnailsAreMadeAtOnceAndTheirItemsAreNamed) {
  if (library->thumbnail_slots() < 2) GTEST_SKIP() << "one core: one thumbnail at a time";
  const fs::path gate = dir / "together";
  fs::create_directories(gate);
  write_file(gate / "ffmpeg", fmt::format(R"sh(#!/bin/sh
touch "{0}/started.$$"
n=0
while [ "$(ls "{0}" | grep -c '^started')" -lt 2 ]; do
  n=$((n+1)); [ $n -gt 6000 ] && exit 1; sleep 0.01
done
exec '{1}' "$@"
)sh",
                                          gate.string(), kFfmpeg.string()));
  fs::permissions(gate / "ffmpeg", fs::perms::owner_all);
  start();
  use_tools(std::nullopt, kFfprobe);  // filed without thumbnails
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(new_ulid());
    make_video(root / "clips" / (ids.back() + ".mp4"));
    ASSERT_TRUE(library->add(ItemKind::Clip, ids.back(), root / "clips" / (ids.back() + ".mp4"), "clip"));
  }
  use_tools(gate / "ffmpeg", kFfprobe);
  sink->clear();
  std::vector<std::future<Reply>> answers;
  for (const std::string& id : ids) answers.push_back(dispatch("library_thumbnail", {{"id", id}}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Reply r = answers[i].get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["thumbnail"], (root / "thumbs" / (ids[i] + ".jpg")).string());
  }
  std::set<std::string> named;
  for (const EngineEvent& event : sink->events()) {
    const auto* changed = std::get_if<LibraryChangedEvent>(&event);
    ASSERT_TRUE(changed && changed->change);
    named.insert(changed->change->changed.begin(), changed->change->changed.end());
  }
  EXPECT_EQ(named, std::set<std::string>(ids.begin(), ids.end()));
  ASSERT_TRUE(library->flush());
  const auto index = parse_index_file(read_file(root / "library.json"));
  ASSERT_TRUE(index);
  for (const LibraryItem& item : index->items) EXPECT_TRUE(item.thumbnail) << item.id;
}

TEST_F(LibraryEditing, AnItemDeletedWhileItsThumbnailIsMadeIsGoneAndTheImageStays) {
  // FFmpeg that waits for the test between its start and its work.
  const fs::path gate = dir / "gate";
  fs::create_directories(gate);
  write_file(gate / "ffmpeg", fmt::format("#!/bin/sh\ntouch '{0}/started'\nwhile [ ! -e '{0}/go' ]; do sleep 0.01; done\n"
                                          "exec '{1}' \"$@\"\n",
                                          gate.string(), kFfmpeg.string()));
  fs::permissions(gate / "ffmpeg", fs::perms::owner_all);
  start();
  const std::string id = new_ulid();
  make_video(root / "clips" / (id + ".mp4"));
  use_tools(std::nullopt, kFfprobe);  // filed without a thumbnail
  ASSERT_TRUE(library->add(ItemKind::Clip, id, root / "clips" / (id + ".mp4"), "clip"));
  use_tools(gate / "ffmpeg", kFfprobe);

  auto answer = dispatch("library_thumbnail", {{"id", id}});
  while (!fs::exists(gate / "started")) std::this_thread::sleep_for(5ms);
  {
    auto lock = library->open();
    ASSERT_TRUE(lock);
    std::erase_if(lock->items(), [&](const LibraryItem& i) { return i.id == id; });
    ASSERT_TRUE(lock->save());
  }
  write_file(gate / "go", "");
  Reply r = answer.get();
  EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "invalid"}, {"message", "That library item no longer exists."}}));
  EXPECT_GT(fs::file_size(root / "thumbs" / (id + ".jpg")), 0u);
  EXPECT_TRUE(listed().empty());
}

// zavo-headless with its folders below `dir`, taking requests on a pipe.
ChildProcess start_headless(const fs::path& dir, ChildStream out) {
  ChildCommand command;
  command.program = ZAVO_HEADLESS;
  command.working_dir = dir;
  command.env = {{"HOME", dir.string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_CACHE_HOME", (dir / "cache").string()}};
  auto started = ChildProcess::spawn(command, {ChildStream::Pipe, out, ChildStream::Null});
  EXPECT_TRUE(started) << started.error().fmt();
  return std::move(*started);
}

// Killed as soon as its copy is seen under way, an import leaves nothing
// after the next start: neither an item nor the copy's file, whatever the
// source's extension ("clip.mp4~" cannot stand in a ".tmp" name of its own).
TEST(ImportKilled, AKillDuringTheCopyLeavesNoItemAtTheNextStart) {
  for (const std::string name : {"long match.mp4", "clip.mp4~"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path library = dir / "library";
    fs::create_directories(dir / "config" / "io.zavo.app");
    write_file(dir / "config" / "io.zavo.app" / "settings.json",
               nlohmann::json{{"libraryDir", library.string()}}.dump());
    // A real video that goes on with 512 MiB of nothing (sparse): its copy takes a while.
    const fs::path source = dir / "sources" / name;
    make_video(source, {"-movflags", "+faststart", "-f", "mp4"});
    constexpr std::uintmax_t kSize = 512ull << 20;
    fs::resize_file(source, kSize);

    {
      ChildProcess program = start_headless(dir.path(), ChildStream::Null);
      ChildPipe requests = program.take_stdin();
      ASSERT_TRUE(requests.write_all(
          nlohmann::json{{"cmd", "library_import"}, {"args", {{"path", source.string()}}}}.dump() + "\n"));
      const bool copying = test::wait_until(
          [&] {
            for (const fs::path& f : files_in(library / "imports")) {
              std::error_code ec;
              const std::uintmax_t size = fs::file_size(f, ec);
              if (!ec && size > 0 && size < kSize) return true;
            }
            return false;
          },
          120s, 1ms);
      program.kill();
      (void)program.wait();
      ASSERT_TRUE(copying) << "the import's copy was never seen under way";
    }
    EXPECT_TRUE(fs::exists(source));

    // The next start lists nothing and leaves nothing of the copy.
    ChildProcess again = start_headless(dir.path(), ChildStream::Pipe);
    {
      ChildPipe requests = again.take_stdin();
      ASSERT_TRUE(requests.write_all(nlohmann::json{{"cmd", "library_list"}}.dump() + "\n"));
    }
    ChildPipe replies = again.take_stdout();
    std::string text;
    std::array<char, 65536> buffer{};
    while (true) {
      auto n = replies.read_some(buffer);
      if (!n || *n == 0) break;
      text.append(buffer.data(), *n);
    }
    auto status = again.wait();
    ASSERT_TRUE(status && status->success());
    std::optional<nlohmann::json> listed;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const nlohmann::json line = nlohmann::json::parse(text.substr(start, end - start));
      if (line.contains("reply")) listed = line["reply"];
    }
    ASSERT_TRUE(listed) << text;
    EXPECT_EQ(*listed, nlohmann::json::array());
    EXPECT_EQ(files_in(library / "imports"), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace zavo::commands
