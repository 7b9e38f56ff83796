/*
 * Checks the failure-text functions by feeding them short samples of FFmpeg output and comparing
 * the whole result, so a changed word or line break in a text shows up here. Apart from the
 * long-output and level-tag tests, each test is a table of rows walked by one loop, and a row that
 * fails does not stop the rows after it. The tests go from picking a reason, through deciding
 * which encoder is blamed, to the composed capture texts and the tag removal beneath them. No
 * FFmpeg is started and no test depends on another; two of them share one sample start-up warning.
 */
#include "core/ffmpeg/failure_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zavo {
namespace {

// The order of trimming matters: "Could not open encoder...   " must lose its spaces before its
// full stops can be reached. It is not repeated afterwards, so ". ." loses one full stop and keeps
// the space before it. A line of nothing but full stops counts as empty, which is why "..." falls
// through to "unknown error".
TEST(ShortReason, TakesTheFirstMeaningfulLine) {
  const std::string two_hundred(200, 'x');
  // The longest reason that stays uncut. With a full stop added it is 161 characters and still
  // comes back without "…", so the full stops go before the length is measured.
  const std::string one_sixty(160, 'x');
  struct Case {
    std::string text;
    std::string reason;
  };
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
         // 170 characters make 340 bytes here; a cut after 160 bytes would leave only 80 of them.
         std::string s;
         for (int i = 0; i < 170; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         // The "…" comes on top of the 160 characters kept, so a cut reason is 161 characters
         // long.
         std::string s;
         for (int i = 0; i < 160; ++i) s += "\xC3\xA9";
         return s + "\u2026";
       }()},
      {"\xC2\xA0 Device busy \xE3\x80\x80", "Device busy"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes line breaks and control characters, which keeps a failing row readable
    // on one line.
    EXPECT_EQ(short_reason(c.text), c.reason) << testing::PrintToString(c.text);
  }
}

// The rows pin the difference between the two questions: a family match is also a mention, but
// "Error while encoding" is a mention without a family. A keyword of another family is neither, as
// "nvenc is busy" shows for h264_vaapi.
TEST(EncoderClassification, FamilyKeywordsAndMentions) {
  struct Case {
    std::string encoder;
    std::string text;
    bool family;
    bool mentions;
  };
  const Case cases[] = {
      {"h264_nvenc", "OpenEncodeSessionEx failed: out of memory", true, true},
      {"h264_nvenc", "CUDA_ERROR_NO_DEVICE", true, true},
      {"h264_nvenc", "[h264_nvenc @ 0x1] No capable devices found", true, true},
      {"h264_nvenc", "NVENC init failed", true, true},
      {"h264_vaapi", "Failed to initialise VAAPI connection", true, true},
      {"h264_vaapi", "libva error: vaGetDriverNameByIndex() failed", true, true},
      {"h264_vaapi", "[hwupload @ 0x1] A hardware device reference is required", true, true},
      {"h264_vaapi", "nvenc is busy", false, false},
      {"h264_qsv", "Error initializing an MFX session", true, true},
      {"h264_qsv", "VPL runtime missing", true, true},
      {"h264_qsv", "QSV device creation failed", true, true},
      {"libx264", "x264 [error]: malloc failed", true, true},
      {"h264_vaapi", "H264_VAAPI init failed", true, true},  // the text is lower-cased
      // Names without a family of their own (no encoder of this system):
      // only the name itself counts.
      {"h264_amf", "h264_amf: device lost", true, true},
      {"h264_amf", "AMF failed to initialise", false, false},
      {"h264_mf", "MFTransform failed", false, false},
      {"h264_vaapi", "Error while encoding", false, true},
      {"h264_vaapi", "ENCODER GONE", false, true},
      {"h264_vaapi", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_encoder_family(c.encoder, c.text), c.family) << c.encoder << " / " << c.text;
    EXPECT_EQ(mentions_encoder(c.encoder, c.text), c.mentions) << c.encoder << " / " << c.text;
  }
}

// Most rows name the encoder next to a cause that outranks it: "nvenc: Permission denied" is about
// access although nvenc is named. The answer is false only for a hardware encoder whose text
// mentions it or encoding and carries none of those causes.
TEST(EncoderClassification, NotEncoderFault) {
  struct Case {
    std::string encoder;
    std::string text;
    // True also covers a text that says nothing of encoding, the empty one included, so it does
    // not mean that another cause was found.
    bool not_fault;
  };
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

// The expected choice has three stages: a text that is not the encoder's fault blames nobody, then
// a family match wins, then the first encoder stands in. With vaapi before nvenc, "nvenc: out of
// memory" blames nvenc, but "ddagrab: Error while encoding with nvenc" blames neither, because the
// capture source is ruled out first.
TEST(BlameEncoder, PicksTheEncoderToBlame) {
  using List = std::vector<std::string>;
  struct Case {
    // Order counts: the first entry is the one considered when no family matches.
    List encoders;
    std::string text;
    std::optional<std::string> blamed;
  };
  const Case cases[] = {
      {{"h264_nvenc", "h264_nvenc"}, "OpenEncodeSessionEx failed", "h264_nvenc"},
      {{"h264_nvenc", "h264_nvenc"}, "OPENENCODESESSION", "h264_nvenc"},
      // Speaks of encoding, names neither family: the first in use is blamed.
      {{"h264_vaapi", "h264_nvenc"}, "Error while encoding frame", "h264_vaapi"},
      // The family that matches wins over the order.
      {{"h264_vaapi", "h264_nvenc"}, "nvenc: out of memory", "h264_nvenc"},
      {{"h264_nvenc", "h264_vaapi"}, "Failed to initialise VAAPI connection: -1", "h264_vaapi"},
      {{"h264_nvenc"}, "ddagrab failed and h264_nvenc too", std::nullopt},
      {{"h264_vaapi", "h264_nvenc"}, "ddagrab: Error while encoding with nvenc", std::nullopt},
      {{"libx264"}, "x264 encoder failed", std::nullopt},
      {{"libx264", "libx264"}, "Error while encoding", std::nullopt},
      {{}, "nvenc failed", std::nullopt},
      {{"h264_vaapi"}, "Invalid argument", std::nullopt},
      // libx264 first and never blamed: with no family matching, the first
      // name decides, so nothing is blamed.
      {{"libx264", "h264_vaapi"}, "Error while encoding", std::nullopt},
      {{"libx264", "h264_vaapi"}, "vaapi error", "h264_vaapi"},
      {{"h264_qsv"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blame_encoder(c.encoders, c.text), c.blamed) << testing::PrintToString(c.encoders) << " / " << c.text;
  }
}

// What the capture's FFmpeg writes ("-loglevel level+warning") before it ends.
const std::string kStartWarning =
    "[in#0/x11grab @ 0x55d0c0a1e2c0] [warning] not enough frames to estimate rate; consider increasing probesize\n";

// In the disk-full row the last error is "Error writing trailer", yet the earlier "No space left
// on device" leads because it earns a hint; it then appears again at its own place in the tail.
// When the tail would be nothing but the cause, as with "Conversion failed!", the text is given
// once.
TEST(CaptureFailureText, LeadsWithTheCauseThenTheTail) {
  // The sample warning as the tail shows it, without its tag and final line break. It is written
  // out by hand, so both must change together.
  const std::string untagged_warning =
      "[in#0/x11grab @ 0x55d0c0a1e2c0] not enough frames to estimate rate; consider increasing probesize";
  // Compared word for word; rewording the disk-full hint means changing it here too.
  const std::string disk_hint = "The disk is full: free some space or choose a library folder on another drive.";
  struct Case {
    std::string name;
    // Shows in the text only for a signal or when no error line is found; the untagged row ends
    // with code 1 and its text never says so.
    ExitStatus status;
    std::string output;
    std::string text;
  };
  // Empty output is not treated as untagged output: it still gets the sentence with the signal or
  // the exit code, with no line break after it.
  const Case cases[] = {
      {"killed", ExitStatus::signaled(9), kStartWarning,
       "FFmpeg exited with signal: 9 (SIGKILL).\n" + untagged_warning},
      {"killed silently", ExitStatus::signaled(9), "", "FFmpeg exited with signal: 9 (SIGKILL)."},
      {"disk full", ExitStatus::exited(1),
       kStartWarning +
           "[segment @ 0x5584496c89c0] [error] Failure occurred when ending segment 'seg_00000000.ts'\n"
           "[error] av_interleaved_write_frame(): No space left on device\n"
           "[error] av_interleaved_write_frame(): Invalid argument\n"
           "[error] Error writing trailer of seg_%08d.ts: Invalid argument\n",
       "av_interleaved_write_frame(): No space left on device " + disk_hint + "\n" + untagged_warning +
           "\n[segment @ 0x5584496c89c0] Failure occurred when ending segment 'seg_00000000.ts'\n"
           "av_interleaved_write_frame(): No space left on device\n"
           "av_interleaved_write_frame(): Invalid argument\n"
           "Error writing trailer of seg_%08d.ts: Invalid argument"},
      {"last error line", ExitStatus::exited(1),
       kStartWarning + "[h264_nvenc @ 0x1] [error] Cannot load libcuda.so.1\n"
                       "[fatal] Error initializing output stream 0:0\n",
       "Error initializing output stream 0:0\n" + untagged_warning +
           "\n[h264_nvenc @ 0x1] Cannot load libcuda.so.1\nError initializing output stream 0:0"},
      {"only the error", ExitStatus::exited(1), "[error] Conversion failed!\n", "Conversion failed!"},
      // The screen shrank under the grab: the X server's refusal is no
      // file-system matter and gets no hint about folders.
      {"x11 grab refused", ExitStatus::exited(1),
       "[x11grab @ 0x55d382e6ba80] [error] Cannot get the image data event_error: response_type:0 error_code:8\n"
       "[error] :260.0+0,0: Permission denied\n",
       ":260.0+0,0: Permission denied\n[x11grab @ 0x55d382e6ba80] Cannot get the image data event_error: "
       "response_type:0 error_code:8\n:260.0+0,0: Permission denied"},
      {"warnings only", ExitStatus::exited(1), kStartWarning, "FFmpeg exited with exit code: 1.\n" + untagged_warning},
      {"ended by itself", ExitStatus::exited(0), "", "FFmpeg exited with exit code: 0."},
      // Output without levels (not the capture's own FFmpeg): its end alone.
      {"untagged", ExitStatus::exited(1), "Unrecognized option 'bogus'.\nOption not found\n",
       "Unrecognized option 'bogus'.\nOption not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_failure_text(c.status, c.output), c.text) << c.name;
}

TEST(CaptureFailureText, KeepsOnlyTheEndOfALongOutput) {
  std::string output = kStartWarning;
  // Each line is over 50 bytes even without its tag, so 200 of them pass 10,000 bytes, far beyond
  // the 2000 allowed for the tail.
  for (int i = 0; i < 200; ++i) {
    output += "[mpegts @ 0x1] [warning] Packet corrupt (stream = 0, dts = " + std::to_string(i) + ")\n";
  }
  const std::string text = capture_failure_text(ExitStatus::signaled(9), output);
  // An ASSERT because the next step cuts at the first line break, which separates cause and tail
  // only if this lead is there.
  ASSERT_TRUE(text.starts_with("FFmpeg exited with signal: 9 (SIGKILL).\n"));
  // The limit is for the tail alone, so the lead is taken off before measuring.
  const std::string tail = text.substr(text.find('\n') + 1);
  EXPECT_LE(tail.size(), 2000u);
  // The newest line, number 199, must survive whole: the cut takes from the beginning.
  EXPECT_TRUE(tail.ends_with("[mpegts @ 0x1] Packet corrupt (stream = 0, dts = 199)")) << tail;
  EXPECT_EQ(tail.find("[warning]"), std::string::npos);
}

// A start that saw no picture leads with that, and adds FFmpeg's last line
// only when it reports an error: x11grab's warnings under a busy machine are
// no reason to show.
TEST(NoVideoText, LeadsWithTheWaitAndAddsOnlyAnErrorLine) {
  // Ends without a space; the space belongs to the error line and appears only with one.
  const std::string lead = "FFmpeg produced no video within 8 s.";
  struct Case {
    std::string name;
    std::string output;
    std::string text;
  };
  // A level tag outranks the wording: "[warning] Invalid timestamps" adds nothing, while an
  // untagged "Invalid argument" is taken. A fatal line counts as an error, and a warning after it
  // does not hide it.
  const Case cases[] = {
      {"nothing written", "", lead},
      {"an x11grab warning", kStartWarning, lead},
      {"an x11grab line without its level", "[x11grab @ 0x55d0c0a1e2c0] Stream #0: not enough frames to estimate rate\n",
       lead},
      {"info and warnings that read as errors", "[info] Error concealment is on\n[warning] Invalid timestamps\n", lead},
      {"an error line after a warning",
       kStartWarning + "[in#0 @ 0x55d0c0a1e2c0] [error] Error opening input: Input/output error\n",
       lead + " [in#0 @ 0x55d0c0a1e2c0] Error opening input: Input/output error"},
      {"the last of several errors, a warning after them",
       "[x11grab @ 0x1] [error] Cannot open display :99, error 1.\n[fatal] Error opening input files: I/O error\n" +
           kStartWarning,
       lead + " Error opening input files: I/O error"},
      {"untagged Error", "Waiting for the display\nError opening input file :0.0.\n",
       lead + " Error opening input file :0.0."},
      {"untagged failed", "[x11grab @ 0x1] XGetImage() failed\n", lead + " [x11grab @ 0x1] XGetImage() failed"},
      {"untagged Invalid", "  Invalid argument  \r\n", lead + " Invalid argument"},
      {"untagged plain text", "Waiting for the display\n", lead},
  };
  for (const Case& c : cases) EXPECT_EQ(no_video_text("8", c.output), c.text) << c.name;
}

// A tag goes only when it is a known level, is followed by a space, and stands first or after
// "[name @ 0x…]" contexts. So "[error]no space" and "[note]" stay, and "[x264] [info]" stays
// because "[x264]" has no address and is no context. The "\r" before a line break is dropped as
// well.
TEST(WithoutLevelTags, TakesOutTheLevelAfterTheContexts) {
  EXPECT_EQ(without_level_tags("[warning] a\r\n[out#0 @ 0x1] [error] b\n[p @ 0x1] [c @ 0x2] [fatal] c\n"
                               "[error]no space\n[x264] [info] d\n[note] kept\n"),
            "a\n[out#0 @ 0x1] b\n[p @ 0x1] [c @ 0x2] c\n[error]no space\n[x264] [info] d\n[note] kept\n");
  EXPECT_EQ(without_level_tags(""), "");
}

}  // namespace
}  // namespace zavo
