// Segments of the replay buffer and the lines of FFmpeg's CSV segment list.
//
// FFmpeg's segment muxer closes a one-second MPEG-TS file "seg_%08d.ts" every
// second and appends one line "name,start,end\n" to "segments.csv". These
// parsers read those lines; they are pure functions (any thread) and skip
// what does not parse without a report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

struct Segment {
  std::string name;         // "seg_00000012.ts", no folder or URL
  std::uint64_t index = 0;  // the number inside the name
  double start = 0.0;       // seconds on the capture's stream timeline
  double end = 0.0;
  std::uint64_t size = 0;   // bytes; filled in by the list watcher

  // max(0, end - start): every duration sum uses this clamped value.
  double duration() const { return std::max(0.0, end - start); }
  bool operator==(const Segment&) const = default;
};

// The index of "seg_{digits}.ts" (any number of digits, one optional "+"),
// none for any other name or a number above 2^64 - 1.
std::optional<std::uint64_t> parse_segment_index(std::string_view name);

// One list line without its line break; the segment has size 0.
std::optional<Segment> parse_segment_line(std::string_view line);

// The segments of the complete lines of `text` (an unfinished last line is
// ignored), in list order.
std::vector<Segment> parse_segment_list(std::string_view text);

}  // namespace zavo
