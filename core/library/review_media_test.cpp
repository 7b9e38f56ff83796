/*
 * Compares the pure argument builders and parsers of the review media with exact expected values,
 * and runs the folder housekeeping on small files in a temporary directory. FFmpeg itself is not
 * started: its argument lists are checked word for word and its output is imitated by a log text.
 * The tests share a fixture with a decimal-comma locale, so a number written or read through the
 * locale would make them fail. The snapshot id check is tested beside the parser that takes ids
 * from file names.
 */
#include "core/library/review_media.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "core/library/snapshot_id.hpp"
#include "tests/support/decimal_comma_locale.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

// Has the full 26 characters that the file-name parser demands. The argument builders do not check
// the id, so another test gets by with "ID".
constexpr std::string_view kId = "01JABCDEFGHJKMNPQRSTVWXYZ0";

// Sorted because directory_iterator promises no order and the prune test compares two listings for
// equality.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class ReviewMedia : public test::DecimalCommaLocale {};

// The threshold is a fourteenth of the duration times 0.98: 70 s gives 5 × 0.98 = 4.900. From one
// second per step (14 s) on, only key frames are decoded; at 13.9 s that is not yet so. A zero or
// NaN duration gives the small positive 0.010, so the filter text stays valid.
TEST_F(ReviewMedia, FilmstripThresholdAndKeyFrameDecoding) {
  struct Case {
    double duration;
    std::string threshold;
    bool key_frames_only;
  };
  const std::vector<Case> cases = {
      {70.0, "4.900", true}, {10.0, "0.700", false}, {0.0, "0.010", false},
      {std::nan(""), "0.010", false}, {14.0, "0.980", true}, {13.9, "0.973", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filmstrip_threshold(c.duration), c.threshold) << c.duration;
    const auto args = filmstrip_args("/r", kId, "/r/v.mp4", c.duration);
    const bool skip = std::find(args.begin(), args.end(), "-skip_frame") != args.end();
    EXPECT_EQ(skip, c.key_frames_only) << c.duration;
  }
  // -skip_frame must stand before -i, as it is an option for decoding the input. The select
  // expression passes the first frame, while prev_selected_t is still NaN, and then a frame at
  // least 4.9 s after the last one passed; -frames:v ends the run at 14 pictures.
  const std::vector<std::string> expected = {
      "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-skip_frame", "nokey", "-i", "/r/v.mp4", "-map",
      "0:v:0", "-an", "-vf", "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,4.900)',scale=160:-2",
      "-fps_mode", "vfr", "-frames:v", "14", "-q:v", "5", "/r/" + std::string(kId) + "-film-%02d.jpg"};
  EXPECT_EQ(filmstrip_args("/r", kId, "/r/v.mp4", 70.0), expected);
}

// FFmpeg applies output options just to the next output file, so each output repeats its -map and
// -f.
TEST_F(ReviewMedia, OneRunForAllViewsAndOneForAllTracks) {
  // "0:a?" puts all sound tracks into each view; the question mark keeps a video without sound
  // from failing.
  EXPECT_EQ(split_views_args("/r", "ID", "/r/ID.mp4", 2),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", "/r/ID.mp4",
                                      "-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart", "-f",
                                      "mp4", "/r/ID-view-0.mp4", "-map", "0:v:1", "-map", "0:a?", "-c", "copy",
                                      "-movflags", "+faststart", "-f", "mp4", "/r/ID-view-1.mp4"}));
  // Each track is used twice in the one run: copied unchanged into its .m4a, and decoded through
  // the graph into a single picture.
  EXPECT_EQ(audio_copy_args("/r", "ID", "/r/ID.mp4", 2),
            (std::vector<std::string>{
                "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", "/r/ID.mp4", "-filter_complex",
                "[0:a:0]aformat=channel_layouts=mono,showwavespic=s=1600x96:colors=white:scale=sqrt[w0];"
                "[0:a:1]aformat=channel_layouts=mono,showwavespic=s=1600x96:colors=white:scale=sqrt[w1]",
                "-map", "0:a:0", "-c", "copy", "-f", "mp4", "/r/ID-audio-0.m4a", "-map", "[w0]", "-frames:v", "1",
                "-f", "image2", "/r/ID-wave-0.png", "-map", "0:a:1", "-c", "copy", "-f", "mp4", "/r/ID-audio-1.m4a",
                "-map", "[w1]", "-frames:v", "1", "-f", "image2", "/r/ID-wave-1.png"}));
  // volumedetect reports at level info, so "error" would silence the very lines parse_peaks reads.
  // The null outputs discard the sound.
  EXPECT_EQ(peak_args("/r/ID.mp4", 2),
            (std::vector<std::string>{"-hide_banner", "-nostats", "-loglevel", "info", "-i", "/r/ID.mp4",
                                      "-filter_complex", "[0:a:0]volumedetect[p0];[0:a:1]volumedetect[p1]", "-map",
                                      "[p0]", "-f", "null", "-", "-map", "[p1]", "-f", "null", "-"}));
}

TEST_F(ReviewMedia, PeaksAreReadFromVolumedetectLines) {
  // The track comes from the number in the filter's name, not from the order of the lines. The log
  // mixes CRLF and LF, a signed number, a doubled unit, an index too large for an integer and
  // bytes that are not UTF-8, to show that one odd line does not end the parse.
  const std::string log =
      "[Parsed_volumedetect_0 @ 0x55d0] n_samples: 96000\r\n"
      "[Parsed_volumedetect_0 @ 0x55d0] max_volume: -20.5 dB\r\n"
      "[Parsed_volumedetect_1 @ 0x55d1] mean_volume: -80.0 dB\n"
      "[Parsed_volumedetect_1 @ 0x55d1] max_volume: -72.4 dB\n"
      "[Parsed_volumedetect_2 @ 0x55d2] max_volume: -59.9 dB\n"
      "[Parsed_volumedetect_+3 @ 0x1] max_volume:   -61dBdB  \n"
      "[Parsed_volumedetect_4 @ 0x1] max_volume: loud dB\n"
      "[Parsed_volumedetect_x5 @ 0x1] max_volume: -90 dB\n"
      "max_volume: -90 dB Parsed_volumedetect_5\n"
      "[Parsed_volumedetect_9 @ 0x1] max_volume: -90 dB\n"
      "[Parsed_volumedetect_99999999999999999999999 @ 0x1] max_volume: -90 dB\n"
      "[Parsed_volumedetect_0 @ 0x55d0] max_volume: -19.0 dB\n"
      "\xff\xfe [Parsed_volumedetect_6 @ 0x1] max_volume: -70 dB";
  // Eight tracks allow the indexes 0 to 7, so the line for 9 is dropped, and 7 stays empty because
  // no line names it.
  const auto peaks = parse_peaks(log, 8);
  ASSERT_EQ(peaks.size(), 8u);
  EXPECT_EQ(peaks[0], -19.0);  // a later line replaces
  EXPECT_EQ(peaks[1], -72.4);
  EXPECT_EQ(peaks[2], -59.9);
  EXPECT_EQ(peaks[3], -61.0);
  EXPECT_FALSE(peaks[4]);
  // Neither line for 5 counts: one has a letter before the digit, the other gives the value before
  // the name.
  EXPECT_FALSE(peaks[5]);
  EXPECT_EQ(peaks[6], -70.0);
  EXPECT_FALSE(peaks[7]);
  // "Parsed_volumedetect_1 max_volume:" without "@": the number ends at the space.
  EXPECT_EQ(parse_peaks("Parsed_volumedetect_1 max_volume: -72.4 dB", 2)[1], -72.4);
  EXPECT_EQ(parse_peaks("Parsed_volumedetect_1max_volume: -3 dB", 2)[1], -3.0);
}

TEST_F(ReviewMedia, TrackKinds) {
  const std::vector<std::string> titles = {"System audio", "Microphone", "Game"};
  EXPECT_EQ(track_kind(titles, {"Game"}, 0), "mix");
  EXPECT_EQ(track_kind(titles, {"Game"}, 1), "microphone");
  EXPECT_EQ(track_kind(titles, {"Game"}, 2), "app");
  // Equal titles are told apart by position: with two tracks and one app title, just the last
  // track is the app's.
  EXPECT_EQ(track_kind({"Game", "Game"}, {"Game"}, 0), "mix");
  EXPECT_EQ(track_kind({"Game", "Game"}, {"Game"}, 1), "app");
  // The microphone's title is compared with its case, so the lower-case one counts as a mix.
  EXPECT_EQ(track_kind({"microphone"}, {}, 0), "mix");
  EXPECT_EQ(track_kind({"Microphone"}, {}, 0), "microphone");
  EXPECT_EQ(track_kind({"Game"}, {"Game", "Other"}, 0), "app");  // more app titles than tracks
}

TEST_F(ReviewMedia, SnapshotIdsOfFileNames) {
  const std::string id(kId);
  EXPECT_EQ(snapshot_id_of(id + ".mp4"), id);
  // Derived files share the id prefix but are no snapshot of their own; "{id}.mp4" alone stands
  // for one.
  EXPECT_FALSE(snapshot_id_of(id + "-view-0.mp4"));
  EXPECT_FALSE(snapshot_id_of(id.substr(1) + ".mp4"));
  EXPECT_FALSE(snapshot_id_of(id + ".layout"));
  EXPECT_FALSE(snapshot_id_of(id + ".MP4"));
  EXPECT_EQ(snapshot_id_of("abcdefghijklmnopqrstuvwxyz.mp4"), "abcdefghijklmnopqrstuvwxyz");
  // Most of these are 26 bytes long, so the character check alone must reject them; the others
  // fail by length (27 and 0).
  for (const std::string bad : {id.substr(0, 25) + ".", id.substr(0, 25) + "/", id.substr(0, 25) + "\\", id + "0",
                                std::string(""), id.substr(0, 25) + "\xc3"}) {
    auto checked = check_snapshot_id(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().fmt(), "Unknown Vuvido snapshot.");
  }
}

TEST_F(ReviewMedia, PruneKeepsTheTwoNewestSnapshotsAndRemovalGoesByPrefix) {
  test::TempDir dir;
  const std::vector<std::string> ids = {"01J00000000000000000000001", "01J00000000000000000000002",
                                        "01J00000000000000000000003"};
  for (const std::string& id : ids) {
    // Eight files per snapshot, among them a temporary file whose name also holds a second id; it
    // still belongs to the id it begins with.
    for (const std::string suffix : {".mp4", ".layout", "-view-0.mp4", "-audio-0.m4a", "-audio-0-nr1.m4a",
                                     "-audio-0-nr2-01JZZZZZZZZZZZZZZZZZZZZZZZ.tmp", "-wave-0.png", "-film-01.jpg"})
      test::write_file(dir / (id + suffix), "x");
  }
  fs::create_directories(dir / (ids[0] + "-folder"));
  test::write_file(dir / "other.txt", "x");

  prune_snapshots(dir.path());  // three: the oldest goes, its folder stays
  auto names = names_in(dir.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(ids[0]); }), 1);
  EXPECT_TRUE(fs::is_directory(dir / (ids[0] + "-folder")));
  // The kept folder, other.txt and two snapshots of eight files: 18 names.
  EXPECT_EQ(names.size(), 1u + 1u + 2u * 8u);

  prune_snapshots(dir.path());  // two: nothing
  EXPECT_EQ(names_in(dir.path()), names);

  remove_audio_files(dir.path(), ids[1], CoreError::ffmpeg("x"));
  remove_filmstrip(dir.path(), ids[2], CoreError::ffmpeg("x"));
  names = names_in(dir.path());
  for (const std::string& n : names) {
    EXPECT_FALSE(n.starts_with(ids[1] + "-audio-") || n.starts_with(ids[1] + "-wave-")) << n;
    EXPECT_FALSE(n.starts_with(ids[2] + "-film-")) << n;
  }
  // Removing the sound files of a snapshot leaves its filmstrip alone, so either can be dropped
  // without the other.
  EXPECT_EQ(list_filmstrip_frames(dir.path(), ids[1]), std::vector<fs::path>{dir / (ids[1] + "-film-01.jpg")});
  remove_files_with_prefix(dir / "missing", ids[1]);  // never fails
}

}  // namespace
}  // namespace zavo
