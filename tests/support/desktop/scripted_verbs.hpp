// ScriptedVerbs: the user's verbs on the engine as a test scripts them. A verb
// given a function answers with it (it may throw, block or fail); any other
// verb is passed to `fallback` (the real verbs over a test's engine), or,
// without one, answers as an engine that captures nothing: an idle status,
// NotCapturing for the stop and the save, Invalid "Not recording." for the
// recording's stop. Each call is counted by its name. Any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/work/actions/engine_verbs.hpp"

namespace zavo::test {

struct ScriptedVerbs : desktop::EngineVerbs {
  std::shared_ptr<desktop::EngineVerbs> fallback;
  std::function<Result<EngineStatus>()> on_start_capture;
  std::function<Result<EngineStatus>()> on_stop_capture;
  std::function<Result<LibraryItem>(std::optional<std::uint32_t>, std::vector<std::string>)> on_save_clip;
  std::function<Result<EngineStatus>()> on_start_recording;
  std::function<Result<LibraryItem>()> on_stop_recording;

  int calls(const std::string& verb) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(verb);
    return it == counts_.end() ? 0 : it->second;
  }

  EngineStatus status() override { return fallback ? fallback->status() : EngineStatus{}; }
  Result<EngineStatus> start_capture() override {
    count("start_capture");
    if (on_start_capture) return on_start_capture();
    return fallback ? fallback->start_capture() : Result<EngineStatus>(EngineStatus{});
  }
  Result<EngineStatus> stop_capture() override {
    count("stop_capture");
    if (on_stop_capture) return on_stop_capture();
    return fallback ? fallback->stop_capture() : fail(CoreError::not_capturing());
  }
  Result<LibraryItem> save_clip(std::optional<std::uint32_t> seconds, std::vector<std::string> displays) override {
    count("save_clip");
    if (on_save_clip) return on_save_clip(seconds, std::move(displays));
    return fallback ? fallback->save_clip(seconds, std::move(displays)) : fail(CoreError::not_capturing());
  }
  Result<EngineStatus> start_recording() override {
    count("start_recording");
    if (on_start_recording) return on_start_recording();
    return fallback ? fallback->start_recording() : Result<EngineStatus>(EngineStatus{});
  }
  Result<LibraryItem> stop_recording() override {
    count("stop_recording");
    if (on_stop_recording) return on_stop_recording();
    return fallback ? fallback->stop_recording() : fail(CoreError::invalid("Not recording."));
  }
  Tools tools() override { return fallback ? fallback->tools() : Tools{}; }

 private:
  void count(const std::string& verb) {
    std::lock_guard lock(mutex_);
    ++counts_[verb];
  }
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace zavo::test
