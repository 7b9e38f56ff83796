// The preview JPEG as a real decoder reads it: FFmpeg's.
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/byte_text.hpp"
#include "core/base/process.hpp"
#include "core/capture/preview_image.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// All three channels get the same value, so the picture is a neutral grey and each decoded byte
// can be held against `value` directly.
PreviewFrame flat(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return PreviewFrame{std::vector<std::uint8_t>(std::size_t{width} * height * 3, value), width, height};
}

// A picture with detail: colour ramps, so that the coder has real work.
PreviewFrame ramps(std::uint32_t width, std::uint32_t height) {
  PreviewFrame frame{{}, width, height};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red runs from 0 at the left edge to 255 at the right: for a width of 641, column 320 gives
      // 320 * 255 / 640 = 127. The lower bound of 1 keeps a one-pixel side from dividing by zero.
      frame.pixels.push_back(static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1)));
      frame.pixels.push_back(static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1)));
      // Blue wraps from 255 to 0 along the diagonals, which puts hard edges among the smooth
      // ramps.
      frame.pixels.push_back(static_cast<std::uint8_t>((x + y) & 0xFF));
    }
  return frame;
}

class DecodedByFfmpeg : public ::testing::Test {
 protected:
  std::filesystem::path write_jpeg(const PreviewImage& image, const std::string& name) {
    auto bytes = base64_decode(std::string_view(image.data_url).substr(std::string_view("data:image/jpeg;base64,").size()));
    EXPECT_TRUE(bytes);
    const auto path = dir.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before FFmpeg or ffprobe opens it.
    std::ofstream(path, std::ios::binary) << bytes.value_or("");
    return path;
  }
  // The picture decoded as RGB bytes of `width` × `height`; empty when the size differs.
  std::string decode(const std::filesystem::path& jpeg, std::uint32_t width, std::uint32_t height) {
    auto run = run_to_end(ChildCommand{.program = "ffmpeg",
                                       .args = {"-v", "error", "-i", jpeg.string(), "-f", "rawvideo", "-pix_fmt",
                                                "rgb24", "-"}},
                          30s);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The test goes on after a failure, so `run` needs its own check below.
    EXPECT_TRUE(run && run->status && run->status->success()) << (run ? run->stderr_bytes : run.error().fmt());
    if (!run) return {};
    EXPECT_EQ(run->stdout_bytes.size(), std::size_t{width} * height * 3) << jpeg;
    return run->stdout_bytes;
  }
  std::string probe_size(const std::filesystem::path& jpeg) {
    auto run = run_to_end(ChildCommand{.program = "ffprobe",
                                       .args = {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                "csv=p=0", jpeg.string()}},
                          30s);
    // This text can never equal a "width,height" pair, so a failed probe shows up as a mismatch in
    // the caller.
    if (!run || !run->status || !run->status->success()) return "ffprobe failed";
    std::string out = run->stdout_bytes;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  test::TempDir dir;
};

TEST_F(DecodedByFfmpeg, EveryFrameDecodesToExactlyItsSize) {
  // 641, 359, 7 and 9 are not multiples of the 8-pixel JPEG block, so the decoder must crop
  // padding; 1920 × 1080 fills whole blocks.
  for (auto [w, h] : {std::pair{1u, 1u}, {641u, 359u}, {1920u, 1080u}, {7u, 9u}}) {
    auto image = encode_preview(ramps(w, h));
    ASSERT_TRUE(image) << image.error().fmt();
    const auto jpeg = write_jpeg(*image, std::to_string(w) + "x" + std::to_string(h) + ".jpg");
    EXPECT_EQ(probe_size(jpeg), std::to_string(w) + "," + std::to_string(h));
    decode(jpeg, w, h);
  }
}

TEST_F(DecodedByFfmpeg, FlatGreyStaysWithinTwo) {
  for (std::uint8_t grey : {0, 1, 77, 128, 254, 255}) {
    auto image = encode_preview(flat(64, 40, grey));
    ASSERT_TRUE(image);
    const std::string rgb = decode(write_jpeg(*image, "grey.jpg"), 64, 40);
    ASSERT_FALSE(rgb.empty());
    // For a flat block only the DC term counts. With the step of 10, grey 77 gives 8 * (77 - 128)
    // = -408, stored as -41 steps, and comes back as 76.75, well inside the tolerance.
    for (std::size_t i = 0; i < rgb.size(); ++i)
      ASSERT_LE(std::abs(static_cast<unsigned char>(rgb[i]) - int{grey}), 2) << "byte " << i << " of grey " << int{grey};
  }
}

}  // namespace
}  // namespace zavo
