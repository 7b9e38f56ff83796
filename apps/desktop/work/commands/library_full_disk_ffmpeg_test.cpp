// A full disk under the library: import, trim and export (re-encoded and
// plain) through the command registry onto a small tmpfs, with real FFmpeg.
// Whatever the moment the disk fills (at once, half way, or just before the
// end, when FFmpeg's last writes fail but it may still exit 0), the page gets
// the disk-full text and hint, and nothing partial is left.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <functional>
#include <set>

#include "apps/desktop/work/commands/library_fixture_test.hpp"
#include "core/base/process.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Reply;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// A clip of about 1.2 MB: noise does not compress.
void make_video(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ChildCommand command;
  command.program = kFfmpeg.string();
  command.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=320x240:rate=30:duration=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
                  "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2400k",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()};
  auto out = command_output(command, 300s);
  ASSERT_TRUE(out) << out.error().fmt();
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Every file below `folder`, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), folder).string());
  }
  return out;
}

class LibraryFullDisk : public ::testing::Test, public test_support::LibraryCommandsFixture<shell::FakeShell> {
 protected:
  LibraryFullDisk() : LibraryCommandsFixture(fake) {}

  void SetUp() override {
    // The disk is a tmpfs on the library folder; without one nothing is driven.
    auto mounted = test::SmallTmpfs::mount(root, 4 * 1024 * 1024);
    if (!mounted) GTEST_SKIP() << mounted.error();
    disk = std::move(*mounted);
    LibraryTools tools;
    tools.ffmpeg = kFfmpeg;
    tools.ffprobe = kFfprobe;
    tools.encoders = {"libx264", "aac"};
    tools.encoder_callback = std::make_shared<const EncoderCallback>([] { return Result<std::string>("libx264"); });
    library->set_tools(tools);
    start();
    make_video(media);
    // Filed where it lies, off the small disk: only what the commands make lands on it.
    auto item = library->add(ItemKind::Clip, id, media, "Match");
    ASSERT_TRUE(item) << item.error().fmt();
    fs::create_directories(root / "out");
  }
  void TearDown() override { disk.reset(); }

  // Fills the disk until `left` bytes are free (the filler goes when the case ends).
  void leave_free(std::uint64_t left) {
    fs::remove(filler);
    const std::uint64_t free = free_bytes(root);
    if (free > left) test::write_file(filler, std::string(free - left, 'f'));
  }

  shell::FakeShell fake;
  std::unique_ptr<test::SmallTmpfs> disk;
  fs::path media = dir / "media" / "match.mp4";
  fs::path filler = root / "filler";
  std::string id = new_ulid();
};

TEST_F(LibraryFullDisk, ImportTrimAndExportReportTheDiskFullAndLeaveNothingPartial) {
  const std::string disk_full = CoreError::from_errno(ENOSPC).fmt();
  ASSERT_NE(disk_full.find(hint_text(Hint::DiskFull)), std::string::npos);
  const std::uint64_t source_size = fs::file_size(media);

  struct Operation {
    std::string name;
    std::string command;
    nlohmann::json args;
  };
  const std::vector<Operation> operations = {
      {"import", "library_import", {{"path", media.string()}}},
      {"copy trim", "library_trim", {{"id", id}, {"start", 0.0}, {"end", 3.9}, {"precise", false}}},
      {"precise trim", "library_trim", {{"id", id}, {"start", 0.5}, {"end", 3.9}, {"precise", true}}},
      {"plain export", "library_export", {{"id", id}, {"dest", (root / "out" / "plain.mp4").string()}}},
      {"export to a size", "library_export",
       {{"id", id}, {"targetBytes", 900'000}, {"dest", (root / "out" / "sized.mp4").string()}}},
  };
  // How much room each operation finds: none, a little, about half its output,
  // and nearly all of it (its last writes fail).
  const std::vector<std::function<std::uint64_t(std::uint64_t)>> rooms = {
      [](std::uint64_t) { return 0u; },
      [](std::uint64_t) { return 64u * 1024; },
      [](std::uint64_t size) { return size / 2; },
      [](std::uint64_t size) { return size > 24 * 1024 ? size - 24 * 1024 : 0; },
  };

  for (const Operation& op : operations) {
    // Its output on a disk with room, to know its size; then undone.
    const auto before = files_below(root);
    fs::remove(filler);
    Reply made = call(op.command, op.args);
    ASSERT_TRUE(made.ok) << op.name << ": " << made.value.dump();
    const fs::path output = made.value["path"].get<std::string>();
    const std::uint64_t size = fs::file_size(output);
    ASSERT_GT(size, 64u * 1024) << op.name;
    if (op.command != "library_export") {
      auto lock = library->open();
      std::erase_if(lock->items(), [&](const LibraryItem& i) { return i.id != id; });
      ASSERT_TRUE(lock->save());
    }
    for (const std::string& file : files_below(root))
      if (!before.contains(file)) fs::remove(root / file);
    ASSERT_LE(size, source_size * 2) << op.name;

    for (std::size_t r = 0; r < rooms.size(); ++r) {
      const std::string name = fmt::format("{} with room {}", op.name, r);
      leave_free(rooms[r](size));
      const auto kept = files_below(root);
      Reply full = call(op.command, op.args);
      ASSERT_FALSE(full.ok) << name << ": " << full.value.dump();
      EXPECT_EQ(full.value, (nlohmann::ordered_json{{"code", "io"}, {"message", disk_full}})) << name;
      EXPECT_EQ(files_below(root), kept) << name << ": something partial is left";
      EXPECT_EQ(listed().size(), 1u) << name;
    }
    fs::remove(filler);
  }
}

}  // namespace
}  // namespace zavo::commands
