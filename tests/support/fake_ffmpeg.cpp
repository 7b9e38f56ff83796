/*
 * Writes shell scripts that take the place of the ffmpeg and ffprobe programs in tests. One kind
 * answers queries from canned text and decides trial encodes from a list; the other runs a real
 * ffmpeg after optional failures, gates and stalls. The C++ side only prepares files: each ffmpeg
 * script reads its settings from a directory beside it when it runs and appends its arguments to a
 * log that can be read back. Tests and a running script meet through FIFOs and a marker file in
 * that directory.
 */
#include "tests/support/fake_ffmpeg.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace zavo::test {
namespace fs = std::filesystem;

namespace {

// The suffix goes after the whole file name, so /t/ffmpeg gets the directory /t/ffmpeg.d and,
// beside it, the log /t/ffmpeg.log.
fs::path data_dir(const fs::path& path) { return fs::path(path.string() + ".d"); }
fs::path log_path(const fs::path& path) { return fs::path(path.string() + ".log"); }

void make_executable(const fs::path& path) {
  // This replaces the whole mode and gives 0755.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Each entry ends in a newline, the last one too, because the shell's read loop would skip an
// unterminated last line. An empty list gives an empty file.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Being listed here does not make an encoder work: a trial with h264_nvenc still fails unless that
// name is also among the passing encoders.
std::string FakeFfmpegScript::default_encoders_output() {
  return "Encoders:\n"
         " V..... = Video\n"
         " A..... = Audio\n"
         " S..... = Subtitle\n"
         " .F.... = Frame-level multithreading\n"
         " ------\n"
         " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n"
         " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
         " V..... h264_qsv             H.264 / AVC / MPEG-4 AVC (Intel Quick Sync Video acceleration)\n"
         " A....D aac                  AAC (Advanced Audio Coding)\n";
}

// The flags differ on purpose of use: lavfi and x11grab can only be inputs, sdl only an output,
// and pulse both.
std::string FakeFfmpegScript::default_devices_output() {
  return "Devices:\n"
         " D. = Demuxing supported\n"
         " .E = Muxing supported\n"
         " --\n"
         " D  lavfi           Libavfilter virtual input device\n"
         " DE pulse           Pulse audio output\n"
         "  E sdl,sdl2        SDL2 output device\n"
         " D  x11grab         X11 screen capture, using XCB\n";
}

std::string FakeFfmpegScript::default_filters_output() {
  return "Filters:\n"
         "  T.. = Timeline support\n"
         "  | = Source or sink filter\n"
         " ... testsrc           |->V       Generate test pattern.\n"
         " ... testsrc2          |->V       Generate another test pattern.\n"
         " T.C yadif             V->V       Deinterlace the input image.\n";
}

void write_fake_ffmpeg(const fs::path& path, const FakeFfmpegScript& s) {
  fs::path here = data_dir(path);
  fs::create_directories(here);
  write_file(here / "version.txt", s.version_output);
  write_file(here / "version.exit", std::to_string(s.version_exit));
  write_file(here / "encoders.txt", s.encoders_output);
  write_file(here / "encoders.exit", std::to_string(s.encoders_exit));
  write_file(here / "devices.txt", s.devices_output);
  write_file(here / "devices.exit", std::to_string(s.devices_exit));
  write_file(here / "filters.txt", s.filters_output);
  write_file(here / "filters.exit", std::to_string(s.filters_exit));
  write_file(here / "passing.txt", joined_lines(s.passing_encoders));
  // Opening a FIFO blocks until the other end is opened too. A gated run therefore stops at
  // "started" until the test reads it, then at "go" until the test writes it. mkfifo fails when
  // the name exists, so a gated script can be written only once per path.
  if (s.gate) {
    for (const fs::path& fifo : {fake_ffmpeg_started_fifo(path), fake_ffmpeg_go_fifo(path)}) {
      if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    write_file(here / "gate", "");
  }
  if (!s.export_run.empty()) write_file(here / "export.sh", s.export_run);
  // The query is expected as the second argument: with "-hide_banner -encoders" the name becomes
  // encoders, so encoders.txt is printed and encoders.exit gives the status. Queries end there and
  // never reach the gate. A run with -progress sources export.sh if it exists, with the last
  // argument in $out. Any other run is a trial: the value after the last -c:v must equal a whole
  // line of passing.txt, so h264 does not match h264_nvenc. Paths stand in single quotes and must
  // contain none themselves.
  std::string script = "#!/bin/sh\n"
                       "PATH=/usr/bin:/bin\n"
                       "export PATH\n"
                       "here='" + here.string() + "'\n"
                       "printf '%s\\n' \"$*\" >> '" + log_path(path).string() + "'\n"
                       "case \"$2\" in\n"
                       "  -version|-encoders|-devices|-filters)\n"
                       "    name=${2#-}\n"
                       "    cat \"$here/$name.txt\"\n"
                       "    exit \"$(cat \"$here/$name.exit\")\"\n"
                       "    ;;\n"
                       "esac\n"
                       "if [ -e \"$here/export.sh\" ]; then\n"
                       "  case \" $* \" in *' -progress '*)\n"
                       "    out=''; for a in \"$@\"; do out=\"$a\"; done\n"
                       "    . \"$here/export.sh\"\n"
                       "    exit $?\n"
                       "    ;;\n"
                       "  esac\n"
                       "fi\n"
                       "enc=''\n"
                       "prev=''\n"
                       "for a in \"$@\"; do\n"
                       "  if [ \"$prev\" = '-c:v' ]; then enc=\"$a\"; fi\n"
                       "  prev=\"$a\"\n"
                       "done\n"
                       "if [ -e \"$here/gate\" ]; then\n"
                       "  echo started > \"$here/started\"\n"
                       "  read line < \"$here/go\"\n"
                       "fi\n"
                       "if grep -qx -e \"$enc\" \"$here/passing.txt\"; then exit 0; fi\n"
                       "echo \"Unknown encoder '$enc'\" >&2\n"
                       "exit 1\n";
  write_file(path, script);
  make_executable(path);
}

// The script tests its patterns in the order fail, gate, stall, and then becomes the real program
// through exec. A run that matches a failure pattern thus never waits.
void write_pass_through_ffmpeg(const fs::path& path, const PassThroughScript& s) {
  const fs::path here = data_dir(path);
  fs::create_directories(here);
  write_file(here / "fail.txt", joined_lines(s.fail_when));
  // Only the first matching run waits, because mkdir of "gated" succeeds once; later matches pass
  // straight through.
  if (!s.gate_when.empty()) {
    for (const fs::path& fifo : {fake_ffmpeg_started_fifo(path), fake_ffmpeg_go_fifo(path)}) {
      if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    write_file(here / "gate", s.gate_when);
  }
  if (!s.stall_when.empty()) {
    write_file(here / "stall", s.stall_when);
    const char* how = "begun";
    // These words are the contract with the shell code below, which compares them literally.
    switch (s.stall_how) {
      case StallHow::BegunThenHangs: how = "begun"; break;
      case StallHow::HangsFromStart: how = "silent"; break;
      case StallHow::SameProgress: how = "same"; break;
      case StallHow::RisingProgress: how = "rising"; break;
      case StallHow::SlowReads: how = "reads"; break;
    }
    write_file(here / "stall_how", how);
    // A wait that neither reads nor writes: bash's read with a time limit on
    // a FIFO that nobody writes (an external sleep would be a child whose
    // start-up reads count as the stand-in's own once it is reaped).
    if (mkfifo((here / "idle").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Each turn lasts about half a second. With busy 3, the sixth turn has i = 6 and 6 / 2 = 3, so
    // the real program starts after five waits, about 2.5 s. "same" never gets there and repeats
    // its report until killed. "rising" adds 500000 to out_time_us per turn, and "reads" takes 8
    // bytes from this very file, reopening it at the end. Descriptor 3 is opened for reading and
    // writing so that the open itself does not block.
    write_file(here / "busy.sh",
               "how=$1; busy=$2; real=$3; shift 3\n"
               "exec 3<>\"$here/idle\"\n"
               "exec 4<\"$here/busy.sh\"\n"
               "i=0\n"
               "while :; do\n"
               "  case $how in\n"
               "    same) printf 'frame=0\\nout_time_us=0\\ntotal_size=48\\nprogress=continue\\n' ;;\n"
               "    rising) printf 'frame=%d\\nout_time_us=%d\\ntotal_size=48\\nprogress=continue\\n' "
               "$i $((i * 500000)) ;;\n"
               "    reads) read -r -N 8 -u 4 _ || exec 4<\"$here/busy.sh\" ;;\n"
               "  esac\n"
               "  i=$((i + 1))\n"
               "  if [ \"$how\" != same ] && [ $((i / 2)) -ge \"$busy\" ]; then exec \"$real\" \"$@\"; fi\n"
               "  read -r -t 0.5 -u 3 _\n"
               "done\n");
    write_file(here / "busy_seconds", std::to_string(s.busy_seconds));
  }
  // Patterns are literal substrings of the arguments joined by spaces, with a space added at both
  // ends, so " -y " matches that argument even in first or last place. Blank failure patterns are
  // skipped because they would match every run. Only the first matching run stalls. Its process id
  // is written to a temporary name and then moved, so whoever sees "stalled" finds it complete,
  // and the id stays right because each exec keeps the process.
  std::string script = "#!/bin/sh\n"
                       "here='" + here.string() + "'\n"
                       "printf '%s\\n' \"$*\" >> '" + log_path(path).string() + "'\n"
                       "while IFS= read -r pat; do\n"
                       "  [ -n \"$pat\" ] || continue\n"
                       "  case \" $* \" in *\"$pat\"*)\n"
                       "    echo \"Simulated failure ($pat).\" >&2\n"
                       "    exit 1\n"
                       "    ;;\n"
                       "  esac\n"
                       "done < \"$here/fail.txt\"\n"
                       "if [ -e \"$here/gate\" ]; then\n"
                       "  pat=$(cat \"$here/gate\")\n"
                       "  case \" $* \" in *\"$pat\"*)\n"
                       "    if mkdir \"$here/gated\" 2>/dev/null; then\n"
                       "      echo started > \"$here/started\"\n"
                       "      read line < \"$here/go\"\n"
                       "    fi\n"
                       "    ;;\n"
                       "  esac\n"
                       "fi\n"
                       "if [ -e \"$here/stall\" ]; then\n"
                       "  pat=$(cat \"$here/stall\")\n"
                       "  case \" $* \" in *\"$pat\"*)\n"
                       "    if mkdir \"$here/stalling\" 2>/dev/null; then\n"
                       "      for a; do out=$a; done\n"
                       "      how=$(cat \"$here/stall_how\")\n"
                       "      if [ \"$how\" = begun ]; then printf 'begun' > \"$out\"; fi\n"
                       "      echo $$ > \"$here/stalled.new\" && mv \"$here/stalled.new\" \"$here/stalled\"\n"
                       "      case $how in begun|silent) exec sleep 86400 ;; esac\n"
                       "      export here\n"
                       "      exec /bin/bash \"$here/busy.sh\" \"$how\" \"$(cat \"$here/busy_seconds\")\" '" +
                           s.real.string() + "' \"$@\"\n"
                       "    fi\n"
                       "    ;;\n"
                       "  esac\n"
                       "fi\n"
                       "exec '" + s.real.string() + "' \"$@\"\n";
  write_file(path, script);
  make_executable(path);
}

// Prints nothing, succeeds for any arguments and keeps no log.
void write_fake_ffprobe(const fs::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  make_executable(path);
}

// Gives one entry per run, in log order, with the arguments joined by spaces, so their boundaries
// are lost. Runs are logged before anything else happens, so failed and still waiting ones are
// included. With no log yet the list is empty.
std::vector<std::string> fake_ffmpeg_runs(const fs::path& path) {
  std::vector<std::string> runs;
  std::ifstream in(log_path(path));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

// Only builds the path; the FIFO exists only if the script was written with a gate.
fs::path fake_ffmpeg_started_fifo(const fs::path& path) { return data_dir(path) / "started"; }
// Appears once a run has begun to stall and holds that run's process id.
fs::path fake_ffmpeg_stalled_file(const fs::path& path) { return data_dir(path) / "stalled"; }
fs::path fake_ffmpeg_go_fifo(const fs::path& path) { return data_dir(path) / "go"; }

}  // namespace zavo::test
