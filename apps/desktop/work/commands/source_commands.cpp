/*
 * Answers the page's requests for displays, windows, programs, sound devices and previews. Each
 * command passes through add_prepared, which reads arguments on the delivering thread and hands
 * back either a rejection or a closure that runs on the blocking pool and produces the one reply.
 * The closures hold the engine by shared pointer and call the free functions below, which query X,
 * the process table or the sound layer afresh and turn the result into JSON or an encoded image. A
 * window preview goes through id parsing, polling for a picture, sizing, fitting and encoding, in
 * that order.
 */
#include "apps/desktop/work/commands/source_commands.hpp"

#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/work/commands/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "core/audio/pulse/pulse_apps.hpp"
#include "core/base/unicode.hpp"
#include "core/capture/app_name.hpp"
#include "core/capture/frame_fit.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x_connection.hpp"

#include <X11/Xlib.h>

namespace zavo::commands {

namespace {

using shell::Reply;

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The result is a view into the argument, so the argument's text must outlive it. A name that is
// nothing but ".exe" stays whole, since cutting it would leave an empty name that equals other
// empty names.
std::string_view without_exe(std::string_view name) {
  if (name.size() > 4 && equal_ascii_case(name.substr(name.size() - 4), ".exe")) return name.substr(0, name.size() - 4);
  return name;
}

// Whether `pid` is this program or one of its descendants, as far as the
// table's parent chain reaches (at most 64 processes looked at).
bool in_own_tree(const x11::ProcessTable& table, std::uint32_t pid, std::uint32_t own_pid) {
  std::uint32_t at = pid;
  // The bound also ends a chain that loops: with 10 the child of 20 and 20 the child of 10, the
  // walk would otherwise never stop. Running out of steps counts as not being in the tree.
  for (int looked = 0; looked < 64; ++looked) {
    if (at == own_pid) return true;
    auto found = table.find(at);
    // A process absent from the table breaks the chain before own_pid was met, so the answer is
    // no.
    if (found == table.end()) return false;
    const std::uint32_t parent = found->second.parent_pid;
    if (parent == 0 || parent == at) return false;
    at = parent;
  }
  return false;
}

std::string display_name_of_env() {
  const char* value = std::getenv("DISPLAY");
  return value != nullptr ? value : "";
}

// The display name of the engine's backend when it is the X11 one, else $DISPLAY.
std::string x_display_name(const Engine& engine) {
  // The cast of a null backend gives null, so an engine without a backend falls through to the
  // environment as well.
  if (auto* x = dynamic_cast<const x11::X11Capture*>(engine.capture_backend().get())) return x->display_name();
  return display_name_of_env();
}

// Registers a command whose arguments are read by `prepare` on the thread
// that delivers the request; its answer is a rejection, or the work to run
// on the pool.
using Work = std::function<Reply()>;
using Prepare = std::function<std::expected<Work, Reply>(const Args&, const std::shared_ptr<Engine>&)>;

// The registered handler keeps a reference to the pool and a pointer to the app, so both must
// outlive the registry's use of it. The state is looked up at each request, not at registration,
// so commands can be registered before an engine exists.
void add_prepared(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app, std::string name,
                  Prepare prepare) {
  app::App* a = &app;
  registry.add(name, [&pool, a, name, prepare = std::move(prepare)](const nlohmann::json& raw,
                                                                    shell::Responder respond) {
    const Args args(name, raw);
    // A copy of the shared pointer keeps the state alive through prepare even if the app drops it
    // meanwhile.
    auto state = a->state;
    if (!state || !state->engine) return respond(Reply::reject(state_missing_text(name)));
    auto work = prepare(args, state->engine);
    if (!work) return respond(std::move(work.error()));
    // Two closures go to the pool, one that works and one that answers with a failure without a
    // reason, and both need the same responder, hence the shared ownership.
    auto responder = std::make_shared<shell::Responder>(std::move(respond));
    pool.spawn(
        [work = std::move(*work), responder, name] {
          Reply answer;
          // A throw from the work becomes an ordinary error answer, so the request still gets a
          // reply. The responder is called after the try block, so an exception of its own is not
          // caught here and cannot cause a second answer.
          try {
            answer = work();
          } catch (const std::exception& e) {
            answer = command_error(CoreError::invalid(background_failure(name, e.what())));
          } catch (...) {
            answer = command_error(CoreError::invalid(background_failure(name, "an unknown fault")));
          }
          (*responder)(std::move(answer));
        },
        [responder, name] { (*responder)(command_error(CoreError::invalid(background_failure(name, std::nullopt)))); });
  });
}

Reply image_reply(const Result<PreviewImage>& image) {
  if (!image) return command_error(image.error());
  return Reply::resolve(page::preview_image_json(*image));
}

}  // namespace

bool matches_app(std::string_view file, std::string_view chosen) {
  // Both sides lose the ending, so "Game.exe" matches "game" and "game" matches "GAME.EXE".
  return equal_ascii_case(without_exe(file), without_exe(chosen));
}

std::vector<RunningApp> merge_running_apps(const std::vector<std::uint32_t>& window_pids,
                                           const x11::ProcessTable& table, std::uint32_t own_pid,
                                           const std::vector<std::string>& chosen,
                                           const std::function<std::string(std::uint32_t, std::string_view)>& name_of) {
  std::vector<RunningApp> list;
  // Compares whole file names, unlike matches_app. With "Game.exe" listed from a window, a chosen
  // "game" therefore gets an entry of its own, marked running because matches_app ignores the
  // ending.
  auto listed = [&list](std::string_view exe) {
    return std::any_of(list.begin(), list.end(), [&](const RunningApp& a) { return equal_ascii_case(a.exe, exe); });
  };
  for (std::uint32_t pid : window_pids) {
    // list_running_app_entries passes 0 for a window whose process is unknown.
    if (pid == 0 || in_own_tree(table, pid, own_pid)) continue;
    auto found = table.find(pid);
    if (found == table.end()) continue;
    const std::string& exe = found->second.exe;
    // Checked before name_of is called, so a program with several windows has its name looked up
    // once, with the pid of its first accepted window.
    if (x11::excluded_program(exe) || listed(exe)) continue;
    list.push_back(RunningApp{exe, name_of(pid, exe), true});
  }
  for (const std::string& text : chosen) {
    const std::string trimmed = trim_unicode(text);
    if (trimmed.empty() || listed(trimmed)) continue;
    // Searches the whole process table, so a chosen program without a window still counts as
    // running.
    const bool running = std::any_of(table.begin(), table.end(),
                                     [&](const auto& process) { return matches_app(process.second.exe, trimmed); });
    list.push_back(RunningApp{trimmed, app_name_from_file(trimmed), running});
  }
  if (list.size() >= 2) {
    std::vector<std::pair<std::string, RunningApp>> keyed;
    keyed.reserve(list.size());
    // The lower-cased key is built once per entry rather than at every comparison. std::move is
    // only a cast here: the entry is moved inside emplace_back, after the key has been made from
    // its name.
    for (RunningApp& a : list) keyed.emplace_back(to_lower_unicode(a.name), std::move(a));
    // Entries with equal keys keep their order, so programs found by window stay ahead of chosen
    // ones of the same name.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    list.clear();
    for (auto& [key, a] : keyed) list.push_back(std::move(a));
  }
  return list;
}

std::vector<WindowEntry> list_window_entries(const std::string& display_name) {
  std::vector<WindowEntry> out;
  auto connection = x11::XConnection::open(display_name);
  if (!connection) return out;
  x11::WindowSystem windows(connection->get());
  for (const x11::WindowInfo& info : windows.enumerate_windows(x11::process_table(), static_cast<std::uint32_t>(getpid()))) {
    WindowEntry entry;
    // Written as signed decimal, the form parse_window_id reads back when the page asks for this
    // window's preview.
    entry.id = fmt::format("{}", static_cast<std::int64_t>(info.hwnd));
    entry.title = windows.title(info.hwnd);
    entry.exe = info.exe;
    entry.name = app_name(info.pid, info.exe);
    // A window without a rectangle is reported as minimised and its size is not filled in.
    if (std::optional<ScreenRect> rect = windows.window_rect(info.hwnd)) {
      entry.width = static_cast<std::uint32_t>(rect->right - rect->left);
      entry.height = static_cast<std::uint32_t>(rect->bottom - rect->top);
    } else {
      entry.minimised = true;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<RunningApp> list_running_app_entries(const std::string& display_name,
                                                 const std::vector<std::string>& chosen) {
  std::vector<std::uint32_t> pids;
  // Without an X server the pid list stays empty, yet the chosen programs are still listed and
  // checked against the process table.
  if (auto connection = x11::XConnection::open(display_name)) {
    x11::WindowSystem windows(connection->get());
    for (WindowHandle w : windows.collected_windows()) pids.push_back(windows.window_process(w).value_or(0));
  }
  return merge_running_apps(pids, x11::process_table(), static_cast<std::uint32_t>(getpid()), chosen,
                            [](std::uint32_t pid, std::string_view exe) { return app_name(pid, exe); });
}

Result<nlohmann::ordered_json> audio_devices_reply(audio::DeviceLayer& layer) {
  auto failed = [](const CoreError& error) {
    // The layer's text already says what it could not list; keep its reason.
    std::string why = error.text();
    // Avoids saying the same thing twice: "Could not list the sound devices: no server" becomes
    // "Could not list audio devices: no server". A text without this lead is kept whole.
    constexpr std::string_view kLayerLead = "Could not list the sound devices: ";
    if (why.starts_with(kLayerLead)) why.erase(0, kLayerLead.size());
    return CoreError::invalid(fmt::format("Could not list audio devices: {}", why));
  };
  // A failure on either side fails the whole reply; no half list is sent.
  auto inputs = layer.input_device_names();
  if (!inputs) return fail(failed(inputs.error()));
  auto outputs = layer.output_device_names();
  if (!outputs) return fail(failed(outputs.error()));
  return page::audio_devices_json(*inputs, *outputs);
}

Result<nlohmann::ordered_json> displays_reply(const CaptureBackend& backend) {
  auto displays = backend.displays();
  if (!displays) return fail(displays.error());
  return page::displays_json(*displays);
}

std::optional<std::int64_t> parse_window_id(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  const std::string_view whole = trimmed;
  std::string_view digits = whole;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects an empty text, a lone sign and "12a". It also stops "+-5", which would otherwise lose
  // its plus and be read as -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars reads a leading "-" but not a "+".
  const std::string_view number = whole.front() == '+' ? digits : whole;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone do not guarantee a fit: 9223372036854775808 is one past the range and gives none,
  // while -9223372036854775808 is accepted.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

PreviewSize window_preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  // Clears the lowest bit: 1081 becomes 1080, and 0 to 3 all become 2. The result is never zero,
  // which the division by ew below depends on.
  auto even = [](std::uint32_t side) -> std::uint32_t { return (side >= 3 ? side : 2) & ~std::uint32_t{1}; };
  const std::uint32_t ew = even(width);
  const std::uint32_t eh = even(height);
  // The smallest width applies to the request, not the window: a window 8 wide stays 8 even though
  // the request is raised to 16. For a window of 1367 × 769 and a request of 640, the even sides
  // are 1366 × 768, the width is 640 and the height 768 * 640 / 1366 = 359, so the result itself
  // may be odd.
  const std::uint32_t w = std::min({std::max(max_width, kSmallestPreviewWidth), ew, kWidestSlowPreview});
  // The product is taken in 64 bits because two large sides can overflow 32. A very flat window,
  // such as 3000 × 2 at width 640, would round down to 0 and is raised to 2.
  const std::uint64_t h = std::max<std::uint64_t>(2, std::uint64_t{eh} * w / ew);
  return {w, static_cast<std::uint32_t>(h)};
}

// The limit is checked only after a read that gave nothing, so there is at least one read and a
// picture that arrives late is still taken. With instant reads and exact sleeps the last read
// comes at 1005 ms. The wait ends only as now moves on, so a test's clock has to advance, for
// instance inside sleep.
Result<PreviewFrame> wait_for_window_picture(const WindowRead& read,
                                             const std::function<std::chrono::steady_clock::time_point()>& now,
                                             const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto start = now();
  for (;;) {
    auto got = read();
    if (!got) return fail(got.error());
    // The outer result says whether reading worked, the inner optional whether there was a picture
    // yet.
    if (*got) return std::move(**got);
    const auto at = now();
    if (at > start && at - start >= std::chrono::seconds(1))
      return fail(CoreError::unsupported("the window sent no picture (it may be minimised)"));
    sleep(std::chrono::milliseconds(15));
  }
}

PreviewFrame fit_window_picture(const PreviewFrame& picture, const PreviewSize& size) {
  PreviewFrame out;
  out.width = size.width;
  out.height = size.height;
  // Three bytes per pixel, rows without padding. Zero is black, so whatever the picture does not
  // cover forms the bars.
  out.pixels.assign(std::size_t{size.width} * size.height * 3, 0);
  const FitGeometry g = fit_geometry(picture.width, picture.height, size.width, size.height);
  // When nothing fits, the answer is an all-black picture of the requested size, not an error.
  if (g.width == 0 || g.height == 0) return out;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    // Rounds down to the source row: 1080 rows fitted to 360 map row 359 to 1077. As y is below
    // g.height, the result stays below picture.height. Columns work the same way.
    const auto sy = static_cast<std::uint32_t>(std::uint64_t{y} * picture.height / g.height);
    for (std::uint32_t x = 0; x < g.width; ++x) {
      const auto sx = static_cast<std::uint32_t>(std::uint64_t{x} * picture.width / g.width);
      // Needs picture.pixels to hold width * height * 3 bytes; no bounds are checked here.
      const std::uint8_t* from = &picture.pixels[(std::size_t{sy} * picture.width + sx) * 3];
      // The offsets g.x and g.y centre the picture, and the row stride is the output's width, not
      // the fitted one.
      std::uint8_t* to = &out.pixels[(std::size_t{y + g.y} * size.width + x + g.x) * 3];
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return out;
}

Result<PreviewImage> window_preview_image(const std::string& display_name, std::string_view id,
                                          std::uint32_t max_width,
                                          std::function<std::chrono::steady_clock::time_point()> now,
                                          std::function<void(std::chrono::milliseconds)> sleep) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  if (!sleep) sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  // The desktop's dialog chooses a Wayland program's window when capture
  // starts: before that it has no picture to show.
  if (id == kWaylandWindowId) return fail(CoreError::device(std::string(wayland::kPreviewLater)));
  // The Wayland entry's id is not a number, so it has to be recognised before this parse, which
  // would call it unknown.
  const std::optional<std::int64_t> handle = parse_window_id(id);
  if (!handle) return fail(CoreError::invalid("Unknown window."));
  const auto window = static_cast<WindowHandle>(*handle);
  // Used below only to ask whether the window still exists; the picture itself is fetched by
  // display name. It stays open for the whole wait.
  auto connection = x11::XConnection::open(display_name);
  if (!connection) return fail(CoreError::unsupported(connection.error()));
  auto read = [&]() -> Result<std::optional<PreviewFrame>> {
    auto picture = x11::window_picture(display_name, window);
    if (picture) return std::optional<PreviewFrame>(std::move(*picture));
    // A window that still exists may only have nothing to show yet.
    XWindowAttributes attributes{};
    connection->take_error();
    // Zero means the query failed, so the window is taken as gone and the wait ends at once with
    // the picture's error, not the query's. Otherwise the empty optional below makes the wait try
    // again.
    if (XGetWindowAttributes(connection->get(), static_cast<::Window>(window), &attributes) == 0)
      return fail(CoreError::unsupported(picture.error().text()));
    return std::optional<PreviewFrame>();
  };
  auto picture = wait_for_window_picture(read, now, sleep);
  if (!picture) return fail(picture.error());
  // The size follows from the picture actually received, so a window resized during the wait keeps
  // its proportions.
  return encode_preview(fit_window_picture(*picture, window_preview_size(picture->width, picture->height, max_width)));
}

// The id is the one window_preview_image compares against. Size 0 with minimised false marks an
// unknown size, whereas list_window_entries sets minimised when it finds no rectangle.
WindowEntry wayland_window_entry() {
  return WindowEntry{.id = std::string(kWaylandWindowId),
                     .title = std::string(kWaylandWindowEntry),
                     .exe = "",
                     .name = std::string(kWaylandWindowName),
                     .width = 0,
                     .height = 0,
                     .minimised = false};
}

// A backend made here is not stored in the engine, so without one of its own every call makes
// another.
std::shared_ptr<CaptureBackend> preview_backend(const Engine& engine) {
  if (engine.capture_backend()) return engine.capture_backend();
  return x11::X11Capture::from_environment();
}

void register_source_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app) {
  using EnginePtr = std::shared_ptr<Engine>;
  add_prepared(registry, pool, app, "list_displays", [](const Args&, const EnginePtr& engine) -> std::expected<Work, Reply> {
    // The closure's copy of the shared pointer keeps the engine alive until the work has run, even
    // if the app's state is replaced in the meantime.
    return [engine] { return reply(displays_reply(*preview_backend(*engine))); };
  });
  add_prepared(registry, pool, app, "list_windows", [](const Args&, const EnginePtr& engine) -> std::expected<Work, Reply> {
    return [engine] {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const WindowEntry& e : list_window_entries(x_display_name(*engine)))
        j.push_back(page::window_entry_json(e));
      // A Wayland program's window is chosen in the desktop's own dialog.
      if (preview_backend(*engine)->shares_windows()) j.push_back(page::window_entry_json(wayland_window_entry()));
      return Reply::resolve(std::move(j));
    };
  });
  add_prepared(registry, pool, app, "list_running_apps",
               [](const Args&, const EnginePtr& engine) -> std::expected<Work, Reply> {
                 return [engine] {
                   // A copy, so the list being merged does not depend on the settings staying
                   // unchanged during the work.
                   const std::vector<std::string> chosen = engine->settings().auto_capture.apps;
                   nlohmann::ordered_json j = nlohmann::ordered_json::array();
                   for (const RunningApp& a : list_running_app_entries(x_display_name(*engine), chosen))
                     j.push_back(page::running_app_json(a));
                   return Reply::resolve(std::move(j));
                 };
               });
  add_prepared(registry, pool, app, "list_audio_apps",
               [](const Args&, const EnginePtr& engine) -> std::expected<Work, Reply> {
                 return [engine] {
                   auto apps = audio::pulse::query_audio_apps(engine->settings().audio_apps);
                   if (!apps) return command_error(apps.error());
                   nlohmann::ordered_json j = nlohmann::ordered_json::array();
                   for (const AudioApp& a : *apps) j.push_back(page::audio_app_json(a));
                   return Reply::resolve(std::move(j));
                 };
               });
  add_prepared(registry, pool, app, "list_audio_devices",
               [](const Args&, const EnginePtr& engine) -> std::expected<Work, Reply> {
                 return [engine] { return reply(audio_devices_reply(*audio::system_device_layer())); };
               });
  add_prepared(registry, pool, app, "capture_preview",
               [](const Args& args, const EnginePtr& engine) -> std::expected<Work, Reply> {
                 // The display may be left out, so a missing id is no error; only a failed read is
                 // rejected.
                 auto id = args.optional<std::string>("displayId");
                 if (!id) return std::unexpected(Reply::reject(id.error()));
                 auto width = args.required<std::uint32_t>("maxWidth");
                 if (!width) return std::unexpected(Reply::reject(width.error()));
                 return [engine, id = std::move(*id), width = *width] {
                   // The first display of the settings is passed as a callback, so the settings
                   // are read only if display_preview asks for it. front() needs that list to be
                   // non-empty.
                   return image_reply(display_preview(
                       *preview_backend(*engine), id,
                       [&engine] { return settings_display_ids(engine->settings()).front(); }, width));
                 };
               });
  add_prepared(registry, pool, app, "window_preview",
               [](const Args& args, const EnginePtr& engine) -> std::expected<Work, Reply> {
                 auto id = args.required<std::string>("id");
                 if (!id) return std::unexpected(Reply::reject(id.error()));
                 auto width = args.required<std::uint32_t>("maxWidth");
                 if (!width) return std::unexpected(Reply::reject(width.error()));
                 // With no clock or sleep given, the real ones apply, so this work can hold its
                 // pool thread for about a second while the window shows nothing.
                 return [engine, id = std::move(*id), width = *width] {
                   return image_reply(window_preview_image(x_display_name(*engine), id, width));
                 };
               });
}

}  // namespace zavo::commands
