// TargetConfig: one upload target of the settings, either a clip server of our
// own protocol ("hushReels") or an S3-compatible bucket ("s3").
//
// The record holds only what may be shown and stored in the clear; a target's
// secret lives in the credential store under the target's id and is never part
// of this record or of any JSON it is written to.
//
// JSON form (the file and the page alike): an object whose first key is "kind",
// then the variant's fields in declaration order, every field always written.
// Reading takes "kind" anywhere among the keys, ignores keys the variant does
// not know, and gives `prefix` and `pathStyle` their defaults when missing.
//
// Plain values and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace zavo {

struct TargetConfig {
  // A clip server of the product's own protocol.
  struct Zavo {
    std::string id;
    std::string label;
    std::string base_url;
    bool operator==(const Zavo&) const = default;
  };
  // A bucket of an S3-compatible object store.
  struct S3 {
    std::string id;
    std::string label;
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string access_key;
    std::string public_base_url;
    std::string prefix;
    bool path_style = false;
    bool operator==(const S3&) const = default;
  };

  std::variant<Zavo, S3> value;

  const std::string& id() const;
  const std::string& label() const;
  // "hushReels" or "s3".
  std::string_view kind() const;
  bool operator==(const TargetConfig&) const = default;
};

// Reads one target (a record reader for lists of targets).
json::Read<void> read_json(json::Value v, TargetConfig& out);

// The JSON text of one target, with positions in messages.
json::Read<TargetConfig> target_config_from_json(std::string_view text);
// One element of the page's `targets` array, already parsed.
json::Read<TargetConfig> target_config_from_value(const nlohmann::json& value);

// The target as a JSON object, "kind" first.
nlohmann::ordered_json target_config_to_json(const TargetConfig& target);

}  // namespace zavo
