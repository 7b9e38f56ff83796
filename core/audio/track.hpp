// AudioTrack and TrackSource: one sound track asked of the pipeline and where
// its samples come from. Plain values, built by the engine's track plan and
// read by the pipeline's track feeders.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavo::audio {

struct TrackSource {
  // Everything an output device plays (absent: the default output device).
  struct OutputLoopback {
    std::optional<std::string> device;
    bool operator==(const OutputLoopback&) const = default;
  };
  // An input device (absent: the default input device).
  struct InputDevice {
    std::optional<std::string> device;
    bool operator==(const InputDevice&) const = default;
  };
  // The sound of the listed programs only, mixed into one track.
  struct AppMix {
    std::vector<std::string> apps;
    bool operator==(const AppMix&) const = default;
  };
  // A sine test tone.
  struct TestTone {
    float frequency = 0.0f;
    bool operator==(const TestTone&) const = default;
  };
  // The engine's track plan calls the test tone `Tone`.
  using Tone = TestTone;

  // The alternatives in tag order: 0 OutputLoopback, 1 InputDevice, 2 AppMix, 3 TestTone.
  using Value = std::variant<OutputLoopback, InputDevice, AppMix, TestTone>;
  Value value;

  TrackSource() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  TrackSource(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  bool is_device() const {
    return std::holds_alternative<OutputLoopback>(value) || std::holds_alternative<InputDevice>(value);
  }
  bool is_test_tone() const { return std::holds_alternative<TestTone>(value); }
  bool operator==(const TrackSource&) const = default;
};

struct AudioTrack {
  std::string title;  // the stream title and the name in notices
  TrackSource source;
  bool operator==(const AudioTrack&) const = default;
};

}  // namespace zavo::audio
