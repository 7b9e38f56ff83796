/*
 * Turns the audio settings into the list of sound tracks to record, with notices where the result
 * may not be what the user expects. plan_tracks first settles a window's sound into either one app
 * or the whole system, then adds the main mix, the microphone and, if asked for, one track per
 * app, in that order. A backend in test mode gets tones of different pitch in place of real
 * sources.
 */
#include "core/engine/track_plan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo {

namespace {

using audio::AudioTrack;
using audio::TrackSource;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Trims the names and drops blank ones; order and duplicates stay.
std::vector<std::string> chosen_apps(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const std::string& app : apps) {
    std::string name = trim_unicode(app);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

struct Candidate {
  std::string key;
  std::string title;
};

}  // namespace

std::string without_exe(std::string_view name) {
  // The size test leaves a bare ".exe" alone rather than making it empty; "Game.EXE" becomes
  // "Game".
  if (name.size() > 4 && ascii_iequal(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::string apps_title(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : chosen_apps(names)) {
    if (!joined.empty()) joined += ", ";
    joined += without_exe(name);
  }
  if (joined.empty()) return "Apps: none selected";
  return fmt::format("Apps: {}", joined);
}

TrackPlan plan_tracks(Settings settings, const std::optional<CaptureTarget>& target, const CaptureBackend& backend) {
  TrackPlan plan;
  const bool test_mode = backend.uses_test_tones();

  // Window is replaced in the local copy by Apps or System, so the code below need not handle it.
  // A known program becomes the sole entry in audio_apps, so this has to come before apps is
  // computed.
  if (settings.system_audio && settings.audio_source == AudioSource::Window) {
    std::optional<std::string> program;
    if (target && target->window != 0) program = window_program(backend, target->window);
    if (program) {
      settings.audio_source = AudioSource::Apps;
      settings.audio_apps = {std::move(*program)};
    } else {
      settings.audio_source = AudioSource::System;
      plan.notices.push_back("Only the window's app sound needs a window to be captured; recording everything you hear.");
    }
  }
  const std::vector<std::string> apps = chosen_apps(settings.audio_apps);

  if (settings.system_audio) {
    if (test_mode) {
      plan.tracks.push_back(AudioTrack{"System audio", TrackSource::Tone{440.0f}});
    } else if (settings.audio_source == AudioSource::Apps) {
      if (apps.empty()) plan.notices.push_back("No apps are chosen to record, so the app audio track is silent.");
      plan.tracks.push_back(AudioTrack{apps_title(apps), TrackSource::AppMix{apps}});
    } else {
      plan.tracks.push_back(AudioTrack{"System audio", TrackSource::OutputLoopback{settings.system_audio_device}});
    }
  }

  if (settings.microphone) {
    if (test_mode) {
      plan.tracks.push_back(AudioTrack{"Microphone", TrackSource::Tone{660.0f}});
    } else {
      const std::string& mic = *settings.microphone;
      std::optional<std::string> device;
      // A blank name, or "default" in upper or lower case, leaves device empty, so no particular
      // device is named.
      if (!trim_unicode(mic).empty() && !ascii_iequal(mic, "default")) device = mic;
      plan.tracks.push_back(AudioTrack{"Microphone", TrackSource::InputDevice{std::move(device)}});
    }
  }

  if (settings.system_audio && settings.audio_app_tracks) {
    std::vector<Candidate> candidates;
    if (settings.audio_source == AudioSource::Apps || test_mode) {
      // With a single chosen app the mix already is that app's sound, so a track of its own would
      // repeat it.
      const bool only_one = settings.audio_source == AudioSource::Apps && apps.size() == 1;
      if (!only_one) {
        for (const std::string& app : apps) candidates.push_back({app, without_exe(app)});
      }
    } else if (Result<std::vector<AudioApp>> listed = backend.audio_apps()) {
      std::vector<AudioApp> running;
      for (const AudioApp& app : *listed) {
        if (app.running) running.push_back(app);
      }
      // Active apps go first and the backend's order is kept otherwise, so they are the last to be
      // dropped by the cap below.
      std::stable_partition(running.begin(), running.end(), [](const AudioApp& a) { return a.active; });
      for (const AudioApp& app : running) candidates.push_back({app.exe, app.name});
    }
    if (candidates.size() > kMaxAppTracks) {
      plan.notices.push_back(fmt::format(
          "Only the first {} apps get a sound track of their own; the others are in the mix.", kMaxAppTracks));
      candidates.resize(kMaxAppTracks);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (test_mode) {
        // The first three apps get 880, 990 and 1100, which differ from the 440 and 660 used
        // above.
        plan.tracks.push_back(
            AudioTrack{candidates[i].title, TrackSource::Tone{880.0f + 110.0f * static_cast<float>(i)}});
      } else {
        plan.tracks.push_back(AudioTrack{candidates[i].title, TrackSource::AppMix{{candidates[i].key}}});
      }
    }
    // Counted after the cap; these are the last tracks in the list.
    plan.app_tracks = candidates.size();
  }
  return plan;
}

}  // namespace zavo
