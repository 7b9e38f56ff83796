#include "core/pipeline/snapshot_layout.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"

namespace zavo {

namespace {

// The file's record as it is read: tiles as four-number arrays.
struct LayoutFile {
  std::vector<CapturedDisplay> displays;
  bool separate = false;
  std::vector<std::array<std::uint32_t, 4>> tiles;
};

}  // namespace

json::Read<void> read_json(json::Value v, CapturedDisplay& out) {
  using json::into;
  using json::required;
  return json::read_record(v, {"struct CapturedDisplay",
                               {
                                   {"id", into(out.id), required},
                                   {"name", into(out.name), required},
                               }});
}

namespace {

json::Read<void> read_json(json::Value v, LayoutFile& out) {
  using json::into;
  using json::required;
  return json::read_record(v, {"struct Layout",
                               {
                                   {"displays", into(out.displays), required},
                                   {"separate", into(out.separate), required},
                                   {"tiles", into(out.tiles), required},
                               }});
}

}  // namespace

std::string layout_text(const Layout& layout) {
  std::string out = "{\"displays\":[";
  for (std::size_t i = 0; i < layout.displays.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_quoted(out, layout.displays[i].id);
    out += ",\"name\":";
    json::append_quoted(out, layout.displays[i].name);
    out += '}';
  }
  out += "],\"separate\":";
  out += layout.separate ? "true" : "false";
  out += ",\"tiles\":[";
  for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
    const Tile& t = layout.tiles[i];
    if (i > 0) out += ',';
    out += fmt::format("[{},{},{},{}]", t.x, t.y, t.width, t.height);
  }
  out += "]}";
  return out;
}

json::Read<Layout> read_layout(std::string_view text) {
  const LayoutFile file = TRY(json::read_text<LayoutFile>(text));
  Layout layout;
  layout.displays = file.displays;
  layout.separate = file.separate;
  for (const auto& t : file.tiles) layout.tiles.push_back({t[0], t[1], t[2], t[3]});
  return layout;
}

std::filesystem::path layout_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / fmt::format("{}.layout", id);
}

}  // namespace zavo
