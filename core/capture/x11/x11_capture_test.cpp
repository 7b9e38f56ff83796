/*
 * Checks what the backend does without an X server: source names, the inputs it builds, its errors
 * when no display can be opened, and monitor names read from EDID blocks made in memory. The table
 * tests print the failing case's label or input. `text_descriptor` and `timing` make the pieces
 * that `edid` pads and sets into a block, so a case states only the bytes it is about.
 */
#include "core/capture/x11/x11_capture.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/capture/x11/x11_displays.hpp"

namespace zavo::x11 {
namespace {

// The host names with dots show that only a dot behind the colon counts as a screen number.
TEST(X11grabSource, AddsTheScreenWhenTheNameHasNone) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    const char* expected;
  } cases[] = {
      {":0", 0, 0, ":0.0+0,0"},
      {":57", 1920, 0, ":57.0+1920,0"},
      {":1.0", 100, 200, ":1.0+100,200"},
      {":1.1", 0, 0, ":1.1+0,0"},
      {"localhost:10", 5, 6, "localhost:10.0+5,6"},
      {"host.example.org:2", 0, 0, "host.example.org:2.0+0,0"},
      {"host.example.org:2.0", 0, 0, "host.example.org:2.0+0,0"},
  };
  for (const auto& c : cases) EXPECT_EQ(x11grab_source(c.name, c.x, c.y), c.expected) << c.name;
}

// Displays and areas are grabbed by the program into a FIFO as raw pictures
// of their rectangle; FFmpeg's arguments come with the FIFO.
TEST(X11Capture, DisplayAndAreaInputsAreGrabsOfTheirRectangle) {
  // No server has to run as ":3", because building an input opens no connection.
  X11Capture capture(":3");
  const Display second{.id = "x11:SECOND", .name = "SECOND", .width = 1280, .height = 1024, .x = 1920, .y = 0};
  // Reduces an input to its raw format, or to nothing if it carries FFmpeg arguments, GPU frames,
  // another kind of feed or no starter. One comparison below thus checks the route as well as the
  // rectangle.
  const auto fed = [](const Result<VideoInput>& input) -> std::optional<RawFeedFormat> {
    if (!input || !input->args.empty() || input->gpu_frames) return std::nullopt;
    const auto* raw = dynamic_cast<const RawVideoFeed*>(input->feed.get());
    return raw && raw->has_starter() ? std::optional(raw->format()) : std::nullopt;
  };
  EXPECT_EQ(fed(capture.display_input(second, 60)),
            (RawFeedFormat{.source = ":3.0+1920,0", .width = 1280, .height = 1024, .fps = 60, .pixel_format = "bgr0"}));
  // The area lies on the second display, yet its 2020 is already a position on the whole screen:
  // the source expected is +2020,100, not 1920 more.
  const AreaTarget area{"Screen area", second, 2020, 100, 640, 480};
  EXPECT_EQ(fed(capture.area_input(area, 30)),
            (RawFeedFormat{.source = ":3.0+2020,100", .width = 640, .height = 480, .fps = 30, .pixel_format = "bgr0"}));
}

TEST(X11Capture, OneRouteNoFallbackNoNotice) {
  X11Capture capture(":3");
  const Display d{.id = "x11:DP-1", .name = "DP-1", .width = 1920, .height = 1080};
  EXPECT_EQ(capture.display_fallback_input(d, 60), std::nullopt);
  EXPECT_EQ(capture.area_fallback_input(AreaTarget{"a", d, 0, 0, 64, 64}, 60), std::nullopt);
  EXPECT_EQ(capture.gdi_reason(d), std::nullopt);
  EXPECT_EQ(capture.name(), "x11grab");
  EXPECT_FALSE(capture.uses_test_tones());
}

// DISPLAY is unset for the whole process and not restored, so a test that runs later in the same
// process finds none.
TEST(X11Capture, WithoutADisplayNameInputsAndListingFail) {
  ::unsetenv("DISPLAY");
  auto capture = X11Capture::from_environment();
  EXPECT_EQ(capture->display_name(), "");
  const Display d{.id = "x11:DP-1", .name = "DP-1", .width = 1920, .height = 1080};
  auto input = capture->display_input(d, 60);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().kind(), CoreError::Kind::Device);
  auto listed = capture->displays();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            CoreError::invalid("Could not enumerate displays: no X display is set (DISPLAY is empty)"));
}

TEST(X11Displays, AServerThatIsNotThereFailsTheListing) {
  // No server listens on a display this high.
  auto listed = list_x11_displays(":4093");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), CoreError::invalid("Could not enumerate displays: cannot open the X display \":4093\""));
}

// A 128-byte EDID base block with the given four descriptors.
std::vector<std::uint8_t> edid(std::vector<std::vector<std::uint8_t>> descriptors) {
  std::vector<std::uint8_t> block = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The rest is zero, including the checksum in the last byte, so the cases that expect a name
  // rely on a reader that does not verify it.
  block.resize(128, 0);
  for (std::size_t i = 0; i < descriptors.size() && i < 4; ++i) {
    auto& d = descriptors[i];
    // Spaces fill a short descriptor up to 18 bytes, and a longer one is cut. The four start at
    // 54, 72, 90 and 108, and the last ends before byte 126.
    d.resize(18, 0x20);
    std::copy(d.begin(), d.end(), block.begin() + 54 + 18 * i);
  }
  return block;
}

std::vector<std::uint8_t> text_descriptor(std::uint8_t tag, std::string text) {
  std::vector<std::uint8_t> d = {0, 0, 0, tag, 0};
  d.insert(d.end(), text.begin(), text.end());
  // The text starts at byte 5, which leaves room for 13 letters. "LG ULTRAFINE5" fills all 18
  // bytes and gets no line feed; "ONE" gets one at byte 8.
  if (d.size() < 18) d.push_back(0x0A);
  return d;
}

// A detailed timing descriptor (non-zero pixel clock).
std::vector<std::uint8_t> timing() { return {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00}; }

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  // The literal of the control byte case is split in two because a hex escape takes in every hex
  // digit that follows: "\x01B" would not be a control byte and a B.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"after a timing and a serial", edid({timing(), text_descriptor(0xFF, "ABC123"), text_descriptor(0xFC, "DELL U2720Q")}),
       "DELL U2720Q"},
      {"thirteen letters without a line feed", edid({text_descriptor(0xFC, "LG ULTRAFINE5")}), "LG ULTRAFINE5"},
      {"trailing spaces go", edid({text_descriptor(0xFC, "VG27A   ")}), "VG27A"},
      {"the first name counts", edid({text_descriptor(0xFC, "ONE"), text_descriptor(0xFC, "TWO")}), "ONE"},
      {"only a serial", edid({timing(), text_descriptor(0xFF, "ABC123")}), std::nullopt},
      {"a blank name", edid({text_descriptor(0xFC, "   ")}), std::nullopt},
      {"control bytes dropped", edid({text_descriptor(0xFC, "A\x01" "B")}), "AB"},
      {"short block", std::vector<std::uint8_t>(100, 0), std::nullopt},
      {"no header", [] {
         // The block holds a readable name and only its first byte is wrong, so nothing but the
         // header check can reject it.
         auto b = edid({text_descriptor(0xFC, "NAME")});
         b[0] = 0x12;
         return b;
       }(),
       std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edid_monitor_name(c.bytes), c.expected) << c.what;
}

}  // namespace
}  // namespace zavo::x11
