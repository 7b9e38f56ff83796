/*
 * Checks the functions that build FFmpeg's filter chain and that turn its error text into
 * decisions, each through a table of inputs and expected results. The classification tables build
 * on one another: first whether a text matches an encoder's family or speaks of encoding at all,
 * then whether the fault lies elsewhere, and last which encoder in use is to blame. Comparisons
 * are non-fatal, so one run shows each row that differs.
 */
#include "core/engine/failure_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zavo {
namespace {

// Rounds both sides down to even numbers, which 4:2:0 formats such as nv12 and yuv420p call for: a
// picture of 1367x769 becomes 1366x768.
const std::string kEvenScale = "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'";

TEST(VideoFilters, BuildsTheChainInOrder) {
  struct Case {
    bool gpu;
    std::optional<std::uint32_t> cap;
    std::string filter;
    std::string chain;
  };
  // A cap replaces the even-size scale instead of joining it. With a cap of 720, a height of 1080
  // becomes 720 and one of 481 becomes 480, so nothing is enlarged; "w=-2" lets the width follow
  // in proportion, kept even. Frames on the GPU must be downloaded before a software filter can
  // touch them, so that step comes first.
  const Case cases[] = {
      {false, std::nullopt, "format=nv12", kEvenScale + ",format=nv12"},
      {false, std::nullopt, "format=yuv420p", kEvenScale + ",format=yuv420p"},
      {true, 720, "format=yuv420p",
       "hwdownload,format=bgra,scale=w=-2:h='trunc(min(ih,720)/2)*2':flags=bicubic,format=yuv420p"},
      {false, 1080, "format=nv12", "scale=w=-2:h='trunc(min(ih,1080)/2)*2':flags=bicubic,format=nv12"},
      {true, std::nullopt, "format=nv12", "hwdownload,format=bgra," + kEvenScale + ",format=nv12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_filters(c.gpu, c.cap, c.filter), c.chain);
  }
}

TEST(ShortReason, TakesTheFirstMeaningfulLine) {
  const std::string two_hundred(200, 'x');
  const std::string one_sixty(160, 'x');
  struct Case {
    std::string text;
    std::string reason;
  };
  // The order of the steps shows in the results. ". ." loses its last stop but keeps the space
  // before it, so trimming is not repeated. 160 characters and a full stop come back without an
  // ellipsis, so stops go before the length is measured. A line of nothing but stops counts as no
  // reason.
  const Case cases[] = {
      {"", "unknown error"},
      {"\n   Could not open encoder...   \nsecond line", "Could not open encoder"},
      {"...", "unknown error"},
      {". .\n..\n", ". "},  // only the full stops at the very end go
      {"\r\n\t\r\nConversion failed!\r\n", "Conversion failed!"},
      {"first.\nsecond", "first"},
      {two_hundred, one_sixty + "\u2026"},
      {one_sixty, one_sixty},
      {one_sixty + ".", one_sixty},
      // 170 two-byte characters: cut by characters, not bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 170; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += "\xC3\xA9";
         return s + "\u2026";
       }()},
      {"\xC2\xA0 Device busy \xE3\x80\x80", "Device busy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_reason(c.text), c.reason) << testing::PrintToString(c.text);
  }
}

TEST(EncoderClassification, FamilyKeywordsAndMentions) {
  struct Case {
    std::string encoder;
    std::string text;
    bool family;
    bool mentions;
  };
  // Each row that matches the family also counts as a mention, but a general word such as
  // "encoding" is a mention without a family. Short names need care: "mf error" does not match
  // h264_mf, while "MF_E_" does.
  const Case cases[] = {
      {"h264_nvenc", "OpenEncodeSessionEx failed: out of memory", true, true},
      {"h264_nvenc", "CUDA_ERROR_NO_DEVICE", true, true},
      {"h264_nvenc", "[h264_nvenc @ 0x1] No capable devices found", true, true},
      {"h264_nvenc", "NVENC init failed", true, true},
      {"h264_amf", "AMF failed to initialise", true, true},
      {"h264_amf", "nvenc is busy", false, false},
      {"h264_qsv", "Error initializing an MFX session", true, true},
      {"h264_qsv", "VPL runtime missing", true, true},
      {"h264_qsv", "QSV device creation failed", true, true},
      {"h264_mf", "MFTransform failed", true, true},
      {"h264_mf", "Media Foundation error", true, true},
      {"h264_mf", "MF_E_INVALIDMEDIATYPE", true, true},
      {"h264_mf", "mf error", false, false},
      {"libx264", "x264 [error]: malloc failed", true, true},
      {"h264_vaapi", "h264_vaapi: device lost", true, true},  // its own name counts
      {"h264_vaapi", "H264_VAAPI init failed", true, true},  // the text is lower-cased
      {"h264_vaapi", "vaapi init failed", false, false},
      {"h264_amf", "Error while encoding", false, true},
      {"h264_amf", "ENCODER GONE", false, true},
      {"h264_amf", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_encoder_family(c.encoder, c.text), c.family) << c.encoder << " / " << c.text;
    EXPECT_EQ(mentions_encoder(c.encoder, c.text), c.mentions) << c.encoder << " / " << c.text;
  }
}

TEST(EncoderClassification, NotEncoderFault) {
  struct Case {
    std::string encoder;
    std::string text;
    bool not_fault;
  };
  // Words about capture, files or permissions outweigh the encoder's name in the same text. A text
  // that does not speak of the encoder clears it too, and so does an empty one. For libx264 even a
  // plain encoder failure is not held against it.
  const Case cases[] = {
      {"h264_nvenc", "ddagrab: nvenc failed", true},
      {"h264_nvenc", "Desktop Duplication lost; nvenc", true},
      {"h264_nvenc", "GDIGRAB error in encoder", true},
      {"h264_nvenc", "Capture stalled while encoding", true},
      {"h264_nvenc", "nvenc: No such file or directory", true},
      {"h264_nvenc", "nvenc: No space left on device", true},
      {"h264_nvenc", "nvenc: Permission denied", true},
      {"libx264", "x264 encoder failed", true},
      {"h264_nvenc", "something unrelated", true},
      {"h264_nvenc", "nvenc failed", false},
      {"h264_qsv", "Error while encoding frame", false},
      {"h264_qsv", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_encoder_fault(c.encoder, c.text), c.not_fault) << c.encoder << " / " << c.text;
  }
}

TEST(BlameEncoder, PicksTheEncoderToBlame) {
  using List = std::vector<std::string>;
  struct Case {
    List encoders;
    std::string text;
    std::optional<std::string> blamed;
  };
  // The list gives the encoders in use in order, and a name may occur twice. A capture fault
  // clears them all, even when a family matches. "Invalid argument" mentions no encoder, so nobody
  // is blamed for it.
  const Case cases[] = {
      {{"h264_nvenc", "h264_nvenc"}, "OpenEncodeSessionEx failed", "h264_nvenc"},
      {{"h264_nvenc", "h264_nvenc"}, "OPENENCODESESSION", "h264_nvenc"},
      // Speaks of encoding, names neither family: the first in use is blamed.
      {{"h264_amf", "h264_nvenc"}, "Error while encoding frame", "h264_amf"},
      // The family that matches wins over the order.
      {{"h264_amf", "h264_nvenc"}, "nvenc: out of memory", "h264_nvenc"},
      {{"h264_nvenc"}, "ddagrab failed and h264_nvenc too", std::nullopt},
      {{"h264_amf", "h264_nvenc"}, "ddagrab: Error while encoding with nvenc", std::nullopt},
      {{"libx264"}, "x264 encoder failed", std::nullopt},
      {{"libx264", "libx264"}, "Error while encoding", std::nullopt},
      {{}, "nvenc failed", std::nullopt},
      {{"h264_mf"}, "Invalid argument", std::nullopt},
      {{"h264_mf"}, "MF_E_TRANSFORM failed", "h264_mf"},
      // libx264 first and never blamed: with no family matching, the first
      // name decides, so nothing is blamed.
      {{"libx264", "h264_amf"}, "Error while encoding", std::nullopt},
      {{"libx264", "h264_amf"}, "amf error", "h264_amf"},
      {{"h264_qsv"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blame_encoder(c.encoders, c.text), c.blamed) << testing::PrintToString(c.encoders) << " / " << c.text;
  }
}

}  // namespace
}  // namespace zavo
