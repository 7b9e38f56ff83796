/*
 * Turns one upload target into JSON and back. Reading picks the variant from the "kind" text,
 * fills a fresh record of that variant and moves it into the target once every field has been
 * read. Writing asks the target for its kind and then lists the fields of the variant it holds.
 * Both directions rest on one table of kind names, whose order ties each name to a variant.
 */
#include "core/settings/target_config.hpp"

#include "core/base/json_read.hpp"

namespace zavo {

namespace {

// The order must match the alternatives of `TargetConfig::value`: `kind()` indexes this table with
// `value.index()`, and `read_json` treats a position in it as the variant number. Swapping the two
// names would make a Zavo target write "s3".
constexpr std::string_view kKinds[] = {"hushReels", "s3"};

}  // namespace

const std::string& TargetConfig::id() const {
  return std::visit([](const auto& t) -> const std::string& { return t.id; }, value);
}

const std::string& TargetConfig::label() const {
  return std::visit([](const auto& t) -> const std::string& { return t.label; }, value);
}

std::string_view TargetConfig::kind() const { return kKinds[value.index()]; }

json::Read<void> read_json(json::Value v, TargetConfig& out) {
  using json::into;
  using json::required;
  // Each branch fills a local record, so a missing required field returns through TRY before `out`
  // is touched.
  return json::read_tagged(
      v, {"kind", "internally tagged enum TargetConfig", kKinds},
      [&](std::size_t variant, const json::Members& members) -> json::Read<void> {
        if (variant == 0) {
          TargetConfig::Zavo t;
          TRY(json::read_record(members, {"struct variant TargetConfig::Zavo",
                                          {{"id", into(t.id), required},
                                           {"label", into(t.label), required},
                                           {"baseUrl", into(t.base_url), required}}}));
          out.value = std::move(t);
          return {};
        }
        // Whatever is not position 0 is read as S3, so a third name in `kKinds` needs a branch of
        // its own here.
        TargetConfig::S3 t;
        TRY(json::read_record(members, {"struct variant TargetConfig::S3",
                                        {{"id", into(t.id), required},
                                         {"label", into(t.label), required},
                                         {"endpoint", into(t.endpoint), required},
                                         {"region", into(t.region), required},
                                         {"bucket", into(t.bucket), required},
                                         {"accessKey", into(t.access_key), required},
                                         {"publicBaseUrl", into(t.public_base_url), required},
                                         {"prefix", into(t.prefix)},
                                         {"pathStyle", into(t.path_style)}}}));
        out.value = std::move(t);
        return {};
      });
}

json::Read<TargetConfig> target_config_from_json(std::string_view text) { return json::read_text<TargetConfig>(text); }

json::Read<TargetConfig> target_config_from_value(const nlohmann::json& value) {
  return json::read_value<TargetConfig>(value);
}

nlohmann::ordered_json target_config_to_json(const TargetConfig& target) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An ordered_json keeps insertion order, so this assignment has to come first for "kind" to lead
  // the object.
  j["kind"] = std::string(target.kind());
  if (const auto* z = std::get_if<TargetConfig::Zavo>(&target.value)) {
    j["id"] = z->id;
    j["label"] = z->label;
    j["baseUrl"] = z->base_url;
  } else {
    const auto& s = std::get<TargetConfig::S3>(target.value);
    j["id"] = s.id;
    j["label"] = s.label;
    j["endpoint"] = s.endpoint;
    j["region"] = s.region;
    j["bucket"] = s.bucket;
    j["accessKey"] = s.access_key;
    j["publicBaseUrl"] = s.public_base_url;
    j["prefix"] = s.prefix;
    j["pathStyle"] = s.path_style;
  }
  return j;
}

}  // namespace zavo
