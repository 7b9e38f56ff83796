#include "core/capture/preview_image.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include "core/base/byte_text.hpp"

namespace zavo {
namespace {

PreviewFrame flat(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  PreviewFrame frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.reserve(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    frame.pixels.push_back(r);
    frame.pixels.push_back(g);
    frame.pixels.push_back(b);
  }
  return frame;
}

std::string jpeg_of(const PreviewImage& image) {
  constexpr std::string_view kLead = "data:image/jpeg;base64,";
  EXPECT_TRUE(image.data_url.starts_with(kLead));
  auto bytes = base64_decode(std::string_view(image.data_url).substr(kLead.size()));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// The start-of-frame segment: its marker, then the sides and the components.
struct Sof {
  int marker = 0;
  int height = 0;
  int width = 0;
  std::vector<std::array<int, 3>> components;  // id, sampling, table
};

Sof read_sof(const std::string& jpeg) {
  Sof sof;
  std::size_t at = 2;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
  while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
    const int marker = byte(at + 1);
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      sof.marker = marker;
      sof.height = byte(at + 5) << 8 | byte(at + 6);
      sof.width = byte(at + 7) << 8 | byte(at + 8);
      for (int c = 0; c < byte(at + 9); ++c) {
        const std::size_t p = at + 10 + 3 * static_cast<std::size_t>(c);
        sof.components.push_back({byte(p), byte(p + 1), byte(p + 2)});
      }
      return sof;
    }
    at += 2 + length;
  }
  return sof;
}

TEST(EncodePreview, IsABaselineFullChromaJfifDataUrlOfTheFramesSize) {
  for (auto [w, h] : {std::pair{1u, 1u}, {641u, 359u}, {1920u, 1080u}}) {
    auto image = encode_preview(flat(w, h, 200, 40, 90));
    ASSERT_TRUE(image) << image.error().fmt();
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    EXPECT_TRUE(image->data_url.starts_with("data:image/jpeg;base64,/9j/")) << w;
    const std::string jpeg = jpeg_of(*image);
    ASSERT_GE(jpeg.size(), 20u);
    EXPECT_EQ(jpeg.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
    EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), std::string("\xFF\xD9", 2));
    const Sof sof = read_sof(jpeg);
    EXPECT_EQ(sof.marker, 0xC0) << "baseline";
    EXPECT_EQ(sof.width, static_cast<int>(w));
    EXPECT_EQ(sof.height, static_cast<int>(h));
    ASSERT_EQ(sof.components.size(), 3u);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(sof.components[c][0], c + 1);
      EXPECT_EQ(sof.components[c][1], 0x11) << "1 × 1 sampling";
      EXPECT_EQ(sof.components[c][2], c == 0 ? 0 : 1);
    }
  }
}

TEST(EncodePreview, QuantisesAtQualitySeventy) {
  auto image = encode_preview(flat(16, 16, 128, 128, 128));
  ASSERT_TRUE(image);
  const std::string jpeg = jpeg_of(*image);
  // The first entry of the luminance table: Annex K's 16 at 60 per cent gives 10.
  const std::size_t dqt = jpeg.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[dqt + 4]), 0x00);  // 8-bit entries, table 0
  EXPECT_EQ(static_cast<unsigned char>(jpeg[dqt + 5]), 10);
}

TEST(EncodePreview, RefusesFramesItCannotEncode) {
  PreviewFrame empty;
  PreviewFrame short_buffer = flat(4, 4, 1, 2, 3);
  short_buffer.pixels.resize(4 * 4 * 3 - 1);
  PreviewFrame long_buffer = flat(4, 4, 1, 2, 3);
  long_buffer.pixels.push_back(0);
  PreviewFrame wide;
  wide.width = 65536;
  wide.height = 1;
  wide.pixels.assign(65536 * 3, 0);
  PreviewFrame high;
  high.width = 1;
  high.height = 65536;
  high.pixels.assign(65536 * 3, 0);
  // Sides whose product with 3 wraps a 32-bit count.
  PreviewFrame wrapping;
  wrapping.width = 65535;
  wrapping.height = 65535;
  for (const PreviewFrame* frame : {&empty, &short_buffer, &long_buffer, &wide, &high, &wrapping}) {
    auto image = encode_preview(*frame);
    ASSERT_FALSE(image) << frame->width << "×" << frame->height << " " << frame->pixels.size();
    EXPECT_EQ(image.error().kind(), CoreError::Kind::Invalid);
    EXPECT_TRUE(image.error().text().starts_with("Could not encode the preview: ")) << image.error().text();
  }
}

// A busy picture: every byte noise, so its JPEG is far larger than a test
// pattern's (and than an eighth of the pixels).
PreviewFrame noise(std::uint32_t width, std::uint32_t height) {
  PreviewFrame frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(std::size_t{width} * height * 3);
  std::uint32_t state = 0x9E3779B9u;
  for (auto& byte : frame.pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return frame;
}

// The bytes the allocator has handed out and not had back, mapped blocks included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(EncodePreview, KeepsNoMemoryAfterABusyPicture) {
  // The Capture view asks for a new still every second (more often in smooth
  // mode) for as long as it is open: nothing may stay behind per picture.
  const PreviewFrame frame = noise(1280, 720);
  std::size_t jpeg_bytes = 0;
  for (int i = 0; i < 3; ++i) {  // the first calls may set up what later ones reuse
    auto image = encode_preview(frame);
    ASSERT_TRUE(image) << image.error().fmt();
    jpeg_bytes = base64_decode(image->data_url.substr(23)).value_or("").size();
  }
  ASSERT_GT(jpeg_bytes, frame.pixels.size() / 8) << "the picture is not busy enough to outgrow the first buffer";
  const std::size_t before = heap_in_use();
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    auto image = encode_preview(frame);
    ASSERT_TRUE(image) << image.error().fmt();
  }
  const std::size_t after = heap_in_use();
  // A few megabytes of slack for the allocator's own book-keeping; a buffer
  // left behind per call would add the size of a whole JPEG buffer each time.
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "grew by " << (after - before) / kCalls << " bytes a call";
}

}  // namespace
}  // namespace zavo
