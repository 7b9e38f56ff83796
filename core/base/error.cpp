/*
 * Carries failures as values and turns them into a sentence for the user or a record for
 * debugging. An IoError holds a system error number or a kind with a message; a CoreError wraps
 * one, or keeps the text, status or amount that its own kind needs. For Io and Ffmpeg errors,
 * fmt() looks for a cause the user can act on and adds a hint sentence to the text. Hints are
 * worked out when the text is asked for and are not stored, and debug() leaves them out.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/base/ascii.hpp"

namespace zavo {

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks its wording; the last
// return covers a value outside the enum.
std::string_view kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::NotFound: return "entity not found";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

// Coarser than errno_hint: ENAMETOOLONG becomes Other here, yet still earns its hint because
// from_errno keeps the number beside the kind.
IoKind kind_of_errno(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case ENOENT: return IoKind::NotFound;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EPIPE: return IoKind::BrokenPipe;
    default: return IoKind::Other;
  }
}

// A quoted, escaped form of a text for debug records.
std::string quote(std::string_view text) {
  // Escaping line breaks keeps a multi-line text, such as FFmpeg output, on one line of the
  // record. Other control characters and non-ASCII bytes pass through as they are.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Leaves `message` empty, since text() asks the system for the wording when a code is present.
IoError IoError::from_errno(int code) {
  IoError e;
  e.os_code = code;
  e.kind = kind_of_errno(code);
  return e;
}

IoError IoError::make(IoKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::text() const {
  // The code wins over `message`: ENOENT reads "No such file or directory (os error 2)".
  if (os_code) {
    char buf[256];
    // This is the GNU strerror_r, which returns the text and may leave `buf` untouched, so the
    // returned pointer must be used and not the buffer.
    const char* msg = strerror_r(*os_code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, *os_code);
  }
  if (!message.empty()) return message;
  return std::string(kind_description(kind));
}

CoreError CoreError::buffer_too_short(double available) {
  CoreError e(Kind::BufferTooShort);
  e.available_ = available;
  return e;
}

CoreError CoreError::io(IoError error) {
  CoreError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

CoreError CoreError::api(std::uint16_t status, std::string message) {
  CoreError e(Kind::Api);
  e.status_ = status;
  e.text_ = std::move(message);
  return e;
}

// The expected digest shares `text_` with the other kinds' messages; fmt() and debug() rely on
// this order when they name the two values.
CoreError CoreError::checksum(std::string expected, std::string actual) {
  CoreError e(Kind::Checksum);
  e.text_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

// On Linux both of these categories number their errors as errno does, so the code survives and
// can earn a hint. Another category's numbers mean something else and would be misread, so just
// its message is kept.
CoreError CoreError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return io(IoError::make(IoKind::Other, ec.message()));
}

CoreError CoreError::from_json(std::string_view reader_message) {
  return invalid(fmt::format("Invalid JSON: {}", reader_message));
}

std::string CoreError::fmt() const {
  switch (kind_) {
    case Kind::FfmpegMissing: return "FFmpeg was not found. Install it or set its path in Settings.";
    case Kind::NoEncoder: return "No working H.264 encoder was found in this FFmpeg build.";
    case Kind::NotCapturing: return "Capture is not running.";
    case Kind::AlreadyCapturing: return "Capture is already running.";
    case Kind::BufferTooShort:
      return fmt::format("The replay buffer only holds {:.1f} s so far.", available_);
    case Kind::Ffmpeg: {
      // The hint is sought without the screen grab's lines, but the user still sees the whole
      // text.
      auto hint = ffmpeg_hint(text_);
      return append_hint(text_, hint ? std::optional(hint_text(*hint)) : std::nullopt);
    }
    case Kind::Io: {
      auto hint = io_hint(io_);
      return append_hint(io_.text(), hint ? std::optional(hint_text(*hint)) : std::nullopt);
    }
    case Kind::Http:
    case Kind::Invalid:
    case Kind::Device:
    case Kind::Unsupported:
    case Kind::Network: return text_;
    case Kind::Api: return fmt::format("The server answered HTTP {}: {}", status_, text_);
    case Kind::Checksum:
      return fmt::format("The download is corrupted: expected SHA-256 {}, got {}.", text_, actual_);
    case Kind::Cancelled: return "Cancelled.";
  }
  return text_;
}

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::FfmpegMissing: return "FfmpegMissing";
    case Kind::NoEncoder: return "NoEncoder";
    case Kind::NotCapturing: return "NotCapturing";
    case Kind::AlreadyCapturing: return "AlreadyCapturing";
    // Doubled braces are fmt's escape for a literal brace.
    case Kind::BufferTooShort: return fmt::format("BufferTooShort {{ available: {} }}", available_);
    case Kind::Ffmpeg: return fmt::format("Ffmpeg({})", quote(text_));
    case Kind::Io:
      // text() already ends in the code, so the number appears twice in such a record.
      if (io_.os_code) return fmt::format("Io(Os {{ code: {}, message: {} }})", *io_.os_code, quote(io_.text()));
      return fmt::format("Io(Custom {{ kind: {}, message: {} }})",
                         quote(kind_description(io_.kind)), quote(io_.message));
    case Kind::Http: return fmt::format("Http({})", quote(text_));
    case Kind::Api: return fmt::format("Api {{ status: {}, message: {} }}", status_, quote(text_));
    case Kind::Invalid: return fmt::format("Invalid({})", quote(text_));
    case Kind::Device: return fmt::format("Device({})", quote(text_));
    case Kind::Unsupported: return fmt::format("Unsupported({})", quote(text_));
    case Kind::Network: return fmt::format("Network({})", quote(text_));
    case Kind::Checksum:
      return fmt::format("Checksum {{ expected: {}, actual: {} }}", quote(text_), quote(actual_));
    case Kind::Cancelled: return "Cancelled";
  }
  return "CoreError";
}

// The views point at string literals and stay valid for the whole run. A value outside the enum
// gives an empty view.
std::string_view hint_text(Hint hint) {
  // The sentences name what the Linux system does; the user acts on them.
  switch (hint) {
    case Hint::Access:
      return "The system refused the write. Check the folder permissions and that the drive is not "
             "read-only, or choose a library folder that you own.";
    case Hint::DiskFull: return "The disk is full: free some space or choose a library folder on another drive.";
    case Hint::ReadOnly: return "The drive is read-only: choose a library folder on a writable drive.";
    case Hint::NotAvailable:
      return "The folder is on a drive or network share that is not available: reconnect it or choose "
             "another library folder.";
    case Hint::PathTooLong: return "The path is too long for this system: choose a shorter library folder.";
  }
  return {};
}

std::string append_hint(std::string_view text, std::optional<std::string_view> hint) {
  // A text that already holds the sentence comes back unchanged, so passing a finished message
  // through again does not repeat the hint.
  if (!hint || text.find(*hint) != std::string_view::npos) return std::string(text);
  std::string out(text);
  out += ' ';
  out += *hint;
  return out;
}

namespace {

// Takes a run of digits (with an optional minus sign when `sign`) from the
// front of `s`; false when there is none.
bool take_number(std::string_view& s, bool sign) {
  // `first` marks where digits must begin, so a lone "-" is refused. On failure `s` is left as it
  // was; on success "-12,0" becomes ",0".
  std::size_t i = sign && !s.empty() && s.front() == '-' ? 1 : 0;
  const std::size_t first = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  if (i == first) return false;
  s.remove_prefix(i);
  return true;
}

// Whether a line of FFmpeg's output is an error of its X11 screen grab: said
// by the grab itself ("[x11grab @ 0x…] …", "[in#0/x11grab @ 0x…] …") or by FFmpeg about that input,
// which it names as it was given ("host:1.0+1920,0: …"). Those errors come
// from the X server (a screen that shrank under the grab reads "Permission
// denied"), never from the file system, so they earn no hint.
bool is_x11_grab_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The tag before " @ " must end in "x11grab" and stand before the first "]", so a mention of the
  // grab later in the line does not count.
  if (line.starts_with('[')) {
    const std::size_t at = line.find(" @ ");
    return at != std::string_view::npos && at < line.find(']') && line.substr(0, at).ends_with("x11grab");
  }
  // The other form is read piece by piece: for "host:1.0+1920,0: …" the name, 1, an optional .0,
  // +1920, then ,0 and a closing colon. An empty name passes too, as in ":0+0,0:". The strictness
  // protects file errors: "/a/b: Permission denied" fails on the slash, and "out.mp4: Permission
  // denied" fails because a space, not a digit, follows the colon.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  std::string_view rest = line.substr(colon + 1);
  if (!take_number(rest, false)) return false;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    if (!take_number(rest, false)) return false;
  }
  if (!rest.starts_with('+')) return false;
  rest.remove_prefix(1);
  // Offsets may be negative, so "+-1920,0:" matches as well.
  if (!take_number(rest, true) || !rest.starts_with(',')) return false;
  rest.remove_prefix(1);
  return take_number(rest, true) && rest.starts_with(':');
}

}  // namespace

// Drops the X11 grab's lines first, then searches what remains for known phrases, so a "Permission
// denied" from the X server does not send the user to check folder permissions.
std::optional<Hint> ffmpeg_hint(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    // On a last line without a line feed `lf` is npos, and substr then takes all that is left.
    const std::string_view line = rest.substr(0, lf);
    if (!is_x11_grab_line(line)) {
      kept += line;
      // Putting the line feed back stops two kept lines from joining into a phrase that neither
      // holds.
      kept += '\n';
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // The phrases below must be written in lower case to match.
  const std::string lower = ascii_lower(kept);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // The order decides when several causes appear: access comes before a full disk, and that before
  // a read-only drive.
  if (has("permission denied") || has("access is denied")) return Hint::Access;
  if (has("no space left") || has("disk is full")) return Hint::DiskFull;
  if (has("read-only file system")) return Hint::ReadOnly;
  return std::nullopt;
}

// Codes outside the list, ENOENT and EIO among them, earn no hint, and the error's text then
// stands alone.
std::optional<Hint> errno_hint(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return Hint::Access;
    case ENOSPC:
    case EDQUOT: return Hint::DiskFull;
    case EROFS: return Hint::ReadOnly;
    // This group covers a device that is gone and a network share that cannot be reached; both
    // call for reconnecting.
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ESTALE:
    case ENOTCONN: return Hint::NotAvailable;
    case ENAMETOOLONG: return Hint::PathTooLong;
    default: return std::nullopt;
  }
}

// These numbers are not errno values and must not be mixed with them: 19 gives ReadOnly here,
// while 19 is ENODEV on Linux and gives NotAvailable in errno_hint.
std::optional<Hint> windows_code_hint(std::uint32_t code) {
  switch (code) {
    case 5:
    case 10013: return Hint::Access;
    case 39:
    case 112: return Hint::DiskFull;
    case 19: return Hint::ReadOnly;
    case 21:
    case 53:
    case 55:
    case 64: return Hint::NotAvailable;
    case 206: return Hint::PathTooLong;
    default: return std::nullopt;
  }
}

std::optional<Hint> io_hint(const IoError& error) {
  // A system code settles the matter alone: when errno_hint knows nothing for it, the kind is not
  // tried.
  if (error.os_code) return errno_hint(*error.os_code);
  // Without a code just three kinds are precise enough; NotAvailable and PathTooLong can come from
  // a code alone.
  switch (error.kind) {
    case IoKind::PermissionDenied: return Hint::Access;
    case IoKind::ReadOnlyFilesystem: return Hint::ReadOnly;
    case IoKind::StorageFull: return Hint::DiskFull;
    default: return std::nullopt;
  }
}

}  // namespace zavo
