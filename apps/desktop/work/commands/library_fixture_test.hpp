// The library commands' fixture: a real library in a temporary folder behind
// a real engine, the commands registered over a shell, and a desktop session
// of the test process's own (HOME and the XDG folders in one temporary
// folder, set before GLib first reads them: it keeps them for the process).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/work/commands/commands.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "core/base/ulid.hpp"
#include "core/library/clip_library.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands::test_support {

namespace fs = std::filesystem;

// The process's desktop session folders, made and exported once.
inline const fs::path& session_home() {
  static const fs::path home = [] {
    static test::TempDir dir;
    const fs::path h = dir.path() / "home";
    fs::create_directories(h / ".local" / "share");
    fs::create_directories(h / ".config");
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    return h;
  }();
  return home;
}
inline fs::path trash_dir() { return session_home() / ".local" / "share" / "Trash"; }

// A trash that records what it is asked and moves nothing.
struct RecordingTrash final : platform::Trash {
  Result<void> move_to_trash(const fs::path& file) override {
    std::lock_guard lock(mutex);
    moved.push_back(file);
    return {};
  }
  std::vector<fs::path> calls() {
    std::lock_guard lock(mutex);
    return moved;
  }
  std::mutex mutex;
  std::vector<fs::path> moved;
};

template <class ShellT>
class LibraryCommandsFixture {
 public:
  explicit LibraryCommandsFixture(ShellT& shell) : shell_(shell) {
    session_home();
    state->exports_dir = dir / "exports";
    state->settings_path = dir / "data" / "app-settings.json";
    state->geometry_path = dir / "data" / "window-state.json";
    fs::create_directories(dir / "data");
    Settings settings = Settings::defaults();
    settings.library_dir = root;
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = clip_library(library);
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
  }

  void start(LibraryFacilities library = {}) {
    CommandFacilities facilities;
    facilities.library = std::move(library);
    layer.emplace(registry, app, std::move(facilities));
  }

  // Dispatches; the answer comes later from the pool.
  std::future<shell::Reply> dispatch(std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](shell::Reply r) { promise->set_value(std::move(r)); }));
    return answer;
  }
  shell::Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return dispatch(name, std::move(args)).get();
  }

  // An item whose media file (and, unless told otherwise, thumbnail) exist
  // as small files; filed by writing the index.
  LibraryItem make_item(std::string title, std::string created_at = "2026-01-02T03:04:05+00:00",
                        std::vector<UploadRecord> uploads = {}, std::optional<std::string> id = std::nullopt) {
    LibraryItem item;
    item.id = id ? *id : new_ulid();
    item.kind = ItemKind::Clip;
    item.title = std::move(title);
    item.path = root / "clips" / (item.id + ".mp4");
    item.created_at = std::move(created_at);
    item.duration_seconds = 2.0;
    item.size_bytes = 5;
    item.width = 640;
    item.height = 360;
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    item.uploads = std::move(uploads);
    fs::create_directories(item.path.parent_path());
    fs::create_directories(item.thumbnail->parent_path());
    test::write_file(item.path, "video");
    test::write_file(*item.thumbnail, "jpeg");
    return item;
  }
  // Writes the index and makes the library read it afresh.
  void file_items(const std::vector<LibraryItem>& items) {
    ASSERT_TRUE(Library::save(root, items));
    library->set_root(dir / "elsewhere");
    library->set_root(root);
  }
  std::vector<LibraryItem> listed() {
    auto lock = library->open();
    EXPECT_TRUE(lock) << lock.error().fmt();
    return lock ? lock->items() : std::vector<LibraryItem>{};
  }
  std::size_t changes() const {
    std::size_t n = 0;
    for (const auto& t : sink->types()) n += t == "libraryChanged";
    return n;
  }

  test::TempDir dir;
  fs::path root = dir / "library";
  std::shared_ptr<Library> library = std::make_shared<Library>(root);
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  ShellT& shell_;
  RealClock clock;
  app::App app{shell_, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  shell::CommandRegistry registry;
  std::optional<CommandLayer> layer;
};

}  // namespace zavo::commands::test_support
