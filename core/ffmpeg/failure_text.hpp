// The small text functions the engine applies to failure texts: the text of
// a failed capture, the one-line reason shown inside notices, and the
// decision which H.264 encoder a failed capture blames.
//
// Pure functions without state; any thread; every input (the empty text
// included) is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"

namespace zavo {

// FFmpeg's output as the capture asks for it ("-loglevel level+warning"):
// every line carries its level ("[error] ", after the "[name @ 0x…] "
// context when there is one). The same output without those tags.
std::string without_level_tags(std::string_view output);

// The text of a capture whose FFmpeg ended with `status` after writing
// `output`: first the cause, then, on the following lines, the end of the
// output (`stderr_tail` without level tags). The cause is the signal
// ("FFmpeg exited with signal: 9 (SIGKILL).") or else the last line at error
// level (the last one that earns an FFmpeg hint, when one does, with that
// hint); with no error line, "FFmpeg exited with {}." with the exit code.
// Output without any level tag (not the capture's FFmpeg) gives its end alone.
std::string capture_failure_text(const ExitStatus& status, std::string_view output);

// The last line of FFmpeg's output that reports an error, trimmed and
// without its level tag (its "[name @ 0x…] " context stays): a line tagged
// at error level or above; a line without a level tag when it reads as an
// error (its message begins with "Error" or "Invalid", or says "failed").
// A tagged warning or lower never counts. None when no line reports one.
std::optional<std::string> last_error_line(std::string_view output);

// The text of a capture start that saw no picture within the wait:
// "FFmpeg produced no video within {} s." with `limit_seconds`, then a space
// and FFmpeg's last error line when its output holds one.
std::string no_video_text(std::string_view limit_seconds, std::string_view output);

// The first line that is not empty once trimmed of white space and of the
// full stops at its end; "unknown error" when there is none; cut to 160
// characters with "…" added when longer.
std::string short_reason(std::string_view text);

// Whether `text` names `encoder` itself or a keyword of its family.
bool matches_encoder_family(std::string_view encoder, std::string_view text);
// Whether `text` speaks of encoding ("encod") or of the encoder's family.
bool mentions_encoder(std::string_view encoder, std::string_view text);
// Whether the failure is not the encoder's: a capture-source, missing-file,
// full-disk or access problem, the software encoder, or no word of encoding.
bool is_not_encoder_fault(std::string_view encoder, std::string_view text);

// The encoder in use (one entry per encoded video output, repeats allowed)
// that a capture failing with `text` blames, if any.
std::optional<std::string> blame_encoder(const std::vector<std::string>& encoders, std::string_view text);

}  // namespace zavo
