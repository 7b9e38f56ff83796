/*
 * Checks what a CoreError tells the user and the command layer: its display text, its number, its
 * hints and its log text. Most tests walk a table of cases, build an error through its factory and
 * compare the whole of `fmt()` with the expected sentence. The expected hints come from a second
 * copy of the sentences kept here, so a wording changed only in the library fails a test. Two
 * small functions at the end show an error passing through `TRY`.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace zavo {
namespace {

// Built from strerror at run time, so that the expected text follows the C library's own wording
// and language instead of a fixed string.
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The hint sentences as the user reads them. The two that name Windows
// facilities in their original wording say the same for Linux.
std::string hint_sentence(Hint hint) {
  // There is no default case, so that a compiler that warns about unhandled enumerators points
  // here when a Hint is added. The "?" below is reached only by a value outside the enumerators.
  switch (hint) {
    case Hint::Access:
      return "The system refused the write. Check the folder permissions and that the drive is not read-only, or "
             "choose a library folder that you own.";
    case Hint::DiskFull: return "The disk is full: free some space or choose a library folder on another drive.";
    case Hint::ReadOnly: return "The drive is read-only: choose a library folder on a writable drive.";
    case Hint::NotAvailable:
      return "The folder is on a drive or network share that is not available: reconnect it or choose another "
             "library folder.";
    case Hint::PathTooLong: return "The path is too long for this system: choose a shorter library folder.";
  }
  return "?";
}

// One space joins text and hint, the same joint that `append_hint` makes.
std::string with_hint(const std::string& text, Hint hint) { return text + " " + hint_sentence(hint); }

TEST(CoreError, HintSentences) {
  for (Hint hint : {Hint::Access, Hint::DiskFull, Hint::ReadOnly, Hint::NotAvailable, Hint::PathTooLong}) {
    // A scoped enum has no stream operator, so the cast is needed to print which hint failed.
    EXPECT_EQ(hint_text(hint), hint_sentence(hint)) << static_cast<int>(hint);
  }
}

TEST(CoreError, FixedDisplayTexts) {
  struct Case {
    CoreError error;
    std::string text;
  };
  // The buffer length is rounded to one decimal, not cut: 4.26 reads 4.3 and 7.44 reads 7.4. Whole
  // numbers keep their decimal, so 12 reads 12.0. For the kinds that carry free text, the text is
  // shown with nothing added.
  const Case cases[] = {
      {CoreError::ffmpeg_missing(), "FFmpeg was not found. Install it or set its path in Settings."},
      {CoreError::no_encoder(), "No working H.264 encoder was found in this FFmpeg build."},
      {CoreError::not_capturing(), "Capture is not running."},
      {CoreError::already_capturing(), "Capture is already running."},
      {CoreError::buffer_too_short(4.26), "The replay buffer only holds 4.3 s so far."},
      {CoreError::buffer_too_short(12), "The replay buffer only holds 12.0 s so far."},
      {CoreError::buffer_too_short(7.44), "The replay buffer only holds 7.4 s so far."},
      {CoreError::buffer_too_short(0), "The replay buffer only holds 0.0 s so far."},
      {CoreError::http("timed out"), "timed out"},
      {CoreError::api(404, "no such clip"), "The server answered HTTP 404: no such clip"},
      {CoreError::invalid("Titles must be 1 to 200 characters."), "Titles must be 1 to 200 characters."},
      {CoreError::device("Device revoked."), "Device revoked."},
      {CoreError::unsupported("Not here."), "Not here."},
      {CoreError::network("reset"), "reset"},
      {CoreError::checksum("aa", "bb"), "The download is corrupted: expected SHA-256 aa, got bb."},
      {CoreError::cancelled(), "Cancelled."},
      {CoreError::from_json("trailing characters at line 1 column 3"),
       "Invalid JSON: trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text) << c.error.debug();
}

// Samples the numbers at both ends and in the middle of `Kind`, so that a kind inserted or moved
// before one of them shows here. A JSON error has no number of its own: it counts as Invalid.
TEST(CoreError, VariantOrderIsTheReplyCodeOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::ffmpeg_missing().kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::buffer_too_short(1).kind()), 4);
  EXPECT_EQ(static_cast<int>(CoreError::io(IoError::from_errno(EIO)).kind()), 6);
  EXPECT_EQ(static_cast<int>(CoreError::invalid("x").kind()), 9);
  EXPECT_EQ(static_cast<int>(CoreError::cancelled().kind()), 14);
  EXPECT_EQ(CoreError::from_json("x").kind(), CoreError::Kind::Invalid);
}

TEST(CoreError, FfmpegHints) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The match ignores case, and a text earns at most one hint: with both disk-full and read-only
  // words in it, disk full wins. The last case guards the X11 rule against reaching too far:
  // "C:+1,2" resembles a grab input but has no display number after the colon.
  const Case cases[] = {
      {"", ""},
      {"clips/x.mp4: Permission Denied", with_hint("clips/x.mp4: Permission Denied", Hint::Access)},
      {"ACCESS IS DENIED", with_hint("ACCESS IS DENIED", Hint::Access)},
      {"No space left on device; Read-only file system",
       with_hint("No space left on device; Read-only file system", Hint::DiskFull)},
      {"the disk is full", with_hint("the disk is full", Hint::DiskFull)},
      {"Read-only file system", with_hint("Read-only file system", Hint::ReadOnly)},
      {"Conversion failed!", "Conversion failed!"},
      // Not-available and path-too-long never come from FFmpeg texts.
      {"No such device", "No such device"},
      // An X11 screen grab's errors are the X server's, whatever their words.
      {":1.0+0,0: Permission denied", ":1.0+0,0: Permission denied"},
      {"host:10.0+-1280,200: Permission denied", "host:10.0+-1280,200: Permission denied"},
      {"[x11grab @ 0x55d382e6ba80] Cannot get the image data\n:1.0+1920,0: Permission denied",
       "[x11grab @ 0x55d382e6ba80] Cannot get the image data\n:1.0+1920,0: Permission denied"},
      {"[in#0/x11grab @ 0x1] Permission denied", "[in#0/x11grab @ 0x1] Permission denied"},
      // ... while a file of the same run still earns its hint.
      {":1.0+0,0: Permission denied\nclips/x.mp4: Permission denied",
       with_hint(":1.0+0,0: Permission denied\nclips/x.mp4: Permission denied", Hint::Access)},
      {"C:+1,2: Permission denied", with_hint("C:+1,2: Permission denied", Hint::Access)},
  };
  for (const auto& c : cases) EXPECT_EQ(CoreError::ffmpeg(c.text).fmt(), c.shown) << c.text;

  // A text that already ends in its hint must come out unchanged, or an error wrapped twice would
  // repeat the sentence.
  const std::string already = with_hint("permission denied", Hint::Access);
  EXPECT_EQ(CoreError::ffmpeg(already).fmt(), already);
}

TEST(CoreError, ErrnoHints) {
  struct Case {
    int code;
    std::optional<Hint> hint;
  };
  // Access, space, read-only, reachability and path length each have their codes. ENOENT and EIO
  // are here to show that an ordinary failure stays without advice.
  const Case cases[] = {
      {EACCES, Hint::Access},      {EPERM, Hint::Access},         {ENOSPC, Hint::DiskFull},
      {EDQUOT, Hint::DiskFull},    {EROFS, Hint::ReadOnly},       {ENODEV, Hint::NotAvailable},
      {ENXIO, Hint::NotAvailable}, {ENOMEDIUM, Hint::NotAvailable}, {EHOSTDOWN, Hint::NotAvailable},
      {EHOSTUNREACH, Hint::NotAvailable}, {ENETUNREACH, Hint::NotAvailable}, {ESTALE, Hint::NotAvailable},
      {ENOTCONN, Hint::NotAvailable}, {ENAMETOOLONG, Hint::PathTooLong}, {ENOENT, std::nullopt},
      {EIO, std::nullopt},
  };
  for (const auto& c : cases) {
    // Goes through `fmt()` instead of calling `errno_hint`, so the choice of the hint and its
    // joining to the system text are tested together. Whole texts are compared, so an unwanted
    // hint fails as well as a missing one.
    const std::string shown = CoreError::from_errno(c.code).fmt();
    if (c.hint) {
      EXPECT_EQ(shown, with_hint(os_text(c.code), *c.hint)) << c.code;
    } else {
      EXPECT_EQ(shown, os_text(c.code)) << c.code;
    }
  }
}

TEST(CoreError, WindowsCodeHints) {
  struct Case {
    std::uint32_t code;
    std::optional<Hint> hint;
  };
  // The last code has its top bit set; the unsigned parameter takes it without turning it
  // negative. It must find no hint, like 0 and 2.
  const Case cases[] = {
      {5, Hint::Access},         {10013, Hint::Access},     {39, Hint::DiskFull},     {112, Hint::DiskFull},
      {19, Hint::ReadOnly},      {21, Hint::NotAvailable},  {53, Hint::NotAvailable}, {55, Hint::NotAvailable},
      {64, Hint::NotAvailable},  {206, Hint::PathTooLong},  {2, std::nullopt},        {0, std::nullopt},
      {0xC0000005u, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_code_hint(c.code), c.hint) << c.code;
}

TEST(CoreError, ProgramMadeIoErrorsAreJudgedByKind) {
  // With no message given, the short description of the kind stands in for it, and the hint
  // follows that description.
  EXPECT_EQ(CoreError::io(IoError::make(IoKind::StorageFull)).fmt(),
            with_hint("no storage space", Hint::DiskFull));
  EXPECT_EQ(CoreError::io(IoError::make(IoKind::PermissionDenied, "pipe refused")).fmt(),
            with_hint("pipe refused", Hint::Access));
  EXPECT_EQ(CoreError::io(IoError::make(IoKind::ReadOnlyFilesystem, "ro")).fmt(), with_hint("ro", Hint::ReadOnly));
  EXPECT_EQ(CoreError::io(IoError::make(IoKind::NotFound, "gone")).fmt(), "gone");
  // A message that already holds the hint word for word is shown unchanged.
  const std::string held = with_hint("full", Hint::DiskFull);
  EXPECT_EQ(CoreError::io(IoError::make(IoKind::StorageFull, held)).fmt(), held);
}

// The search for an existing hint is exact in case, so "HINT" does not count as "hint" and the
// hint is added. An empty text still gets the joining space.
TEST(CoreError, AppendHint) {
  EXPECT_EQ(append_hint("text", std::nullopt), "text");
  EXPECT_EQ(append_hint("text", "hint"), "text hint");
  EXPECT_EQ(append_hint("a hint here", "hint"), "a hint here");
  EXPECT_EQ(append_hint("a HINT here", "hint"), "a HINT here hint");
  EXPECT_EQ(append_hint("", "hint"), " hint");
}

TEST(CoreError, SourceAndDebug) {
  const auto io = CoreError::from_errno(EACCES);
  // An ASSERT, because the next line follows the pointer and a null one would crash the whole test
  // program.
  ASSERT_NE(io.source(), nullptr);
  // `os_code` is an optional; compared with a plain int, an empty one is simply unequal, so a lost
  // number fails here without throwing.
  EXPECT_EQ(io.source()->os_code, EACCES);
  EXPECT_EQ(CoreError::invalid("x").source(), nullptr);
  EXPECT_EQ(CoreError::api(500, "m").debug(), "Api { status: 500, message: \"m\" }");
  EXPECT_EQ(CoreError::checksum("e", "a").debug(), "Checksum { expected: \"e\", actual: \"a\" }");
  EXPECT_EQ(CoreError::buffer_too_short(2.5).debug(), "BufferTooShort { available: 2.5 }");
}

Result<int> half(int v) {
  // A negative odd number leaves -1, which also counts as true, so it is refused like a positive
  // one.
  if (v % 2) return fail(CoreError::invalid("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // `TRY` holds a return statement, so it needs an enclosing function that returns a Result; a
  // test body returns void and cannot use it directly. With 8 the halves are 4 and 2. With 6 the
  // first half is 3, and the second call fails with "odd", which leaves `quarter` unchanged.
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(CoreError, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().fmt(), "odd");
}

}  // namespace
}  // namespace zavo
