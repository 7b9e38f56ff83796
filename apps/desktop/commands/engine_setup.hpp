// The engine as the desktop program builds it at setup: the real clip
// library behind the engine's `ClipLibrary` interface, and the capture
// starter of this build.
//
// Main thread, once, during setup.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/library/library.hpp"

namespace zavo::commands {

// The library of the process as the engine uses it.
class LibraryAdapter final : public ClipLibrary {
 public:
  explicit LibraryAdapter(std::shared_ptr<Library> library) : library_(std::move(library)) {}
  const std::shared_ptr<Library>& library() const { return library_; }

  std::filesystem::path root() const override { return library_->root(); }
  void set_root(const std::filesystem::path& folder) override { library_->set_root(folder); }
  void set_tools(LibraryTools tools) override { library_->set_tools(std::move(tools)); }
  LibraryTools tools() const override { return library_->tools(); }
  void set_change_callback(std::shared_ptr<const ChangeCallback> c) override { library_->set_change_callback(std::move(c)); }
  void set_notice_callback(std::shared_ptr<const NoticeCallback> c) override { library_->set_notice_callback(std::move(c)); }
  Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem, std::string_view ext) override {
    return library_->new_item_path(kind, stem, ext);
  }
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title) override {
    return library_->add(kind, std::move(id), path, std::move(title));
  }
  std::string default_title(ItemKind kind) const override { return zavo::default_title(kind, library_->clock().now_system()); }

 private:
  std::shared_ptr<Library> library_;
};

// The capture starter until the capture pipeline is part of the program:
// every start fails with Unsupported "Capture is not available in this build yet.".
class UnavailablePipelines final : public PipelineStarter {
 public:
  Result<PipelineStart> start(const PipelineConfig& config, PipelineCallbacks callbacks) override;
};

struct EngineSetup {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::shared_ptr<EventSink> events;
  Settings settings;
  std::optional<std::string> settings_notice;
  std::shared_ptr<PipelineStarter> pipelines;  // none: UnavailablePipelines
};

std::shared_ptr<Engine> build_engine(EngineSetup setup);

}  // namespace zavo::commands
