// CoreError: the one error type of the core library, and Result<T>.
//
// Every fallible core operation returns Result<T> = std::expected<T, CoreError>;
// nothing is thrown across modules. The display text (`fmt`) is what the user
// reads in notifications, warnings and command replies; the variant's number
// picks the reply code of the command layer, so the order of `Kind` is fixed.
// A CoreError is a plain owned value that moves freely between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zavo {

// The kinds of an I/O error made by the program itself (not reported by the
// system with an error number). Only the first three choose a hint.
enum class IoKind : std::uint8_t {
  PermissionDenied,
  ReadOnlyFilesystem,
  StorageFull,
  NotFound,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  BrokenPipe,
  UnexpectedEof,
  Other,
};

// An I/O error: either a system error number (errno) or a kind with an
// optional message made by the program.
struct IoError {
  std::optional<int> os_code;  // errno when the system reported it
  IoKind kind = IoKind::Other;
  std::string message;  // the program's message when os_code is empty

  static IoError from_errno(int code);
  static IoError make(IoKind kind, std::string message = {});

  // The error's own text: for a system error strerror(code) + " (os error N)",
  // else the message, or a short description of the kind when there is none.
  std::string text() const;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    FfmpegMissing = 0,
    NoEncoder = 1,
    NotCapturing = 2,
    AlreadyCapturing = 3,
    BufferTooShort = 4,
    Ffmpeg = 5,
    Io = 6,
    Http = 7,
    Api = 8,
    Invalid = 9,
    Device = 10,
    Unsupported = 11,
    Network = 12,
    Checksum = 13,
    Cancelled = 14,
  };

  static CoreError ffmpeg_missing() { return CoreError(Kind::FfmpegMissing); }
  static CoreError no_encoder() { return CoreError(Kind::NoEncoder); }
  static CoreError not_capturing() { return CoreError(Kind::NotCapturing); }
  static CoreError already_capturing() { return CoreError(Kind::AlreadyCapturing); }
  static CoreError buffer_too_short(double available);
  static CoreError ffmpeg(std::string text) { return with_text(Kind::Ffmpeg, std::move(text)); }
  static CoreError io(IoError error);
  static CoreError http(std::string text) { return with_text(Kind::Http, std::move(text)); }
  static CoreError api(std::uint16_t status, std::string message);
  static CoreError invalid(std::string text) { return with_text(Kind::Invalid, std::move(text)); }
  static CoreError device(std::string text) { return with_text(Kind::Device, std::move(text)); }
  static CoreError unsupported(std::string text) { return with_text(Kind::Unsupported, std::move(text)); }
  static CoreError network(std::string text) { return with_text(Kind::Network, std::move(text)); }
  static CoreError checksum(std::string expected, std::string actual);
  static CoreError cancelled() { return CoreError(Kind::Cancelled); }

  // Conversions used throughout the core.
  static CoreError from_io(IoError error) { return io(std::move(error)); }
  static CoreError from_errno(int code) { return io(IoError::from_errno(code)); }
  static CoreError from_error_code(const std::error_code& ec);
  // A JSON reader message becomes Invalid "Invalid JSON: {message}".
  static CoreError from_json(std::string_view reader_message);

  Kind kind() const { return kind_; }
  // The user-facing message.
  std::string fmt() const;
  // Variant name and payload fields, for log records.
  std::string debug() const;
  // The underlying I/O error of an Io variant; none for the others.
  const IoError* source() const { return kind_ == Kind::Io ? &io_ : nullptr; }

  // Payload accessors (empty or zero for variants that do not carry them).
  const std::string& text() const { return text_; }
  double available() const { return available_; }
  std::uint16_t status() const { return status_; }
  const std::string& expected() const { return text_; }
  const std::string& actual() const { return actual_; }

  bool operator==(const CoreError& other) const = default;

 private:
  explicit CoreError(Kind kind) : kind_(kind) {}
  static CoreError with_text(Kind kind, std::string text) {
    CoreError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string text_;  // text payload; `message` of Api; `expected` of Checksum
  std::string actual_;
  double available_ = 0.0;
  std::uint16_t status_ = 0;
  IoError io_;
};

inline bool operator==(const IoError& a, const IoError& b) {
  return a.os_code == b.os_code && a.kind == b.kind && a.message == b.message;
}

// The practical hints appended to file-system and FFmpeg failures.
enum class Hint : std::uint8_t { Access, DiskFull, ReadOnly, NotAvailable, PathTooLong };

std::string_view hint_text(Hint hint);

// text unchanged when there is no hint or the text already holds it, else
// text + " " + hint.
std::string append_hint(std::string_view text, std::optional<std::string_view> hint);

// The hint an FFmpeg failure text earns (access, disk full or read-only), if
// any. Lines that are errors of FFmpeg's X11 screen grab ("[x11grab @ 0x…] …",
// or the grab's input named at the front: ":0.0+0,0: Permission denied") come
// from the X server and earn none.
std::optional<Hint> ffmpeg_hint(std::string_view text);
// The hint of an I/O error: by its error number when it has one, else by its kind.
std::optional<Hint> io_hint(const IoError& error);
// The hint of a Windows system error code (kept as a pure classifier).
std::optional<Hint> windows_code_hint(std::uint32_t code);
// The hint of a Linux errno.
std::optional<Hint> errno_hint(int code);

template <class T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace zavo

// Evaluates a Result-returning expression; on failure returns its error from
// the enclosing function, else yields the value.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& zavo_try_result_ = (expr);                               \
    if (!zavo_try_result_) [[unlikely]]                             \
      return ::std::unexpected(::std::move(zavo_try_result_).error()); \
    ::std::move(zavo_try_result_).value();                          \
  })
