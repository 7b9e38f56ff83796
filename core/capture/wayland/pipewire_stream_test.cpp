/*
 * Checks how Format params become stream shapes, on pods built in memory, so no PipeWire
 * connection is needed. The tests go from formats that are taken, through those refused or
 * ignored, to what a changed shape means for a feed made at the old size. They share
 * RecordedFormat, which builds the param that negotiated_shape parses.
 */
#include "core/capture/wayland/pipewire_stream.hpp"

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <vector>

#include "core/capture/wayland/screen_feed.hpp"

namespace zavo::wayland {
namespace {

// A fixed Format param as a screen-cast node settles it: one layout, one
// size, a variable rate with its maximum.
struct RecordedFormat {
  std::array<std::uint8_t, 512> storage{};
  // Points into this object's own `storage`, so a copy would still point at the original's bytes,
  // and the pod is good only while that object lives.
  const spa_pod* pod = nullptr;

  RecordedFormat(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
    spa_rectangle size{width, height};
    // 0/1 stands for a variable rate; the maximum of 60/1 carries the limit.
    spa_fraction rate{0, 1};
    spa_fraction max_rate{60, 1};
    pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(spa_format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&max_rate)));
  }
};

TEST(NegotiatedShape, TakesTheSizeAndLayoutOfEachFormatTheDesktopSettles) {
  struct Case {
    const char* what;
    std::uint32_t spa_format, width, height;
    StreamShape shape;
  };
  const Case cases[] = {
      {"the first format", SPA_VIDEO_FORMAT_BGRx, 1920, 1080, {1920, 1080, StreamPixels::BGRx}},
      {"a new size", SPA_VIDEO_FORMAT_BGRx, 1280, 720, {1280, 720, StreamPixels::BGRx}},
      {"another layout", SPA_VIDEO_FORMAT_RGBA, 2560, 1440, {2560, 1440, StreamPixels::RGBA}},
  };
  // Each case is parsed on its own, as negotiated_shape keeps nothing from one call to the next.
  for (const Case& c : cases) {
    const RecordedFormat format(c.spa_format, c.width, c.height);
    Result<std::optional<StreamShape>> shape = negotiated_shape(format.pod);
    // Stops the test on an error, since the next line reads the value.
    ASSERT_TRUE(shape) << c.what;
    EXPECT_EQ(*shape, c.shape) << c.what;
  }
}

TEST(NegotiatedShape, AFormatOfNoUsableLayoutOrSizeEndsTheStreamAndOneOfNoVideoIsIgnored) {
  // The elements are built in place and taken by reference, so each pod still points into its own
  // storage. One has a good size with an unusable layout, the other a good layout with no width,
  // so each condition is met alone.
  for (const RecordedFormat& format : {RecordedFormat(SPA_VIDEO_FORMAT_NV12, 1920, 1080),
                                       RecordedFormat(SPA_VIDEO_FORMAT_BGRx, 0, 1080)}) {
    Result<std::optional<StreamShape>> shape = negotiated_shape(format.pod);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(), CoreError::device("The screen stream offered no picture format Zavo can record."));
  }
  std::array<std::uint8_t, 256> storage{};
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
  // Raw audio shares the raw subtype with raw video, so only the test of the media type turns it
  // away.
  spa_audio_info_raw audio{};
  audio.format = SPA_AUDIO_FORMAT_S16;
  audio.rate = 48000;
  audio.channels = 2;
  const spa_pod* sound = spa_format_audio_raw_build(&b, SPA_PARAM_Format, &audio);
  Result<std::optional<StreamShape>> shape = negotiated_shape(sound);
  // Success without a shape is what tells an ignored param from a refused one.
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, std::nullopt);
  EXPECT_EQ(negotiated_shape(nullptr).value(), std::nullopt);
}

// A desktop that renegotiates a shared screen to a new size: the watch names
// the new size, and until the capture restarts the feed made for the old size
// writes none of the new pictures (its last old one repeats).
TEST(NegotiatedShape, ARenegotiatedSizeIsToldAndItsPicturesAreNotFedAtTheOldSize) {
  const RecordedFormat first(SPA_VIDEO_FORMAT_BGRx, 1920, 1080);
  // The first value() opens the Result, the second the optional shape inside it.
  const StreamShape fed = negotiated_shape(first.pod).value().value();

  // A second pod with equal contents: the notice depends on the shape, not on a format having come
  // again.
  const RecordedFormat same(SPA_VIDEO_FORMAT_BGRx, 1920, 1080);
  EXPECT_EQ(stream_resize_notice("Meta-0", fed, negotiated_shape(same.pod).value().value()), std::nullopt);

  const RecordedFormat smaller(SPA_VIDEO_FORMAT_BGRx, 1280, 720);
  const StreamShape now = negotiated_shape(smaller.pod).value().value();
  EXPECT_EQ(stream_resize_notice("Meta-0", fed, now), "Meta-0 changed to 1280\u00d7720");
  // Only the height differs, which is enough for a notice.
  const RecordedFormat taller(SPA_VIDEO_FORMAT_BGRx, 1920, 1200);
  EXPECT_EQ(stream_resize_notice("Meta-0", fed, negotiated_shape(taller.pod).value().value()),
            "Meta-0 changed to 1920\u00d71200");

  // 1280 * 720 * 4 = 3686400 zero bytes; the checks below concern sizes and offsets, not what the
  // pixels hold.
  std::vector<std::byte> buffer(static_cast<std::size_t>(now.width) * now.height * 4);
  const ScreenPicture renegotiated{.owner = nullptr,
                                   .pixels = buffer.data(),
                                   .bytes = buffer.size(),
                                   .width = now.width,
                                   .height = now.height,
                                   .stride = static_cast<std::size_t>(now.width) * 4,
                                   .layout = now.pixels};
  EXPECT_EQ(region_offset(renegotiated, fed, {0, 0, fed.width, fed.height}), std::nullopt);
  // This region would lie within the 1280x720 picture, yet it is refused, because the picture's
  // size is not the one the feed was made for.
  EXPECT_EQ(region_offset(renegotiated, fed, {0, 0, 640, 360}), std::nullopt);
  // Once the feed's shape matches the picture, the full region starts at byte 0.
  EXPECT_EQ(region_offset(renegotiated, now, {0, 0, now.width, now.height}), 0u);
}

}  // namespace
}  // namespace zavo::wayland
